// The share's download observer: told once when a file body starts and once
// when it ends, with what was asked for and what went out; never for pages,
// HEAD requests or refusals.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "wifi_share/http_test_client.h"
#include "wifi_share/share_slot.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One callback as it was recorded. For "started" the sent count is just the 0 pushed with it, so
// only "ended" entries carry a meaningful value.
struct Heard {
  std::string what;  // "started" or "ended"
  DownloadNotice notice;
  uint64_t sent = 0;
};

// Each test gets its own running share over three files, with both observer callbacks appending to
// heard_. The list is locked because callbacks may arrive on a thread other than the test's, so
// tests read it through the copy that heard_after returns.
class DownloadObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = tmp_.path() / "out";
    test::write_file(out_ / "a.txt", "alpha");
    test::write_file(out_ / "sub" / "b.bin", "0123456789");
    test::write_file(out_ / "big.bin", "");
    // Growing the empty file gives it its full length without writing 64 MiB from the test.
    fs::resize_file(out_ / "big.bin", kBigSize);

    ShareOptions options;
    options.interface_addresses = [address = address_] {
      return std::optional<std::vector<InterfaceAddress>>(
          {*ipv4_interface_address(address, false)});
    };
    options.download_observer.started = [this](const DownloadNotice& n) {
      std::lock_guard lock(mutex_);
      heard_.push_back({"started", n, 0});
    };
    options.download_observer.ended = [this](const DownloadNotice& n, uint64_t sent) {
      std::lock_guard lock(mutex_);
      heard_.push_back({"ended", n, sent});
    };
    slot_ = std::make_unique<ShareSlot>(std::move(options));
    // The sizes listed here match the files made above: "alpha" is 5 bytes and "0123456789" is 10.
    StatusOr<WifiShareState> started = slot_->start(
        out_, {{"a.txt", 5, false}, {"sub/b.bin", 10, true}, {"big.bin", kBigSize, false}});
    ASSERT_TRUE(started.is_ok()) << started.status().message();
    // The matches point into the URL string held by started, so port and token are copied out
    // while it is still in scope. Group 1 is the port and group 2 the 32 hex digits that every
    // valid request has to carry.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*started->url, m,
                                 std::regex(R"(http://[0-9.]+:([0-9]+)/\?t=([0-9a-f]{32}))")));
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
    token_ = m[2];
  }

  // Passes phone_ along as the client's own address, which is the value the notices must report as
  // peer.
  test::HttpResponse request(const std::string& target, const std::string& extra = {},
                             const std::string& method = "GET") {
    return test::exchange(address_, port_, test::get_request(target, extra, method), phone_);
  }

  // Polls until at least count events are in, or about five seconds have passed, and returns a
  // copy. The result can be shorter or longer than count, so callers assert its size before
  // indexing. The lock is dropped before each sleep; holding it would keep the callbacks from
  // adding anything.
  std::vector<Heard> heard_after(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (heard_.size() >= count || std::chrono::steady_clock::now() > deadline) return heard_;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  static constexpr uint64_t kBigSize = uint64_t{64} << 20;
  test::TempDir tmp_;
  fs::path out_;
  std::string address_ = test::unique_loopback_address();
  std::string phone_ = "127.0.3.7";
  uint16_t port_ = 0;
  std::string token_;
  std::mutex mutex_;
  std::vector<Heard> heard_;
  // Declared last, so it is destroyed first, while the mutex and list its callbacks use through
  // this still exist.
  std::unique_ptr<ShareSlot> slot_;
};

TEST_F(DownloadObserverTest, HearsEachFileBodyFromStartToEnd) {
  // Expected values are those of the range served, not of the file: "bytes=-4" on 10 bytes starts
  // at 10 - 4 = 6 with length 4, while size stays 10. Both spellings of the slash must give the
  // same name.
  struct Case {
    std::string target;
    std::string extra;
    int status;
    std::string name;
    uint64_t first_byte, length, size;
  } cases[] = {
      {"/a.txt?t=", "", 200, "a.txt", 0, 5, 5},
      {"/sub%2Fb.bin?t=", "Range: bytes=-4\r\n", 206, "sub/b.bin", 6, 4, 10},
      {"/sub/b.bin?t=", "Range: bytes=2-3\r\n", 206, "sub/b.bin", 2, 2, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    {
      std::lock_guard lock(mutex_);
      // Nothing from the previous case can land here late, because that case already waited for
      // its "ended" event.
      heard_.clear();
    }
    test::HttpResponse r = request(c.target + token_, c.extra);
    EXPECT_EQ(r.status, c.status);
    // The client may have the whole body before "ended" has been recorded, so the list is waited
    // for rather than read at once.
    std::vector<Heard> heard = heard_after(2);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].what, "started");
    EXPECT_EQ(heard[1].what, "ended");
    for (const Heard& h : heard) {
      EXPECT_EQ(h.notice.name, c.name);
      EXPECT_EQ(h.notice.peer, phone_);
      EXPECT_EQ(h.notice.first_byte, c.first_byte);
      EXPECT_EQ(h.notice.length, c.length);
      EXPECT_EQ(h.notice.size, c.size);
    }
    // Only body bytes count as sent; the response head is left out.
    EXPECT_EQ(heard[1].sent, c.length);
    EXPECT_EQ(r.body.size(), c.length);
  }
}

TEST_F(DownloadObserverTest, StaysQuietForPagesHeadsAndRefusals) {
  struct Case {
    std::string target;
    std::string method;
    int status;
  } cases[] = {
      {"/?t=" + token_, "GET", 200},
      {"/a.txt?t=" + token_, "HEAD", 200},
      {"/a.txt?t=" + std::string(32, '0'), "GET", 403},
      {"/missing.txt?t=" + token_, "GET", 404},
      {"/a.txt?t=" + token_, "POST", 405},
  };
  for (const Case& c : cases)
    EXPECT_EQ(request(c.target, {}, c.method).status, c.status) << c.target;
  // A download after them is the first thing heard.
  EXPECT_EQ(request("/a.txt?t=" + token_).status, 200);
  // Silence has no moment to wait for, but the final download does: two events end the wait early.
  std::vector<Heard> heard = heard_after(2);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].what, "started");
  EXPECT_EQ(heard[0].notice.name, "a.txt");
}

TEST_F(DownloadObserverTest, CutDownloadEndsShortOfItsLength) {
  UniqueFd phone = test::connect_to(address_, port_, phone_);
  ASSERT_TRUE(test::send_text(phone.get(), test::get_request("/big.bin?t=" + token_)));
  ASSERT_EQ(test::read_head(phone.get()).substr(0, 15), "HTTP/1.1 200 OK");
  // Stops after 1000 body bytes and leaves the connection open, so the transfer is still under way
  // when the share is stopped.
  ASSERT_EQ(test::read_until_closed(phone.get(), 10s, 1000).bytes.size(), 1000u);
  std::vector<Heard> heard = heard_after(1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].what, "started");

  // The phone's socket is still open here, so it is the stop that ends the download, not a client
  // hanging up.
  slot_->stop();
  heard = heard_after(2);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].what, "ended");
  // The length remains what was promised at the start, 67,108,864 bytes; the cut shows only in the
  // smaller sent count.
  EXPECT_EQ(heard[1].notice.length, kBigSize);
  EXPECT_LT(heard[1].sent, kBigSize);
}

}  // namespace
}  // namespace zarvin
