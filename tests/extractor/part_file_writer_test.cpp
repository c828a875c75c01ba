#include "extractor/part_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "extractor/sha256.h"
#include "support/recording.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 2463534242u;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

// The digest of the file a writer made, taken as its halves went by, is the
// digest of the bytes on disk, whatever the sizes of the pieces it was given
// and wherever the halves fell among them.
TEST(PartFileWriter, TheHashTakenWhileWritingIsTheHashOfTheFile) {
  constexpr size_t kHalf = PartFileWriter::kHalfSize;
  const struct Case {
    const char* what;
    size_t size;
    size_t piece;
  } cases[] = {
      {"nothing", 0, 1},
      {"less than a half", 1000, 184},
      {"one half exactly", kHalf, 184},
      {"two halves and a bit, in odd pieces", 2 * kHalf + 7, 184},
      {"five halves, in pieces larger than a half", 5 * kHalf + 1, kHalf + 3},
  };
  testing::TempDir dir;
  PartFileWriter writer(FileOps::system());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "part";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    writer.open(fd, true);
    const std::vector<uint8_t> bytes = pattern(c.size);
    for (size_t at = 0; at < bytes.size(); at += c.piece) {
      const size_t n = std::min(c.piece, bytes.size() - at);
      ASSERT_EQ(writer.write({bytes.data() + at, n}), 0);
    }
    const PartFileWriter::Ending end = writer.finish(false);
    ASSERT_EQ(end.write_error, 0);
    ASSERT_EQ(end.flush_error, 0);
    const std::string taken = writer.hex_digest();
    ASSERT_EQ(testing::read_bytes(path), bytes);
    EXPECT_EQ(taken, piece_digest_of_file(end.fd));
    ::close(end.fd);
  }
}

// Known answers, so that the hash itself is the standard one.
TEST(PartFileWriter, Sha256GivesTheStandardDigests) {
  Sha256 hash;
  EXPECT_EQ(hash.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  hash.update({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()});
  EXPECT_EQ(hash.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
      << "and it starts over after a digest";
}

}  // namespace
}  // namespace zarvin
