#include "extractor/held_file_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "extractor/part_file_writer.h"
#include "support/recording.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

constexpr size_t kChunk = HeldFileProbe::kChunk;

int64_t mtime_ns_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

class HeldFileProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_fd, 0);
  }
  void TearDown() override { ::close(folder_fd); }

  // Starts a probe on the held file as the folder's index would describe it.
  bool start(HeldFileProbe& probe) {
    return probe.start(folder_fd, "held", held.size(), mtime_ns_of(dir / "held"));
  }
  // Feeds `copy` in pieces of `piece` bytes; returns how many were taken.
  static size_t feed(HeldFileProbe& probe, const Bytes& copy, size_t piece) {
    size_t taken = 0;
    for (size_t at = 0; at < copy.size(); at += piece) {
      const size_t n = std::min(piece, copy.size() - at);
      const size_t got = probe.feed({copy.data() + at, n});
      taken += got;
      if (got < n) break;
    }
    return taken;
  }

  testing::TempDir dir{"zarvin-probe"};
  int folder_fd = -1;
  Bytes held;
};

// The copy is the held file only when every byte agrees, wherever the
// chunks fall among the pieces it comes in.
TEST_F(HeldFileProbeTest, TheCopyIsTheHeldFileOnlyWhenEveryByteAgrees) {
  const struct Case {
    const char* what;
    size_t size;
    size_t piece;
    long flip;  // the byte of the copy that differs; -1: none
    bool same;
  } cases[] = {
      {"a small file, the same", 3000, 184, -1, true},
      {"a small file, its first byte differs", 3000, 184, 0, false},
      {"a small file, its last byte differs", 3000, 184, 2999, false},
      {"exactly one chunk, the same", kChunk, 184, -1, true},
      {"several chunks in odd pieces, the same", 3 * kChunk + 11, 4093, -1, true},
      {"several chunks, the last byte differs", 3 * kChunk + 11, 4093, 3 * kChunk + 10, false},
      {"several chunks, the second chunk's first byte differs", 3 * kChunk + 11, kChunk + 5,
       static_cast<long>(kChunk), false},
      {"pieces larger than a chunk, the same", 2 * kChunk + 1, 3 * kChunk, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    held = testing::pattern_bytes(c.size, 7);
    testing::write_bytes(dir / "held", held);
    Bytes copy = held;
    if (c.flip >= 0) copy[static_cast<size_t>(c.flip)] ^= 0x5a;
    HeldFileProbe probe(FileOps::system());
    ASSERT_TRUE(start(probe));
    feed(probe, copy, c.piece);
    EXPECT_EQ(probe.same_at_end(), c.same);
  }
}

TEST_F(HeldFileProbeTest, AShorterCopyOrAnotherFileIsNeverTheSame) {
  held = testing::pattern_bytes(2 * kChunk + 100, 3);
  testing::write_bytes(dir / "held", held);
  {
    HeldFileProbe probe(FileOps::system());
    ASSERT_TRUE(start(probe));
    feed(probe, Bytes(held.begin(), held.end() - 1), 184);
    EXPECT_FALSE(probe.same_at_end()) << "one byte short";
  }
  {
    HeldFileProbe probe(FileOps::system());
    ASSERT_TRUE(start(probe));
    Bytes longer = held;
    longer.push_back(1);
    EXPECT_LT(feed(probe, longer, 184), longer.size()) << "what goes past the file is not taken";
    EXPECT_FALSE(probe.agrees());
    EXPECT_FALSE(probe.same_at_end());
  }
  // Not the file the index describes: another size or another time.
  HeldFileProbe probe(FileOps::system());
  EXPECT_FALSE(probe.start(folder_fd, "held", held.size() + 1, mtime_ns_of(dir / "held")));
  EXPECT_FALSE(probe.start(folder_fd, "held", held.size(), mtime_ns_of(dir / "held") + 1));
  EXPECT_FALSE(probe.start(folder_fd, "missing", 0, 0));
  fs::create_symlink(dir / "held", dir / "link");
  EXPECT_FALSE(probe.start(folder_fd, "link", held.size(), mtime_ns_of(dir / "held")));
  EXPECT_FALSE(probe.active());
}

TEST_F(HeldFileProbeTest, AFileChangedWhileItIsReadIsNeverTheSame) {
  held = testing::pattern_bytes(2 * kChunk, 5);
  testing::write_bytes(dir / "held", held);
  HeldFileProbe probe(FileOps::system());
  ASSERT_TRUE(start(probe));
  feed(probe, held, 184);
  // The same bytes written again in place: only the file's times tell.
  const int fd = ::open((dir / "held").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::pwrite(fd, held.data(), 10, 0), 10);
  ::close(fd);
  EXPECT_FALSE(probe.same_at_end());
}

// Written out at the first byte that differs, the part file holds the copy
// byte for byte: its start read again from the held file, then the bytes not
// yet compared, then the rest as it comes.
TEST_F(HeldFileProbeTest, WrittenOutThePartFileIsTheCopy) {
  held = testing::pattern_bytes(3 * kChunk + 500, 9);
  testing::write_bytes(dir / "held", held);
  for (const size_t flip : {size_t{10}, kChunk - 1, 2 * kChunk + 3, held.size() - 1}) {
    SCOPED_TRACE(flip);
    Bytes copy = held;
    copy[flip] ^= 0xff;
    HeldFileProbe probe(FileOps::system());
    ASSERT_TRUE(start(probe));
    PartFileWriter writer(FileOps::system());
    const fs::path part = dir / "part";
    const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    writer.open(fd, true);
    const size_t taken = feed(probe, copy, 1000);
    if (taken == copy.size()) {
      ASSERT_FALSE(probe.same_at_end());
    }
    const HeldFileProbe::WriteOut written = probe.write_out(writer);
    ASSERT_EQ(written.write_error, 0);
    ASSERT_TRUE(written.unchanged);
    EXPECT_FALSE(probe.active());
    ASSERT_EQ(writer.write({copy.data() + taken, copy.size() - taken}), 0);
    const PartFileWriter::Ending end = writer.finish(false);
    ASSERT_EQ(end.write_error, 0);
    ::close(end.fd);
    EXPECT_EQ(testing::read_bytes(part), copy);
  }
}

TEST_F(HeldFileProbeTest, AFileChangedBeforeItIsReadAgainIsNotTakenForTheCopy) {
  held = testing::pattern_bytes(2 * kChunk + 10, 4);
  testing::write_bytes(dir / "held", held);
  Bytes copy = held;
  copy[2 * kChunk + 5] ^= 1;  // found in the last, short chunk, at the end
  HeldFileProbe probe(FileOps::system());
  ASSERT_TRUE(start(probe));
  feed(probe, copy, 184);
  Bytes edited = held;
  edited[0] ^= 1;
  const int fd = ::open((dir / "held").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::pwrite(fd, edited.data(), 1, 0), 1);
  ::close(fd);
  PartFileWriter writer(FileOps::system());
  const int part = ::open((dir / "part").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  writer.open(part, false);
  EXPECT_FALSE(probe.write_out(writer).unchanged);
  ::close(writer.abandon());
}

}  // namespace
}  // namespace zarvin
