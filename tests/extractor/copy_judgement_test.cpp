/*
 * Checks, through three tables of cases, the rules for what to do when the same name turns up in
 * more than one copy. The first table feeds a held copy and a new one to judge_copy and compares
 * the verdict. The second checks how NewCopy::of derives the truncated flag that such a verdict
 * depends on. The third merges several differing copies byte by byte with agreed_bytes, in every
 * order of the copies.
 */
#include "extractor/copy_judgement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace zarvin {
namespace {

TEST(CopyJudgementTest, HeldAndNewCopiesDecideWhichOneTheNameKeeps) {
  struct Case {
    const char* what;
    std::optional<HeldCopy> held;
    // Empty while the new copy's body is still unread: the verdict then only says whether to write
    // it or skip it as a repeat.
    std::optional<NewCopy> fresh;
    CopyVerdict verdict;
  };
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
    // The counts can match and the copy still be cut: with 10 of 10 written, the damaged flag
    // alone or a file size of 9 or 11 is enough.
    uint64_t payload_size, written;
    bool damaged;
    uint64_t size;
    bool truncated;
  };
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

TEST(CopyJudgementTest, EachByteIsSettledWhereTwoCopiesAgreeAndNeverByTheirOrder) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* what;
    std::vector<std::pair<Bytes, uint32_t>> copies;  // bytes covered, weight
    // Bytes left without a winner: weights 2 against 1 settle a byte, 2 against 2 do not, and a
    // lone copy of weight 1 settles none of its three.
    size_t unsettled;
    // A 0 here marks an unsettled byte, whose output is not checked, so a case with unsettled
    // bytes cannot use 0 as an expected value.
    Bytes agreed;  // where settled
  };
  const std::vector<Case> cases = {
      {"one copy alone", {{{1, 2, 3}, 1}}, 3, {}},
      {"two that agree", {{{1, 2, 3}, 1}, {{1, 2, 3}, 1}}, 0, {1, 2, 3}},
      {"two that differ on a byte", {{{1, 2, 3}, 1}, {{1, 9, 3}, 1}}, 1, {1, 0, 3}},
      {"a third decides for the first",
       {{{1, 2, 3}, 1}, {{1, 9, 3}, 1}, {{1, 2, 3}, 1}},
       0,
       {1, 2, 3}},
      {"a third decides for the second",
       {{{1, 2, 3}, 1}, {{1, 9, 3}, 1}, {{1, 9, 3}, 1}},
       0,
       {1, 9, 3}},
      {"three that all differ", {{{1, 2, 3}, 1}, {{1, 9, 3}, 1}, {{1, 7, 3}, 1}}, 1, {1, 0, 3}},
      {"each wrong at a byte of its own",
       {{{0, 2, 3}, 1}, {{1, 0, 3}, 1}, {{1, 2, 0}, 1}},
       0,
       {1, 2, 3}},
      {"a copy confirmed by a repeat outweighs one",
       {{{1, 2, 3}, 2}, {{1, 9, 3}, 1}},
       0,
       {1, 2, 3}},
      {"two against two", {{{1, 2}, 2}, {{1, 9}, 2}}, 1, {1, 0}},
      // A damaged copy covers only its first bytes: beyond them the others
      // are alone.
      {"a short copy settles what it covers", {{{1, 2, 3}, 1}, {{1, 2}, 1}}, 1, {1, 2, 0}},
      {"a short copy breaks a tie where it covers",
       {{{1, 2, 3}, 1}, {{1, 9, 3}, 1}, {{1, 9}, 1}},
       0,
       {1, 9, 3}},
  };
  for (const Case& c : cases) {
    // The same copies in every order give the same bytes.
    std::vector<size_t> order(c.copies.size());
    // Ascending order is where next_permutation must start to reach every arrangement: three
    // copies give six rounds, a lone copy one.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      std::vector<CopyBytes> copies;
      for (const size_t i : order) copies.push_back({c.copies[i].first, c.copies[i].second});
      // Sized from the first copy as listed in the case, not as permuted, so a case must list a
      // longest copy first.
      Bytes out(c.copies.front().first.size(), 0);
      const size_t unsettled = agreed_bytes(copies, out);
      EXPECT_EQ(unsettled, c.unsettled) << c.what;
      if (unsettled == 0) {
        EXPECT_EQ(out, c.agreed) << c.what;
      }
      // With bytes unsettled, only the settled ones are compared; an empty agreed list, as for the
      // lone copy, checks nothing here.
      for (size_t i = 0; i < out.size() && i < c.agreed.size(); ++i) {
        if (c.agreed[i] != 0) {
          EXPECT_EQ(out[i], c.agreed[i]) << c.what << " at " << i;
        }
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
}  // namespace zarvin
