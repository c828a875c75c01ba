// Putting a file together from damaged copies: what is placed, what waits
// for another copy, and what is never placed because it could be wrong.
#include "extractor/copy_rebuilder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

using testing::Bytes;
using Loss = CopyRebuilder::Loss;
using CopyEnd = CopyRebuilder::CopyEnd;

// A copy as the store leaves it: the bytes that came, in order, with the
// bytes of each hole [from, to) of the original missing.
struct Hole {
  uint64_t from = 0;
  uint64_t to = 0;
  uint64_t at_most = 0;  // the bound the packets gave; 0: the true loss plus 6000
  bool told = true;      // the packets told the true loss as likely
  uint64_t says = 0;     // else the likely loss they gave (0: none)
};

// What a burst of `packets` full packets from `from` on leaves: the counter
// tells the loss only modulo 16 packets, and nothing bounds it.
Hole burst(uint64_t from, uint64_t packets) {
  return {from, from + packets * 184, UINT64_MAX, packets < 16, (packets % 16) * 184};
}

class CopyRebuilderTest : public ::testing::Test {
 protected:
  // Writes the copy of `original` with `holes` (and `tail` extra bytes after
  // it, as a copy counted past a loss ends with bytes of the next record),
  // returns it open for reading with its losses.
  int copy(const Bytes& original, const std::vector<Hole>& holes, std::vector<Loss>& losses,
           uint64_t& stored, const Bytes& tail = {}) {
    Bytes bytes;
    uint64_t pos = 0;
    losses.clear();
    for (const Hole& h : holes) {
      bytes.insert(bytes.end(), original.begin() + pos, original.begin() + h.from);
      losses.push_back({bytes.size(), h.told ? h.to - h.from : h.says,
                        h.at_most ? h.at_most : (h.to - h.from) + 6000});
      pos = h.to;
    }
    bytes.insert(bytes.end(), original.begin() + pos, original.end());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const auto path = dir_.path() / ("copy" + std::to_string(copies_++));
    testing::write_bytes(path, bytes);
    stored = bytes.size();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }

  bool add(CopyRebuilder& r, const Bytes& original, const std::vector<Hole>& holes,
           const Bytes& tail = {}, CopyEnd end = CopyEnd::Unknown) {
    return add_sized(r, original.size(), original, holes, tail, end);
  }
  // A copy of the bytes `received` of a file of `size` bytes.
  bool add_sized(CopyRebuilder& r, uint64_t size, const Bytes& received,
                 const std::vector<Hole>& holes, const Bytes& tail, CopyEnd end) {
    std::vector<Loss> losses;
    uint64_t stored = 0;
    const int fd = copy(received, holes, losses, stored, tail);
    return r.add_copy("f", size, fd, stored, losses, end);
  }
  // A copy cut short by the next record: its last byte is the file's.
  bool add_cut(CopyRebuilder& r, const Bytes& original, const std::vector<Hole>& holes) {
    return add(r, original, holes, {}, CopyEnd::AtFileEnd);
  }

  Bytes written(CopyRebuilder& r) {
    const auto path = dir_.path() / "out";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(r.write_file("f", fd, FileOps::system()), 0);
    ::close(fd);
    return testing::read_bytes(path);
  }

  testing::TempDir dir_;
  int copies_ = 0;
};

TEST_F(CopyRebuilderTest, CopiesWithHolesInOtherPlacesMakeTheWholeFile) {
  const Bytes original = testing::pattern_bytes(200'000, 1);
  CopyRebuilder r;
  EXPECT_FALSE(add(r, original, {{50'000, 50'368}}));
  // The second copy's own hole lies after the first's: its bytes place the
  // first copy's piece after that hole, and that piece covers this hole.
  EXPECT_TRUE(add(r, original, {{150'000, 150'184}}));
  EXPECT_EQ(r.copies_used("f"), 2u);
  EXPECT_EQ(written(r), original);
}

TEST_F(CopyRebuilderTest, ThreeCopiesEachWithSeveralHoles) {
  const Bytes original = testing::pattern_bytes(400'000, 2);
  CopyRebuilder r;
  EXPECT_FALSE(add(r, original, {{10'000, 10'184}, {200'000, 200'552}, {390'000, 390'184}}));
  EXPECT_FALSE(add(r, original, {{10'000, 10'368}, {250'000, 250'184}}));
  EXPECT_TRUE(add(r, original, {{100'000, 100'184}, {300'000, 300'736}}));
  EXPECT_EQ(written(r), original);
}

TEST_F(CopyRebuilderTest, BytesCountedPastTheEndOfTheBodyAreLeftOut) {
  const Bytes original = testing::pattern_bytes(100'000, 3);
  // The body is counted to its declared length, so a copy that lost 368
  // bytes ends with the first 368 bytes of what came after it.
  const Bytes next_record = testing::pattern_bytes(368, 4);
  CopyRebuilder r;
  EXPECT_FALSE(add(r, original, {{60'000, 60'368}}, next_record));
  EXPECT_TRUE(add(r, original, {{20'000, 20'184}}));
  EXPECT_EQ(written(r), original);
}

TEST_F(CopyRebuilderTest, AHoleNoCopyCarriedStaysOpen) {
  const Bytes original = testing::pattern_bytes(100'000, 5);
  CopyRebuilder r;
  EXPECT_FALSE(add(r, original, {{40'000, 40'184}}));
  EXPECT_FALSE(add(r, original, {{40'000, 40'184}}));
  EXPECT_FALSE(add(r, original, {{39'990, 40'100}}));
  EXPECT_NE(r.write_file("f", -1, FileOps::system()), 0);
}

// Where the bytes after a hole cannot be placed with certainty, the copy is
// no help beyond it.
TEST_F(CopyRebuilderTest, PiecesThatCouldGoInMoreThanOnePlaceAreNotPlaced) {
  struct Case {
    const char* what;
    Bytes original;
    std::vector<Hole> first, second;
  };
  Bytes zeros(100'000, 0);
  Bytes periodic;
  for (int i = 0; i < 1000; ++i) {
    const Bytes block = testing::pattern_bytes(92, 6);
    periodic.insert(periodic.end(), block.begin(), block.end());
  }
  const Bytes random = testing::pattern_bytes(100'000, 7);
  const Case cases[] = {
      {"zeros match everywhere", zeros, {{50'000, 50'184}}, {{80'000, 80'184}}},
      {"a period shorter than the bound", periodic, {{30'000, 30'184}}, {{70'000, 70'184}}},
      // More was lost than the packets allow for: the true place lies
      // outside the bound and nothing inside it matches.
      {"lost more than the bound", random, {{30'000, 40'000, 2'000, false}}, {{70'000, 70'184}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CopyRebuilder r;
    EXPECT_FALSE(add(r, c.original, c.first));
    EXPECT_FALSE(add(r, c.original, c.second));
  }
}

// Holes a few hundred bytes apart in two copies: neither copy's bytes cover
// the whole bound after the other's hole, so the offset the packets gave
// decides, once the bytes there confirm it.
TEST_F(CopyRebuilderTest, HolesCloseTogetherArePlacedAtTheOffsetThePacketsGave) {
  const Bytes original = testing::pattern_bytes(300'000, 11);
  CopyRebuilder r;
  EXPECT_FALSE(add(r, original, {{43'332, 43'516}, {199'391, 199'575}}));
  EXPECT_TRUE(add(r, original, {{198'919, 199'103}}));
  EXPECT_EQ(written(r), original);

  // Without the likely loss the same copies wait for a third.
  CopyRebuilder unsure;
  EXPECT_FALSE(add(unsure, original, {{43'332, 43'516, 0, false}, {199'391, 199'575, 0, false}}));
  EXPECT_FALSE(add(unsure, original, {{198'919, 199'103, 0, false}}));
  EXPECT_TRUE(add(unsure, original, {}));
}

Bytes repeated(const Bytes& block, size_t size) {
  Bytes out;
  while (out.size() < size) out.insert(out.end(), block.begin(), block.end());
  out.resize(size);
  return out;
}

// Lines picked at random from a few, as a log has them.
Bytes text_with_repeated_lines(size_t size) {
  const char* const lines[] = {"INFO channel 7: carousel pass started\n",
                               "DATA channel 12: 4096 bytes\n",
                               "WARN channel 3: late\n",
                               "DATA channel 12: 188 bytes\n",
                               "INFO channel 9: carousel pass ended\n",
                               "DATA channel 4: 0 bytes\n"};
  Bytes out;
  for (uint32_t x = 12345; out.size() < size;) {
    x = x * 1103515245u + 12345u;
    const char* line = lines[(x >> 16) % 6];
    out.insert(out.end(), line, line + std::strlen(line));
  }
  out.resize(size);
  return out;
}

// Bursts of any length, up to 16k packets: where a copy was cut short by
// the next record, its bytes after the burst cannot lie beyond the file's
// end. Where they do not repeat within the span the burst leaves, bytes
// other copies placed there put them; where they do (zeros, a pattern), the
// end puts them only where the loss the packets counted does too.
TEST_F(CopyRebuilderTest, BurstsInCopiesCutByTheNextRecordArePlacedFromTheirEnd) {
  struct Case {
    const char* what;
    Bytes original;
    Hole first, second;
    bool placed;
  };
  const Bytes random = testing::pattern_bytes(1'000'000, 12);
  const Bytes zeros(300'000, 0);
  const Bytes pattern184 = repeated(testing::pattern_bytes(184, 13), 400'000);
  const Bytes pattern188 = repeated(testing::pattern_bytes(188, 14), 400'000);
  const Bytes pattern4096 = repeated(testing::pattern_bytes(4096, 15), 400'000);
  Bytes zero_runs = testing::pattern_bytes(400'000, 20);
  for (size_t at = 0; at + 30'000 < zero_runs.size(); at += 50'000)
    std::fill_n(zero_runs.begin() + static_cast<std::ptrdiff_t>(at), 30'000, 0);
  const Case cases[] = {
      {"random, 500 packets", random, burst(100'000, 500), burst(500'000, 500), true},
      {"random, 2000 packets", random, burst(10'000, 2000), burst(600'000, 2000), true},
      {"random, 16 and 17 packets", random, burst(300'000, 16), burst(700'000, 17), true},
      {"zeros, 1 packet each", zeros, burst(50'000, 1), burst(200'000, 1), true},
      {"zeros, 15 packets", zeros, burst(1'000, 15), burst(100'000, 15), true},
      {"184-byte pattern, 3 packets", pattern184, burst(5'000, 3), burst(200'000, 3), true},
      {"4096-byte pattern, 1 packet", pattern4096, burst(100'000, 1), burst(300'000, 1), true},
      {"runs of zeros, 100 packets", zero_runs, burst(5'000, 100), burst(210'000, 100), true},
      {"text with repeated lines", text_with_repeated_lines(400'000), burst(40'000, 100),
       burst(390'000, 20), true},
      // Where the counter could not count the loss, any start in the span
      // gives other bytes at the holes' edges: nothing says which is true.
      {"zeros, 300 packets", zeros, burst(1'000, 300), burst(100'000, 300), false},
      {"184-byte pattern, 40 packets", pattern184, burst(5'000, 40), burst(200'000, 40), false},
      {"188-byte pattern, 40 packets", pattern188, burst(5'000, 40), burst(200'000, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CopyRebuilder r;
    EXPECT_FALSE(add_cut(r, c.original, {c.first}));
    EXPECT_EQ(add_cut(r, c.original, {c.second}), c.placed);
    if (c.placed) {
      EXPECT_EQ(written(r), c.original);
    }
  }
}

// A gap of 16k packets looks to the counter like one of 0 (or of any other
// count of turns): only the file's end places what follows it.
TEST_F(CopyRebuilderTest, AGapOf16kPacketsIsPlacedFromTheCopysEnd) {
  const Bytes original = testing::pattern_bytes(7'000'000, 16);
  for (const uint64_t packets : {16'384ull, 16'383ull}) {
    SCOPED_TRACE(packets);
    CopyRebuilder r;
    EXPECT_FALSE(add_cut(r, original, {burst(1'000'000, packets)}));
    EXPECT_TRUE(add_cut(r, original, {burst(5'000'000, 1)}));
    EXPECT_EQ(written(r), original);
  }
}

// A burst can take a file's end with the next record's marker, header and
// name: the copy then ends with that record's tail, and its end says
// nothing. Such bytes are never placed at the end unconfirmed, and bytes
// placed by others refute them.
TEST_F(CopyRebuilderTest, AnotherRecordsTailAfterABurstIsNotTakenForTheFilesEnd) {
  const Bytes original = testing::pattern_bytes(100'000, 17);
  const Bytes other_tail = testing::pattern_bytes(20'000, 18);
  {
    // Nothing else covers where the tail would go: the file stays open.
    CopyRebuilder r;
    EXPECT_FALSE(
        add(r, original, {{60'000, 100'000, UINT64_MAX, false}}, other_tail, CopyEnd::AtFileEnd));
    EXPECT_FALSE(add(r, original, {{70'000, 100'000, UINT64_MAX, false}}));
    EXPECT_NE(r.write_file("f", -1, FileOps::system()), 0);
  }
  {
    // Another copy's bytes there refute it; that copy completes the file.
    CopyRebuilder r;
    EXPECT_FALSE(
        add(r, original, {{60'000, 100'000, UINT64_MAX, false}}, other_tail, CopyEnd::AtFileEnd));
    EXPECT_TRUE(add_cut(r, original, {burst(10'000, 30)}));
    EXPECT_FALSE(r.disagreed("f"));
    EXPECT_EQ(written(r), original);
  }
}

// A copy that lost nothing and still ended short met bytes in the file
// that look like a record's start: no copy's end is the file's end then,
// and what the ends placed is placed again without them.
TEST_F(CopyRebuilderTest, ACopyCutShortWithoutALossMakesEveryCopysEndUntrusted) {
  const Bytes original = testing::pattern_bytes(100'000, 19);
  const Bytes cut(original.begin(), original.begin() + 90'000);
  CopyRebuilder r;
  // Both cut at 90,000: their ends would be taken for the file's end, and
  // each would confirm the other there.
  const uint64_t size = original.size();
  EXPECT_FALSE(add_sized(r, size, cut, {burst(10'000, 20)}, {}, CopyEnd::AtFileEnd));
  EXPECT_FALSE(add_sized(r, size, cut, {burst(80'000, 5)}, {}, CopyEnd::AtFileEnd));
  EXPECT_FALSE(add_sized(r, size, cut, {}, {}, CopyEnd::AtFileEnd));
  EXPECT_FALSE(r.disagreed("f"));
  // A copy that holds the rest completes the file with the right bytes.
  EXPECT_TRUE(add(r, original, {burst(20'000, 3)}));
  EXPECT_EQ(written(r), original);
}

TEST_F(CopyRebuilderTest, CopiesThatDisagreeStopTheRebuild) {
  const Bytes original = testing::pattern_bytes(100'000, 8);
  Bytes other = original;
  other[70'000] ^= 0x55;  // one byte differs where both copies are whole
  CopyRebuilder r;
  EXPECT_FALSE(add(r, original, {{50'000, 50'184}}));
  EXPECT_FALSE(add(r, other, {{90'000, 90'184}}));
  EXPECT_TRUE(r.disagreed("f"));
  // Even a copy that would fill every hole does not make it whole.
  EXPECT_FALSE(add(r, original, {{95'000, 95'184}}));
  EXPECT_EQ(r.open_copies(), 0u);
}

TEST_F(CopyRebuilderTest, ACopyOfAnotherSizeStartsAnew) {
  const Bytes original = testing::pattern_bytes(100'000, 9);
  const Bytes longer = testing::pattern_bytes(120'000, 9);
  CopyRebuilder r;
  EXPECT_FALSE(add(r, original, {{30'000, 30'184}}));
  std::vector<Loss> losses;
  uint64_t stored = 0;
  const int fd = copy(longer, {{80'000, 80'184}}, losses, stored);
  EXPECT_FALSE(r.add_copy("f", longer.size(), fd, stored, losses));
  EXPECT_EQ(r.open_copies(), 1u);
}

TEST_F(CopyRebuilderTest, TheFilesUsedLongestAgoAreGivenUpBeyondTheLimit) {
  const Bytes original = testing::pattern_bytes(50'000, 10);
  CopyRebuilder r(FileOps::system(), /*max_open_copies=*/2);
  for (const char* name : {"a", "b", "c"}) {
    std::vector<Loss> losses;
    uint64_t stored = 0;
    const int fd = copy(original, {{20'000, 20'184}}, losses, stored);
    EXPECT_FALSE(r.add_copy(name, original.size(), fd, stored, losses));
  }
  EXPECT_EQ(r.open_copies(), 2u);
  EXPECT_EQ(r.copies_used("a"), 0u);
  EXPECT_EQ(r.copies_used("c"), 1u);
}

}  // namespace
}  // namespace zarvin
