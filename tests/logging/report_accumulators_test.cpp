/*
 * Checks how recorded events are gathered into the state a report is built from.
 * ReportAccumulators::record sorts each event into sources, per-name file summaries or capped
 * detail lists, and these tests read that state back after short event sequences. The FileRows
 * tests then cover build_file_rows, which joins the final file list with the summaries to get
 * sorted rows. The order of events matters, since later starts and completions of a name update
 * the summary already there.
 */
#include "logging/report_accumulators.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zarvin {
namespace {

TEST(ReportAccumulators, StartedAndSources) {
  ReportAccumulators acc;
  // Zero is the value before any Started event, and it is what the report shows when a run fails
  // early.
  EXPECT_EQ(acc.pid, 0);
  acc.record(event::Started{10, 2, 0x1FFE});
  acc.record(event::SourceOpened{"/rec/b.ts", 1, 2, 200});
  acc.record(event::SourceOpened{"/rec/a.ts", 0, 2, 100});
  EXPECT_EQ(acc.pid, 0x1FFE);
  // Sources keep the order in which they were opened; they are not sorted by index, so index 1
  // stays ahead of index 0.
  EXPECT_EQ(acc.sources,
            (std::vector<event::SourceOpened>{{"/rec/b.ts", 1, 2, 200}, {"/rec/a.ts", 0, 2, 100}}));
}

TEST(ReportAccumulators, AnIncompleteFilesReasonIsWhatItsLastEventSays) {
  ReportAccumulators acc;
  acc.record(event::FileCompleted{"a", 10, 10, false});
  acc.record(event::FileCompleted{"a", 10, 10, true, {}, {"copies disagree"}});
  EXPECT_EQ(acc.summary_of("a")->incomplete_reason, "copies disagree");
  // A further copy settled it.
  acc.record(event::FileCompleted{"a", 10, 10, false});
  // Each completion overwrites the reason, so one without a reason clears the earlier text instead
  // of leaving it in place.
  EXPECT_EQ(acc.summary_of("a")->incomplete_reason, "");
}

TEST(ReportAccumulators, FileSummariesFollowStartAndCompletion) {
  ReportAccumulators acc;
  acc.record(event::FileStarted{"a", 100});
  // Until it completes, a started file counts as truncated with its whole declared size missing:
  // final size 0, missing 100.
  EXPECT_EQ(*acc.summary_of("a"), (FileSummary{"a", 100, 0, true, 100}));

  acc.record(event::FileCompleted{"a", 60, 100, true});
  EXPECT_EQ(*acc.summary_of("a"), (FileSummary{"a", 100, 60, true, 40}));

  // A repeat's header only moves the declared size; the rest stays.
  acc.record(event::FileStarted{"a", 120});
  // missing_bytes is stored, not derived on reading. It stays at 40 from 100 - 60 and does not
  // become 60 until a completion recomputes it.
  EXPECT_EQ(*acc.summary_of("a"), (FileSummary{"a", 120, 60, true, 40}));

  acc.record(event::FileCompleted{"a", 130, 120, false});
  // The file is 10 bytes larger than declared. The difference stops at 0 instead of wrapping
  // around as unsigned subtraction would.
  EXPECT_EQ(*acc.summary_of("a"), (FileSummary{"a", 120, 130, false, 0}));

  // Completion without a start inserts the summary.
  acc.record(event::FileCompleted{"b", 5, 9, true});
  EXPECT_EQ(*acc.summary_of("b"), (FileSummary{"b", 9, 5, true, 4}));

  // The finalized files, in the order they first completed: a file only
  // started is none of them.
  acc.record(event::FileStarted{"c", 7});
  acc.record(event::FileStarted{"d", 7});
  acc.record(event::FileCompleted{"d", 7, 7, false});
  acc.record(event::FileCompleted{"b", 9, 9, false});
  // b completes a second time after d but keeps its earlier place and takes the new values, 9
  // bytes and not truncated.
  EXPECT_EQ(acc.completed_files(),
            (std::vector<ExtractedFile>{{"a", 130, false}, {"b", 9, false}, {"d", 7, false}}));
  // An unknown name gives a null pointer, so callers must check before dereferencing.
  EXPECT_EQ(acc.summary_of("missing"), nullptr);
}

TEST(ReportAccumulators, DetailRows) {
  ReportAccumulators acc;
  acc.record(event::HeaderRejected{300, 5, "too long"});
  acc.record(event::SkippedRepeat{"a", 10});
  acc.record(event::Promoted{"b", 1, 2, true});
  acc.record(event::Resynced{"c", 40, 100});
  acc.record(event::Resynced{"d", 100, 40});  // kept more than declared: nothing missing
  acc.record(event::FalsePositiveMagic{"e", 17});
  acc.record(event::DamagedName{7, "f?"});
  // These events leave no detail row, no source and no file summary. The explicit ExtractionEvent
  // wrappers give the braced list one element type.
  for (const ExtractionEvent& quiet :
       {ExtractionEvent{event::Progress{1, 2, 3, 4}}, ExtractionEvent{event::Scanning{1, 2}},
        ExtractionEvent{event::Failed{"x"}}, ExtractionEvent{event::Finished{}}}) {
    acc.record(quiet);
  }
  EXPECT_EQ(acc.rejected_headers, (std::vector<event::HeaderRejected>{{300, 5, "too long"}}));
  // Only the name of a skipped repeat is kept; its size is not stored.
  EXPECT_EQ(acc.skipped_repeats, std::vector<std::string>{"a"});
  EXPECT_EQ(acc.promotions, (std::vector<event::Promoted>{{"b", 1, 2, true}}));
  EXPECT_EQ(acc.resyncs, (std::vector<event::Resynced>{{"c", 40, 100}, {"d", 100, 40}}));
  // What the report lists as missing for each of them.
  EXPECT_EQ(missing_bytes(100, 40), 60u);
  EXPECT_EQ(missing_bytes(40, 100), 0u);
  EXPECT_EQ(acc.false_positives, (std::vector<event::FalsePositiveMagic>{{"e", 17}}));
  EXPECT_EQ(acc.damaged_names, (std::vector<event::DamagedName>{{7, "f?"}}));
  EXPECT_EQ(acc.omitted_detail_rows, 0u);
  EXPECT_TRUE(acc.file_summaries.empty());
  EXPECT_TRUE(acc.sources.empty());
}

TEST(ReportAccumulators, EachDetailListStopsAtOneThousandRows) {
  // Pairs a maker for the i-th event of a kind with a reader for the size of the list it should
  // land in, so one loop can drive all the lists.
  struct Category {
    const char* name;
    std::function<ExtractionEvent(int)> make;
    std::function<size_t(const ReportAccumulators&)> size;
  };
  const Category categories[] = {
      {"resyncs",
       [](int i) -> ExtractionEvent {
         return event::Resynced{std::to_string(i), 1, 2};
       },
       [](const ReportAccumulators& a) { return a.resyncs.size(); }},
      {"false_positives",
       [](int i) -> ExtractionEvent {
         return event::FalsePositiveMagic{"f", uint64_t(i)};
       },
       [](const ReportAccumulators& a) { return a.false_positives.size(); }},
      {"rejected_headers",
       [](int i) -> ExtractionEvent {
         return event::HeaderRejected{uint64_t(i), 0, "r"};
       },
       [](const ReportAccumulators& a) { return a.rejected_headers.size(); }},
      {"skipped_repeats",
       [](int i) -> ExtractionEvent {
         return event::SkippedRepeat{std::to_string(i), 1};
       },
       [](const ReportAccumulators& a) { return a.skipped_repeats.size(); }},
      {"promotions",
       [](int i) -> ExtractionEvent {
         return event::Promoted{std::to_string(i), 1, 2, false};
       },
       [](const ReportAccumulators& a) { return a.promotions.size(); }},
      {"damaged_names",
       [](int i) -> ExtractionEvent {
         return event::DamagedName{uint64_t(i), "d"};
       },
       [](const ReportAccumulators& a) { return a.damaged_names.size(); }},
  };
  ReportAccumulators acc;
  // One accumulator serves the whole loop and its omitted count is shared by the lists, so the
  // expectation grows by 5 per category and reaches 30 after six.
  uint64_t expected_omitted = 0;
  for (const Category& c : categories) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 1000; ++i) acc.record(c.make(i));
    EXPECT_EQ(c.size(acc), 1000u);
    EXPECT_EQ(acc.omitted_detail_rows, expected_omitted) << "the 1000th row still fits";
    for (int i = 1000; i < 1005; ++i) acc.record(c.make(i));
    expected_omitted += 5;
    EXPECT_EQ(c.size(acc), 1000u);
    EXPECT_EQ(acc.omitted_detail_rows, expected_omitted);
  }
  // The first rows stay; the late ones are the ones dropped.
  EXPECT_EQ(acc.resyncs.back().dropped_name, "999");
  EXPECT_EQ(acc.skipped_repeats.front(), "0");
}

TEST(FileRows, BuiltFromTheFinalizedList) {
  ReportAccumulators acc;
  acc.record(event::FileStarted{"started-only", 50});
  acc.record(event::FileStarted{"b", 100});
  acc.record(event::FileCompleted{"b", 70, 100, true});
  acc.record(event::FileStarted{"a", 10});

  const std::vector<ExtractedFile> files = {
      {"b", 80, true},    // summary known: its declared size stays
      {"Z", 7, false},    // no summary: declared = its size
      {"a", 12, false},   // grew past its declared size: nothing missing
      {"b", 100, false},  // later entry of the same name: its values, first declared size
      {"\xC3\xA9", 1, true},
  };
  // Rows come out in byte order: Z (0x5A), a, b, then the name starting with 0xC3. The file that
  // was only started has no row, because the given list decides which names appear. For b the last
  // entry wins with 100 bytes, and measured against the declared 100 nothing is missing.
  EXPECT_EQ(build_file_rows(acc, files), (std::vector<FileSummary>{
                                             {"Z", 7, 7, false, 0},
                                             {"a", 10, 12, false, 0},
                                             {"b", 100, 100, false, 0},
                                             {"\xC3\xA9", 1, 1, true, 0},
                                         }));
  // An empty list gives no rows even though the accumulator knows a completed b.
  EXPECT_TRUE(build_file_rows(acc, {}).empty());
}

TEST(FileRows, RepeatedNameKeepsTheFirstRowsDeclaredSize) {
  ReportAccumulators acc;
  const std::vector<ExtractedFile> files = {{"x", 10, true}, {"x", 4, true}};
  // No event mentioned x, so its first entry sets the declared size to 10. The second entry
  // replaces the final size with 4, and 10 - 4 leaves 6 missing.
  EXPECT_EQ(build_file_rows(acc, files), (std::vector<FileSummary>{{"x", 10, 4, true, 6}}));
}

}  // namespace
}  // namespace zarvin
