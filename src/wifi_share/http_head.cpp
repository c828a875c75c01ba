/*
 * Turns the raw bytes of a request into a method, a target and header fields, then picks the
 * token, the requested name and the byte range out of them. The head parser copies no text: its
 * results are views, so the buffer must outlive the RequestHead and stay where it is. The target
 * helpers work on the still encoded text and decode only the piece they return, so an encoded "?"
 * or "&" cannot split it in the wrong place. No state is kept between calls.
 */
#include "wifi_share/http_head.h"

#include <algorithm>
#include <charconv>

#include "wifi_share/percent_encoding.h"

namespace zarvin {

namespace {

// The characters HTTP allows in a token, used here for the method and for field names.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Blanks and control characters end the target; bytes from 0x80 up are let through as they are.
bool is_target_char(unsigned char c) { return (c > 0x20 && c < 0x7f) || c >= 0x80; }

// CR and LF are not value characters, so the scan of a field value stops at the line end by
// itself.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Steps over one line end (CR LF or LF) at `i`.
HeadParse take_line_end(std::string_view b, std::size_t& i) {
  if (i >= b.size()) return HeadParse::Incomplete;
  if (b[i] == '\n') {
    ++i;
    return HeadParse::Complete;
  }
  if (b[i] != '\r') return HeadParse::Malformed;
  // A CR as the last byte so far may still be followed by its LF, so this is not yet an error.
  if (i + 1 >= b.size()) return HeadParse::Incomplete;
  if (b[i + 1] != '\n') return HeadParse::Malformed;
  i += 2;
  return HeadParse::Complete;
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal reads as many characters of `b` as `a` has.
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
      return 3;                                               // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the Unicode White_Space character that ends `s`, or 0. Valid
// UTF-8 is assumed, so a matching tail is a whole character.
std::size_t trailing_space_len(std::string_view s) {
  // The length must match exactly: for a tail such as " ab" the blank at its start yields 1, not
  // 3, and is not taken for an ending space.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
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
  // std::from_chars takes no "+" itself, so one is removed here; "+" alone and "++5" are still
  // refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Refuses overflow, and also trailing characters, so "12x" is not read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

// Each call starts again at the first byte, so after Incomplete the caller repeats it with a
// longer buffer. After each scan the end of the buffer is tested before the next byte is judged;
// the other way round, a head cut off in mid-word would be read out of bounds or refused. Unless
// the result is Complete, `out` may be partly filled.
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
  if (i == n) return HeadParse::Incomplete;
  if (i == start || b[i] != ' ') return HeadParse::Malformed;
  out.method = b.substr(start, i - start);
  ++i;

  start = i;
  while (i < n && is_target_char(static_cast<unsigned char>(b[i]))) ++i;
  if (i == n) return HeadParse::Incomplete;
  if (i == start || b[i] != ' ') return HeadParse::Malformed;
  out.target = b.substr(start, i - start);
  ++i;

  constexpr std::string_view kVersion = "HTTP/1.";
  // Compared byte by byte, so "HTT" at the end of the buffer is Incomplete while "HTX" is refused
  // at once.
  for (char expected : kVersion) {
    if (i >= n) return HeadParse::Incomplete;
    if (b[i] != expected) return HeadParse::Malformed;
    ++i;
  }
  if (i >= n) return HeadParse::Incomplete;
  if (b[i] != '0' && b[i] != '1') return HeadParse::Malformed;
  out.minor_version = b[i] - '0';
  ++i;
  if (HeadParse r = take_line_end(b, i); r != HeadParse::Complete) return r;

  for (;;) {
    if (i >= n) return HeadParse::Incomplete;
    if (b[i] == '\r' || b[i] == '\n') {
      if (HeadParse r = take_line_end(b, i); r != HeadParse::Complete) return r;
      // Counted from the start of the buffer, so skipped empty lines before the request line are
      // included.
      out.length = i;
      return HeadParse::Complete;
    }
    // Tested after the check for the final empty line: a head with exactly kMaxHeaderFields fields
    // still completes, and one more line is refused at its first byte.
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
    std::size_t end = i;
    while (end > start && (b[end - 1] == ' ' || b[end - 1] == '\t')) --end;
    // A control character inside the value also stops the scan above and is refused here as a bad
    // line end.
    if (HeadParse r = take_line_end(b, i); r != HeadParse::Complete) return r;
    out.fields.push_back({name, b.substr(start, end - start)});
  }
}

bool HeaderField::is(std::string_view field_name) const { return iequals(name, field_name); }

std::optional<std::string_view> header_value(const RequestHead& head, std::string_view name) {
  for (const HeaderField& f : head.fields) {
    if (f.is(name)) return f.value;
  }
  return std::nullopt;
}

std::optional<std::string> token_from_target(std::string_view target) {
  return query_value(target, "t");
}

// For "/a?x=1&t=b%20c&t=d" and "t" the pieces are "x=1" and then "t=b%20c", which gives "b c"; the
// second "t" is never reached. Keys are compared undecoded and in exact case.
std::optional<std::string> query_value(std::string_view target, std::string_view wanted) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    std::size_t amp = query.find('&');
    // With no "&" left, `amp` is npos and substr takes the whole rest; the same holds for a piece
    // without "=".
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    if (key == wanted) {
      return percent_decode(eq == std::string_view::npos ? std::string_view()
                                                         : piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string requested_name(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return percent_decode(path);
}

// With a size of 1000, "bytes=0-499" gives 0 to 499, "bytes=900-" gives 900 to 999,
// "bytes=500-2000" is cut to 500 to 999, and "bytes=-200" gives the last 200 bytes, 800 to 999.
// "bytes=1000-" and "bytes=5-3" give nothing.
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
    if (!start || *start >= size) return std::nullopt;
    // Cannot wrap around, because a size of zero has already returned above.
    uint64_t end = size - 1;
    if (!second.empty()) {
      std::optional<uint64_t> last = parse_u64(second);
      if (!last) return std::nullopt;
      end = std::min(*last, size - 1);
    }
    if (*start > end) return std::nullopt;
    return ByteRange{*start, end};
  }
  std::optional<uint64_t> suffix = parse_u64(second);
  // "bytes=-" ends here too, as an empty number does not parse.
  if (!suffix || *suffix == 0) return std::nullopt;
  // A suffix longer than the file means the whole file; without the test the subtraction would
  // wrap around.
  return ByteRange{*suffix > size ? 0 : size - *suffix, size - 1};
}

}  // namespace zarvin
