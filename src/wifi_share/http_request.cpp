/*
 * Turns the bytes a client sends on an accepted socket into one response, then closes the socket.
 * handle_connection wraps the work in an exception barrier; inside it a RequestHandler collects
 * bytes until parse_request_head accepts them, tests the request in a fixed order and passes it to
 * one of three senders. The parsed head is a set of views into the read buffer, so that buffer
 * must stay put until the answer is done. Every outgoing byte passes through send_all, which
 * watches the shared stop flag and gives up on a stalled peer. Range arithmetic, path checks and
 * head building are free functions that keep no state.
 */
#include "wifi_share/http_request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/utf8_text.h"
#include "wifi_share/listing_page.h"
#include "wifi_share/percent_encoding.h"

namespace zarvin {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error, never SIGPIPE
#else
constexpr int kSendFlags = 0;  // the socket carries SO_NOSIGPIPE instead
#endif

// A peer that takes no byte for this long loses its download.
constexpr auto kSendStallLimit = std::chrono::seconds(15);

// Characters of a method or field name. The parser scans while this holds, so a space or colon
// ends the scan and is then checked as the delimiter.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Space, control bytes and DEL end a target; bytes from 0x80 up pass, so a name sent as raw UTF-8
// is accepted as well as a percent-encoded one.
bool is_target_char(unsigned char c) { return (c > 0x20 && c < 0x7f) || c >= 0x80; }

// CR and LF fail this test, which is how the scan of a field value stops at its line end.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Steps over one line end (CR LF or LF) at `i`.
HeadParse take_line_end(std::string_view b, std::size_t& i) {
  if (i >= b.size()) return HeadParse::Incomplete;
  if (b[i] == '\n') {
    ++i;
    return HeadParse::Complete;
  }
  if (b[i] != '\r') return HeadParse::Malformed;
  // A CR in last place may still get its LF with the next read, so this is not yet an error. The
  // index moves only on Complete.
  if (i + 1 >= b.size()) return HeadParse::Incomplete;
  if (b[i + 1] != '\n') return HeadParse::Malformed;
  i += 2;
  return HeadParse::Complete;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for the second text. Only
  // ASCII letters are folded; other bytes must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Length of the Unicode White_Space character that starts `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (s.size() >= 2 && c == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    if (c == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && u(1) == 0x80 &&
        ((u(2) >= 0x80 && u(2) <= 0x8a) || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf))
      return 3;                                                // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the Unicode White_Space character that ends `s`, or 0. Valid
// UTF-8 is assumed, so a matching tail is a whole character.
std::size_t trailing_space_len(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    // The length must match exactly: for the tail " 7" a space is found at the front, but its
    // length 1 is not 2, so nothing is trimmed.
    if (leading_space_len(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

// Unsigned 64-bit decimal with an optional leading "+".
std::optional<uint64_t> parse_u64(std::string_view s) {
  // from_chars takes no "+" itself, so one is removed here; a second one, as in "++5", makes the
  // parse fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Refuses values above 2^64-1, which set ec, and trailing text: "12x" stops at the "x", short of
  // the end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

// Each call starts again from the first byte, because the caller passes the same buffer with more
// bytes added. The results are cleared so fields from an earlier, incomplete pass are not listed
// twice. The views are meant for use after Complete only.
HeadParse parse_request_head(std::string_view b, RequestHead& out) {
  out.method = {};
  out.target = {};
  out.fields.clear();
  out.length = 0;
  std::size_t i = 0;
  const std::size_t n = b.size();

  // Empty lines before the request line are tolerated.
  while (i < n && (b[i] == '\r' || b[i] == '\n')) {
    if (HeadParse r = take_line_end(b, i); r != HeadParse::Complete) return r;
  }

  std::size_t start = i;
  while (i < n && is_tchar(static_cast<unsigned char>(b[i]))) ++i;
  // Running out of bytes is tested before the delimiter, since the word may go on in the next
  // read. The same order is kept in the scans below.
  if (i == n) return HeadParse::Incomplete;
  if (i == start || b[i] != ' ') return HeadParse::Malformed;
  out.method = b.substr(start, i - start);
  ++i;

  start = i;
  while (i < n && is_target_char(static_cast<unsigned char>(b[i]))) ++i;
  if (i == n) return HeadParse::Incomplete;
  // Exactly one space must follow the target; a line that ends here without a version is
  // malformed.
  if (i == start || b[i] != ' ') return HeadParse::Malformed;
  out.target = b.substr(start, i - start);
  ++i;

  constexpr std::string_view kVersion = "HTTP/1.";
  // Compared one character at a time so that a partial "HTT" asks for more bytes while a wrong
  // character is refused at once.
  for (char expected : kVersion) {
    if (i >= n) return HeadParse::Incomplete;
    if (b[i] != expected) return HeadParse::Malformed;
    ++i;
  }
  if (i >= n) return HeadParse::Incomplete;
  if (b[i] != '0' && b[i] != '1') return HeadParse::Malformed;
  out.minor_version = b[i] - '0';
  ++i;
  // The line must end right after the single version digit, so "HTTP/1.10" is refused here.
  if (HeadParse r = take_line_end(b, i); r != HeadParse::Complete) return r;

  for (;;) {
    if (i >= n) return HeadParse::Incomplete;
    if (b[i] == '\r' || b[i] == '\n') {
      if (HeadParse r = take_line_end(b, i); r != HeadParse::Complete) return r;
      // The index now stands past the empty line: "GET / HTTP/1.1" with two CR LF pairs gives 14 +
      // 4 = 18.
      out.length = i;
      return HeadParse::Complete;
    }
    // Tested after the empty line, so a head with exactly 64 fields still completes; the first
    // byte of a 65th line ends the parse.
    if (out.fields.size() == kMaxHeaderFields) return HeadParse::TooManyFields;

    start = i;
    while (i < n && is_tchar(static_cast<unsigned char>(b[i]))) ++i;
    if (i == n) return HeadParse::Incomplete;
    // Also refuses a folded continuation line, which starts with a blank.
    if (i == start || b[i] != ':') return HeadParse::Malformed;
    std::string_view name = b.substr(start, i - start);
    ++i;
    while (i < n && (b[i] == ' ' || b[i] == '\t')) ++i;
    start = i;
    while (i < n && is_value_char(static_cast<unsigned char>(b[i]))) ++i;
    if (i == n) return HeadParse::Incomplete;
    // The end of the value is taken before the line end is stepped over. A value of nothing but
    // blanks gives an empty view, as the trim below stops at start.
    std::size_t end = i;
    while (end > start && (b[end - 1] == ' ' || b[end - 1] == '\t')) --end;
    // A control byte inside the value stopped the scan too, and is refused here because it is no
    // line end.
    if (HeadParse r = take_line_end(b, i); r != HeadParse::Complete) return r;
    out.fields.push_back({name, b.substr(start, end - start)});
  }
}

// Walks the pieces between "&" signs. For "/a?x=1&t=ab" the piece "x=1" is passed over and "ab" is
// decoded. The key is compared as sent, before decoding, and a bare "t" counts as an empty value.
std::optional<std::string> token_from_target(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    if (key == "t") {
      return percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool tokens_equal(std::string_view provided, std::string_view expected) {
  if (provided.size() != expected.size()) return false;
  // volatile makes the compiler carry out each read and write of diff, so the loop is not cut
  // short at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // XOR is zero only for equal bytes, and OR keeps any bit once set, so a single mismatch leaves
    // diff nonzero to the end.
    diff = diff | static_cast<unsigned char>(provided[i] ^ expected[i]);
  }
  return diff == 0;
}

std::string requested_name(std::string_view target) {
  // The query is cut off before decoding, so an encoded "?" stays part of the name.
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return percent_decode(path);
}

// With a size of 1000, "bytes=200-499" gives 200..499, "bytes=900-5000" is cut to 900..999 and
// "bytes=-300" means the last 300 bytes, 700..999. The unit must be in lower case. Refusing size 0
// early keeps size - 1 from wrapping.
std::optional<ByteRange> parse_byte_range(std::string_view range_text, uint64_t size) {
  std::string_view text = trim_white_space(range_text);
  constexpr std::string_view kUnit = "bytes=";
  if (text.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  std::string_view rest = text.substr(kUnit.size());
  // Several ranges are answered with the whole file.
  if (size == 0 || rest.find(',') != std::string_view::npos) return std::nullopt;
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = trim_white_space(rest.substr(0, dash));
  std::string_view second = trim_white_space(rest.substr(dash + 1));

  if (!first.empty()) {
    std::optional<uint64_t> start = parse_u64(first);
    // A start at or past the end yields nothing, so the caller answers 200 with the whole file.
    if (!start || *start >= size) return std::nullopt;
    uint64_t end = size - 1;
    if (!second.empty()) {
      std::optional<uint64_t> last = parse_u64(second);
      if (!last) return std::nullopt;
      end = std::min(*last, size - 1);
    }
    // Refuses a backward range such as "500-200", which would make the length computed from it
    // wrap.
    if (*start > end) return std::nullopt;
    return ByteRange{*start, end};
  }
  std::optional<uint64_t> suffix = parse_u64(second);
  // An empty second part, as in "bytes=-", fails to parse and ends here too; a suffix of 0 would
  // ask for no bytes.
  if (!suffix || *suffix == 0) return std::nullopt;
  // A suffix longer than the file means the whole file; without the test, size - suffix would wrap
  // around.
  return ByteRange{*suffix > size ? 0 : size - *suffix, size - 1};
}

std::optional<std::filesystem::path> resolve_shared_path(const std::filesystem::path& base,
                                                         std::string_view relative) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Links in the base itself are resolved first, so the link test below applies to the parts of
  // the requested name alone.
  fs::path canonical_base = fs::canonical(base, ec);
  if (ec) return std::nullopt;
  if (!relative.empty() && relative.front() == '/') return std::nullopt;

  fs::path candidate = canonical_base;
  bool first = true;
  std::string_view rest = relative;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Doubled and trailing slashes leave empty components; "a//b" is walked as "a/b".
    if (component.empty()) continue;
    if (component == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    // Refused anywhere, even where the result would stay inside the base, as in "a/../b".
    if (component == "..") return std::nullopt;
    candidate /= fs::path(std::string(component));
    struct stat st;
    // lstat reports on the link itself where stat would follow it. Testing after each added
    // component covers the folders on the way as well as the last name, and a missing component
    // also ends here.
    if (::lstat(candidate.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  }

  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  auto c = canonical.begin();
  // Compares whole components instead of text, so a base "/srv/share" does not match
  // "/srv/share2". This confirms the result after the walk, using the path the file system
  // reports.
  for (auto b = canonical_base.begin(); b != canonical_base.end(); ++b, ++c) {
    if (c == canonical.end() || *c != *b) return std::nullopt;
  }
  return canonical;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    // Other codes get an empty phrase; response_head still writes the space after the number.
    default: return "";
  }
}

// extra_lines must be empty or end in CR LF, because the CR LF added last has to form the empty
// line. "Connection: close" tells the client that this socket takes no further request.
std::string response_head(int status, uint64_t content_length, std::string_view extra_lines) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason_phrase(status);
  head += "\r\nContent-Length: ";
  head += std::to_string(content_length);
  head += "\r\nConnection: close\r\nCache-Control: no-store\r\n";
  head += extra_lines;
  head += "\r\n";
  return head;
}

std::error_code send_all(int fd, std::string_view bytes, const std::atomic<bool>& stop) {
  auto last_progress = Clock::now();
  while (!bytes.empty()) {
    // Tested before each send, so with a send time-out on the socket a stop is noticed within
    // about one time-out.
    if (stop.load()) return std::make_error_code(std::errc::connection_aborted);
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (n > 0) {
      // send may take only part of the bytes; the rest goes out in the next round. Any progress
      // restarts the stall clock, so a slow but moving peer is kept.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      last_progress = Clock::now();
      continue;
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);  // wrote nothing
    // Copied at once, as later calls may change errno.
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
      if (Clock::now() - last_progress >= kSendStallLimit) return {e, std::system_category()};
      continue;
    }
    return {e, std::system_category()};
  }
  return {};
}

std::error_code write_response_head(int fd, int status, uint64_t content_length,
                                    std::string_view extra_lines, const std::atomic<bool>& stop) {
  return send_all(fd, response_head(status, content_length, extra_lines), stop);
}

namespace {

uint64_t next_download_id() {
  // Shared by all download threads, hence atomic. Numbering starts at 1, so the default id 0 of a
  // DownloadNotice matches no download.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// Borrows the context and its descriptor, so the ConnectionContext must outlive it.
// check_and_answer sets range_text_ and head_only_ before a sender reads them.
class RequestHandler {
 public:
  explicit RequestHandler(const ConnectionContext& ctx)
      : ctx_(ctx), fd_(ctx.socket.get()), stop_(*ctx.stop) {}

  void run() {
    // Declared here and not in read_head because the views in head point into it while the request
    // is being answered.
    std::string buffer;
    RequestHead head;
    if (!read_head(buffer, head)) return;
    check_and_answer(head);
  }

 private:
  // Answers with an empty body. A failed send is ignored because the connection ends next in
  // either case.
  void answer(int status, std::string_view extra_lines = {}) {
    (void)write_response_head(fd_, status, 0, extra_lines, stop_);
  }

  // True with a complete head; false when it has been answered or given up.
  bool read_head(std::string& buffer, RequestHead& head) {
    // One deadline covers the whole head, so bytes that trickle in do not extend it. The receive
    // time-out brings the loop back here often enough to notice it.
    const auto deadline = Clock::now() + kHeadDeadline;
    buffer.reserve(kHeadReadPiece);
    for (;;) {
      if (stop_.load()) return false;  // the stop has shut the socket down already
      if (Clock::now() > deadline) {
        answer(408);
        return false;
      }
      if (buffer.size() >= kHeadBufferLimit) {
        answer(431);
        return false;
      }
      // Keeps the buffer within the limit: with 15000 bytes held, at most 1384 more are read.
      std::size_t want = std::min(kHeadBufferLimit - buffer.size(), kHeadReadPiece);
      std::size_t old = buffer.size();
      // Growing may move the buffer and leave the views of the last parse dangling; the next parse
      // replaces them before they are used.
      buffer.resize(old + want);
      ssize_t n = ::recv(fd_, buffer.data() + old, want, 0);
      int e = errno;
      // Cuts off the part recv did not fill, so the parser sees received bytes only; after an
      // error the buffer is back at its old length.
      buffer.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n < 0) {
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
        answer(400);
        return false;
      }
      if (n == 0) {
        // The peer ended its side before the head was complete; it may still be able to read the
        // answer.
        answer(400);
        return false;
      }
      switch (parse_request_head(buffer, head)) {
        case HeadParse::Complete:
          // The last recv may have begun before the deadline and returned after it, so a complete
          // head is checked once more.
          if (Clock::now() > deadline) {
            answer(408);
            return false;
          }
          return true;
        case HeadParse::Incomplete:
          continue;
        case HeadParse::TooManyFields:
          answer(431);
          return false;
        case HeadParse::Malformed:
          answer(400);
          return false;
      }
    }
  }

  void check_and_answer(const RequestHead& head) {
    for (const HeaderField& f : head.fields) {
      // Request bodies are not read, so a request that announces one is refused. The length is
      // compared as text: "0" passes, "00" does not.
      if (iequals(f.name, "Transfer-Encoding") || (iequals(f.name, "Content-Length") && f.value != "0")) {
        answer(400);
        return;
      }
    }
    if (head.target.empty() || head.target.front() != '/') {
      answer(400);
      return;
    }
    for (const HeaderField& f : head.fields) {
      if (iequals(f.name, "Range")) {
        // Only the first Range field counts. Text that is not valid UTF-8 is dropped, giving the
        // whole file, since trimming white space in parse_byte_range assumes valid UTF-8.
        if (is_valid_utf8(f.value)) range_text_ = std::string(f.value);
        break;
      }
    }
    if (head.method != "GET" && head.method != "HEAD") {
      answer(405, "Allow: GET, HEAD\r\n");
      return;
    }
    head_only_ = head.method == "HEAD";

    std::optional<std::string> token = token_from_target(head.target);
    // A missing and a wrong token get the same answer, before the name is looked at, so the reply
    // tells nothing about which files exist.
    if (!token || !tokens_equal(*token, ctx_.token)) {
      answer(403);
      return;
    }

    std::string name = requested_name(head.target);
    if (name.empty()) {
      send_listing();
    } else if (name == kArchiveRoute) {
      send_archive();
    } else {
      send_file(name);
    }
  }

  void send_listing() {
    std::string page = build_listing_page(ctx_.share->files, ctx_.token);
    // A HEAD request gets the same head, with the real page length, and no body. An error code
    // that is set converts to true and ends the answer.
    if (write_response_head(fd_, 200, page.size(), "Content-Type: text/html; charset=utf-8\r\n", stop_))
      return;
    if (!head_only_) (void)send_all(fd_, page, stop_);
  }

  void send_file(const std::string& name) {
    const ShareContext& share = *ctx_.share;
    // The name must be on the share's list before the disk is touched. Backslashes become "/" in a
    // copy for the comparison, so the listed "docs\a.txt" matches a request for "docs/a.txt".
    auto shared = std::find_if(share.files.begin(), share.files.end(), [&](const ExtractedFile& f) {
      std::string display = f.name;
      std::replace(display.begin(), display.end(), '\\', '/');
      return display == name;
    });
    if (shared == share.files.end()) return answer(404);
    std::optional<std::filesystem::path> path = resolve_shared_path(share.output_dir, name);
    if (!path) return answer(404);

    // O_NONBLOCK keeps a FIFO swapped in after the check from hanging the
    // open; O_NOFOLLOW refuses a link swapped in for the last component.
    UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.valid()) return answer(404);
    struct stat st;
    // Asks about the open descriptor, not the path, so the answer holds for the very file that
    // will be read. Folders, FIFOs and devices are refused.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return answer(404);
    if (::fstat(file.get(), &st) != 0) return;
    // The range and the announced length are worked out from this size, so bytes appended later
    // are not sent.
    const auto size = static_cast<uint64_t>(st.st_size);

    int status = 200;
    uint64_t start = 0;
    uint64_t length = size;
    std::string content_range;
    if (range_text_) {
      if (std::optional<ByteRange> range = parse_byte_range(*range_text_, size)) {
        status = 206;
        start = range->start;
        // Both ends are inclusive, hence the 1: 200..499 is 300 bytes, announced as "bytes
        // 200-499/1000" for a file of 1000.
        length = range->end - range->start + 1;
        content_range = "Content-Range: bytes " + std::to_string(range->start) + "-" +
                        std::to_string(range->end) + "/" + std::to_string(size) + "\r\n";
      }
    }

    // Only the last component is offered, so "docs/a.txt" is saved as "a.txt".
    std::string download_name = path->filename().string();
    if (!is_valid_utf8(download_name)) download_name = "file";
    std::string extra = "Content-Type: application/octet-stream\r\n";
    extra += "Content-Disposition: attachment; filename*=UTF-8''";
    extra += percent_encode(download_name);
    extra += "\r\nAccept-Ranges: bytes\r\n";
    extra += content_range;

    // Done before the head goes out, because a 200 or 206 could not be taken back afterwards.
    if (::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) return;
    if (write_response_head(fd_, status, length, extra, stop_)) return;
    if (head_only_) return;

    const DownloadObserver& observer = share.observer;
    DownloadNotice notice;
    if (observer.started || observer.ended || observer.progress) {
      notice = {next_download_id(), name, peer_text(fd_), start, length, size, {}};
      if (observer.started) observer.started(notice);
    }
    // Both this and notice are declared before the guard, which refers to them, so they still
    // exist when its destructor runs.
    uint64_t remaining = length;
    // However the body ends, the observer hears of it once. This runs in a
    // destructor, so a throwing observer is silenced here.
    ReleaseGuard ended([&] {
      try {
        if (observer.ended) observer.ended(notice, length - remaining);
      } catch (...) {
      }
    });

    std::unique_ptr<char[]> piece(new char[kBodyPiece]);
    while (remaining > 0 && !stop_.load()) {
      std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(remaining, kBodyPiece));
      ssize_t n = ::read(file.get(), piece.get(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // read error, or the file ended early
      if (send_all(fd_, std::string_view(piece.get(), static_cast<std::size_t>(n)), stop_)) return;
      // Counts a piece once it has gone out whole. A body of 150000 bytes goes as 65536, 65536 and
      // 18928; if the last send fails, the observer is told 131072.
      remaining -= static_cast<uint64_t>(n);
      if (observer.progress) observer.progress(notice, length - remaining);
    }
  }

  // "Download all": one stored zip of every shared file that still resolves,
  // streamed as it is written. Its length is announced, so a stop, a gone
  // peer or a file that changed under it leaves the body short.
  void send_archive() {
    const ShareContext& share = *ctx_.share;
    // The same list gives the announced length, the names in the notice and the bytes written, so
    // the three describe one set of members.
    const std::vector<ArchiveMember> members = archive_members(share.output_dir, share.files);
    std::optional<uint64_t> length = share.archive_lengths->length_of(members);
    if (!length) return;  // the writer cannot start: close without a response

    std::string extra = "Content-Type: application/zip\r\n";
    extra += "Content-Disposition: attachment; filename*=UTF-8''";
    extra += percent_encode(kArchiveDownloadName);
    extra += "\r\nAccept-Ranges: none\r\n";
    // The status is 200 whatever range_text_ holds, in line with "Accept-Ranges: none".
    if (write_response_head(fd_, 200, *length, extra, stop_)) return;
    if (head_only_) return;

    const DownloadObserver& observer = share.observer;
    DownloadNotice notice;
    if (observer.started || observer.ended || observer.progress) {
      notice = {next_download_id(), std::string(kArchiveDownloadName), peer_text(fd_), 0, *length,
                *length, {}};
      for (const ArchiveMember& m : members) {
        // Members without a path are left out of the names the observer gets.
        if (!m.path.empty()) notice.archive_members.push_back(m.name);
      }
      if (observer.started) observer.started(notice);
    }
    uint64_t sent = 0;
    ReleaseGuard ended([&] {
      try {
        if (observer.ended) observer.ended(notice, sent);
      } catch (...) {
      }
    });
    ArchiveSink sink = [&](std::string_view bytes) {
      // Never more than announced, whatever the writer does.
      if (bytes.size() > *length - sent) return false;
      // Returning false tells the writer that the chunk did not go out; sent then stays at the
      // last full chunk. As sent cannot pass the announced length, the subtraction above does not
      // wrap.
      if (send_all(fd_, bytes, stop_)) return false;
      sent += bytes.size();
      if (observer.progress) observer.progress(notice, sent);
      return true;
    };
    (void)write_share_archive(members, sink, stop_);
  }

  // The peer's IP address as text, for observers.
  static std::string peer_text(int fd) {
    // Large enough for an IPv4 or IPv6 address; the family filled in by getpeername decides which
    // layout is read. Other families and failures give an empty text.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (address.ss_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    } else if (address.ss_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    } else {
      return {};
    }
    if (::inet_ntop(address.ss_family, bytes, text, sizeof text) == nullptr) return {};
    return text;
  }

  const ConnectionContext& ctx_;
  const int fd_;
  const std::atomic<bool>& stop_;
  std::optional<std::string> range_text_;
  bool head_only_ = false;
};

}  // namespace

void handle_connection(ConnectionContext ctx) {
  try {
    // Both pointers are tested first because the constructor dereferences stop and the senders
    // dereference share.
    if (ctx.share && ctx.stop) RequestHandler(ctx).run();
  } catch (...) {
    // Out of memory or the like: the connection is simply closed.
  }
  // Reached after success and after an exception alike. The socket is closed before the release
  // action runs, so whatever that action starts finds this connection gone.
  ctx.socket.reset();
  ctx.release.release();
}

}  // namespace zarvin
