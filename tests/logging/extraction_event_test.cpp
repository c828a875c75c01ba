/*
 * Pins down the JSON that extraction events turn into, character by character, because readers
 * depend on its member names and order. The EventJson tests cover the bare event objects and the
 * number and string writers beneath them. The Envelope tests cover the outer form, which puts a
 * run id in front of an event's members and, for terminal events, a report object behind them. The
 * LossyUtf8 tests cover the step that makes arbitrary bytes valid UTF-8, which paths go through
 * before they are placed in a report announcement.
 */
#include "logging/extraction_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/json_text.h"
#include "base/path_text.h"
#include "base/utf8_text.h"

namespace zarvin {
namespace {

// Gives fifteen counters the distinct values 1 to 15, so two swapped members would show in the
// JSON. Counters not set here keep their default and appear as 0, such as rebuiltFiles.
event::Finished finished_with(std::vector<ExtractedFile> files) {
  event::Finished f;
  f.files = std::move(files);
  f.counters.total_bytes_read = 1;
  f.counters.elapsed_ms = 2;
  f.counters.total_packets = 3;
  f.counters.matched_pid_packets = 4;
  f.counters.magics_found = 5;
  f.counters.rejected_headers = 6;
  f.counters.resync_count = 7;
  f.counters.false_positive_magics = 8;
  f.counters.skipped_repeats = 9;
  f.counters.promotions = 10;
  f.counters.cc_discontinuities = 11;
  f.counters.duplicate_packets_skipped = 12;
  f.counters.damaged_names = 13;
  f.counters.tei_packets = 14;
  f.counters.scrambled_packets = 15;
  f.end_state = "clean";
  return f;
}

const DiagnosticReportReady kReport{"run-1", "session-1-2-3", "/out/zarvin-extraction-report.json",
                                    "/logs"};

// Every variant's log line, with the fields in their wire order.
TEST(EventJson, EveryVariantInWireOrder) {
  // The event is stored as the variant, so each row passes through the same event_to_json call
  // that any caller holding an ExtractionEvent would make.
  struct Case {
    ExtractionEvent event;
    std::string json;
  };
  // The PID is written in decimal, so 0x1FFE becomes 8190. incomplete_reason appears only when
  // there is one: the first FileCompleted is truncated but has no reason and its member is absent,
  // not empty.
  const Case cases[] = {
      {event::Started{1000, 2, 0x1FFE},
       R"({"type":"started","total_bytes":1000,"source_count":2,"pid":8190})"},
      {event::SourceOpened{"/rec/a.ts", 1, 2, 188},
       R"({"type":"sourceOpened","path":"/rec/a.ts","index":1,"total":2,"size":188})"},
      {event::FileStarted{"a.bin", 10},
       R"({"type":"fileStarted","name":"a.bin","expected_size":10})"},
      {event::FileCompleted{"a.bin", 8, 10, true},
       R"({"type":"fileCompleted","name":"a.bin","size":8,"expected_size":10,"truncated":true})"},
      {event::FileCompleted{"a.bin", 10, 10, true, {}, {"copies disagree"}},
       R"({"type":"fileCompleted","name":"a.bin","size":10,"expected_size":10,"truncated":true,"incomplete_reason":"copies disagree"})"},
      {event::HeaderRejected{300, 5, "name too long"},
       R"({"type":"headerRejected","name_len":300,"payload_size":5,"reason":"name too long"})"},
      {event::SkippedRepeat{"a.bin", 10},
       R"({"type":"skippedRepeat","name":"a.bin","kept_size":10})"},
      {event::Promoted{"a.bin", 8, 10, false},
       R"({"type":"promoted","name":"a.bin","previous_size":8,"new_size":10,"new_truncated":false})"},
      {event::AlreadyInFolder{"a.bin", 10},
       R"({"type":"alreadyInFolder","name":"a.bin","size":10})"},
      {event::Resynced{"b.bin", 3, 9},
       R"({"type":"resynced","dropped_name":"b.bin","kept_bytes":3,"declared_bytes":9})"},
      {event::FalsePositiveMagic{"c.bin", 77},
       R"({"type":"falsePositiveMagic","in_file":"c.bin","body_offset":77})"},
      {event::DamagedName{12, "d?.bin"},
       R"({"type":"damagedName","declared_len":12,"salvaged":"d?.bin"})"},
      {event::Progress{50, 100, 1.5, 50},
       R"({"type":"progress","bytes_read":50,"total_bytes":100,"mbps":1.5,"percent":50})"},
      {event::Scanning{4096, 8192},
       R"({"type":"scanning","bytes_scanned":4096,"total_bytes":8192})"},
      {finished_with({{"x", 1, false}}),
       R"({"type":"finished","files":[{"name":"x","size":1,"truncated":false}],)"
       R"("total_bytes_read":1,"elapsed_ms":2,"total_packets":3,"matched_pid_packets":4,)"
       R"("magics_found":5,"rejected_headers":6,"resync_count":7,"false_positive_magics":8,)"
       R"("skipped_repeats":9,"promotions":10,"cc_discontinuities":11,)"
       R"("duplicate_packets_skipped":12,"damaged_names":13,"tei_packets":14,)"
       R"("scrambled_packets":15,"rebuiltFiles":0,"alreadyInFolder":0,"disagreeingRepeats":0,"hiddenLosses":0,"end_state":"clean"})"},
      {event::Failed{"disk full"}, R"({"type":"failed","message":"disk full"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(event_to_json(c.event), c.json);
    // The expectation is taken from the variant itself: Finished and Failed end a run, and the
    // other rows must not.
    EXPECT_EQ(is_terminal(c.event), std::holds_alternative<event::Finished>(c.event) ||
                                        std::holds_alternative<event::Failed>(c.event))
        << c.json;
  }
}

TEST(EventJson, LargestIntegersAreWrittenWhole) {
  // 2^64 - 1 lies far above 2^53, up to which a double holds each integer exactly. A detour
  // through double would round it up and end in 616 instead of 615.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(event_to_json(event::Scanning{max, max}),
            R"({"type":"scanning","bytes_scanned":18446744073709551615,)"
            R"("total_bytes":18446744073709551615})");
  EXPECT_EQ(event_to_json(event::Started{0, 0xFFFFFFFF, 0xFFFF}),
            R"({"type":"started","total_bytes":0,"source_count":4294967295,"pid":65535})");
}

TEST(EventJson, NonFiniteThroughputIsNull) {
  // JSON has no notation for infinity or NaN, so writing them as numbers would make the whole line
  // unparsable. The member stays and its value becomes null.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(event_to_json(event::Progress{1, 2, inf, 50}),
            R"({"type":"progress","bytes_read":1,"total_bytes":2,"mbps":null,"percent":50})");
  // Both floating-point members are covered, and negative infinity as well.
  EXPECT_EQ(event_to_json(event::Progress{1, 2, nan, -inf}),
            R"({"type":"progress","bytes_read":1,"total_bytes":2,"mbps":null,"percent":null})");
}

TEST(EventJson, DoublesInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values lose their fraction, so 100.0 is written as 100. The last two rows are the
  // smallest positive and the largest finite double, the extremes of the exponent form.
  const Case cases[] = {
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100"},
      {0.0, "0"},
      {12.345, "12.345"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_double(out, c.value);
    EXPECT_EQ(out, c.text);
    // Exact equality is intended: the shortest form must still read back as the very same double,
    // not a close one.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
  }
  // Values that are not short in decimal still read back exactly.
  for (double v : {0.1 + 0.2, 2.0 / 7.0, 123456.789e-7, 9007199254740993.0}) {
    std::string out;
    append_json_double(out, v);
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
  }
}

TEST(EventJson, StringEscapingTouchesOnlyQuoteBackslashAndControls) {
  // std::string rather than const char*, because one input is a NUL byte that a C string could not
  // carry.
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a/b", R"("a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"فایل.txt", "\"فایل.txt\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 as is
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  EXPECT_EQ(event_to_json(event::Failed{"bad \"name\"\n"}),
            R"({"type":"failed","message":"bad \"name\"\n"})");
}

TEST(EventJson, FinishedWithoutFilesHasEmptyArraySecond) {
  const std::string json = event_to_json(finished_with({}));
  // The array is present even when empty and comes right after type, so a reader need not handle a
  // missing files member.
  EXPECT_EQ(json.rfind(R"({"type":"finished","files":[],"total_bytes_read":1,)", 0), 0u) << json;
}

TEST(EventJson, ExtractedFileObject) {
  EXPECT_EQ(extracted_file_to_json({"dir/a.bin", 42, true}),
            R"({"name":"dir/a.bin","size":42,"truncated":true})");
}

TEST(Envelope, FailedWithoutReportIsExactlyThreeMembers) {
  // A null report pointer leaves the member out altogether; it is not written as "report":null.
  EXPECT_EQ(envelope_to_json("run-1", event::Failed{"boom"}, nullptr),
            R"({"runId":"run-1","type":"failed","message":"boom"})");
}

TEST(Envelope, TerminalWithReportEndsWithReportObject) {
  const std::string reportObject =
      R"({"runId":"run-1","sessionId":"session-1-2-3",)"
      R"("reportPath":"/out/zarvin-extraction-report.json","logDir":"/logs"})";
  EXPECT_EQ(report_ready_to_json(kReport), reportObject);
  // The report object is nested as it is, so the run id appears twice, once in the envelope and
  // once inside the report.
  EXPECT_EQ(envelope_to_json("run-1", event::Failed{"boom"}, &kReport),
            R"({"runId":"run-1","type":"failed","message":"boom","report":)" + reportObject + "}");

  const std::string finished = envelope_to_json("run-1", finished_with({}), &kReport);
  EXPECT_EQ(finished.rfind(R"({"runId":"run-1","type":"finished","files":[],)", 0), 0u);
  const std::string tail = R"("end_state":"clean","report":)" + reportObject + "}";
  // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
  // substr would throw instead of the test failing cleanly.
  ASSERT_GE(finished.size(), tail.size());
  EXPECT_EQ(finished.substr(finished.size() - tail.size()), tail);
}

TEST(Envelope, NonTerminalEventsNeverCarryReport) {
  const ExtractionEvent events[] = {
      event::Started{1, 1, 256},         event::SourceOpened{"/a", 0, 1, 1},
      event::FileStarted{"a", 1},        event::FileCompleted{"a", 1, 1, false},
      event::HeaderRejected{1, 1, "r"},  event::SkippedRepeat{"a", 1},
      event::Promoted{"a", 1, 2, false}, event::Resynced{"a", 1, 2},
      event::FalsePositiveMagic{"a", 1}, event::DamagedName{1, "a"},
      event::Progress{1, 2, 3, 4},       event::Scanning{1, 2},
  };
  for (const ExtractionEvent& e : events) {
    ASSERT_FALSE(is_terminal(e));
    // A report handed in by mistake must not leak into a non-terminal payload.
    for (const DiagnosticReportReady* r :
         {static_cast<const DiagnosticReportReady*>(nullptr), &kReport}) {
      const std::string json = envelope_to_json("r", e, r);
      EXPECT_EQ(json.find("\"report\""), std::string::npos) << json;
      // An envelope is the event's own object with runId put in front: substr(1) drops the opening
      // brace, which the prefix supplies.
      EXPECT_EQ(json, R"({"runId":"r",)" + event_to_json(e).substr(1)) << json;
    }
  }
}

TEST(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // A sequence that starts validly and breaks off costs one replacement, so E2 82 gives one. A
  // byte that cannot continue what came before is judged on its own: ED may not be followed by A0,
  // so ED, A0 and 80 give three. Bytes after the damage are kept, as the A in the row with E2 82 A
  // shows.
  const Case cases[] = {
      {"abc", "abc"},
      {"\xD9\x81\xD8\xA7", "\xD9\x81\xD8\xA7"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\x80\x80", fffd + fffd},
      {"\xC0\xAF", fffd + fffd},  // overlong: each byte on its own
      {"\xE2\x82", fffd},         // cut-off sequence at the end: one
      {"\xE2\x82"
       "A",
       fffd + "A"},
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(LossyUtf8, InvalidPathsInReportAnnouncement) {
  const std::filesystem::path report = std::string("/out/\xFFx/zarvin-extraction-report.json");
  const std::filesystem::path logs = std::string("/home/\xC3/logs");
  // path_text makes the paths valid before the JSON is written. The lone lead byte 0xC3 in the log
  // path is replaced by itself and does not swallow the slash that follows it.
  const DiagnosticReportReady ready{"run", "s", path_text(report), path_text(logs)};
  EXPECT_EQ(report_ready_to_json(ready),
            "{\"runId\":\"run\",\"sessionId\":\"s\","
            "\"reportPath\":\"/out/\xEF\xBF\xBDx/zarvin-extraction-report.json\","
            "\"logDir\":\"/home/\xEF\xBF\xBD/logs\"}");
}

}  // namespace
}  // namespace zarvin
