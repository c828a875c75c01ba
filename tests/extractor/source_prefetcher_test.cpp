#include "extractor/source_prefetcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/memory_sources.h"
#include "support/ts_builder.h"

namespace zarvin {
namespace {

using namespace ts_test;
using testing::MemorySources;

Bytes pattern(size_t size, unsigned seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// What the packet reader does: open each source in turn and extend the
// window through it to its end, `window` bytes at most, keeping the last
// `keep` bytes each time (as the reader keeps a partial packet). Stops at the
// first error, recorded as "open error" or "read error" with its text.
struct Stream {
  std::vector<Bytes> sources;
  std::string error;
};

Stream read_all(SourcePrefetcher& prefetcher, size_t count, size_t window, size_t keep) {
  Stream s;
  for (size_t i = 0; i < count; ++i) {
    if (Status opened = prefetcher.open(); !opened) {
      s.error = "open error: " + opened.message();
      return s;
    }
    s.sources.emplace_back();
    for (;;) {
      size_t n = 0;
      if (Status read = prefetcher.extend(window - prefetcher.window_size(), n); !read) {
        s.error = "read error: " + read.message();
        return s;
      }
      if (n == 0) break;
      const uint8_t* end = prefetcher.window_data() + prefetcher.window_size();
      s.sources.back().insert(s.sources.back().end(), end - n, end);
      prefetcher.drop_front(prefetcher.window_size() - std::min(keep, prefetcher.window_size()));
    }
  }
  return s;
}

// With and without the read-ahead thread the stream must be the same. The
// recordings are in memory: what is tested is the ring and the order of what
// it hands out, not the files under it.
class SourcePrefetcherTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Threads, SourcePrefetcherTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadAhead" : "OnDemand"; });

TEST_P(SourcePrefetcherTest, EverySourceComesBackWholeAndInOrder) {
  // Larger than the ring (so windows run over its end), an empty one, one the
  // size of a read, and small ones.
  const std::vector<Bytes> contents = {
      pattern(5 * SourcePrefetcher::kRingSize / 2 + 777, 1),
      Bytes{},
      pattern(SourcePrefetcher::kReadSize, 2),
      pattern(1, 3),
      pattern(188 * 5, 4),
  };
  struct Shape {
    size_t window;
    size_t keep;
  };
  for (const Shape shape : {Shape{512 * 1024, 375}, Shape{100'003, 0}, Shape{4096, 4095}}) {
    SCOPED_TRACE(::testing::Message() << shape.window << "/" << shape.keep);
    MemorySources recordings;
    for (size_t i = 0; i < contents.size(); ++i)
      recordings.add("rec" + std::to_string(i) + ".ts", contents[i]);
    SourcePrefetcher prefetcher(recordings, 0, contents.size(), shape.window, GetParam());
    const Stream s = read_all(prefetcher, contents.size(), shape.window, shape.keep);
    EXPECT_EQ(s.error, "");
    ASSERT_EQ(s.sources.size(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i) EXPECT_TRUE(s.sources[i] == contents[i]) << i;
  }
}

TEST_P(SourcePrefetcherTest, ErrorsComeBackWhereTheyHappenedInTheStream) {
  const Bytes first = pattern(2 * SourcePrefetcher::kReadSize + 5, 5);
  const Bytes partial = pattern(SourcePrefetcher::kReadSize + 3, 7);

  struct Case {
    const char* label;
    void (*add_failing)(MemorySources&, const Bytes& partial);
    const char* error;
    size_t delivered;  // bytes of the failing source handed out before its failure
  };
  const Case cases[] = {
      {"missing source",
       [](MemorySources& m, const Bytes&) { m.add_unopenable("missing.ts", ENOENT); },
       "open error: No such file or directory (os error 2)", 0},
      {"unreadable source",
       [](MemorySources& m, const Bytes&) { m.add_failing("folder.ts", {}, EISDIR); },
       "read error: Is a directory (os error 21)", 0},
      {"read fails midway",
       [](MemorySources& m, const Bytes& bytes) { m.add_failing("stick.ts", bytes, EIO); },
       "read error: Input/output error (os error 5)", partial.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemorySources recordings;
    recordings.add("a.ts", first);
    c.add_failing(recordings, partial);
    recordings.add("b.ts", first);
    SourcePrefetcher prefetcher(recordings, 0, 3, 64 * 1024, GetParam());
    const Stream s = read_all(prefetcher, 3, 64 * 1024, 100);
    EXPECT_EQ(s.error, c.error);
    // Everything before the failure was delivered whole, and nothing after it.
    ASSERT_GE(s.sources.size(), 1u);
    EXPECT_TRUE(s.sources[0] == first);
    EXPECT_LE(s.sources.size(), 2u);
    const Bytes failing = s.sources.size() == 2 ? s.sources[1] : Bytes{};
    EXPECT_TRUE(failing ==
                Bytes(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(c.delivered)))
        << failing.size();
    EXPECT_EQ(recordings.opens(2), 0u);
  }
}

TEST_P(SourcePrefetcherTest, DroppedMidwayWithTheRingFullOrNeverUsed) {
  MemorySources recordings;
  recordings.add("big.ts", pattern(2 * SourcePrefetcher::kRingSize, 6));
  recordings.add("big again.ts", pattern(2 * SourcePrefetcher::kRingSize, 6));
  { SourcePrefetcher unused(recordings, 0, 1, 1024, GetParam()); }
  SourcePrefetcher prefetcher(recordings, 0, 2, 1024, GetParam());
  ASSERT_TRUE(prefetcher.open().is_ok());
  size_t added = 0;
  ASSERT_TRUE(prefetcher.extend(1, added).is_ok());
  ASSERT_EQ(added, 1u);
  // Destruction must stop a reader that waits for room, without a hang.
}

}  // namespace
}  // namespace zarvin
