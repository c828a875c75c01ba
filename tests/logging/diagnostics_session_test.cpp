/*
 * Checks where a diagnostics session puts its log, how it names itself and what happens to the
 * events passed to it. The folder and time functions are tested alone first, since the session
 * tests then expect the same folder layout and the same millisecond clock. Those tests hand in a
 * folder, a time and a process id to get predictable names, except the last one, which builds the
 * session from the real environment.
 */
#include "logging/diagnostics_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "support/file_helpers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing::ScopedEnv;
using testing::TempDir;

TEST(LogFolder, HomeOrTemporaryFolder) {
  EXPECT_EQ(log_dir_for("/Users/sara", "/tmp"), "/Users/sara/Library/Logs/ZarvinExtractor");
  EXPECT_EQ(log_dir_for(nullptr, "/var/tmp"), "/var/tmp/ZarvinExtractor/logs");
}

TEST(LogFolder, ReadFromTheProcessEnvironment) {
  ScopedEnv home("HOME");
  // Both variables are handed to ScopedEnv before the raw calls below change them for the whole
  // process.
  ScopedEnv tmpdir("TMPDIR");
  ::setenv("HOME", "/home/test-user", 1);
  EXPECT_EQ(session_log_dir(), "/home/test-user/Library/Logs/ZarvinExtractor");
  ::unsetenv("HOME");
  ::setenv("TMPDIR", "/scratch", 1);
  EXPECT_EQ(session_log_dir(), "/scratch/ZarvinExtractor/logs");
  ::unsetenv("TMPDIR");
  // With neither variable set, /tmp is the last resort, still followed by the subfolders of the
  // temporary layout.
  EXPECT_EQ(session_log_dir(), "/tmp/ZarvinExtractor/logs");
}

TEST(UnixMillis, WholeMillisecondsAndZeroBeforeTheEpoch) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_millis(epoch), 0u);
  // The 123'999'999 ns are 123.999999 ms; the fraction is cut off, not rounded up to 124.
  EXPECT_EQ(unix_millis(epoch + seconds(1'700'000'000) + nanoseconds(123'999'999)),
            1'700'000'000'123u);
  // The result is unsigned, so a time before the epoch is clamped to 0 rather than wrapping to a
  // huge number.
  EXPECT_EQ(unix_millis(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(unix_millis(epoch - seconds(100)), 0u);
}

TEST(DiagnosticsSession, IdentityFromItsEnvironment) {
  TempDir dir;
  const auto now = system_clock::time_point{} + milliseconds(1'700'000'000'456);
  const SessionEnvironment env{dir / "Library/Logs/ZarvinExtractor", now, 4242};
  DiagnosticsSession a("/out", env);
  DiagnosticsSession b("/out", env);

  // The id is built from start time, process id and a sequence number. Only the sequence is
  // captured, because its value depends on the sessions created earlier in this process.
  const std::regex id(R"(session-1700000000456-4242-(\d+))");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a.session_id(), ma, id)) << a.session_id();
  ASSERT_TRUE(std::regex_match(b.session_id(), mb, id)) << b.session_id();
  // Same millisecond, same process: the sequence keeps them apart.
  EXPECT_EQ(std::stoull(mb[1]), std::stoull(ma[1]) + 1);

  EXPECT_EQ(a.started_unix_ms(), 1'700'000'000'456u);
  EXPECT_EQ(a.log_dir(), env.log_dir);
  EXPECT_EQ(a.log_path(), env.log_dir / (a.session_id() + ".jsonl"));
  EXPECT_EQ(a.output_dir(), "/out");
  EXPECT_EQ(a.app_version(), "2.1.0");
  EXPECT_TRUE(std::filesystem::is_directory(env.log_dir)) << "created with its parents";
  EXPECT_FALSE(std::filesystem::exists(a.log_path())) << "no file before the first line";
}

TEST(DiagnosticsSession, UncreatableLogFolderOnlyCostsFailuresLater) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  // The parent of this log folder is a regular file, so the folder cannot be created. The
  // constructor must still succeed; only the later append shows the problem, as one in the third
  // counter.
  DiagnosticsSession s("/out", {dir / "file" / "logs", system_clock::now(), 1});
  const ExtractionEvent e = event::Scanning{1, 2};
  s.append_event_line(event_to_json(e), e);
  EXPECT_EQ(s.log_counters(), (LogWriterCounters{0, 0, 1}));
}

TEST(DiagnosticsSession, LogsAndRecordsThroughTheSession) {
  TempDir dir;
  DiagnosticsSession s(dir / "out", {dir / "logs", system_clock::now(), 7});
  const ExtractionEvent started = event::Started{100, 1, 0x100};
  s.append_event_line(event_to_json(started), started);
  s.record_event(started);
  // Logging and recording are separate calls: the first feeds the file, the second the
  // accumulators. The log is closed before it is read back.
  s.close_log();
  EXPECT_EQ(testing::read_file(s.log_path()), event_to_json(started) + "\n");
  EXPECT_EQ(s.accumulators().pid, 0x100);
}

TEST(DiagnosticsSession, ProductionEnvironment) {
  ScopedEnv home("HOME");
  TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  // Taken before the session is created, so the session's start time can be equal but not smaller.
  const auto before = unix_millis(system_clock::now());
  DiagnosticsSession s("/out");
  EXPECT_EQ(s.log_dir(), dir.path() / "Library/Logs/ZarvinExtractor");
  EXPECT_GE(s.started_unix_ms(), before);
  const std::string middle = "-" + std::to_string(::getpid()) + "-";
  EXPECT_NE(s.session_id().find(middle), std::string::npos) << s.session_id();
}

}  // namespace
}  // namespace zarvin
