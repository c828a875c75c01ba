/*
 * Checks by table how a finished run is judged and how sizes and durations are put into words.
 * Each outcome row builds an event::Finished, some with one or two counters changed, and compares
 * what decide_outcome returns with the expected RunOutcome. The text checks pair a number with its
 * exact string, chosen near the points where the unit or the rounding changes.
 */
#include "main/core/run_outcome.h"

#include <gtest/gtest.h>

namespace zarvin {
namespace {

event::Finished finished(std::vector<ExtractedFile> files, std::string end_state) {
  event::Finished f;
  f.files = std::move(files);
  f.end_state = std::move(end_state);
  return f;
}

TEST(RunOutcome, DecidedInOrderFailedCancelledEmptyCompletePartial) {
  const std::vector<ExtractedFile> good = {{"a", 10, false}};
  // Differs from `good` only in the last field, so a row that swaps one for the other tests that
  // flag alone.
  const std::vector<ExtractedFile> cut = {{"a", 10, true}};
  struct Case {
    const char* what;
    event::Finished f;
    RunOutcome expected;
  };
  // Takes the event by value, so the change lands on a copy and each row keeps its counters to
  // itself.
  auto with = [](event::Finished f, auto change) {
    change(f.counters);
    return f;
  };
  const Case cases[] = {
      {"failed wins over files", finished(good, "failed"), RunOutcome::Failed},
      {"cancelled with files", finished(good, "cancelled"), RunOutcome::Cancelled},
      {"no files", finished({}, "clean"), RunOutcome::Empty},
      {"clean and whole", finished(good, "clean"), RunOutcome::Complete},
      {"mid-magic counts as a clean end", finished(good, "mid-magic"), RunOutcome::Complete},
      {"mid-body counts as a clean end", finished(good, "mid-body"), RunOutcome::Complete},
      {"mid-header is not", finished(good, "mid-header"), RunOutcome::Partial},
      {"an incomplete file", finished(cut, "clean"), RunOutcome::Partial},
      {"a continuity error",
       with(finished(good, "clean"), [](RunCounters& c) { c.cc_discontinuities = 1; }),
       RunOutcome::Partial},
      {"an error-flagged packet",
       with(finished(good, "clean"), [](RunCounters& c) { c.tei_packets = 1; }),
       RunOutcome::Partial},
      {"a resync", with(finished(good, "clean"), [](RunCounters& c) { c.resync_count = 1; }),
       RunOutcome::Partial},
      {"a rejected header",
       with(finished(good, "clean"), [](RunCounters& c) { c.rejected_headers = 1; }),
       RunOutcome::Partial},
      {"a damaged name", with(finished(good, "clean"), [](RunCounters& c) { c.damaged_names = 1; }),
       RunOutcome::Partial},
      {"skipped repeats and scrambling do not count",
       with(finished(good, "clean"),
            [](RunCounters& c) {
              // Both are nonzero here and the outcome is still Complete, whereas a single 1 in the
              // counters above gives Partial.
              c.skipped_repeats = 3;
              c.scrambled_packets = 9;
            }),
       RunOutcome::Complete},
  };
  // The row's text is streamed so that a failure names its case; EXPECT lets the remaining rows
  // run.
  for (const Case& c : cases) EXPECT_EQ(decide_outcome(c.f), c.expected) << c.what;
}

TEST(RunOutcome, SizesAndDurations) {
  // The unit is picked before rounding: 1048575 is one byte short of 1 MB, so it stays in KB and
  // reads 1024.0. GB has two decimals, KB and MB one.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"},          {1023, "1023 B"},           {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {3221225472ull, "3.00 GB"},
  };
  for (auto [n, text] : sizes) EXPECT_EQ(format_size(n), text) << n;

  // From 1000 ms on, the value is rounded to whole seconds before it is split: 59500 becomes 60 s
  // and so "1m 0s", not "59s" or "60s". Negative input reads as zero.
  const std::pair<int64_t, const char*> durations[] = {
      {-5, "0s"},   {0, "0s"},      {47, "47 ms"},    {999, "999 ms"},       {1000, "1s"},
      {1500, "2s"}, {59499, "59s"}, {59500, "1m 0s"}, {3600000, "1h 0m 0s"}, {3723000, "1h 2m 3s"},
  };
  for (auto [ms, text] : durations) EXPECT_EQ(format_duration(ms), text) << ms;
}

}  // namespace
}  // namespace zarvin
