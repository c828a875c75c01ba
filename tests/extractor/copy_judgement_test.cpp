/*
 * Tables for two decisions: which copy of a file keeps the name, and whether a copy counts as cut.
 * The first hands `judge_copy` a held and a new copy, either of which may be absent; no new copy
 * means its body has not been read yet. The second checks the `truncated` flag that `NewCopy::of`
 * derives from the byte counts.
 */
#include "extractor/copy_judgement.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zarvin {
namespace {

TEST(CopyJudgementTest, HeldAndNewCopiesDecideWhichOneTheNameKeeps) {
  struct Case {
    const char* what;
    std::optional<HeldCopy> held;
    std::optional<NewCopy> fresh;
    CopyVerdict verdict;
  };
  // Size decides only between two cut copies, and a tie keeps the held one: 10 against 10 stays,
  // 11 replaces. A whole copy of 5 bytes still replaces a cut one of 10.
  const std::vector<Case> cases = {
      {"first copy, before its body", std::nullopt, std::nullopt, CopyVerdict::Write},
      {"first copy, cut", std::nullopt, NewCopy{3, true}, CopyVerdict::Write},
      {"repeat of a whole copy", HeldCopy{10, false}, std::nullopt, CopyVerdict::SkipRepeat},
      {"another copy of a cut one", HeldCopy{10, true}, std::nullopt, CopyVerdict::Write},
      {"cut, as large as the held one", HeldCopy{10, true}, NewCopy{10, true},
       CopyVerdict::KeepHeld},
      {"cut, smaller", HeldCopy{10, true}, NewCopy{9, true}, CopyVerdict::KeepHeld},
      {"cut, larger", HeldCopy{10, true}, NewCopy{11, true}, CopyVerdict::Replace},
      {"whole, smaller than a cut one", HeldCopy{10, true}, NewCopy{5, false},
       CopyVerdict::Replace},
      // A file of an earlier run whose wholeness nobody knows, and a copy
      // whose flush failed.
      {"cut, against a whole held copy", HeldCopy{10, false}, NewCopy{10, true},
       CopyVerdict::KeepHeld},
      {"whole, against a whole held copy", HeldCopy{10, false}, NewCopy{10, false},
       CopyVerdict::Replace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_copy(c.held, c.fresh), c.verdict) << c.what;
  }
}

TEST(CopyJudgementTest, ACopyIsCutByAnyShortfallLossOrSizeMismatch) {
  struct Case {
    const char* what;
    uint64_t payload_size, written;
    bool damaged;
    uint64_t size;
    bool truncated;
  };
  // The failing rows each change one input of the whole case, so each condition alone must mark
  // the copy as cut. A file size of 9 or 11 against 10 fails alike, while zero bytes of a
  // zero-byte record are whole.
  const std::vector<Case> cases = {
      {"whole", 10, 10, false, 10, false},
      {"empty record", 0, 0, false, 0, false},
      {"fewer bytes arrived", 10, 9, false, 10, true},
      {"bytes lost on the way", 10, 10, true, 10, true},
      {"file shorter than the record", 10, 10, false, 9, true},
      {"file longer than the record", 10, 10, false, 11, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewCopy::of(c.payload_size, c.written, c.damaged, c.size).truncated, c.truncated)
        << c.what;
  }
}

}  // namespace
}  // namespace zarvin
