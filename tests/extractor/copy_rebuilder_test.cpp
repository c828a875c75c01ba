// Putting a file together from damaged copies: what is placed, what waits
// for another copy, and what is never placed because it could be wrong.
#include "extractor/copy_rebuilder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

using testing::Bytes;
using Loss = CopyRebuilder::Loss;

// A copy as the store leaves it: the bytes that came, in order, with the
// bytes of each hole [from, to) of the original missing.
struct Hole {
  uint64_t from = 0;
  uint64_t to = 0;
  uint64_t at_most = 0;  // the bound the packets gave; 0: the true loss plus 184
  bool told = true;      // the packets told the true loss as likely
};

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
      losses.push_back({bytes.size(), h.told ? h.to - h.from : 0,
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
           const Bytes& tail = {}) {
    std::vector<Loss> losses;
    uint64_t stored = 0;
    const int fd = copy(original, holes, losses, stored, tail);
    return r.add_copy("f", original.size(), fd, stored, losses);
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
