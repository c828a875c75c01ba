/*
 * Checks how file checksums are taken and how they reach those waiting for them. checksum_file
 * reads one file and returns its CRC-32 with a stamp of the version read. ShareChecksums holds one
 * slot for each shared file and blocks a waiter until that slot is settled, the waiter's stop flag
 * is set or everything is given up. ChecksumPass walks the shared files and settles the slots
 * while other threads wait.
 */
#include "wifi_share/share_checksums.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "http_test_client.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::atomic<bool> kNever{false};

// The expected value, taken over the whole text in one call.
uint32_t crc(std::string_view bytes) { return libdeflate_crc32(0, bytes.data(), bytes.size()); }

TEST(ChecksumFile, TakesTheCrcAndTheStampOfARegularFileOnly) {
  test::TempDir tmp;
  const std::string bytes(600000, 'q');  // more than one piece
  test::write_file(tmp.path() / "a.bin", bytes);
  test::write_file(tmp.path() / "empty", "");
  fs::create_directory(tmp.path() / "folder");
  fs::create_symlink(tmp.path() / "a.bin", tmp.path() / "link");

  const std::optional<TakenChecksum> a = checksum_file(tmp.path() / "a.bin", kNever);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->crc, crc(bytes));
  EXPECT_EQ(a->stamp.size, bytes.size());
  // The CRC-32 of no bytes is 0, so an empty file gives a real result and not a missing one.
  EXPECT_EQ(checksum_file(tmp.path() / "empty", kNever)->crc, 0u);
  EXPECT_FALSE(checksum_file(tmp.path() / "folder", kNever));
  // The link points to a file that can be read, yet it is refused: links are not followed.
  EXPECT_FALSE(checksum_file(tmp.path() / "link", kNever));
  EXPECT_FALSE(checksum_file(tmp.path() / "missing", kNever));
  const std::atomic<bool> stopped{true};
  // With the flag already set there is no result at all, not a checksum of the part read so far.
  EXPECT_FALSE(checksum_file(tmp.path() / "a.bin", stopped));

  // The same bytes written again make another version.
  test::write_file(tmp.path() / "a.bin", bytes);
  const std::optional<TakenChecksum> again = checksum_file(tmp.path() / "a.bin", kNever);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->crc, a->crc);
  // The stamp tells apart two versions that the CRC and the size cannot.
  EXPECT_NE(again->stamp, a->stamp);
}

TEST(ShareChecksums, AWaiterGetsItsFileOnceSettledOrNothingOnStop) {
  ShareChecksums checksums(3);
  auto waiter = std::async(std::launch::async, [&] { return checksums.wait_for(1, kNever); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  // Settling another file must leave this waiter blocked, as the next check shows.
  checksums.settle(0, std::nullopt);
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  checksums.settle(1, TakenChecksum{{}, 42});
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get()->crc, 42u);
  EXPECT_FALSE(checksums.wait_for(0, kNever));  // unreadable
  // Three slots have the indexes 0 to 2. An index past them must return at once, since nothing
  // would ever settle it.
  EXPECT_FALSE(checksums.wait_for(3, kNever));  // no such file

  std::atomic<bool> stop{false};
  auto stopped = std::async(std::launch::async, [&] { return checksums.wait_for(2, stop); });
  // Gives the other thread time to block, so the flag is normally set during the wait. Nothing is
  // settled for file 2, so only the flag can end it.
  std::this_thread::sleep_for(20ms);
  stop = true;
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());

  // File 2 was never settled and kNever never stops a wait, so the next call returns only because
  // of this.
  checksums.give_up();
  EXPECT_FALSE(checksums.wait_for(2, kNever));
}

TEST(ChecksumPass, SettlesEveryFileInTheSharedOrder) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "a.txt", "alpha");
  test::write_file(tmp.path() / "sub" / "b.txt", "beta");
  const std::vector<ExtractedFile> files = {
      {"a.txt", 5, false}, {"gone.txt", 1, false}, {"sub\\b.txt", 4, false}};
  auto checksums = std::make_shared<ShareChecksums>(files.size());
  {
    ChecksumPass pass(tmp.path(), files, checksums);
    // Asked for out of order: the wait for file 2 lasts until the pass gets there, after which the
    // earlier slots are settled too. The backslash path leads to the file in sub.
    EXPECT_EQ(checksums->wait_for(2, kNever)->crc, crc("beta"));
    EXPECT_EQ(checksums->wait_for(0, kNever)->crc, crc("alpha"));
    // A file missing from the disk is settled without a checksum, so its waiter is released
    // instead of hanging.
    EXPECT_FALSE(checksums->wait_for(1, kNever));
  }
  // A pass stopped at once settles what it has not reached as unreadable.
  auto unreached = std::make_shared<ShareChecksums>(files.size());
  ChecksumPass(tmp.path(), files, unreached).stop();
  // The results are not checked, as the pass may have finished some files before the stop. A slot
  // left unsettled would block here for good.
  for (std::size_t i = 0; i < files.size(); ++i)
    (void)unreached->wait_for(i, kNever);  // returns, settled
}

}  // namespace
}  // namespace zarvin
