/*
 * Runs a ShareSlot end to end: the fixture tests share a temporary folder, split the URL they get
 * back and talk to the share through real sockets. options_on replaces the interface list, so the
 * slot takes a test address for an ordinary one, and HeldPorts occupies ports or finds ones that
 * were just free. The plain tests before them cover the state's JSON, the choice of address and
 * the token. Code that calls registry_locked or start_locked takes slot.mutex() first, and changes
 * made by other threads are waited for with eventually.
 */
#include "wifi_share/share_slot.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <set>

#include "support/eventually.h"
#include "wifi_share/http_test_client.h"
#include "wifi_share/listing_page.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using zarvin::testing::eventually;
using namespace std::chrono_literals;

// The dereference needs `dotted` to be a valid IPv4 address. The loopback flag is the caller's
// word and is not derived here, so options_on can present its address as an ordinary one.
InterfaceAddress v4(const std::string& dotted, bool loopback) {
  return *ipv4_interface_address(dotted, loopback);
}

// fe80::1, a link-local IPv6 address, for lists in which an entry of the other family has to be
// passed over.
InterfaceAddress v6_any() {
  InterfaceAddress a;
  a.family = AF_INET6;
  a.bytes[0] = 0xfe;
  a.bytes[1] = 0x80;
  a.bytes[15] = 1;
  return a;
}

// The groups are address, port and token. The token is 32 lowercase hex digits, that is sixteen
// bytes, and regex_match allows nothing after it.
const std::regex kUrlPattern(R"(http://([0-9.]+):([0-9]+)/\?t=([0-9a-f]{32}))");

struct Url {
  std::string address;
  uint16_t port = 0;
  std::string token;
};

// A URL that does not match fails the test without ending it, so the early return is needed:
// std::stoi would throw on the empty port group. The caller then gets port 0 and empty strings.
Url split_url(const std::string& url) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(url, m, kUrlPattern)) << url;
  if (m.empty()) return {};
  return {m[1], static_cast<uint16_t>(std::stoi(m[2])), m[3]};
}

// Listening sockets on loopback ports the kernel picked, to stand in for
// other programs holding ports.
struct HeldPorts {
  // Leaves sin_port at 0, which makes the kernel pick a free port for each socket. The sockets
  // listen as well, so that a later bind to the same address and port fails.
  HeldPorts(const std::string& address, int count) {
    for (int i = 0; i < count; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      EXPECT_EQ(::listen(fd.get(), 1), 0);
      socklen_t len = sizeof sa;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
      // getsockname has overwritten `sa` with the bound address, so this is the port the kernel
      // chose, in network byte order until ntohs.
      ports.push_back(ntohs(sa.sin_port));
      fds.push_back(std::move(fd));
    }
  }
  std::vector<uint16_t> ports;
  // Dropping an entry closes its socket and frees the port, while the number stays in `ports`.
  // Tests use this to get a port that was free a moment ago.
  std::vector<UniqueFd> fds;
};

// Returns what the command wrote to its standard output. The exit status is dropped, so a command
// that fails silently looks like one that printed nothing.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// ---------------------------------------------------------------------------

TEST(WifiShareState, JsonKeepsItsKeyOrder) {
  // Keys without a value are written as null and not left out, and the text is compared whole, so
  // a changed key order fails too.
  EXPECT_EQ(wifi_share_state_json({}).dump(),
            R"({"running":false,"stopping":false,"url":null,"port":null})");
  EXPECT_EQ(
      wifi_share_state_json({true, false, "http://192.168.1.4:8080/?t=ab", 8080}).dump(),
      R"({"running":true,"stopping":false,"url":"http://192.168.1.4:8080/?t=ab","port":8080})");
  EXPECT_EQ(wifi_share_state_json({false, true, std::nullopt, std::nullopt}).dump(),
            R"({"running":false,"stopping":true,"url":null,"port":null})");
}

TEST(ShareAddress, FirstNonLoopbackIpv4WinsElseLocalhost) {
  using List = std::vector<InterfaceAddress>;
  struct Case {
    std::optional<List> addresses;
    const char* chosen;
  } cases[] = {
      {List{v4("127.0.0.1", true), v6_any(), v4("169.254.3.4", false), v4("192.168.1.9", false)},
       "169.254.3.4"},
      {List{v6_any(), v4("10.1.2.3", false)}, "10.1.2.3"},
      {List{v4("127.0.0.1", true), v6_any()}, "127.0.0.1"},
      {List{v4("127.0.0.5", true)}, "127.0.0.1"},
      {List{}, "127.0.0.1"},
      {std::nullopt, "127.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_share_address(c.addresses), c.chosen);
}

TEST(ShareAddress, SystemListMarksTheLoopbackInterface) {
  std::optional<std::vector<InterfaceAddress>> list = system_interface_addresses();
  ASSERT_TRUE(list.has_value());
  InterfaceAddress localhost = v4("127.0.0.1", true);
  bool found = false;
  for (const InterfaceAddress& a : *list) {
    if (a.family == AF_INET && a.bytes == localhost.bytes) found = a.loopback;
  }
  EXPECT_TRUE(found);
}

TEST(AccessTokenSource, WritesSixteenBytesAsLowercaseHex) {
  RandomSource counting = [](std::span<uint8_t> out) {
    // Byte i is i * 17, or 0x11 * i: 0 gives "00", 1 gives "11" and 15 gives "ff". The first byte
    // shows that leading zeros are kept, the last ones that the digits are lowercase.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 17);
    return Status::ok();
  };
  StatusOr<std::string> counted = make_access_token(counting);
  ASSERT_TRUE(counted.is_ok()) << counted.status().message();
  EXPECT_EQ(*counted, "00112233445566778899aabbccddeeff");

  StatusOr<std::string> a = make_access_token(system_random_bytes);
  StatusOr<std::string> b = make_access_token(system_random_bytes);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}")));
  // Two tokens of 128 random bits are equal by chance so rarely that equality means the source
  // repeats itself.
  EXPECT_NE(*a, *b);

  RandomSource broken = [](std::span<uint8_t>) { return Status::from_errno(EIO); };
  StatusOr<std::string> refused = make_access_token(broken);
  EXPECT_FALSE(refused.is_ok());
  // The source's own status comes through unchanged, and no token is made from the bytes it left
  // unfilled.
  EXPECT_EQ(refused.status(), Status::from_errno(EIO));
}

// ---------------------------------------------------------------------------

class ShareSlotTest : public ::testing::Test {
 protected:
  // The sizes given in files_ match the bytes written, 5 and 10. The third value marks sub/b.bin
  // as incomplete, so that both kinds of file are on the page.
  void SetUp() override {
    out_ = tmp_.path() / "out";
    test::write_file(out_ / "a.txt", "alpha");
    test::write_file(out_ / "sub" / "b.bin", "0123456789");
    files_ = {{"a.txt", 5, false}, {"sub/b.bin", 10, true}};
  }

  ShareOptions options_on(const std::string& address,
                          std::vector<uint16_t> ports = {8080, 8081, 8082, 8083, 8084}) {
    ShareOptions options;
    // The address sits behind a loopback and an IPv6 entry, so a start without a picked address
    // has to skip both to reach it. It is captured by value because the function outlives this
    // call.
    options.interface_addresses = [address] {
      return std::optional<std::vector<InterfaceAddress>>(
          {v4("127.0.0.1", true), v6_any(), v4(address, false)});
    };
    options.ports = std::move(ports);
    return options;
  }

  test::HttpResponse get(const Url& url, const std::string& target, const std::string& extra = {},
                         const std::string& source = {}) {
    return test::exchange(url.address, url.port, test::get_request(target, extra), source);
  }

  // The page for `files_` as the share serves it: each file's time of last
  // change, the ones in `fresh` new.
  std::string expected_page(const std::string& token, const std::set<std::string>& fresh = {}) {
    // Runs parallel to files_, one entry per file in the same order. The times are read from disk
    // at the call, so the files must still be there and unchanged since the share read them.
    std::vector<ListingFacts> facts;
    for (const ExtractedFile& file : files_) {
      struct stat st {};
      EXPECT_EQ(::stat((out_ / file.name).c_str(), &st), 0);
      facts.push_back({static_cast<int64_t>(st.st_mtim.tv_sec), fresh.contains(file.name)});
    }
    return build_listing_page(files_, token, {PageLanguage::Persian, facts});
  }

  test::TempDir tmp_;
  fs::path out_;
  std::vector<ExtractedFile> files_;
  std::string address_ = test::unique_loopback_address();
};

TEST_F(ShareSlotTest, StartsOnTheChosenAddressAndServesPhones) {
  ShareSlot slot(options_on(address_));
  EXPECT_EQ(slot.state(), WifiShareState{});
  EXPECT_FALSE(slot.busy());

  StatusOr<WifiShareState> started = slot.start(out_, files_);
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  const WifiShareState& state = *started;
  EXPECT_TRUE(state.running);
  EXPECT_FALSE(state.stopping);
  ASSERT_TRUE(state.url && state.port);
  Url url = split_url(*state.url);
  EXPECT_EQ(url.address, address_);
  EXPECT_EQ(url.port, *state.port);
  // Another program may hold some of the five default ports, so the test accepts the whole range
  // and not just 8080.
  EXPECT_GE(url.port, 8080);
  EXPECT_LE(url.port, 8084);
  EXPECT_EQ(slot.state(), state);
  EXPECT_TRUE(slot.busy());

  test::HttpResponse page = get(url, "/?t=" + url.token);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, expected_page(url.token));
  // A range with no start means the last bytes: -4 of "0123456789" is "6789". The slash inside the
  // name travels as %2F.
  EXPECT_EQ(get(url, "/sub%2Fb.bin?t=" + url.token, "Range: bytes=-4\r\n").body, "6789");
  EXPECT_EQ(get(url, "/a.txt?t=" + std::string(32, '0')).status, 403);

  // An ordinary client agrees.
  std::string curl = run_command("curl -s --noproxy '*' --max-time 10 -r 2-4 '" + address_ + ":" +
                                 std::to_string(url.port) + "/a.txt?t=" + url.token + "'");
  // Both ends of a range count: bytes 2 to 4 of "alpha" are "p", "h" and "a".
  EXPECT_EQ(curl, "pha");
  // --noproxy keeps a proxy set in the environment from taking the request, and --max-time ends
  // the command if the share never answers.
  std::string curl_page = run_command("curl -s --noproxy '*' --max-time 10 '" + *state.url + "'");
  EXPECT_EQ(curl_page, page.body);

  EXPECT_EQ(slot.stop(), WifiShareState{});
  EXPECT_FALSE(slot.busy());
  // No waiting here: the listener must already be closed when stop() returns.
  EXPECT_FALSE(test::connect_to(url.address, url.port).valid());
}

TEST_F(ShareSlotTest, ListensOnAPickedCandidateOnlyAndCountsFetches) {
  const std::string second = test::unique_loopback_address();
  ShareOptions options = options_on(address_);
  // Two non-loopback addresses, so that picking the second can be told apart from the default,
  // which is the first.
  options.interface_addresses = [first = address_, second] {
    return std::optional<std::vector<InterfaceAddress>>(
        {v4("127.0.0.1", true), v4(first, false), v4(second, false)});
  };
  ShareSlot slot(std::move(options));
  // The loopback entry is not offered, and the others keep the order of the interface list.
  EXPECT_EQ(slot.address_candidates(),
            (std::vector<ShareAddressCandidate>{{address_, "", false}, {second, "", false}}));

  StatusOr<WifiShareState> refused = slot.start(out_, files_, std::string("192.0.2.7"));
  EXPECT_EQ(
      refused.status(),
      Status::invalid_argument("The address 192.0.2.7 is not on a network interface that is up"));
  EXPECT_FALSE(slot.state().running);

  StatusOr<WifiShareState> started = slot.start(out_, files_, second);
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  Url url = split_url(*started->url);
  EXPECT_EQ(url.address, second);

  EXPECT_EQ(get(url, "/a.txt?t=" + url.token).body, "alpha");
  // Download all: HEAD announces what GET sends, without the body.
  const test::HttpResponse zip = get(url, "/%3Aall.zip?t=" + url.token);
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header("Content-Length"), std::to_string(zip.body.size()));
  const test::HttpResponse zip_head = test::exchange(
      url.address, url.port, test::get_request("/%3Aall.zip?t=" + url.token, {}, "HEAD"));
  // Compares the whole head, so Content-Length must be the same for HEAD although no body follows.
  EXPECT_EQ(zip_head.head, zip.head);
  EXPECT_EQ(zip_head.body, "");
  EXPECT_EQ(get(url, "/%3Aall.zip").status, 403);
  EXPECT_EQ(get(url, "/sub%2Fb.bin?t=" + url.token, "Range: bytes=0-1\r\n").body, "01");
  // The download threads report their end just before they finish.
  EXPECT_TRUE(eventually([&] {
    // a.txt counts 2, once for its own GET and once as part of the zip. sub/b.bin counts 1, for
    // the zip alone: the request for its first two bytes adds nothing, nor do the HEAD and the
    // request refused with 403.
    return slot.activity().files == std::vector<FileFetches>{{"a.txt", 2}, {"sub/b.bin", 1}};
  })) << slot.activity().files.size();
  EXPECT_TRUE(slot.activity().downloads.empty());

  // A new share counts afresh.
  started = slot.start(out_, files_);
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  // Without a picked address the first candidate is used again; the earlier pick of `second` is
  // not remembered.
  EXPECT_EQ(split_url(*started->url).address, address_);
  EXPECT_EQ(slot.activity().files, (std::vector<FileFetches>{{"a.txt", 0}, {"sub/b.bin", 0}}));
}

TEST_F(ShareSlotTest, StopWithNothingSharedReportsIdle) {
  ShareSlot slot(options_on(address_));
  // Stopping an idle slot is no error, and the second call below shows that it can be repeated.
  EXPECT_EQ(slot.stop(), WifiShareState{});
  EXPECT_EQ(wifi_share_state_json(slot.stop()).dump(),
            R"({"running":false,"stopping":false,"url":null,"port":null})");
}

TEST_F(ShareSlotTest, WithoutAnyOtherAddressSharesOnLocalhost) {
  HeldPorts ports("127.0.0.1", 1);  // a port free on 127.0.0.1 once released
  const uint16_t port = ports.ports[0];
  ports.fds.clear();
  ShareOptions options;
  // An empty optional stands for a list that could not be read, which is not the same as an empty
  // list.
  options.interface_addresses = [] { return std::optional<std::vector<InterfaceAddress>>(); };
  options.ports = {port};
  ShareSlot slot(std::move(options));
  StatusOr<WifiShareState> started = slot.start(out_, files_);
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  // The token differs on each run, so its 32 characters are cut off before the comparison.
  EXPECT_EQ(started->url->substr(0, started->url->size() - 32),
            "http://127.0.0.1:" + std::to_string(port) + "/?t=");
}

TEST_F(ShareSlotTest, TakesTheFirstFreePortAndFailsWhenNoneIs) {
  HeldPorts held(address_, 5);
  std::vector<uint16_t> ports = held.ports;
  // Only the socket goes, so ports.back() below is still the freed number. The share has to fail
  // on the four held ports before it gets there.
  held.fds.pop_back();  // the last one is free again

  ShareSlot slot(options_on(address_, ports));
  StatusOr<WifiShareState> started = slot.start(out_, files_);
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  EXPECT_EQ(started->port, ports.back());
  slot.stop();

  // All five ports stay held for the rest of the test. The refusal must leave the slot idle, not
  // half started.
  HeldPorts all(address_, 5);
  ShareSlot full(options_on(address_, all.ports));
  StatusOr<WifiShareState> refused = full.start(out_, files_);
  EXPECT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.status(), Status::unavailable("No Wi-Fi sharing port is available"));
  EXPECT_EQ(full.state(), WifiShareState{});
}

// The page tells each file's time of last change, and marks the files the
// caller names as new (names as the run gives them, "\\" or "/").
TEST_F(ShareSlotTest, ThePageTellsDatesAndWhatIsNew) {
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  // The first time is the access time, the second the modification time, which is the one the page
  // shows. It is set before the start so that the share sees it.
  ASSERT_EQ(::utimensat(AT_FDCWD, (out_ / "a.txt").c_str(), times, 0), 0);
  ShareSlot slot(options_on(address_));
  // "sub\\b.bin" has to match the shared "sub/b.bin" despite its separator. "gone.txt" is not
  // among the shared files and must be ignored without failing the start.
  StatusOr<WifiShareState> started =
      slot.start(out_, files_, address_, std::vector<std::string>{"sub\\b.bin", "gone.txt"});
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  Url url = split_url(*started->url);
  const std::string body = get(url, "/?t=" + url.token).body;
  EXPECT_EQ(body, expected_page(url.token, {"sub/b.bin"}));
  // An entry holds the name, the size and the seconds of last change; its last number is 0 for a
  // file that is neither incomplete nor new.
  EXPECT_NE(body.find(R"(["a.txt",5,1700000000,"t",0])"), std::string::npos);
  // The time of sub/b.bin is whatever writing it left, so the entry is checked in two parts around
  // that number.
  EXPECT_NE(body.find(R"(["sub/b.bin",10,)"), std::string::npos);
  EXPECT_NE(body.find(R"(,"o",3])"), std::string::npos);  // incomplete and new
}

TEST_F(ShareSlotTest, SharesOnlyFilesStillInsideTheFolder) {
  test::write_file(out_ / "gone.txt", "g");
  test::write_file(out_ / "real" / "c.txt", "c");
  test::write_file(out_ / "moved" / "c.txt", "c");
  test::write_file(tmp_.path() / "outside.txt", "o");
  fs::create_directories(out_ / "folder");
  // Four of the six must be dropped: gone.txt is deleted below, "folder" is a directory,
  // moved/c.txt is reached through a link and ../outside.txt leaves the folder. The two that
  // remain are those in files_, which is why expected_page fits.
  std::vector<ExtractedFile> files = {
      {"gone.txt", 1, false},    {"a.txt", 5, false},          {"folder", 0, false},
      {"moved/c.txt", 1, false}, {"../outside.txt", 1, false}, {"sub/b.bin", 10, true},
  };
  fs::remove(out_ / "gone.txt");
  fs::remove_all(out_ / "moved");
  // The link's target is inside the shared folder and holds a c.txt with the same content. The
  // file is still refused, so a link on the way to a file is enough to leave it out, wherever it
  // leads.
  fs::create_directory_symlink("real", out_ / "moved");

  ShareSlot slot(options_on(address_));
  StatusOr<WifiShareState> started = slot.start(out_, files);
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  Url url = split_url(*started->url);
  EXPECT_EQ(get(url, "/?t=" + url.token).body, expected_page(url.token));
  EXPECT_EQ(get(url, "/moved/c.txt?t=" + url.token).status, 404);

  // Passes just the four entries that cannot be shared, so nothing is left and the start fails as
  // a whole.
  StatusOr<WifiShareState> nothing = slot.start(out_, {files[0], files[2], files[3], files[4]});
  EXPECT_FALSE(nothing.is_ok());
  EXPECT_EQ(nothing.status(), Status::failed_precondition("No finalized files available to share"));
  // The earlier share was stopped by the attempt.
  EXPECT_EQ(slot.state(), WifiShareState{});
  EXPECT_FALSE(test::connect_to(url.address, url.port).valid());
}

TEST_F(ShareSlotTest, RandomSourceFailureIsReportedAndFreesThePort) {
  HeldPorts held(address_, 1);
  const uint16_t port = held.ports[0];
  held.fds.clear();
  ShareOptions options = options_on(address_, {port});
  options.random = [](std::span<uint8_t>) { return Status::from_errno(EIO); };
  ShareSlot slot(std::move(options));
  StatusOr<WifiShareState> failed = slot.start(out_, files_);
  EXPECT_FALSE(failed.is_ok());
  // The failure of the random source reaches the caller as an I/O error that carries both the
  // system's text and the error number.
  EXPECT_EQ(failed.status(), Status::io_error("Input/output error (os error 5)", EIO));
  EXPECT_EQ(slot.state(), WifiShareState{});
  // A socket left listening would still accept this connection in the kernel, even with no thread
  // serving it, so a refusal shows that it was closed.
  EXPECT_FALSE(test::connect_to(address_, port).valid());
}

TEST_F(ShareSlotTest, NewStartReplacesTheRunningShareWithANewToken) {
  ShareSlot slot(options_on(address_));
  StatusOr<WifiShareState> first = slot.start(out_, files_);
  ASSERT_TRUE(first.is_ok()) << first.status().message();
  Url old_url = split_url(*first->url);
  // A download connection of the first share, still waiting for its head.
  UniqueFd pending = test::connect_to(old_url.address, old_url.port);
  // Waits until the share has registered the connection. Without this, the second start could come
  // before the share knows of it, and the test would not show that a registered connection is cut.
  ASSERT_TRUE(eventually([&] {
    MutexLock lock(slot.mutex());
    return slot.registry_locked()->has_connections();
  }));

  StatusOr<WifiShareState> second = slot.start(out_, files_);
  ASSERT_TRUE(second.is_ok()) << second.status().message();
  Url new_url = split_url(*second->url);
  EXPECT_NE(new_url.token, old_url.token);
  EXPECT_EQ(new_url.port, old_url.port);  // the old socket is closed first
  test::ReadResult cut = test::read_until_closed(pending.get(), 2s);
  EXPECT_TRUE(cut.closed);
  // The connection ends without a single byte: a request that never completed gets no error page.
  EXPECT_EQ(cut.bytes, "");
  // The port is the same as before, so the token alone keeps the old URL from working.
  EXPECT_EQ(get(new_url, "/?t=" + old_url.token).status, 403);
  EXPECT_EQ(get(new_url, "/?t=" + new_url.token).status, 200);
}

// Changing only what is shared keeps the address phones hold: the same
// token and port, now listing the new files. A share that is not running,
// or one asked for on another address, gets a new token.
TEST_F(ShareSlotTest, ARestartThatKeepsTheAddressKeepsTokenAndPort) {
  ShareSlot slot(options_on(address_));
  StatusOr<WifiShareState> first = slot.start(out_, {files_[0]});
  ASSERT_TRUE(first.is_ok()) << first.status().message();
  const Url old_url = split_url(*first->url);
  EXPECT_EQ(get(old_url, "/?t=" + old_url.token).body.find("sub/b.bin"), std::string::npos);

  // start_locked expects the caller to hold the mutex. The lock is released when the lambda
  // returns, so the requests that follow do not run under it.
  const auto keep_start = [&] {
    MutexLock lock(slot.mutex());
    return slot.start_locked(out_, files_, std::nullopt, {}, ShareAddressChoice::KeepWhenRunning);
  };
  StatusOr<WifiShareState> wider = keep_start();
  ASSERT_TRUE(wider.is_ok()) << wider.status().message();
  EXPECT_EQ(*wider->url, *first->url);
  const auto listing = get(old_url, "/?t=" + old_url.token);
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("sub/b.bin"), std::string::npos);

  slot.stop();
  // KeepWhenRunning has nothing to keep after a stop, so the same call now makes a new token.
  StatusOr<WifiShareState> after_stop = keep_start();
  ASSERT_TRUE(after_stop.is_ok()) << after_stop.status().message();
  EXPECT_NE(split_url(*after_stop->url).token, old_url.token);
  // An answer of 403, and not a failed connection, shows that the new share listens on the old
  // port and refuses the old token.
  EXPECT_EQ(get(old_url, "/?t=" + old_url.token).status, 403);
}

TEST_F(ShareSlotTest, StopCutsEightRunningDownloadsAtOnce) {
  const uint64_t size = uint64_t{256} << 20;
  test::write_file(out_ / "big.bin", "");
  // Growing the empty file sets its length to 256 MiB without writing that much data, so the test
  // stays quick.
  fs::resize_file(out_ / "big.bin", size);
  ShareSlot slot(options_on(address_));
  StatusOr<WifiShareState> started = slot.start(out_, {{"big.bin", size, false}});
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  Url url = split_url(*started->url);

  std::vector<UniqueFd> phones;
  for (int i = 1; i <= 8; ++i) {
    // Each connection has its own source address, so the share sees eight different clients.
    phones.push_back(test::connect_to(url.address, url.port, "127.0.2." + std::to_string(i)));
    test::send_text(phones.back().get(), test::get_request("/big.bin?t=" + url.token));
    // Take the head and a little of the body, then stop reading.
    std::string head = test::read_head(phones.back().get());
    ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    // Reads 1000 bytes of the body and leaves the rest. 256 MiB is far more than the socket
    // buffers take, so all eight downloads are still under way when stop() is called.
    ASSERT_EQ(test::read_until_closed(phones.back().get(), 10s, 1000).bytes.size(), 1000u);
  }
  {
    MutexLock lock(slot.mutex());
    EXPECT_EQ(slot.registry_locked()->connection_count(), 8u);
  }

  // The returned state may still say stopping while the threads finish, so only `running` and
  // `url` are checked here; the end of stopping is waited for below.
  WifiShareState stopped = slot.stop();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.url, std::nullopt);
  for (UniqueFd& phone : phones) {
    test::ReadResult rest = test::read_until_closed(phone.get());
    EXPECT_TRUE(rest.closed);
    // Adds the 1000 bytes read earlier. Less than the full size in total proves that the download
    // was cut and did not just finish.
    EXPECT_LT(rest.bytes.size() + 1000, size);
  }
  EXPECT_TRUE(eventually([&] { return !slot.state().stopping; }));
  EXPECT_FALSE(slot.busy());
}

TEST_F(ShareSlotTest, DownloadsThatOutliveTheStopKeepTheShareStopping) {
  ShareSlot slot(options_on(address_));
  ASSERT_TRUE(slot.start(out_, files_).is_ok());
  // A connection whose thread does not finish its clean-up: registered by
  // hand, removed only when the test says so.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd straggler(fds[0]), phone(fds[1]);
  std::shared_ptr<ConnectionRegistry> registry;
  {
    MutexLock lock(slot.mutex());
    // Copies the shared pointer under the lock, so the registry can be used after the lock is
    // released and after the share has stopped.
    registry = slot.registry_locked();
  }
  // The registry gets the bare descriptor number; `straggler` still owns it and closes it at the
  // end of the test.
  ConnectionRegistry::AdmitResult admitted = registry->admit(straggler.get(), PeerAddress{});
  ASSERT_EQ(admitted.outcome, ConnectionRegistry::Admission::Admitted);

  WifiShareState stopped = slot.stop();
  // stop() does not wait without end for a connection that stays registered: it returns with
  // `stopping` set, and the URL and port are already gone.
  EXPECT_EQ(stopped, (WifiShareState{false, true, std::nullopt, std::nullopt}));
  EXPECT_EQ(wifi_share_state_json(slot.state()).dump(),
            R"({"running":false,"stopping":true,"url":null,"port":null})");
  EXPECT_TRUE(slot.busy());
  // `straggler` is still open, so the end seen here comes from the share shutting the socket down
  // and not from a close.
  test::ReadResult cut = test::read_until_closed(phone.get(), 1s);
  EXPECT_TRUE(cut.closed);

  StatusOr<WifiShareState> refused = slot.start(out_, files_);
  EXPECT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.status(), Status::failed_precondition("Previous downloads are still stopping"));
  EXPECT_EQ(slot.state(), (WifiShareState{false, true, std::nullopt, std::nullopt}));

  // Removing the last connection is enough to make the slot idle; no second stop() is needed
  // before the next start.
  registry->remove_connection(admitted.number);
  EXPECT_EQ(slot.state(), WifiShareState{});
  EXPECT_FALSE(slot.busy());
  EXPECT_TRUE(slot.start(out_, files_).is_ok());
}

// The listening socket of a share, found among the process's descriptors.
int find_listening_socket(const std::string& address, uint16_t port) {
  // Goes through all open descriptors of the process, because the slot does not hand out its
  // listener. The result is -1 when none matches, and the descriptor still belongs to the slot.
  DIR* dir = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in sa{};
    socklen_t sa_len = sizeof sa;
    // Descriptors that are not sockets make getsockopt fail, and connected sockets report 0, so
    // both are passed over.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sa_len) != 0 ||
        sa.sin_family != AF_INET)
      continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    if (text == address && ntohs(sa.sin_port) == port) found = fd;
  }
  ::closedir(dir);
  return found;
}

TEST_F(ShareSlotTest, AListenerThatFailsEndsTheShareByItself) {
  ShareSlot slot(options_on(address_));
  StatusOr<WifiShareState> started = slot.start(out_, files_);
  ASSERT_TRUE(started.is_ok());
  Url url = split_url(*started->url);
  int fd = find_listening_socket(url.address, url.port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  // The listener was shut down but not closed, so its number stays the slot's. The share notices
  // on its own thread, hence the wait; nothing has called stop() yet.
  EXPECT_TRUE(eventually([&] { return !slot.state().running; }));
  EXPECT_EQ(slot.state(), WifiShareState{});
  EXPECT_EQ(slot.stop(), WifiShareState{});
}

}  // namespace
}  // namespace zarvin
