/*
 * Drives handle_connection over real loopback sockets and compares what comes back with whole
 * expected responses, often byte for byte. HandlerServer accepts each client, hands the served end
 * to a thread of its own and counts the releases the handlers report. The fixture lays out a
 * directory with shared, unshared, vanished and special entries, and its tests send one request at
 * a time through exchange(), which joins the handler before returning. Tests that need a half-sent
 * request or a stop in mid-body call connect() and work the client socket themselves.
 */
#include "wifi_share/share_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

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

// The two sends share one socket pair, so reading exactly one "data" at the end also proves that
// the stopped send wrote nothing. The read is given 200 ms because a stays open and the stream
// never ends by itself.
TEST(SendAll, FailsAtOnceWhenStopped) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  std::atomic<bool> stop{true};
  EXPECT_EQ(send_all(a.get(), "data", stop), Status::from_errno(ECONNABORTED));
  stop = false;
  EXPECT_EQ(send_all(a.get(), "data", stop), Status::ok());
  EXPECT_EQ(test::read_until_closed(b.get(), std::chrono::milliseconds(200)).bytes, "data");
}

// ---------------------------------------------------------------------------
// Serving requests over loopback

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Serves every accepted connection with handle_connection on its own thread,
// as the listener would.
class HandlerServer {
 public:
  explicit HandlerServer(std::shared_ptr<const ShareContext> share) : share_(std::move(share)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    // The port was left at zero in the bind, so the kernel picked a free one; it has to be read
    // back before any client can connect.
    socklen_t len = sizeof sa;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  // A std::thread destroyed while joinable ends the process, and the handlers' release guards
  // point back at this object, so every handler must finish first.
  ~HandlerServer() { join(); }

  // Connects a client and starts serving the server side.
  UniqueFd connect() {
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // into the listen backlog.
    UniqueFd client = test::connect_to("127.0.0.1", port_);
    UniqueFd served(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // 250000 microseconds: a blocked receive or send on the served socket returns after a quarter
    // of a second instead of waiting without end.
    timeval timeout{0, 250000};
    ::setsockopt(served.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(served.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Ownership moves into the context below, so just the number is kept for stop_serving(). It
    // names the latest connection and is meaningful while that handler still holds the socket.
    served_fd_ = served.get();
    ConnectionContext ctx;
    ctx.release = ReleaseGuard([this] { ++releases_; });
    ctx.socket = std::move(served);
    ctx.token = kToken;
    ctx.share = share_;
    ctx.stop = stop_;
    threads_.emplace_back(handle_connection, std::move(ctx));
    return client;
  }

  // Reads until the server closes, then joins, so releases() is settled when this returns. The
  // join covers earlier connections too: a client still open from connect() would be waited for
  // here.
  HttpResponse exchange(std::string_view request) {
    UniqueFd client = connect();
    test::send_text(client.get(), request);
    HttpResponse response = test::parse_response(test::read_until_closed(client.get()).bytes);
    join();
    return response;
  }

  void join() {
    for (std::thread& t : threads_) t.join();
    // Joining a thread twice throws, and both exchange() and the destructor come through here.
    threads_.clear();
  }

  // What a stop does: set the flag, shut the socket down from outside.
  void stop_serving() {
    // The flag goes first, so that a handler woken by the shutdown already finds it set.
    stop_->store(true);
    ::shutdown(served_fd_, SHUT_RDWR);
  }

  // Final only after join(), since handlers count from their own threads.
  int releases() const { return releases_; }

 private:
  std::shared_ptr<const ShareContext> share_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  UniqueFd listener_;
  uint16_t port_ = 0;
  int served_fd_ = -1;
  std::vector<std::thread> threads_;
  std::atomic<int> releases_{0};
};

const std::string kPersianName = "\u0633\u0644\u0627\u0645 \u062f\u0646\u06cc\u0627.mp4";

// Members are destroyed in reverse order, so the server joins its handlers before the share and
// the temporary directory go.
class RequestHandling : public ::testing::Test {
 protected:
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
    for (const char* name :
         {"ten.bin", "empty.bin", "two words.txt", "sub/inner.txt", "sub\\deep.txt", "gone.bin",
          "linked/x.txt", "folder", "pipe", "../outside.txt"}) {
      // The listed size is 1 for every name here, whatever the file holds; ten.bin is still
      // expected with Content-Length 10, so the length must come from the file.
      share->files.push_back({name, 1, false});
    }
    share->files.push_back({kPersianName, 7, false});
    share_ = share;
    server_ = std::make_unique<HandlerServer>(share_);

    // Changed after sharing: gone.bin is listed but missing, and linked becomes a symlink to real,
    // which also holds an x.txt. A 404 for linked/x.txt therefore comes from the link, not from an
    // absent file.
    fs::remove(out / "gone.bin");
    fs::remove_all(out / "linked");
    fs::create_directory_symlink("real", out / "linked");
  }

  HttpResponse get(std::string_view target, std::string_view extra = {}) {
    return server_->exchange(get_request(target, extra));
  }
  static std::string with_token(std::string_view path) {
    return std::string(path) + "?t=" + kToken;
  }

  test::TempDir tmp_;
  std::shared_ptr<const ShareContext> share_;
  std::unique_ptr<HandlerServer> server_;
};

TEST_F(RequestHandling, ListingPageForGetAndItsHeadForHead) {
  const std::string page = build_listing_page(share_->files, kToken);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                           "\r\nConnection: close\r\nCache-Control: no-store\r\n"
                           "Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: " +
                           listing_page_policy() +
                           "\r\nVary: Accept-Language, Accept-Encoding\r\n\r\n";
  EXPECT_EQ(get(with_token("/")).raw, head + page);
  EXPECT_EQ(server_->exchange(get_request(with_token("/"), {}, "HEAD")).raw, head);
  // Repeated slashes still mean the root, and the token need not be the first parameter.
  EXPECT_EQ(get("///?x=1&t=" + std::string(kToken)).raw, head + page);
  EXPECT_EQ(server_->releases(), 3);
}

TEST_F(RequestHandling, AcceptsAPercentEncodedTokenAndOnlyTheFirstKey) {
  std::string encoded;  // every character as %xx, lowercase hex digits
  for (unsigned char c : std::string(kToken)) {
    // Room for a percent sign, two hex digits and the terminating null: '0' becomes %30 and 'a'
    // becomes %61.
    char piece[4];
    std::snprintf(piece, sizeof piece, "%%%02x", c);
    encoded += piece;
  }
  ASSERT_EQ(percent_decode(encoded), kToken);
  EXPECT_EQ(get("/?t=" + encoded).status, 200);
  EXPECT_EQ(get("/?t=" + std::string(kToken) + "&t=bad").status, 200);
}

// Shutting down just the write half ends the request early while leaving the client able to read
// the answer.
TEST_F(RequestHandling, PeerClosingBeforeACompleteHeadGets400) {
  UniqueFd client = server_->connect();
  test::send_text(client.get(), "GET / HTTP/1.1\r\nHost:");
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(test::read_until_closed(client.get()).bytes, empty_head("400 Bad Request"));
}

TEST_F(RequestHandling, OversizedHeadsGet431) {
  const std::string big =
      get_request(with_token("/"), "X-Big: " + std::string(20000, 'a') + "\r\n");
  EXPECT_EQ(server_->exchange(big).raw, empty_head("431 Request Header Fields Too Large"));
  std::string many;
  // These 65 fields come to about 510 bytes, far below the 20000 of the case above, so it is their
  // number that is refused, not their size.
  for (int i = 0; i < 65; ++i) many += "F" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(get(with_token("/"), many).raw, empty_head("431 Request Header Fields Too Large"));
}

TEST_F(RequestHandling, StalledHeadGets408AfterFiveSeconds) {
  UniqueFd client = server_->connect();
  test::send_text(client.get(), "GET / HTTP/1.1\r\nHost: phone\r\n");
  auto started = std::chrono::steady_clock::now();
  test::ReadResult r = test::read_until_closed(client.get(), std::chrono::seconds(8));
  EXPECT_EQ(r.bytes, empty_head("408 Request Timeout"));
  // The clock starts after the send, when the server may already be counting, so the lower bound
  // sits half a second under five.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
}

TEST_F(RequestHandling, ServesWholeFilesWithDownloadHeaders) {
  EXPECT_EQ(
      get(with_token("/ten.bin")).raw,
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
  // An encoded slash separates directories just as a plain one does, and the download name keeps
  // only the last component: sub%2Finner.txt is saved as inner.txt.
  for (const Case& c : cases) {
    HttpResponse r = get(with_token(c.target));
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename*=UTF-8''" + c.download_name);
  }
  // The first letter, U+0633, is the two UTF-8 bytes D8 B3, which pins uppercase hex digits.
  EXPECT_EQ(percent_encode(kPersianName).substr(0, 6), "%D8%B3");
}

TEST_F(RequestHandling, ReachesNothingButSharedRegularFiles) {
  const char* targets[] = {
      "/%2E%2E/x", "/../x",         "/..%2Foutside.txt", "/../outside.txt", "/unshared.bin",
      "/gone.bin", "/linked/x.txt", "/folder",           "/TEN.BIN",        "/sub%5Cdeep.txt",
      "/pipe",
  };
  // Each target fails for its own reason, yet the answers are identical. ../outside.txt, folder
  // and pipe are in the share's list and still refused; unshared.bin exists on disk but is not
  // listed; sub%5Cdeep.txt fails although the list spells it with a backslash.
  for (const char* target : targets) {
    EXPECT_EQ(get(with_token(target)).raw, empty_head("404 Not Found")) << target;
  }
}

TEST_F(RequestHandling, StopCutsTheBodyShort) {
  const fs::path big = tmp_.path() / "out" / "big.bin";
  test::write_file(big, "");
  // Extends the file to 64 MiB without writing the data. The client reads no body before the stop,
  // so the handler cannot have sent it all by then.
  fs::resize_file(big, 64 << 20);
  // The fixture's share is const and already in use by its server, so a copy gets the extra file
  // and a server of its own.
  auto share = std::make_shared<ShareContext>(*share_);
  share->files.push_back({"big.bin", 64 << 20, false});
  HandlerServer server(share);
  UniqueFd client = server.connect();
  test::send_text(client.get(), get_request(with_token("/big.bin")));
  // Waiting for the head makes sure the stop lands after a 200 has gone out, while the body is
  // under way.
  EXPECT_EQ(test::parse_response(test::read_head(client.get())).status, 200);
  server.stop_serving();
  test::ReadResult rest = test::read_until_closed(client.get());
  EXPECT_TRUE(rest.closed);
  EXPECT_LT(rest.bytes.size(), size_t{64} << 20);
  server.join();
  EXPECT_EQ(server.releases(), 1);
}

}  // namespace
}  // namespace zarvin
