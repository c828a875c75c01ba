/*
 * Checks how a session's recorded events become the closing JSON report and where that report
 * lands on disk. The layout tests feed scripted events into a DiagnosticsSession, call
 * build_report_text with a terminal event and compare the result with templates whose markers are
 * filled in per session. The finalization tests hand finalize_report either a terminal event or
 * ready text, then inspect both folders and the returned path. Events must be recorded before the
 * report is built or finalized, because the sources, the PID, the detail rows and the recordings
 * that must not be replaced come from the session.
 */
#include "logging/diagnostic_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/file_helpers.h"
#include "support/temp_dir.h"
#include "unprivileged_child.h"

namespace zarvin {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using testing::list_names;
using testing::read_file;
using testing::TempDir;

// The odd 123 milliseconds matter: a report that rounded the start to whole seconds would no
// longer match started_unix_ms in the templates.
const system_clock::time_point kStart =
    system_clock::time_point{} + milliseconds(1'700'000'000'123);

// What the event sink does with each event before the terminal one is acted on.
void feed(DiagnosticsSession& s, const std::vector<ExtractionEvent>& events) {
  for (const ExtractionEvent& e : events) {
    s.append_event_line(event_to_json(e), e);
    s.record_event(e);
  }
}

// Replaces the first marker only, in its own copy of the text. The marker must be present:
// otherwise find returns npos and replace throws std::out_of_range.
std::string with_session_id(std::string text, const DiagnosticsSession& s) {
  const std::string marker = "@SID@";
  text.replace(text.find(marker), marker.size(), s.session_id());
  return text;
}

// The files are listed out of byte order so that the report has to sort them. The counters are
// filled by position: the second value, 1234, is the elapsed time, which the report shows at its
// top level and not under totals.
event::Finished scripted_finish() {
  event::Finished f;
  f.files = {{"c.bin", 30, true}, {"a.txt", 10, false}, {"Z.bin", 5, false}};
  f.counters = {5000, 1234, 26, 20, 4, 1, 1, 1, 1, 1, 2, 3, 0, 7, 8};
  f.end_state = "clean";
  return f;
}

// Fourteen events that put one row in each detail list except damaged_names. dir/b.bin is started
// and then dropped by a resync, so it shows up under resyncs but gets no file row; c.bin ends at
// 30 of 50 bytes, which gives the truncated row.
std::vector<ExtractionEvent> scripted_run() {
  return {
      event::Started{5000, 2, 511},
      event::SourceOpened{"/rec/part1.ts", 0, 2, 3000},
      event::FileStarted{"a.txt", 10},
      event::FileCompleted{"a.txt", 10, 10, false},
      event::SourceOpened{"/rec/part2.ts", 1, 2, 2000},
      event::FileStarted{"dir/b.bin", 100},
      event::Resynced{"dir/b.bin", 40, 100},
      event::FileStarted{"c.bin", 50},
      event::FalsePositiveMagic{"c.bin", 17},
      event::FileCompleted{"c.bin", 30, 50, true},
      event::HeaderRejected{0, 12, "name length \"0\" is zero\t!"},
      event::SkippedRepeat{"a.txt", 10},
      event::Promoted{"c.bin", 20, 30, true},
      event::Progress{4000, 5000, 1.5, 80},
  };
}

// Members stand in a fixed order that is not alphabetical, unlike the failure report. The file
// rows join two sources: c.bin has its declared size of 50 from the events, so 50 - 30 = 20 bytes
// are missing, while Z.bin had no events and takes its final size of 5 as declared. The resync row
// is computed the same way, 100 - 40 = 60.
const char* const kNormalReport = R"json({
  "session_id": "@SID@",
  "app_version": "2.1.0",
  "started_unix_ms": 1700000000123,
  "elapsed_ms": 1234,
  "output_dir": "/srv/out/دریافت",
  "pid": 511,
  "sources": [
    {
      "path": "/rec/part1.ts",
      "size": 3000,
      "index": 0
    },
    {
      "path": "/rec/part2.ts",
      "size": 2000,
      "index": 1
    }
  ],
  "totals": {
    "total_bytes_read": 5000,
    "total_packets": 26,
    "matched_pid_packets": 20,
    "magics_found": 4,
    "rejected_headers": 1,
    "resync_count": 1,
    "false_positive_magics": 1,
    "skipped_repeats": 1,
    "promotions": 1,
    "cc_discontinuities": 2,
    "duplicate_packets_skipped": 3,
    "damaged_names": 0,
    "tei_packets": 7,
    "scrambled_packets": 8,
    "rebuiltFiles": 0,
    "alreadyInFolder": 0,
    "disagreeingRepeats": 0,
    "hiddenLosses": 0,
    "end_state": "clean",
    "file_count": 3,
    "truncated_count": 1
  },
  "files": [
    {
      "name": "Z.bin",
      "declared_size": 5,
      "final_size": 5,
      "truncated": false,
      "missing_bytes": 0
    },
    {
      "name": "a.txt",
      "declared_size": 10,
      "final_size": 10,
      "truncated": false,
      "missing_bytes": 0
    },
    {
      "name": "c.bin",
      "declared_size": 50,
      "final_size": 30,
      "truncated": true,
      "missing_bytes": 20
    }
  ],
  "details": {
    "resyncs": [
      {
        "dropped_name": "dir/b.bin",
        "kept_bytes": 40,
        "declared_bytes": 100,
        "missing_bytes": 60
      }
    ],
    "false_positives": [
      {
        "in_file": "c.bin",
        "body_offset": 17
      }
    ],
    "rejected_headers": [
      {
        "name_len": 0,
        "payload_size": 12,
        "reason": "name length \"0\" is zero\t!"
      }
    ],
    "skipped_repeats": [
      "a.txt"
    ],
    "promotions": [
      {
        "name": "c.bin",
        "previous_size": 20,
        "new_size": 30,
        "new_truncated": true
      }
    ],
    "damaged_names": []
  },
  "logging": {
    "detail_limit_per_category": 1000,
    "jsonl_byte_limit": 8388608,
    "jsonl_io_failures": 15,
    "omitted_detail_rows": 0,
    "omitted_jsonl_events": 1
  }
})json";

TEST(ReportLayout, NormalReportByteForByte) {
  TempDir dir;
  testing::write_file(dir / "not-a-folder", "x");
  // An unwritable log folder makes every logged line an I/O failure.
  DiagnosticsSession s("/srv/out/دریافت", {dir / "not-a-folder" / "logs", kStart, 4242});
  feed(s, scripted_run());
  const ExtractionEvent too_big = event::Progress{};
  // A line of exactly this many bytes is already too long for a non-terminal event. It is counted
  // under omitted_jsonl_events and never reaches the failing write, so the I/O failures stay at
  // one per fed event: 14 scripted ones plus the Finished below make 15.
  s.append_event_line(std::string(kNonTerminalLogLimit, 'x'), too_big);
  const ExtractionEvent finish = scripted_finish();
  feed(s, {finish});

  // The files argument is empty on purpose: for a Finished event the rows come from the event's
  // own list.
  const auto text = build_report_text(s, finish, /*files=*/{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, with_session_id(kNormalReport, s));
}

// A failed run has no final counters, so the byte and packet totals are null rather than 0, and
// elapsed_ms and details are left out. Members are in alphabetical order. x.bin is truncated yet
// misses 0 bytes, because without any event for it the declared size falls back to its final size
// of 3.
const char* const kFailureReport = R"json({
  "app_version": "2.1.0",
  "error": "Read error: Input/output error (os error 5)",
  "files": [
    {
      "declared_size": 10,
      "final_size": 10,
      "missing_bytes": 0,
      "name": "a.txt",
      "truncated": false
    },
    {
      "declared_size": 3,
      "final_size": 3,
      "missing_bytes": 0,
      "name": "x.bin",
      "truncated": true
    }
  ],
  "logging": {
    "detail_limit_per_category": 1000,
    "jsonl_byte_limit": 8388608,
    "jsonl_io_failures": 0,
    "omitted_detail_rows": 0,
    "omitted_jsonl_events": 0
  },
  "output_dir": "/srv/out",
  "pid": 511,
  "session_id": "@SID@",
  "sources": [
    {
      "index": 0,
      "path": "/rec/part1.ts",
      "size": 3000
    }
  ],
  "started_unix_ms": 1700000000123,
  "totals": {
    "end_state": "failed",
    "file_count": 2,
    "total_bytes_read": null,
    "total_packets": null,
    "truncated_count": 1
  }
})json";

TEST(ReportLayout, FailureReportByteForByte) {
  TempDir dir;
  DiagnosticsSession s("/srv/out", {dir / "logs", kStart, 4242});
  const ExtractionEvent failed = event::Failed{"Read error: Input/output error (os error 5)"};
  feed(s, {event::Started{5000, 1, 511}, event::SourceOpened{"/rec/part1.ts", 0, 1, 3000},
           event::FileStarted{"a.txt", 10}, event::FileCompleted{"a.txt", 10, 10, false},
           event::FileStarted{"never-finished.bin", 100}, failed});
  // The sink's finalized files; the started-only file is not among them.
  const std::vector<ExtractedFile> files = {{"x.bin", 3, true}, {"a.txt", 10, false}};

  // A Failed event carries no file list, so here the argument supplies the rows. It is given as
  // x.bin, a.txt and must come out sorted by name.
  const auto text = build_report_text(s, failed, files);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, with_session_id(kFailureReport, s));
}

// The errors marker follows the comma directly, without a line break of its own, so replacing it
// with nothing leaves the plain layout. The PID of 0 and the empty sources are what a session
// reports when no Started or SourceOpened was recorded.
const char* const kEarlyFailureReport = R"json({
  "app_version": "2.1.0",
  "error": "no data PID",
  "files": [],@ERRORS@
  "logging": {
    "detail_limit_per_category": 1000,
    "jsonl_byte_limit": 8388608,
    "jsonl_io_failures": 0,
    "omitted_detail_rows": 0,
    "omitted_jsonl_events": 0
  },
  "output_dir": "@OUT@",
  "pid": 0,
  "session_id": "@SID@",
  "sources": [],
  "started_unix_ms": 1700000000123,
  "totals": {
    "end_state": "failed",
    "file_count": 0,
    "total_bytes_read": null,
    "total_packets": null,
    "truncated_count": 0
  }
})json";

// The lengths 5 and 8 are those of the two markers. Both values are pasted in as raw JSON text, so
// out must need no escaping, and a non-empty errors must bring its own leading line break and
// trailing comma.
std::string early_failure(const DiagnosticsSession& s, const std::string& out,
                          const std::string& errors = "") {
  std::string text = with_session_id(kEarlyFailureReport, s);
  text.replace(text.find("@OUT@"), 5, out);
  text.replace(text.find("@ERRORS@"), 8, errors);
  return text;
}

TEST(ReportLayout, FailureBeforeAnyRecordingWithUndecodableOutputFolder) {
  TempDir dir;
  DiagnosticsSession s(std::string("/srv/\xFFout"), {dir / "logs", kStart, 4242});
  const ExtractionEvent failed = event::Failed{"no data PID"};
  // The failure was never recorded in the session, so the error text has to come from the event
  // passed in. The single byte 0xFF is not valid UTF-8 and turns into U+FFFD, the three bytes EF
  // BF BD.
  EXPECT_EQ(build_report_text(s, failed, {}), early_failure(s, "/srv/\xEF\xBF\xBDout"));
  // An event that does not end the run yields no report at all.
  EXPECT_EQ(build_report_text(s, event::Progress{}, {}), std::nullopt);
}

// The file rows are formatted one at a time into a text split around them:
// whatever the names hold, the text is exactly the dump of its own tree.
TEST(ReportLayout, FileRowsWithAwkwardNamesReadAsTheirOwnTree) {
  TempDir dir;
  DiagnosticsSession s("/srv/out", {dir / "logs", kStart, 7});
  event::Finished finish;
  // The names cover JSON escapes, an invalid byte, non-ASCII text and a name that looks like the
  // empty files member itself. The third literal is split because the b of "byte" is a hex digit
  // and would otherwise be read as part of the \xFF escape.
  finish.files = {{"quote\"d \\ name", 1, false},
                  {"line\nbreak", 2, true},
                  {"bad\xFF"
                   "byte",
                   3, false},
                  {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85.txt", 4, false},
                  {"  \"files\": []", 5, false}};
  const ExtractionEvent failed = event::Failed{"x"};
  // Both layouts are tried: the Finished one reads the rows from the event, the Failed one from
  // the argument, and the two lists are the same.
  for (const ExtractionEvent& terminal : {ExtractionEvent(finish), failed}) {
    const auto text = build_report_text(s, terminal, finish.files);
    ASSERT_TRUE(text.has_value());
    const auto tree = nlohmann::ordered_json::parse(*text);
    // ordered_json keeps members in the order they were read, so dumping the tree again can
    // reproduce the text byte for byte. A plain json would sort them and the normal layout would
    // differ.
    EXPECT_EQ(tree.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), *text);
    ASSERT_EQ(tree["files"].size(), 5u);
    // Rows are sorted by bytes: the name starting with a space comes first, then b, l and q, and
    // the one starting with 0xD8 comes last, which is why index 4 has size 4.
    EXPECT_EQ(tree["files"][0]["name"], "  \"files\": []");
    EXPECT_EQ(tree["files"][1]["name"],
              "bad\xEF\xBF\xBD"
              "byte");
    EXPECT_EQ(tree["files"][4]["final_size"], 4);
  }
}

TEST(ReportLayout, CappedDetailsAreCountedInTheLoggingObject) {
  TempDir dir;
  DiagnosticsSession s("/srv/out", {dir / "logs", kStart, 1});
  for (int i = 0; i < 1005; ++i) s.record_event(event::Resynced{"r" + std::to_string(i), 1, 2});
  // The limit applies to each list on its own while the omitted count is shared: 1005 resyncs lose
  // 5 rows and 1001 damaged names lose 1, which makes the 6 expected below.
  for (int i = 0; i < 1001; ++i) s.record_event(event::DamagedName{uint64_t(i), "d"});
  event::Finished finish;
  const auto text = build_report_text(s, finish, {});
  ASSERT_TRUE(text.has_value());
  const auto report = nlohmann::json::parse(*text);
  EXPECT_EQ(report["details"]["resyncs"].size(), 1000u);
  EXPECT_EQ(report["details"]["resyncs"][999]["dropped_name"], "r999");
  EXPECT_EQ(report["details"]["damaged_names"].size(), 1000u);
  EXPECT_EQ(report["logging"]["omitted_detail_rows"], 6);
  EXPECT_EQ(report["logging"]["detail_limit_per_category"], 1000);
}

// Finalization against real folders: an output folder and a log folder
// inside one scratch folder.
class FinalizeReportTest : public ::testing::Test {
 protected:
  // Only the output folder is created. The log folder is left to the code under test, or to a test
  // that wants something else at that path.
  FinalizeReportTest() { std::filesystem::create_directory(out_); }
  // Created on first use, so a test can arrange the folders before the session exists. Later calls
  // return the same session, which keeps its id, and with it the path from copy(), stable within a
  // test.
  DiagnosticsSession& session() {
    if (!session_) session_.emplace(out_, SessionEnvironment{logs_, kStart, 4242});
    return *session_;
  }
  std::filesystem::path out_report() { return out_ / "zarvin-extraction-report.json"; }
  std::filesystem::path copy() { return logs_ / (session().session_id() + ".report.json"); }

  // Must stay ahead of out_ and logs_, whose initializers read it; members are initialized in
  // declaration order. The session comes last and is therefore destroyed before the folder object.
  TempDir root_;
  std::filesystem::path out_ = root_ / "out";
  std::filesystem::path logs_ = root_ / "logs";
  std::optional<DiagnosticsSession> session_;
};

TEST_F(FinalizeReportTest, WritesBothCopiesAndClosesTheLog) {
  DiagnosticsSession& s = session();
  feed(s, scripted_run());
  const ExtractionEvent finish = scripted_finish();
  feed(s, {finish});

  const auto written = finalize_report(s, finish, {});
  ASSERT_EQ(written, out_report());
  const std::string text = read_file(out_report());
  EXPECT_EQ(text, build_report_text(s, finish, {}));  // written piece by piece, the same text
  // rfind with position 0 can only match at the very start, so this is a prefix check. session_id
  // as the first member marks the normal layout, not a sorted one.
  EXPECT_EQ(text.rfind("{\n  \"session_id\": \"" + s.session_id() + "\",\n", 0), 0u);
  EXPECT_EQ(read_file(copy()), text);
  // Exactly one name is expected, so a leftover temporary file in the output folder would fail
  // here.
  EXPECT_EQ(list_names(out_), std::vector<std::string>{"zarvin-extraction-report.json"});
  EXPECT_EQ(list_names(logs_),
            (std::vector<std::string>{s.session_id() + ".jsonl", s.session_id() + ".report.json"}));
  EXPECT_EQ(report_path(s), out_report());
  EXPECT_EQ(report_copy_path(s), copy());

  // The log is closed: a stray line cannot reopen the existing file.
  const uint64_t failures = s.log_counters().io_failures;
  // A line that arrives after finalization is dropped and counted as an I/O failure.
  s.append_event_line("{}", event::Scanning{});
  EXPECT_EQ(s.log_counters().io_failures, failures + 1);
  const std::string log = read_file(s.log_path());
  // The tail is the terminal event's JSON plus one byte for the newline. It would end in the stray
  // {} if that line had still been written.
  EXPECT_EQ(log.substr(log.size() - event_to_json(finish).size() - 1),
            event_to_json(finish) + "\n");
}

TEST_F(FinalizeReportTest, SecondRunReplacesThePreviousReport) {
  // The old report is far longer than the new one, so overwriting without truncating would leave
  // trailing o characters behind.
  testing::write_file(out_report(), std::string(10000, 'o'));
  const auto written = finalize_report(session(), "{\n  \"run\": 2\n}");
  ASSERT_EQ(written, out_report());
  EXPECT_EQ(read_file(out_report()), "{\n  \"run\": 2\n}");
  EXPECT_EQ(list_names(out_), std::vector<std::string>{"zarvin-extraction-report.json"});
}

TEST_F(FinalizeReportTest, UnwritableOutputFolderAnnouncesTheCopy) {
  // remove only deletes an empty folder, which out_ still is at this point. Finalization does not
  // create it again; it falls back to the copy and returns that path.
  std::filesystem::remove(out_);
  EXPECT_EQ(finalize_report(session(), "{}"), copy());
  EXPECT_EQ(read_file(copy()), "{}");
}

TEST_F(FinalizeReportTest, NothingWrittenAnywhereAnnouncesNothing) {
  std::filesystem::remove(out_);
  // With a regular file at the folder's path the copy cannot be written either, so both
  // destinations fail and there is no path to return.
  testing::write_file(logs_, "a file where the log folder should be");
  EXPECT_EQ(finalize_report(session(), "{}"), std::nullopt);
}

TEST_F(FinalizeReportTest, NeverReplacesARecording) {
  testing::write_file(root_ / "recording.ts", "transport stream");
  std::filesystem::create_symlink(root_ / "recording.ts", root_ / "via-link.ts");
  // The report path reaches the recording over two links, so looking at just the first target,
  // via-link.ts, would not reveal that it ends at a source.
  std::filesystem::create_symlink(root_ / "via-link.ts", out_report());
  DiagnosticsSession& s = session();
  // This is how the session learns which files are recordings. Without the event the link would be
  // replaced like those in the next test.
  s.record_event(event::SourceOpened{(root_ / "recording.ts").string(), 0, 1, 16});

  EXPECT_EQ(finalize_report(s, "{}"), copy());
  EXPECT_TRUE(std::filesystem::is_symlink(out_report()));
  EXPECT_EQ(read_file(root_ / "recording.ts"), "transport stream");
  EXPECT_EQ(read_file(copy()), "{}");
}

TEST_F(FinalizeReportTest, ReplacesALinkToAnythingElse) {
  testing::write_file(root_ / "recording.ts", "transport stream");
  testing::write_file(root_ / "other.txt", "other");
  DiagnosticsSession& s = session();
  s.record_event(event::SourceOpened{(root_ / "recording.ts").string(), 0, 1, 16});
  for (const char* target : {"other.txt", "missing.txt"}) {
    SCOPED_TRACE(target);
    // In the second round this removes the regular file that the first round put in place of the
    // link; in the first round there is nothing to remove, which is not an error.
    std::filesystem::remove(out_report());
    std::filesystem::create_symlink(root_ / target, out_report());
    EXPECT_EQ(finalize_report(s, "{}"), out_report());
    EXPECT_FALSE(std::filesystem::is_symlink(out_report()));
    EXPECT_EQ(read_file(out_report()), "{}");
  }
  EXPECT_EQ(read_file(root_ / "other.txt"), "other");
  // The link itself has to be replaced. Writing through it would have created missing.txt, just as
  // it would have changed other.txt.
  EXPECT_FALSE(std::filesystem::exists(root_ / "missing.txt"));
}

TEST_F(FinalizeReportTest, CopyOnlyUpToSixteenMebibytes) {
  const std::string at_limit(kReportCopyLimit, ' ');
  EXPECT_EQ(finalize_report(session(), at_limit), out_report());
  EXPECT_EQ(std::filesystem::file_size(copy()), kReportCopyLimit);

  // The copy has the same name for the whole session, so the one from the first call must go
  // before its absence can mean anything.
  std::filesystem::remove(copy());
  const std::string over(kReportCopyLimit + 1, ' ');
  EXPECT_EQ(finalize_report(session(), over), out_report());
  EXPECT_EQ(std::filesystem::file_size(out_report()), kReportCopyLimit + 1);
  EXPECT_FALSE(std::filesystem::exists(copy()));
}

TEST_F(FinalizeReportTest, PrunesTheLogFolderAfterWriting) {
  std::filesystem::create_directory(logs_);
  for (int i = 0; i < 30; ++i) {
    const std::string stem = "session-1-1-" + std::to_string(i);
    for (const char* suffix : {".jsonl", ".report.json"}) {
      testing::write_file(logs_ / (stem + suffix), "{}");
      // Rising times make session 0 the oldest, so it is the one expected to go.
      testing::set_mtime(logs_ / (stem + suffix), 1000 + i);
    }
  }
  DiagnosticsSession& s = session();
  feed(s, {event::Failed{"x"}});
  ASSERT_TRUE(finalize_report(s, event::Failed{"x"}, {}).has_value());
  const auto names = list_names(logs_);
  // The 30 old sessions hold 60 files and this run adds a log and a report copy. Removing the two
  // files of the oldest session brings 62 back to 60, so 30 sessions remain, the current one
  // included.
  EXPECT_EQ(names.size(), 60u);
  EXPECT_FALSE(std::count(names.begin(), names.end(), "session-1-1-0.jsonl"));
  EXPECT_TRUE(std::count(names.begin(), names.end(), s.session_id() + ".report.json"));
  EXPECT_EQ(read_file(out_report()).find("log_retention_errors"), std::string::npos);
}

TEST_F(FinalizeReportTest, RetentionErrorsAreWrittenIntoTheReport) {
  testing::write_file(logs_, "a file where the log folder should be");
  DiagnosticsSession& s = session();
  const ExtractionEvent failed = event::Failed{"no data PID"};
  const auto text = build_report_text(s, failed, {});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(finalize_report(s, *text), out_report());
  // The text was built before the log folder was examined, so finalization has to add the member
  // afterwards. It sorts between files and logging because the underscore in "log_" is a smaller
  // byte than the second g in "logging".
  EXPECT_EQ(read_file(out_report()), early_failure(s, out_.string(),
                                                   "\n  \"log_retention_errors\": [\n"
                                                   "    \"Not a directory (os error 20)\"\n"
                                                   "  ],"));
}

// Checks that every object in `j` lists its members in ascending byte order.
void expect_sorted_members(const nlohmann::ordered_json& j, const std::string& where) {
  if (j.is_object()) {
    std::string previous;
    // Needed because the empty start value of previous is not a real key: an object whose first
    // key is empty would otherwise fail the strict comparison.
    bool first = true;
    // Relies on ordered_json iterating in text order; a plain json would hand out sorted keys
    // whatever the text said.
    for (const auto& [key, value] : j.items()) {
      EXPECT_TRUE(first || previous < key) << where << ": " << previous << " before " << key;
      previous = key;
      first = false;
      expect_sorted_members(value, where + "." + key);
    }
  } else if (j.is_array()) {
    for (const auto& element : j) expect_sorted_members(element, where + "[]");
  }
}

TEST_F(FinalizeReportTest, RewrittenNormalReportHasSortedMembersInBothPlaces) {
  if (!testing::can_drop_root()) GTEST_SKIP() << "needs root to provoke a refused removal";
  // Old sessions that the unprivileged run may not remove from a sticky folder.
  std::filesystem::create_directory(logs_);
  for (int i = 0; i < 30; ++i) {
    const std::string stem = "session-1-1-" + std::to_string(i);
    for (const char* suffix : {".jsonl", ".report.json"}) {
      testing::write_file(logs_ / (stem + suffix), "{}");
      testing::set_mtime(logs_ / (stem + suffix), 1000 + i);
    }
  }
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  // The sticky bit lets any user add files but remove only their own, so the unprivileged run can
  // write its copy here and is still refused when it prunes root's old files.
  ASSERT_EQ(::chmod(logs_.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
  DiagnosticsSession& s = session();
  s.record_event(event::Started{1, 1, 256});
  const ExtractionEvent finish = scripted_finish();
  const auto text = build_report_text(s, finish, {});
  ASSERT_TRUE(text.has_value());

  // Only the returned string is compared here; what finalization wrote is read back from disk
  // below. "none" stands for no path and can never equal the expected one.
  const auto announced = testing::run_as_nobody([&] {
    const auto path = finalize_report(s, *text);
    return path ? path->string() : std::string("none");
  });
  ASSERT_EQ(announced, out_report().string());

  const std::string rewritten = read_file(out_report());
  EXPECT_EQ(read_file(copy()), rewritten);
  EXPECT_EQ(rewritten.rfind("{\n  \"app_version\": \"2.1.0\",\n  \"details\": {\n", 0), 0u)
      << rewritten.substr(0, 80);
  const auto parsed = nlohmann::ordered_json::parse(rewritten);
  expect_sorted_members(parsed, "report");
  const std::string prefix = (logs_ / "session-1-1-0").string();
  const std::string error = ": Operation not permitted (os error 1)";
  std::vector<std::string> errors = parsed["log_retention_errors"];
  // Sorted because the order in which the two removals fail is not part of the expectation.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors,
            (std::vector<std::string>{prefix + ".jsonl" + error, prefix + ".report.json" + error}));
  // Apart from the added member, the content is the first report's.
  nlohmann::json original = nlohmann::json::parse(*text);
  nlohmann::json again = nlohmann::json::parse(rewritten);
  // Plain json objects compare without regard to member order, so once the added member is gone
  // the rewritten report must equal the first one although its text is arranged differently.
  again.erase("log_retention_errors");
  EXPECT_EQ(again, original);
}

}  // namespace
}  // namespace zarvin
