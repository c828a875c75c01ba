/*
 * Drives a size-limited log writer over real files in a temporary folder and compares both the
 * bytes on disk and the writer's three counters: bytes written, lines omitted for lack of budget,
 * and lines whose write failed. Each append passes a text and an event; the event decides whether
 * the line is terminal, and so which limit applies and which short summary may replace it. Most
 * texts are plain filler of an exact length, since the writer counts bytes and does not look at
 * their meaning. The later tests check how the summaries are cut to length and what happens when
 * the file cannot be created, already exists or stops growing.
 */
#include "logging/session_log_writer.h"

#include <gtest/gtest.h>
#include <string>

#include "file_size_limit.h"
#include "support/file_helpers.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

using testing::read_file;
using testing::TempDir;

// Progress stands for the non-terminal events and Failed for the terminal ones. The tests pair
// them with unrelated filler texts, because the event and not the text picks the limit.
const ExtractionEvent kProgress = event::Progress{1, 2, 3, 4};
const ExtractionEvent kFailed = event::Failed{"boom"};

// A truncated_every of 0 marks no file and also keeps the modulo from dividing by zero. Otherwise
// index 0 counts as a hit: 500 files with a step of 3 mark 0, 3, ... 498, which makes 167
// truncated files.
event::Finished finished_with_files(size_t count, size_t truncated_every) {
  event::Finished f;
  for (size_t i = 0; i < count; ++i) {
    f.files.push_back(
        {"file-" + std::to_string(i), i, truncated_every && i % truncated_every == 0});
  }
  f.counters.total_bytes_read = 123456;
  f.counters.elapsed_ms = 789;
  f.end_state = "mid-header";
  return f;
}

class SessionLogWriterTest : public ::testing::Test {
 protected:
  // Declared ahead of log_, whose initializer builds its path from this folder.
  TempDir dir_;
  std::filesystem::path log_ = dir_ / "session-1-2-3.jsonl";
};

// No file may exist until the first append, so a session without events leaves nothing behind. The
// byte counter includes the line feeds, as it has to equal the size of the file.
TEST_F(SessionLogWriterTest, LinesGoOutInOrderEachWithALineFeed) {
  SessionLogWriter w(log_);
  EXPECT_FALSE(std::filesystem::exists(log_)) << "the file appears with the first line only";
  w.append(event_to_json(kProgress), kProgress);
  w.append(event_to_json(kFailed), kFailed);
  w.close();
  const std::string expected = event_to_json(kProgress) + "\n" + event_to_json(kFailed) + "\n";
  EXPECT_EQ(read_file(log_), expected);
  EXPECT_EQ(w.counters(), (LogWriterCounters{expected.size(), 0, 0}));
}

// The budget edges: non-terminal lines may fill 8,384,512 bytes exactly, the
// terminal line the full 8,388,608.
TEST_F(SessionLogWriterTest, ExactFitsAtTheReserveAndAtTheBudget) {
  struct Case {
    const char* what;
    size_t second_line;    // bytes of the second non-terminal line
    size_t terminal_line;  // bytes of the terminal line
    bool second_logged;
    bool terminal_in_full;  // else summary-only
  };
  // With its line feed this makes 8,384,510 bytes. A second line of 1 + 1 ends exactly at
  // 8,384,512, and a terminal line of 4095 + 1 then ends exactly at 8,388,608. A second line of 2
  // + 1 would end one byte past the reserve and is left out, while a terminal line of 4096 + 1
  // gives way to its summary.
  const size_t first = 8'384'509;  // with its line feed, 2 bytes short of the reserve
  const Case cases[] = {
      {"both fit exactly", 1, 4095, true, true},
      {"one byte over the reserve", 2, 4095, false, true},
      {"terminal one byte over", 1, 4096, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    SessionLogWriter w(dir / "session-x.jsonl");
    w.append(std::string(first, 'a'), kProgress);
    w.append(std::string(c.second_line, 'b'), kProgress);
    // An omitted line adds nothing to the bytes written, not even its line feed; it shows up in
    // the second counter instead.
    uint64_t expected_bytes = first + 1 + (c.second_logged ? c.second_line + 1 : 0);
    EXPECT_EQ(w.counters(), (LogWriterCounters{expected_bytes, c.second_logged ? 0u : 1u, 0}));

    const std::string terminal(c.terminal_line, 'c');
    w.append(terminal, kFailed);
    w.close();
    const std::string content = read_file(dir / "session-x.jsonl");
    const std::string summary = summary_only_line(kFailed);
    const std::string last = c.terminal_in_full ? terminal : summary;
    expected_bytes += last.size() + 1;
    // A terminal line replaced by its summary is neither an omission nor a failure, so only the
    // byte counter moves here.
    EXPECT_EQ(w.counters(), (LogWriterCounters{expected_bytes, c.second_logged ? 0u : 1u, 0}));
    ASSERT_EQ(content.size(), expected_bytes);
    EXPECT_EQ(content.substr(content.size() - last.size() - 1), last + "\n");
  }
}

TEST_F(SessionLogWriterTest, NonTerminalLinesAfterTheReserveIsReachedAreCountedNotWritten) {
  SessionLogWriter w(log_);
  // The missing byte is the line feed, so this one line uses up the whole non-terminal limit. The
  // three short lines and the empty one then make four omissions, yet the failed event still fits
  // in the reserve.
  w.append(std::string(kNonTerminalLogLimit - 1, 'a'), kProgress);  // exactly at the limit
  for (int i = 0; i < 3; ++i) w.append("{}", kProgress);
  w.append("", kProgress);  // even an empty line costs its line feed
  EXPECT_EQ(w.counters(), (LogWriterCounters{kNonTerminalLogLimit, 4, 0}));
  w.append(event_to_json(kFailed), kFailed);
  w.close();
  EXPECT_EQ(std::filesystem::file_size(log_),
            kNonTerminalLogLimit + event_to_json(kFailed).size() + 1);
}

TEST_F(SessionLogWriterTest, FinishedThatFitsOnlyAsSummary) {
  SessionLogWriter w(log_);
  w.append(std::string(kNonTerminalLogLimit - 1, 'a'), kProgress);
  const event::Finished finished = finished_with_files(500, 3);  // far more than 4096 bytes
  const std::string full = event_to_json(finished);
  ASSERT_GT(full.size(), kTerminalReserve);
  // The full text is larger than the whole reserve, so the writer falls back to the summary, which
  // it builds from the event. The file list is reduced to counts there: 500 files, all of them
  // omitted, 167 truncated.
  w.append(full, finished);
  w.close();
  const std::string summary =
      R"({"elapsed_ms":789,"end_state":"mid-header","file_count":500,"files_omitted":500,)"
      R"("summary_only":true,"total_bytes_read":123456,"truncated_count":167,"type":"finished"})";
  EXPECT_EQ(summary_only_line(finished), summary);
  const std::string content = read_file(log_);
  EXPECT_EQ(content.substr(kNonTerminalLogLimit), summary + "\n");
  EXPECT_EQ(w.counters(), (LogWriterCounters{kNonTerminalLogLimit + summary.size() + 1, 0, 0}));
}

TEST_F(SessionLogWriterTest, TerminalTooLargeEvenAsSummaryIsDropped) {
  SessionLogWriter w(log_);
  const std::string summary = summary_only_line(kFailed);
  // Leaves room for everything but the summary's line feed.
  const uint64_t fill = kLogByteBudget - summary.size();
  w.append(std::string(kNonTerminalLogLimit - 1, 'a'), kProgress);
  // Sent as a terminal event because the non-terminal limit is already used up. Its length is
  // chosen so that the file ends at fill: limit + (fill - limit - 1) + 1.
  w.append(std::string(fill - kNonTerminalLogLimit - 1, 'b'), kFailed);  // a terminal filler
  ASSERT_EQ(w.counters().bytes_written, fill);
  // Exactly summary.size() bytes are left. The 5000 bytes do not fit, and the summary with its
  // line feed is one byte too long, so the line counts as omitted and the file stays as it was.
  w.append(std::string(5000, 'c'), kFailed);
  w.close();
  EXPECT_EQ(w.counters(), (LogWriterCounters{fill, 1, 0}));
  EXPECT_EQ(std::filesystem::file_size(log_), fill);
}

// The message is cut at 256 bytes and the end state at 64, both counted in bytes. Only the failed
// summary tells whether something was cut.
TEST(SummaryOnlyLine, MessageAndEndStateCuts) {
  const std::string alef = "\xD8\xA7";  // two bytes
  struct Case {
    const char* what;
    std::string message;
    std::string kept;
    bool truncated;
  };
  const Case cases[] = {
      {"short", "disk full", "disk full", false},
      {"exactly 256", std::string(256, 'm'), std::string(256, 'm'), false},
      {"257", std::string(257, 'm'), std::string(256, 'm'), true},
      {"300", std::string(300, 'm'), std::string(256, 'm'), true},
      // A two-byte letter across the cut is left out whole.
      {"letter at 255..256", std::string(255, 'm') + alef + "x", std::string(255, 'm'), true},
      {"letter ending at 256", std::string(254, 'm') + alef + "xx", std::string(254, 'm') + alef,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(summary_only_line(event::Failed{c.message}),
              R"({"message":")" + c.kept + R"(","message_truncated":)" +
                  (c.truncated ? "true" : "false") + R"(,"summary_only":true,"type":"failed"})");
  }

  event::Finished f = finished_with_files(0, 0);
  // A cut at 64 would keep the first byte of the letter, so the cut moves back to 63.
  f.end_state = std::string(63, 'e') + alef;  // 65 bytes, the letter across 64
  EXPECT_EQ(summary_only_line(f),
            R"({"elapsed_ms":789,"end_state":")" + std::string(63, 'e') +
                R"(","file_count":0,"files_omitted":0,"summary_only":true,)"
                R"("total_bytes_read":123456,"truncated_count":0,"type":"finished"})");
  // A non-terminal event has no summary, and the empty string says so.
  EXPECT_EQ(summary_only_line(kProgress), "");
}

// The limit is an upper bound in bytes. For "ab" and the emoji, limits 3 and 5 fall inside the
// character and go back to 2, while 6 takes it whole. Two emoji at limit 7 keep only the first
// four bytes.
TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},         {"abcd", 3, "abc"},      {"ab" + emoji, 2, "ab"},
      {"ab" + emoji, 3, "ab"},   {"ab" + emoji, 5, "ab"}, {"ab" + emoji, 6, "ab" + emoji},
      {emoji + emoji, 7, emoji}, {emoji, 0, ""},          {emoji, 3, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_at_char_boundary(c.text, c.limit), c.expected) << c.limit;
  }
}

TEST_F(SessionLogWriterTest, UncreatableFileCountsOneFailurePerFittingLine) {
  // A plain file in the place of the parent folder makes creation fail whoever runs the test, even
  // root.
  testing::write_file(dir_ / "not-a-folder", "x");
  SessionLogWriter w(dir_ / "not-a-folder" / "session-1.jsonl");
  w.append("{}", kProgress);
  w.append("{}", kProgress);
  w.append(std::string(kNonTerminalLogLimit, 'a'), kProgress);  // over budget: omitted, not failed
  w.append("{}", kFailed);
  // Two progress lines and the terminal one fail. The long line is checked against the budget
  // first, so it is omitted without an attempt to write. Where no file could be opened, nothing is
  // charged to the byte counter.
  EXPECT_EQ(w.counters(), (LogWriterCounters{0, 1, 3}));
}

TEST_F(SessionLogWriterTest, ExistingFileIsNeverOverwrittenOrAppendedTo) {
  testing::write_file(log_, "someone else's\n");
  SessionLogWriter w(log_);
  w.append("{}", kProgress);
  w.append("{}", kFailed);
  // Both lines fit the budget, so each counts as a failure, not as an omission.
  EXPECT_EQ(w.counters(), (LogWriterCounters{0, 0, 2}));
  EXPECT_EQ(read_file(log_), "someone else's\n");
}

TEST_F(SessionLogWriterTest, AppendAfterCloseFailsBecauseTheFileExists) {
  SessionLogWriter w(log_);
  w.append("{}", kProgress);
  w.close();
  w.append("{}", kFailed);
  // The first line left 3 bytes. The later append has to create the file anew, finds the earlier
  // one and fails, so a closed log is never reopened.
  EXPECT_EQ(w.counters(), (LogWriterCounters{3, 0, 1}));
  EXPECT_EQ(read_file(log_), "{}\n");
}

TEST_F(SessionLogWriterTest, FailedWritesAreCountedAndStillCharged) {
  SessionLogWriter w(log_);
  {
    testing::FileSizeLimit limit(10);
    w.append("0123456", kProgress);  // 8 bytes: fine
    w.append("abcdef", kProgress);   // text cut short at the limit: one failure
    w.append("x", kProgress);        // text refused: one failure
    w.append("{}", kFailed);
  }
  // All four lines are charged in full, 20 bytes, although the file holds only 10. The second line
  // gets just "ab" in before the limit, and the terminal one fails as well, which makes three
  // failures.
  EXPECT_EQ(w.counters(), (LogWriterCounters{8 + 7 + 2 + 3, 0, 3}));
  w.close();
  EXPECT_EQ(read_file(log_), "0123456\nab");
}

}  // namespace
}  // namespace zarvin
