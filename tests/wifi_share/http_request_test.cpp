/*
 * Checks the HTTP side of a file share at three depths. Parsing, token, name, range and
 * response-head rules are called directly with tables of inputs and expected results. Path
 * resolution runs against a real temporary folder that holds symbolic links. Whole requests then
 * go over loopback TCP to handle_connection, which runs on its own thread for each connection: the
 * fixture writes the files, fills the shared list, starts the server, and only then damages the
 * folder so that some listed names stop resolving. Those tests mostly compare raw response bytes,
 * which also fixes the order of the header lines.
 */
#include "wifi_share/http_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "wifi_share/http_test_client.h"
#include "wifi_share/listing_page.h"
#include "wifi_share/percent_encoding.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using test::empty_head;
using test::get_request;
using test::HttpResponse;

// ---------------------------------------------------------------------------
// Request head parser

RequestHead parse_ok(std::string_view text) {
  // The parsed head holds views into the text, so the text must outlive the returned head; the
  // callers here pass string literals. A wrong result is reported with EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  RequestHead head;
  EXPECT_EQ(parse_request_head(text, head), HeadParse::Complete) << text;
  return head;
}

// Blanks and tabs around a field value are dropped, so "  bytes=0-1 \t" becomes "bytes=0-1", and a
// field with nothing after the colon is kept with an empty value. The length counts the bytes up
// to and including the empty line, so BODY is not part of it.
TEST(RequestHeadParser, ReadsRequestLineAndFields) {
  RequestHead head = parse_ok("GET /a?t=1 HTTP/1.1\r\nHost: x\r\nRange:  bytes=0-1 \t\r\nEmpty:\r\n\r\nBODY");
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/a?t=1");
  EXPECT_EQ(head.minor_version, 1);
  ASSERT_EQ(head.fields.size(), 3u);
  EXPECT_EQ(head.fields[0].name, "Host");
  EXPECT_EQ(head.fields[0].value, "x");
  EXPECT_EQ(head.fields[1].value, "bytes=0-1");
  EXPECT_EQ(head.fields[2].value, "");
  EXPECT_EQ(head.length, std::string_view("GET /a?t=1 HTTP/1.1\r\nHost: x\r\nRange:  bytes=0-1 \t\r\nEmpty:\r\n\r\n").size());
}

// Line endings may be mixed within one head: the request line and the second field end in a bare
// LF, the first field in CRLF. The second head shows that an empty line in front of the request
// line does not end the head.
TEST(RequestHeadParser, AcceptsBareLineFeedsAndHttp10) {
  RequestHead head = parse_ok("HEAD / HTTP/1.0\nA: 1\r\nB: 2\n\n");
  EXPECT_EQ(head.method, "HEAD");
  EXPECT_EQ(head.minor_version, 0);
  EXPECT_EQ(head.fields.size(), 2u);
  parse_ok("\r\nGET / HTTP/1.1\r\n\r\n");  // a stray empty line before the request
}

// A reader that gets the head in pieces has to be able to tell "not yet" from "wrong". Cutting the
// text at each length from 0 up to one byte short must therefore give Incomplete, even in the
// middle of an escape, of the version or of the closing CRLF.
TEST(RequestHeadParser, EveryPrefixOfAValidHeadIsIncomplete) {
  const std::string full = "GET /x%20y?t=abc HTTP/1.1\r\nHost: phone\r\nRange: bytes=1-2\r\n\r\n";
  RequestHead head;
  for (size_t len = 0; len < full.size(); ++len) {
    EXPECT_EQ(parse_request_head(std::string_view(full).substr(0, len), head), HeadParse::Incomplete)
        << "prefix of " << len << " bytes";
  }
  EXPECT_EQ(parse_request_head(full, head), HeadParse::Complete);
}

TEST(RequestHeadParser, RefusesMalformedHeads) {
  // Each entry breaks one rule and otherwise ends properly with an empty line, so the parser
  // cannot answer Incomplete instead. The last rows cover a blank before the colon, an empty field
  // name, a folded continuation line and the control bytes 0x01 and 0x7F in a value.
  const char* cases[] = {
      "GET  / HTTP/1.1\r\n\r\n",        // two blanks
      "GET / HTTP/2.0\r\n\r\n",         // other version
      "GET / http/1.1\r\n\r\n",         // version in lower case
      "GET / HTTP/1.1 \r\n\r\n",        // blank after the version
      "GET /\r\n\r\n",                  // no version
      " GET / HTTP/1.1\r\n\r\n",        // leading blank
      "G(T / HTTP/1.1\r\n\r\n",         // not a token
      "GET /a b HTTP/1.1\r\n\r\n",      // blank inside the target
      "GET / HTTP/1.1\rX: 1\r\n\r\n",   // CR without LF
      "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET / HTTP/1.1\r\nName : v\r\n\r\n",
      "GET / HTTP/1.1\r\n: v\r\n\r\n",
      "GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n",
      "GET / HTTP/1.1\r\nA: x\x7fy\r\n\r\n",
  };
  for (const char* text : cases) {
    RequestHead head;
    EXPECT_EQ(parse_request_head(text, head), HeadParse::Malformed) << text;
  }
  RequestHead head;
  // The length is given because a view built from the plain literal would stop at the NUL after 19
  // bytes, and the parser would see an unfinished head. The 24 bytes are 16 for the request line,
  // 3 for "A: ", 1 for the NUL and 4 for the two line ends.
  EXPECT_EQ(parse_request_head(std::string_view("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), head),
            HeadParse::Malformed);
}

TEST(RequestHeadParser, AllowsSixtyFourFieldsAndNoMore) {
  std::string text = "GET / HTTP/1.1\r\n";
  // Produces F0 to F63, which is exactly 64 fields. The empty line is added in the calls below, so
  // the same text can also be continued with F64 as the 65th field.
  for (int i = 0; i < 64; ++i) text += "F" + std::to_string(i) + ": v\r\n";
  RequestHead head;
  EXPECT_EQ(parse_request_head(text + "\r\n", head), HeadParse::Complete);
  EXPECT_EQ(head.fields.size(), 64u);
  EXPECT_EQ(parse_request_head(text + "F64: v\r\n\r\n", head), HeadParse::TooManyFields);
}

// ---------------------------------------------------------------------------
// Token, name and range rules

TEST(AccessToken, FirstKeyTGivesTheDecodedToken) {
  // The key is compared before decoding and with its case, so "%74" and "T" do not count as "t",
  // while the value is decoded. A broken escape such as "%2" stays as it is, and "+" does not
  // become a blank. A bare "t" gives an empty token, which is different from nullopt for no such
  // key.
  struct Case {
    const char* target;
    std::optional<std::string> token;
  } cases[] = {
      {"/?t=abc", "abc"},
      {"/file?t=%61%62c", "abc"},
      {"/?a=1&t=x%2", "x%2"},
      {"/?t=a&t=b", "a"},
      {"/?t=a=b", "a=b"},
      {"/?t", ""},
      {"/?t=a+b", "a+b"},
      {"/", std::nullopt},
      {"/?T=abc", std::nullopt},
      {"/?%74=abc", std::nullopt},
      {"/?tt=abc&x", std::nullopt},
      {"/?", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(token_from_target(c.target), c.token) << c.target;
}

// The unequal pairs differ in the case of the last character, in length by one, and by being
// empty. A comparison that stopped at the shorter text would wrongly accept the last two.
TEST(AccessToken, ComparesWholeTexts) {
  EXPECT_TRUE(tokens_equal("0123456789abcdef", "0123456789abcdef"));
  EXPECT_FALSE(tokens_equal("0123456789abcdeF", "0123456789abcdef"));
  EXPECT_FALSE(tokens_equal("0123456789abcde", "0123456789abcdef"));
  EXPECT_FALSE(tokens_equal("", "0123456789abcdef"));
}

TEST(RequestedName, StripsLeadingSlashesAndDecodes) {
  // Slashes are stripped before decoding and the query is cut off, so "%2F" inside a name turns
  // into a separator that later steps see. Nothing is resolved here: "/%2E%2E/x" yields "../x",
  // and refusing it is left to later steps. The byte FF is not valid UTF-8 and becomes U+FFFD,
  // which is EF BF BD.
  struct Case {
    const char* target;
    const char* name;
  } cases[] = {
      {"/", ""},
      {"/?t=1", ""},
      {"///?t=1", ""},
      {"//two%20words.txt?t=1", "two words.txt"},
      {"/a%2Fb", "a/b"},
      {"/a+b%zz%4", "a+b%zz%4"},
      {"/%2E%2E/x", "../x"},
      {"/%ff", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(requested_name(c.target), c.name) << c.target;
}

TEST(ByteRangeRule, PicksOneRangeOrIgnoresTheValue) {
  // With 10 bytes the last index is 9. "-3" means the last three bytes, 10 - 3 = 7 to 9, and "-30"
  // is longer than the file and starts at 0. An end past the file is cut to 9, but a start at 10
  // makes the value ignored. 18446744073709551615 still fits in 64 bits; one more does not, and
  // the value is dropped instead of being cut. The literal with C2 A0 is split because the "b" of
  // "bytes" would otherwise be read as another hex digit.
  struct Case {
    const char* text;
    uint64_t size;
    std::optional<ByteRange> range;
  } cases[] = {
      {"bytes=0-", 10, ByteRange{0, 9}},
      {"bytes=-3", 10, ByteRange{7, 9}},
      {"bytes=-30", 10, ByteRange{0, 9}},
      {"bytes=5-100", 10, ByteRange{5, 9}},
      {"bytes=3-3", 10, ByteRange{3, 3}},
      {"bytes=9-", 10, ByteRange{9, 9}},
      {"  bytes= 2 - 4\t", 10, ByteRange{2, 4}},
      {"bytes=+2-+4", 10, ByteRange{2, 4}},
      {"\xC2\xA0" "bytes=1-2\xE3\x80\x80", 10, ByteRange{1, 2}},  // Unicode blanks
      {"bytes=0-18446744073709551615", 10, ByteRange{0, 9}},
      {"bytes=10-", 10, std::nullopt},
      {"bytes=5-3", 10, std::nullopt},
      {"bytes=0-1,4-5", 10, std::nullopt},
      {"bytes=-0", 10, std::nullopt},
      {"items=0-1", 10, std::nullopt},
      {"Bytes=0-1", 10, std::nullopt},
      {"bytes =0-1", 10, std::nullopt},
      {"bytes=0-1", 0, std::nullopt},
      {"bytes=-", 10, std::nullopt},
      {"bytes=5", 10, std::nullopt},
      {"bytes=a-", 10, std::nullopt},
      {"bytes=1-x", 10, std::nullopt},
      {"bytes=-+", 10, std::nullopt},
      {"bytes=--1", 10, std::nullopt},
      {"bytes=0-18446744073709551616", 10, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_byte_range(c.text, c.size), c.range) << c.text;
}

// ---------------------------------------------------------------------------
// Resolving shared names

class ResolveSharedPath : public ::testing::Test {
 protected:
  // Builds a base folder with two regular files, one link to a file inside it, one link to a
  // folder inside it and one link that leaves it. The alias lies outside the base and points to
  // it. Relative link targets such as "file.txt" are resolved from the folder that holds the link.
  void SetUp() override {
    base_ = tmp_.path() / "out";
    test::write_file(base_ / "file.txt", "f");
    test::write_file(base_ / "a" / "b.txt", "b");
    test::write_file(tmp_.path() / "outside.txt", "o");
    fs::create_symlink("file.txt", base_ / "inside-link");
    fs::create_directory_symlink("a", base_ / "dir-link");
    fs::create_symlink(tmp_.path() / "outside.txt", base_ / "outside-link");
    fs::create_directory_symlink(base_, tmp_.path() / "out-alias");
    // Expected paths are built on the canonical form because the temporary folder may itself be
    // reached through links, in which case base_ would not match the resolved result.
    canonical_ = fs::canonical(base_);
  }
  test::TempDir tmp_;
  fs::path base_;
  fs::path canonical_;
};

TEST_F(ResolveSharedPath, ResolvesNamesInsideTheBase) {
  struct Case {
    const char* name;
    const char* expected;  // relative to the canonical base
  } cases[] = {
      {"file.txt", "file.txt"},   {"a/b.txt", "a/b.txt"},  {"a//b.txt", "a/b.txt"},
      {"a/./b.txt", "a/b.txt"},   {"a/b.txt/", "a/b.txt"}, {"a/.", "a"},
      {"a", "a"},
  };
  // Empty and "." components after the first one vanish, and so does a trailing slash, even after
  // a regular file. A folder resolves as well, so a caller that wants a regular file has to check
  // for that itself.
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_shared_path(base_, c.name), canonical_ / c.expected) << c.name;
  }
  EXPECT_EQ(resolve_shared_path(base_, ""), canonical_);
  // A base reached through a link is itself canonicalized first.
  EXPECT_EQ(resolve_shared_path(tmp_.path() / "out-alias", "a/b.txt"), canonical_ / "a/b.txt");
}

TEST_F(ResolveSharedPath, RefusesEscapesLinksAndMissingNames) {
  // Some of these would end up inside the base and are refused all the same: "a/../file.txt"
  // because of the "..", and "inside-link" and "dir-link/b.txt" because of the link. A leading "."
  // is refused although "a/./b.txt" is accepted.
  const char* cases[] = {
      "/file.txt",   "./file.txt",        ".",          "..",           "../outside.txt",
      "a/../file.txt", "a/b.txt/..",      "inside-link", "dir-link/b.txt", "outside-link",
      "missing.txt", "a/missing/b.txt",
  };
  for (const char* name : cases) EXPECT_EQ(resolve_shared_path(base_, name), std::nullopt) << name;
  EXPECT_EQ(resolve_shared_path(tmp_.path() / "no-such-folder", "file.txt"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Response heads

TEST(ResponseHead, IsBuiltByteForByte) {
  // The extra lines come in with their own line ends and are placed just before the empty line.
  // The second call uses the largest 64-bit value, which a signed or narrower length would print
  // wrongly.
  EXPECT_EQ(response_head(404, 0, ""),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\n\r\n");
  EXPECT_EQ(response_head(206, 18446744073709551615u, "A: b\r\nC: d\r\n"),
            "HTTP/1.1 206 Partial Content\r\nContent-Length: 18446744073709551615\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nA: b\r\nC: d\r\n\r\n");
  struct Case {
    int code;
    const char* reason;
  } reasons[] = {{200, "OK"},
                 {206, "Partial Content"},
                 {400, "Bad Request"},
                 {403, "Forbidden"},
                 {404, "Not Found"},
                 {405, "Method Not Allowed"},
                 {408, "Request Timeout"},
                 {431, "Request Header Fields Too Large"}};
  for (const Case& c : reasons) EXPECT_EQ(reason_phrase(c.code), c.reason);
}

// The stop flag is looked at before anything is written. The bytes read at the end are a single
// "data"; had the stopped call written too, they would be "datadata".
TEST(SendAll, FailsAtOnceWhenStopped) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  std::atomic<bool> stop{true};
  EXPECT_EQ(send_all(a.get(), "data", stop), std::make_error_code(std::errc::connection_aborted));
  stop = false;
  EXPECT_FALSE(send_all(a.get(), "data", stop));
  // The sending end is still open, so no end of stream will come, and the wait is kept to 200 ms.
  EXPECT_EQ(test::read_until_closed(b.get(), std::chrono::milliseconds(200)).bytes, "data");
}

// ---------------------------------------------------------------------------
// Serving requests over loopback

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Serves every accepted connection with handle_connection on its own thread,
// as the listener would.
class HandlerServer {
 public:
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname then
  // reports, so servers in parallel test runs do not collide. The socket is already listening when
  // the constructor returns, which connect() relies on.
  explicit HandlerServer(std::shared_ptr<const ShareContext> share) : share_(std::move(share)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  // Joins in the destructor body, before the members go away. The threads call back into
  // releases_, and destroying a std::thread that is still joinable ends the program.
  ~HandlerServer() { join(); }

  // Connects a client and starts serving the server side.
  UniqueFd connect() {
    // Client and server side are set up one after the other on the same thread. That works because
    // the system completes the handshake for a listening socket before accept4 is called.
    UniqueFd client = test::connect_to("127.0.0.1", port_);
    UniqueFd served(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Limits a blocking receive or send on the served side to 250 ms, so a call that makes no
    // progress returns to the handler instead of waiting for as long as the peer is silent.
    timeval timeout{0, 250000};
    ::setsockopt(served.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(served.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Only the number is kept, since ownership moves into the context below. It belongs to the
    // newest connection and is valid only while the handler holds the socket open.
    served_fd_ = served.get();
    ConnectionContext ctx;
    // The callback runs on the handler thread and uses this, so the server must outlive its
    // threads. The tests expect it to run once for each connection.
    ctx.release = ReleaseGuard([this] { ++releases_; });
    ctx.socket = std::move(served);
    ctx.token = kToken;
    ctx.share = share_;
    ctx.stop = stop_;
    threads_.emplace_back(handle_connection, std::move(ctx));
    return client;
  }

  // Reads until the server closes and only then joins. Joining first could hang on a large answer,
  // because the handler would wait for a client that does not read. After the join the release
  // count is settled, so a test may check it right after an exchange.
  HttpResponse exchange(std::string_view request) {
    UniqueFd client = connect();
    test::send_text(client.get(), request);
    HttpResponse response = test::parse_response(test::read_until_closed(client.get()).bytes);
    join();
    return response;
  }

  void join() {
    // Waits for the threads of all connections, including those opened with connect(). The list is
    // cleared because joining the same thread twice throws.
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // What a stop does: set the flag, shut the socket down from outside.
  void stop_serving() {
    // The flag is set first, so a handler woken by the shutdown already finds it set. It is shared
    // by the connections of this server and not set back, so a stopped server cannot be used for
    // further requests.
    stop_->store(true);
    ::shutdown(served_fd_, SHUT_RDWR);
  }

  int releases() const { return releases_; }

 private:
  std::shared_ptr<const ShareContext> share_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  UniqueFd listener_;
  uint16_t port_ = 0;
  int served_fd_ = -1;
  std::vector<std::thread> threads_;
  // Atomic because handler threads add to it while the test thread may read it.
  std::atomic<int> releases_{0};
};

const std::string kPersianName = "\u0633\u0644\u0627\u0645 \u062f\u0646\u06cc\u0627.mp4";

class RequestHandling : public ::testing::Test {
 protected:
  // The files on disk and the shared list differ on purpose. "unshared.bin" exists but is not
  // listed, "../outside.txt" is listed and exists but lies outside the output folder, "folder" and
  // "pipe" are listed but are not regular files, and "sub\deep.txt" is listed with a backslash
  // although the file sits in a subfolder.
  void SetUp() override {
    const fs::path out = tmp_.path() / "out";
    test::write_file(out / "ten.bin", "0123456789");
    test::write_file(out / "empty.bin", "");
    test::write_file(out / "two words.txt", "spaces");
    test::write_file(out / kPersianName, "persian");
    test::write_file(out / "sub" / "inner.txt", "inner");
    test::write_file(out / "sub" / "deep.txt", "deep");
    test::write_file(out / "unshared.bin", "secret");
    test::write_file(out / "gone.bin", "gone");
    test::write_file(out / "linked" / "x.txt", "x");
    test::write_file(out / "real" / "x.txt", "x");
    test::write_file(tmp_.path() / "outside.txt", "outside");
    fs::create_directories(out / "folder");
    // Opening a FIFO for reading would wait for a writer forever.
    ASSERT_EQ(::mkfifo((out / "pipe").c_str(), 0600), 0);

    auto share = std::make_shared<ShareContext>();
    share->output_dir = out;
    for (const char* name : {"ten.bin", "empty.bin", "two words.txt", "sub/inner.txt", "sub\\deep.txt",
                             "gone.bin", "linked/x.txt", "folder", "pipe", "../outside.txt"}) {
      // The listed size of 1 is wrong for most of these names. "ten.bin" must still be answered
      // with Content-Length 10, so the length has to come from the file and not from the list.
      share->files.push_back({name, 1, false});
    }
    share->files.push_back({kPersianName, 7, false});
    share_ = share;
    server_ = std::make_unique<HandlerServer>(share_);

    // These changes come after the names were listed. "linked" becomes a link to "real", which
    // also holds an "x.txt", so a 404 for "linked/x.txt" comes from refusing the link and not from
    // a missing file.
    fs::remove(out / "gone.bin");
    fs::remove_all(out / "linked");
    fs::create_directory_symlink("real", out / "linked");
  }

  HttpResponse get(std::string_view target, std::string_view extra = {}) {
    return server_->exchange(get_request(target, extra));
  }
  static std::string with_token(std::string_view path) { return std::string(path) + "?t=" + kToken; }

  test::TempDir tmp_;
  std::shared_ptr<const ShareContext> share_;
  // Declared last and therefore destroyed first, so the handler threads have ended before the
  // temporary folder object goes away.
  std::unique_ptr<HandlerServer> server_;
};

// HEAD must give the same head as GET, including the Content-Length of the page that is not sent.
// The third request shows that extra slashes still mean the listing and that the token need not be
// the first parameter.
TEST_F(RequestHandling, ListingPageForGetAndItsHeadForHead) {
  const std::string page = build_listing_page(share_->files, kToken);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                           "\r\nConnection: close\r\nCache-Control: no-store\r\n"
                           "Content-Type: text/html; charset=utf-8\r\n\r\n";
  EXPECT_EQ(get(with_token("/")).raw, head + page);
  EXPECT_EQ(server_->exchange(get_request(with_token("/"), {}, "HEAD")).raw, head);
  EXPECT_EQ(get("///?x=1&t=" + std::string(kToken)).raw, head + page);
  EXPECT_EQ(server_->releases(), 3);
}

TEST_F(RequestHandling, RefusesMissingOrWrongTokens) {
  std::string upper = kToken;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The last character of the token is "f", so this text has the right length and differs only at
  // its end.
  std::string one_off = kToken;
  one_off.back() = '0';
  const std::string targets[] = {
      "/", "/ten.bin", "/?t=", "/?t=wrong", "/?T=" + std::string(kToken), "/?t=" + upper,
      "/?t=" + one_off, "/ten.bin?t=" + std::string(kToken) + "0", "/?x=" + std::string(kToken),
      "/?t=bad&t=" + std::string(kToken),
  };
  // The same bytes are expected for "/" and for "/ten.bin", so without the token a client cannot
  // learn whether a file exists.
  for (const std::string& target : targets) {
    EXPECT_EQ(get(target).raw, empty_head("403 Forbidden")) << target;
  }
}

TEST_F(RequestHandling, AcceptsAPercentEncodedTokenAndOnlyTheFirstKey) {
  std::string encoded;  // every character as %xx, lowercase hex digits
  for (unsigned char c : std::string(kToken)) {
    // Room for the percent sign, two hex digits and the closing NUL; "0" is 0x30 and gives "%30".
    // The loop variable is unsigned so that a byte of 0x80 or more could not be widened to a
    // negative number with more digits.
    char piece[4];
    std::snprintf(piece, sizeof piece, "%%%02x", c);
    encoded += piece;
  }
  // Checks the encoded text first, so that a failure below points to the request handling and not
  // to this loop.
  ASSERT_EQ(percent_decode(encoded), kToken);
  EXPECT_EQ(get("/?t=" + encoded).status, 200);
  EXPECT_EQ(get("/?t=" + std::string(kToken) + "&t=bad").status, 200);
}

TEST_F(RequestHandling, ChecksHeadBeforeMethodBeforeToken) {
  // The order shows in requests that break two rules. "POST /" has no token and gets 405, not 403;
  // with a Content-Length of 5 it gets 400, because the head is judged first. Method names keep
  // their case, so "get" is refused. "Content-Length: 0" passes the head check and fails on the
  // token, while "00" is already a bad head.
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"POST / HTTP/1.1\r\n\r\n", empty_head("405 Method Not Allowed", "Allow: GET, HEAD\r\n")},
      {"get " + with_token("/") + " HTTP/1.1\r\n\r\n",
       empty_head("405 Method Not Allowed", "Allow: GET, HEAD\r\n")},
      {"DELETE /ten.bin HTTP/1.1\r\n\r\n",
       empty_head("405 Method Not Allowed", "Allow: GET, HEAD\r\n")},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", empty_head("400 Bad Request")},
      {"POST x HTTP/1.1\r\n\r\n", empty_head("400 Bad Request")},
      {"GET " + with_token("/") + " HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n",
       empty_head("400 Bad Request")},
      {"GET " + with_token("/") + " HTTP/1.1\r\nContent-Length: 00\r\n\r\n",
       empty_head("400 Bad Request")},
      {"GET http://phone" + with_token("/") + " HTTP/1.1\r\n\r\n", empty_head("400 Bad Request")},
      {"GET / HTTP/1.1\r\nBroken\r\n\r\n", empty_head("400 Bad Request")},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", empty_head("403 Forbidden")},
      {"GET " + with_token("/ten.bin") + " HTTP/1.0\n\n", ""},  // answered in HTTP/1.1
  };
  for (const Case& c : cases) {
    HttpResponse r = server_->exchange(c.request);
    // An empty answer marks the one request that succeeds. The 15 characters are the status line
    // without its line end.
    if (c.answer.empty()) {
      EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_EQ(r.body, "0123456789");
    } else {
      EXPECT_EQ(r.raw, c.answer) << c.request;
    }
  }
}

TEST_F(RequestHandling, PeerClosingBeforeACompleteHeadGets400) {
  UniqueFd client = server_->connect();
  // Closing only the sending direction gives the server an end of stream in the middle of a field,
  // while the client can still read the answer.
  test::send_text(client.get(), "GET / HTTP/1.1\r\nHost:");
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(test::read_until_closed(client.get()).bytes, empty_head("400 Bad Request"));
}

TEST_F(RequestHandling, OversizedHeadsGet431) {
  const std::string big = get_request(with_token("/"), "X-Big: " + std::string(20000, 'a') + "\r\n");
  EXPECT_EQ(server_->exchange(big).raw, empty_head("431 Request Header Fields Too Large"));
  std::string many;
  // These 65 lines take 510 bytes, far less than the 20000 above, so this request fails on the
  // number of fields and the other one on size.
  for (int i = 0; i < 65; ++i) many += "F" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(get(with_token("/"), many).raw, empty_head("431 Request Header Fields Too Large"));
}

TEST_F(RequestHandling, StalledHeadGets408AfterFiveSeconds) {
  UniqueFd client = server_->connect();
  // The field line is finished but the empty line never comes, and the client stays connected, so
  // only the deadline can end the wait.
  test::send_text(client.get(), "GET / HTTP/1.1\r\nHost: phone\r\n");
  auto started = std::chrono::steady_clock::now();
  test::ReadResult r = test::read_until_closed(client.get(), std::chrono::seconds(8));
  EXPECT_EQ(r.bytes, empty_head("408 Request Timeout"));
  // The clock starts here after the connection was made and the bytes were sent, so the measured
  // time can be a little under five seconds. The read limit of 8 seconds leaves room above it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
}

TEST_F(RequestHandling, ServesWholeFilesWithDownloadHeaders) {
  EXPECT_EQ(get(with_token("/ten.bin")).raw,
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\nCache-Control: no-store\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename*=UTF-8''ten.bin\r\n"
            "Accept-Ranges: bytes\r\n\r\n0123456789");
  HttpResponse head = server_->exchange(get_request(with_token("/ten.bin"), {}, "HEAD"));
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(get(with_token("/empty.bin")).header("Content-Length"), "0");
}

TEST_F(RequestHandling, ReachesEncodedNamesAndSendsTheEncodedDownloadName) {
  // A separator may be sent plain or as "%2F". The download name is only the last component, so
  // "sub/inner.txt" is offered as "inner.txt".
  struct Case {
    std::string target;
    std::string body;
    std::string download_name;
  } cases[] = {
      {"/" + percent_encode("two words.txt"), "spaces", "two%20words.txt"},
      {"/two%20words.txt", "spaces", "two%20words.txt"},
      {"/" + percent_encode(kPersianName), "persian", percent_encode(kPersianName)},
      {"/sub%2Finner.txt", "inner", "inner.txt"},
      {"/sub/inner.txt", "inner", "inner.txt"},
      {"/sub/deep.txt", "deep", "deep.txt"},  // shared under a backslash name
  };
  for (const Case& c : cases) {
    HttpResponse r = get(with_token(c.target));
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename*=UTF-8''" + c.download_name);
  }
  // The first letter is U+0633, in UTF-8 the bytes D8 B3, which makes six characters once encoded.
  EXPECT_EQ(percent_encode(kPersianName).substr(0, 6), "%D8%B3");
}

TEST_F(RequestHandling, ReachesNothingButSharedRegularFiles) {
  // A name must be listed, stay inside the folder, contain no link and lead to a regular file.
  // "/../outside.txt" is listed and exists, yet leaves the folder. "%5C" is not treated as a
  // separator, although the list spells that name with a backslash. "/pipe" has to be refused
  // without blocking in an open.
  const char* targets[] = {
      "/%2E%2E/x", "/../x",      "/..%2Foutside.txt", "/../outside.txt", "/unshared.bin",
      "/gone.bin", "/linked/x.txt", "/folder",        "/TEN.BIN",        "/sub%5Cdeep.txt",
      "/pipe",
  };
  for (const char* target : targets) {
    EXPECT_EQ(get(with_token(target)).raw, empty_head("404 Not Found")) << target;
  }
}

TEST_F(RequestHandling, AnswersOneByteRangeOrTheWholeFile) {
  struct Case {
    std::string range;
    std::optional<std::string> content_range;  // nothing: 200 with the whole file
    std::string body;
  } cases[] = {
      {"bytes=0-", "bytes 0-9/10", "0123456789"},
      {"bytes=-3", "bytes 7-9/10", "789"},
      {"bytes=-30", "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", "bytes 5-9/10", "56789"},
      {"bytes=4-4", "bytes 4-4/10", "4"},
      {"bytes=10-", std::nullopt, "0123456789"},
      {"bytes=5-3", std::nullopt, "0123456789"},
      {"bytes=0-1,4-5", std::nullopt, "0123456789"},
      {"bytes=-0", std::nullopt, "0123456789"},
      {"items=0-1", std::nullopt, "0123456789"},
      {"bytes=0-1\xff", std::nullopt, "0123456789"},  // not UTF-8: not kept
  };
  for (const Case& c : cases) {
    HttpResponse r = get(with_token("/ten.bin"), "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.content_range ? 206 : 200) << c.range;
    // Where no range is expected, this also checks that the header is absent. The Content-Length
    // below is that of the part sent, not of the whole file.
    EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
  // Only the first Range field counts, whatever the case of its name.
  EXPECT_EQ(get(with_token("/ten.bin"), "range: items=1-2\r\nRange: bytes=1-2\r\n").status, 200);
  EXPECT_EQ(get(with_token("/ten.bin"), "rAnGe: bytes=1-2\r\n").body, "12");
  // An empty file has no byte 0, so no range can be met and the answer is a plain 200.
  HttpResponse empty = get(with_token("/empty.bin"), "Range: bytes=0-\r\n");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Range"), std::nullopt);
}

TEST_F(RequestHandling, StopCutsTheBodyShort) {
  const fs::path big = tmp_.path() / "out" / "big.bin";
  test::write_file(big, "");
  // Grows the file to 67108864 bytes without writing them from the test. That is far more than the
  // socket buffers are expected to hold, so the handler is still busy sending when the stop comes.
  fs::resize_file(big, 64 << 20);
  // Works on a copy, because the fixture's context is const and already in use by its own server.
  auto share = std::make_shared<ShareContext>(*share_);
  share->files.push_back({"big.bin", 64 << 20, false});
  HandlerServer server(share);
  UniqueFd client = server.connect();
  test::send_text(client.get(), get_request(with_token("/big.bin")));
  // Takes only the head and leaves the body unread, so the stop falls into the middle of the
  // transfer.
  EXPECT_EQ(test::parse_response(test::read_head(client.get())).status, 200);
  server.stop_serving();
  test::ReadResult rest = test::read_until_closed(client.get());
  EXPECT_TRUE(rest.closed);
  EXPECT_LT(rest.bytes.size(), size_t{64} << 20);
  // The count is final only after the handler thread has ended, so the join has to come before the
  // check.
  server.join();
  EXPECT_EQ(server.releases(), 1);
}

}  // namespace
}  // namespace zarvin
