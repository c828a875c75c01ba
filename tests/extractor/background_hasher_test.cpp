#include "extractor/background_hasher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "extractor/sha256.h"
#include "support/run_fixture.h"

namespace zarvin {
namespace {

// Whatever number of threads hash the pieces, and however the bytes are
// handed over (whole halves, then a last stretch of any length), the digest
// is the file's piece digest: the pieces' digests go in in their order.
TEST(BackgroundHasher, AnyNumberOfThreadsGivesThePieceDigest) {
  constexpr size_t kHalf = 4 * kDigestPiece;
  const std::vector<uint8_t> bytes = testing::pattern_bytes(3 * kHalf + kDigestPiece + 777, 5);
  for (const size_t size : {size_t{0}, size_t{100}, kHalf, 2 * kHalf + 5, bytes.size()}) {
    PieceDigest expected;
    expected.add_pieces({bytes.data(), size});
    const std::string want = expected.hex_digest();
    for (const unsigned threads : {0u, 1u, 4u}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, " << threads << " threads");
      BackgroundHasher hasher(threads);
      for (int again = 0; again < 2; ++again) {  // and once more after a reset
        hasher.reset();
        size_t at = 0;
        for (; at + kHalf <= size; at += kHalf) hasher.submit({bytes.data() + at, kHalf});
        hasher.finish({bytes.data() + at, size - at});
        EXPECT_EQ(hasher.hex_digest(), want);
      }
    }
  }
}

}  // namespace
}  // namespace zarvin
