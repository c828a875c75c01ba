#include "extractor/source_prefetcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/ts_builder.h"

namespace zarvin {
namespace {

using namespace ts_test;
namespace fs = std::filesystem;

Bytes pattern(size_t size, unsigned seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// What the packet reader would see: each source opened in turn and read to
// its end in pieces of `piece` bytes. Stops at the first error, which is
// recorded as "open error" or "read error" with its text.
struct Stream {
  std::vector<Bytes> sources;
  std::string error;
};

Stream read_all(SourcePrefetcher& prefetcher, size_t count, size_t piece) {
  Stream s;
  std::vector<uint8_t> buf(piece);
  for (size_t i = 0; i < count; ++i) {
    std::string error;
    if (!prefetcher.open(error)) {
      s.error = "open error: " + error;
      return s;
    }
    s.sources.emplace_back();
    for (;;) {
      const ssize_t n = prefetcher.read(buf.data(), buf.size(), error);
      if (n < 0) {
        s.error = "read error: " + error;
        return s;
      }
      if (n == 0) break;
      s.sources.back().insert(s.sources.back().end(), buf.begin(), buf.begin() + n);
    }
  }
  return s;
}

// With and without the read-ahead thread the stream must be the same.
class SourcePrefetcherTest : public ::testing::TestWithParam<bool> {
 protected:
  TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Threads, SourcePrefetcherTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadAhead" : "OnDemand"; });

TEST_P(SourcePrefetcherTest, EverySourceComesBackWholeAndInOrder) {
  // Larger than the whole ring, an empty one, one that ends exactly on a
  // slot boundary, and small ones; read in pieces that do not divide a slot.
  const std::vector<Bytes> contents = {
      pattern(3 * SourcePrefetcher::kSlotCount * SourcePrefetcher::kSlotSize / 2 + 777, 1),
      Bytes{},
      pattern(SourcePrefetcher::kSlotSize, 2),
      pattern(1, 3),
      pattern(188 * 5, 4),
  };
  std::vector<fs::path> paths;
  for (size_t i = 0; i < contents.size(); ++i)
    paths.push_back(dir.write("rec" + std::to_string(i) + ".ts", contents[i]));

  for (size_t piece : {size_t{512 * 1024}, size_t{100'003}}) {
    SCOPED_TRACE(piece);
    SourcePrefetcher prefetcher(paths, GetParam());
    const Stream s = read_all(prefetcher, paths.size(), piece);
    EXPECT_EQ(s.error, "");
    ASSERT_EQ(s.sources.size(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i) EXPECT_TRUE(s.sources[i] == contents[i]) << i;
  }
}

TEST_P(SourcePrefetcherTest, ErrorsComeBackWhereTheyHappenedInTheStream) {
  const Bytes first = pattern(2 * SourcePrefetcher::kSlotSize + 5, 5);
  const fs::path a = dir.write("a.ts", first);
  fs::create_directory(dir.path() / "folder.ts");

  struct Case {
    const char* label;
    fs::path failing;
    const char* error;
  };
  const Case cases[] = {
      {"missing source", dir.path() / "missing.ts",
       "open error: No such file or directory (os error 2)"},
      {"unreadable source", dir.path() / "folder.ts", "read error: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SourcePrefetcher prefetcher({a, c.failing, a}, GetParam());
    const Stream s = read_all(prefetcher, 3, 64 * 1024);
    EXPECT_EQ(s.error, c.error);
    // Everything before the failure was delivered whole.
    ASSERT_GE(s.sources.size(), 1u);
    EXPECT_TRUE(s.sources[0] == first);
    EXPECT_LE(s.sources.size(), 2u);
  }
}

TEST_P(SourcePrefetcherTest, DroppedMidwayWithTheRingFullOrNeverUsed) {
  const fs::path big = dir.write("big.ts", pattern(6 * SourcePrefetcher::kSlotSize, 6));
  {
    SourcePrefetcher unused({big}, GetParam());
  }
  SourcePrefetcher prefetcher({big, big}, GetParam());
  std::string error;
  ASSERT_TRUE(prefetcher.open(error));
  uint8_t byte = 0;
  ASSERT_EQ(prefetcher.read(&byte, 1, error), 1);
  // Destruction must stop a reader that waits for room, without a hang.
}

}  // namespace
}  // namespace zarvin
