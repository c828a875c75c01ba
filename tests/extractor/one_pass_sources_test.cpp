#include "extractor/one_pass_sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;

class OnePassSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fifo_ = dir_ / "feed.fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
  }

  // Writes `data` into the FIFO from a thread, then closes it.
  void feed(std::vector<uint8_t> data) {
    writer_ = std::thread([this, data = std::move(data)] {
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      size_t at = 0;
      while (at < data.size()) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }

  // Reads a whole pass in pieces of `piece` bytes.
  static std::vector<uint8_t> read_pass(OnePassSources& sources, int index, size_t piece) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(piece);
    const std::atomic<bool> stop{false};
    EXPECT_EQ(sources.open(index), Status::ok());
    for (;;) {
      const ssize_t n = sources.read(index, buf.data(), buf.size(), stop);
      EXPECT_GE(n, 0);
      if (n <= 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
  }

  testing::TempDir temp_{"zarvin-onepass"};
  fs::path dir_;
  fs::path fifo_;
  std::thread writer_;
};

std::vector<uint8_t> pattern_bytes(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return data;
}

TEST_F(OnePassSourcesTest, OnlyStandardInputFifosAndDevicesAreReadOnce) {
  const fs::path plain = dir_ / "plain.ts";
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_TRUE(OnePassSources::is_one_pass("-"));
  EXPECT_TRUE(OnePassSources::is_one_pass(fifo_));
  EXPECT_TRUE(OnePassSources::is_one_pass("/dev/null"));
  EXPECT_FALSE(OnePassSources::is_one_pass(plain));
  EXPECT_FALSE(OnePassSources::is_one_pass(dir_));
  EXPECT_FALSE(OnePassSources::is_one_pass(dir_ / "missing.ts"));

  const std::atomic<bool> cancel{false};
  OnePassSources sources({plain, fifo_, "-"}, cancel);
  EXPECT_EQ(sources.find(plain), -1);
  EXPECT_EQ(sources.find(fifo_), 0);
  EXPECT_EQ(sources.find("-"), 1);
}

// The searches see the first bytes, up to the limit, as often as they like;
// the run then reads every byte of the stream once, in order, from the first.
TEST_F(OnePassSourcesTest, SearchesSeeTheKeptHeadAndTheRunReadsEverythingOnce) {
  const size_t limit = 3 * 1024 * 1024 + 12345;  // not a whole number of blocks
  const std::vector<uint8_t> data = pattern_bytes(9 * 1024 * 1024 + 7);
  feed(data);
  const std::atomic<bool> cancel{false};
  OnePassSources sources({fifo_}, cancel, limit);
  const std::vector<uint8_t> head(data.begin(), data.begin() + static_cast<long>(limit));

  EXPECT_EQ(read_pass(sources, 0, 100'000), head);
  EXPECT_EQ(read_pass(sources, 0, 1 << 20), head);
  sources.start_run();
  EXPECT_EQ(read_pass(sources, 0, 65'536), data);
}

TEST_F(OnePassSourcesTest, AStreamShorterThanTheLimitEndsForTheSearchAndTheRunAlike) {
  const std::vector<uint8_t> data = pattern_bytes(5000);
  feed(data);
  const std::atomic<bool> cancel{false};
  OnePassSources sources({fifo_}, cancel, 1 << 20);
  EXPECT_EQ(read_pass(sources, 0, 1000), data);
  sources.start_run();
  EXPECT_EQ(read_pass(sources, 0, 3000), data);
}

// Nobody ever opens the FIFO for writing: opening does not wait, and a read
// waits only until the cancel flag (or the reader's own stop) is set.
TEST_F(OnePassSourcesTest, AWaitForAWriterThatNeverComesEndsOnCancelOrStop) {
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
  OnePassSources sources({fifo_}, cancel);
  ASSERT_EQ(sources.open(0), Status::ok());
  uint8_t buf[188];
  for (std::atomic<bool>* flag : {&stop, &cancel}) {
    std::thread setter([flag] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      flag->store(true);
    });
    EXPECT_EQ(sources.read(0, buf, sizeof buf, stop), 0);
    setter.join();
  }
}

// Removed between the look at it and the first pass: fails even for root.
TEST_F(OnePassSourcesTest, AVanishedFifoFailsOnEveryPassAndOnRead) {
  const std::atomic<bool> cancel{false};
  const fs::path gone = dir_ / "gone.fifo";
  ASSERT_EQ(::mkfifo(gone.c_str(), 0600), 0);
  OnePassSources vanished({gone}, cancel);
  ASSERT_EQ(vanished.find(gone), 0);
  fs::remove(gone);
  EXPECT_EQ(vanished.open(0), Status::from_errno(ENOENT));
  vanished.start_run();
  EXPECT_EQ(vanished.open(0), Status::from_errno(ENOENT));
  uint8_t buf[1];
  const std::atomic<bool> stop{false};
  EXPECT_EQ(vanished.read(0, buf, sizeof buf, stop), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(OnePassSourcesTest, AnOpenErrorComesBackOnEveryPass) {
  const std::atomic<bool> cancel{false};
  const fs::path unreadable = dir_ / "locked.fifo";
  ASSERT_EQ(::mkfifo(unreadable.c_str(), 0200), 0);
  if (::access(unreadable.c_str(), R_OK) == 0) GTEST_SKIP() << "running with every permission";
  OnePassSources locked({unreadable}, cancel);
  EXPECT_EQ(locked.open(0), Status::from_errno(EACCES));
  locked.start_run();
  EXPECT_EQ(locked.open(0), Status::from_errno(EACCES));
}

}  // namespace
}  // namespace zarvin
