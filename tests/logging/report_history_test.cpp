/*
 * Checks which runs' reports a folder keeps in its history and when it keeps none. Each test puts
 * a report at the usual path, calls keep_in_report_history with a session name, and reads the
 * result back through report_history, which lists the kept files oldest first. The first test runs
 * past the limit to see the oldest entries go; the second goes through folders where nothing may
 * be written, a linked folder outside among them.
 */
#include "logging/report_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_helpers.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Adding 10000 keeps the number at five digits for the small indexes used here, so the names have
// one length and sort as text in run order: 3 gives session-1700000010003-77-0 and 12 gives
// session-1700000010012-77-0.
std::string session(int i) { return "session-17000000" + std::to_string(10000 + i) + "-77-0"; }

std::vector<std::string> history_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::path& p : report_history(dir)) names.push_back(p.filename().string());
  return names;
}

TEST(ReportHistory, AFolderWithAMemoryKeepsEachRunsReportUpToTheLimit) {
  TempDir dir;
  fs::create_directory(dir / ".zarvin");
  write_file(dir / ".zarvin" / "index.sqlite", "");
  const fs::path report = dir / "zarvin-extraction-report.json";
  // Three runs past the limit push out runs 0, 1 and 2, which leaves run 3 as the oldest entry.
  const size_t runs = kReportHistoryLimit + 3;
  for (size_t i = 0; i < runs; ++i) {
    // Each run replaces the report at the usual path by a rename, as the
    // report writer does; the history keeps the earlier texts.
    write_file(dir / "next.json", "run " + std::to_string(i));
    fs::rename(dir / "next.json", report);
    keep_in_report_history(dir.path(), report, session(static_cast<int>(i)));
  }
  const std::vector<fs::path> kept = report_history(dir.path());
  ASSERT_EQ(kept.size(), kReportHistoryLimit);
  // The oldest went; the newest is the report at the usual path.
  EXPECT_EQ(kept.front().filename(), session(3) + ".json");
  EXPECT_EQ(read_file(kept.front()), "run 3");
  EXPECT_EQ(kept.back().filename(), session(static_cast<int>(runs) - 1) + ".json");
  EXPECT_EQ(read_file(kept.back()), read_file(report));
}

TEST(ReportHistory, NothingIsKeptWithoutAMemoryOrThroughALink) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& dir, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"no memory", [](const fs::path&, const fs::path&) {}},
      {"a hidden entry without an index (a default-mode run's lock)",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir / ".zarvin");
         write_file(dir / ".zarvin" / "lock", "");
       }},
      {"the memory is a file",
       [](const fs::path& dir, const fs::path&) { write_file(dir / ".zarvin", "x"); }},
      {"the memory is a link to another folder",
       [](const fs::path& dir, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, dir / ".zarvin");
       }},
      {"the history is a link to another folder",
       [](const fs::path& dir, const fs::path& elsewhere) {
         fs::create_directory(dir / ".zarvin");
         write_file(dir / ".zarvin" / "index.sqlite", "");
         fs::create_directory_symlink(elsewhere, dir / ".zarvin" / "reports");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir elsewhere;
    c.make(dir.path(), elsewhere.path());
    const fs::path report = dir / "zarvin-extraction-report.json";
    write_file(report, "{}");
    keep_in_report_history(dir.path(), report, session(1));
    EXPECT_TRUE(history_names(dir.path()).empty());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // In the link cases this path leads into the other folder, so it would also show a copy there.
    // Where .zarvin is a plain file, fs::exists answers false and does not throw.
    EXPECT_FALSE(fs::exists(dir / ".zarvin" / "reports" / (session(1) + ".json")));
  }
}

}  // namespace
}  // namespace zarvin
