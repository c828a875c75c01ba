#include "extractor/natural_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvin {
namespace {

namespace fs = std::filesystem;

int sign(int v) { return (v > 0) - (v < 0); }

struct CompareCase {
  std::string a, b;
  int expected;  // sign of natural_compare(a, b)
};

TEST(NaturalCompare, OrdersNamesByTheTable) {
  const CompareCase cases[] = {
      {"rec2", "rec10", -1},
      {"rec10", "rec2", 1},
      {"Rec1", "rec2", -1},
      {"x9", "x010", -1},  // value first, then zeros
      {"7", "007", -1},    // same value: fewer leading zeros first
      {"007", "7", 1},
      {"a1b10", "a01b2", -1},  // the zeros decide before the rest is seen
      {"a01b2", "a1b10", 1},
      {"a007b", "a007c", -1},                                   // equal runs continue after them
      {"a99999999999999999999", "a100000000000000000000", -1},  // beyond 64 bits
      {"Rec", "rec", -1},                                       // same letters: raw bytes decide
      {"rec", "Rec", 1},
      {"REC2", "Rec1", -1},  // ... at once, before the numbers are seen
      {"Rec10", "rec2", -1},
      {"B", "a", 1},     // letters fold before comparing
      {"_", "A", -1},    // 'A' compares as 'a' (0x61) > '_' (0x5F)
      {"a1", "aa", -1},  // a digit against a letter is a byte compare
      {"file1.ts", "file1a.ts", -1},
      {"abc", "abcd", -1},  // exhausted first: smaller
      {"abcd", "abc", 1},
      {"", "a", -1},
      {"", "", 0},
      {"Rec01.ts", "Rec01.ts", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(natural_compare(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(SortSources, SortsByFinalComponentAndKeepsTiesInGivenOrder) {
  const std::vector<fs::path> given = {"/x/rec10.ts", "/y/Rec1.ts", "/x/rec2.ts", "/a/rec2.ts"};
  const std::vector<fs::path> expected = {"/y/Rec1.ts", "/x/rec2.ts", "/a/rec2.ts", "/x/rec10.ts"};
  EXPECT_EQ(sort_sources(given), expected);
}

TEST(SortSources, PathsWithoutANameSortAsEmpty) {
  // "/z/b/" is named "b"; "/" and "/z/.." have no name and come first.
  const std::vector<fs::path> given = {"/z/c", "/z/b/", "/", "/z/..", "/z/a"};
  const std::vector<fs::path> expected = {"/", "/z/..", "/z/a", "/z/b/", "/z/c"};
  EXPECT_EQ(sort_sources(given), expected);
}

TEST(SortSources, ComparesInvalidUtf8AsItsReplacementText) {
  // 0xFF reads as U+FFFD (EF BF BD), which sorts before U+FFFE (EF BF BE)
  // although the raw byte 0xFF is larger than 0xEF.
  const std::vector<fs::path> given = {"/d/\xEF\xBF\xBE", "/d/\xFF"};
  const std::vector<fs::path> expected = {"/d/\xFF", "/d/\xEF\xBF\xBE"};
  EXPECT_EQ(sort_sources(given), expected);
}

}  // namespace
}  // namespace zarvin
