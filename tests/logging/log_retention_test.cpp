/*
 * Runs the log clean-up on real folders filled with files of chosen sizes and times, then compares
 * the names that remain. Files that share a session name form one group, which is kept or deleted
 * as a whole, with the newest groups considered first. The tests cover the limit of 30 groups, the
 * limit of 200 MiB, the entries that must be left alone, and the errors returned when listing or
 * removing fails.
 */
#include "logging/log_retention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/file_helpers.h"
#include "support/temp_dir.h"
#include "unprivileged_child.h"

namespace zarvin {
namespace {

using testing::list_names;
using testing::make_sparse_file;
using testing::set_mtime;
using testing::TempDir;

constexpr uint64_t MiB = 1024 * 1024;

class LogRetentionTest : public ::testing::Test {
 protected:
  // A session's log and report copy, both with the given time.
  void add_session(const std::string& stem, uint64_t log_size, uint64_t report_size,
                   int64_t mtime) {
    add_file(stem + ".jsonl", log_size, mtime);
    add_file(stem + ".report.json", report_size, mtime);
  }
  void add_file(const std::string& name, uint64_t size, int64_t mtime) {
    // The file has to exist before its time is set, and the time comes last because creating or
    // resizing the file would change it again. Sparse files give the large sizes without filling
    // the disk.
    make_sparse_file(dir_ / name, size);
    set_mtime(dir_ / name, mtime);
  }
  // Only the number at the end differs, so each value of i gives a separate session group.
  static std::string stem(int i) { return "session-1700000000000-77-" + std::to_string(i); }

  TempDir dir_;
};

TEST_F(LogRetentionTest, KeepsTheThirtyNewestSessions) {
  add_session("session-current", MiB / 2, MiB / 2, 5000);
  // Each session is 1 MiB in total, so all 36 stay far below 200 MiB and only the count can cause
  // deletions.
  for (int i = 0; i < 35; ++i) add_session(stem(i), 3 * MiB / 4, MiB / 4, 1000 + i);

  EXPECT_EQ(apply_log_retention(dir_.path()), std::vector<std::string>{});

  std::vector<std::string> expected = {"session-current.jsonl", "session-current.report.json"};
  // The current session is the newest and takes one of the 30 places. The other 29 go to numbers 6
  // to 34, so 0 to 5 are deleted.
  for (int i = 6; i < 35; ++i) {
    expected.push_back(stem(i) + ".jsonl");
    expected.push_back(stem(i) + ".report.json");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_names(dir_.path()), expected);
}

TEST_F(LogRetentionTest, SizeLimitDeletesWholeGroupsAndSkipsPastThem) {
  struct Group {
    const char* stem;
    uint64_t log_size;
    uint64_t report_size;
    int64_t mtime;
    bool kept;
  };
  // Listed from newest to oldest, the order in which the space is given out. The huge group is
  // refused and uses up nothing. After the current group and a, the total is 100 MiB + 1024 bytes;
  // b adds 100 MiB - 1024 and reaches the limit exactly. One more byte is too much for c, but the
  // empty d still fits, so a refused group does not end the pass.
  const Group groups[] = {
      {"session-current", 1024, 0, 900, true},
      {"session-huge", 200 * MiB, 50 * MiB, 800, false},  // too big on its own
      {"session-a", 60 * MiB, 40 * MiB, 700, true},
      {"session-b", 100 * MiB - 2048, 1024, 600, true},  // reaches 200 MiB exactly
      {"session-c", 1, 0, 500, false},                   // one byte too many
      {"session-d", 0, 0, 400, true},                    // empty groups still fit
  };
  for (const Group& g : groups) add_session(g.stem, g.log_size, g.report_size, g.mtime);

  EXPECT_EQ(apply_log_retention(dir_.path()), std::vector<std::string>{});

  std::vector<std::string> expected;
  for (const Group& g : groups) {
    if (!g.kept) continue;
    expected.push_back(std::string(g.stem) + ".jsonl");
    expected.push_back(std::string(g.stem) + ".report.json");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_names(dir_.path()), expected);
}

TEST_F(LogRetentionTest, GroupTimeIsItsNewestFileAndLoneFilesFormGroups) {
  // These 28 groups and the mixed one take 29 places. Judged by its log's time of 1, the mixed
  // group would be the oldest and would go; its report's time of 200 makes it the newest instead.
  for (int i = 0; i < 28; ++i) add_session(stem(i), 10, 10, 100 + i);
  add_file("session-mixed.jsonl", 10, 1);          // an old log ...
  add_file("session-mixed.report.json", 10, 200);  // ... with a new report copy
  add_file("session-lonely.report.json", 10, 50);  // the 30th group
  add_file("session-oldest.jsonl", 10, 40);        // the 31st

  EXPECT_EQ(apply_log_retention(dir_.path()), std::vector<std::string>{});

  const auto names = list_names(dir_.path());
  // Left are 28 pairs, both mixed files and the lone report: 59 names.
  EXPECT_EQ(names.size(), 28u * 2 + 2 + 1);
  EXPECT_TRUE(std::count(names.begin(), names.end(), "session-mixed.jsonl"));
  EXPECT_TRUE(std::count(names.begin(), names.end(), "session-lonely.report.json"));
  EXPECT_FALSE(std::count(names.begin(), names.end(), "session-oldest.jsonl"));
}

TEST_F(LogRetentionTest, NeverTouchesOtherFilesLinksOrFolders) {
  // These sessions fill all 30 places, so any further group with an older time is due for
  // deletion.
  for (int i = 0; i < 30; ++i) add_session(stem(i), 10, 10, 100 + i);
  // Everything below is older than every session above and would go first.
  const std::vector<std::string> bystanders = {"other.jsonl",     "notes.report.json",
                                               "session-1.txt",   "session-2.jsonl.bak",
                                               "Session-3.jsonl", "session-4.report.json.tmp"};
  for (const std::string& name : bystanders) add_file(name, MiB, 1);
  TempDir outside;
  make_sparse_file(outside / "target.jsonl", 10);
  // The links, the folder and the fifo below have names that match a session file. They must be
  // left alone because they are not regular files, and nothing behind a link or inside the folder
  // may be removed either.
  std::filesystem::create_symlink(outside / "target.jsonl", dir_ / "session-link.jsonl");
  std::filesystem::create_symlink(outside / "missing", dir_ / "session-dangling.report.json");
  std::filesystem::create_directory(dir_ / "session-folder.jsonl");
  make_sparse_file(dir_ / "session-folder.jsonl" / "session-inner.jsonl", 10);
  ASSERT_EQ(::mkfifo((dir_ / "session-fifo.jsonl").c_str(), 0644), 0);
  for (const char* name : {"session-folder.jsonl", "session-fifo.jsonl"}) set_mtime(dir_ / name, 1);
  // A name that is not valid UTF-8 still counts, and goes by its real bytes.
  add_file("session-\xFF.jsonl", 10, 2);

  EXPECT_EQ(apply_log_retention(dir_.path()), std::vector<std::string>{});

  const auto names = list_names(dir_.path());
  for (const std::string& name : bystanders) {
    EXPECT_TRUE(std::count(names.begin(), names.end(), name)) << name;
  }
  for (const char* name : {"session-link.jsonl", "session-dangling.report.json",
                           "session-folder.jsonl", "session-fifo.jsonl"}) {
    EXPECT_TRUE(std::count(names.begin(), names.end(), name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(outside / "target.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "session-folder.jsonl" / "session-inner.jsonl"));
  EXPECT_FALSE(std::count(names.begin(), names.end(), "session-\xFF.jsonl"));
  // The 60 session files, the bystanders and the four special entries remain. The log with the
  // invalid byte in its name is the single deletion.
  EXPECT_EQ(names.size(), 30u * 2 + bystanders.size() + 4);
}

TEST(LogRetention, UnlistableFolderGivesOneError) {
  TempDir dir;
  // A folder that cannot be listed gives one message without a path, unlike the failed removals in
  // the next test, which name the file.
  EXPECT_EQ(apply_log_retention(dir / "missing"),
            std::vector<std::string>{"No such file or directory (os error 2)"});
  testing::write_file(dir / "file", "x");
  EXPECT_EQ(apply_log_retention(dir / "file"),
            std::vector<std::string>{"Not a directory (os error 20)"});
}

TEST_F(LogRetentionTest, FailedRemovalsAreReportedPerFile) {
  // Root could delete the files whatever the folder's mode, so the clean-up has to run as another
  // user, and switching to one takes root.
  if (!testing::can_drop_root()) GTEST_SKIP() << "needs root to provoke a refused removal";
  // With 31 groups, only number 0, the oldest, is over the limit, so exactly its two files are
  // tried.
  for (int i = 0; i < 31; ++i) add_session(stem(i), 10, 10, 100 + i);
  // Others may add files to a sticky folder but not remove root's files.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);

  const auto result = testing::run_as_nobody([&] {
    std::string out;
    for (const std::string& e : apply_log_retention(dir_.path())) out += e + "\n";
    return out;
  });
  ASSERT_TRUE(result.has_value());
  const std::string prefix = (dir_ / stem(0)).string();
  const std::string error = ": Operation not permitted (os error 1)";
  const std::string a = prefix + ".jsonl" + error + "\n";
  const std::string b = prefix + ".report.json" + error + "\n";
  // The two files of a group may be tried in either order, so both orders are accepted. The first
  // failure must not stop the second attempt.
  EXPECT_TRUE(*result == a + b || *result == b + a) << *result;
  EXPECT_EQ(list_names(dir_.path()).size(), 62u) << "nothing could be removed";
}

}  // namespace
}  // namespace zarvin
