/*
 * Runs the atomic writer against real temporary folders. A write goes to a uniquely named
 * temporary file, which is then renamed over the target, so the tests look at the returned status,
 * at the content under the target path and, in most cases, at the folder listing, where a leftover
 * temporary file would show up as an extra name.
 */
#include "logging/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>

#include "file_size_limit.h"
#include "support/file_helpers.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

using testing::list_names;
using testing::read_file;
using testing::TempDir;

TEST(ReportTempName, ProcessIdAndAnIncreasingSequence) {
  const std::regex form(R"(\.zarvin-report-(\d+)-(\d+)\.tmp)");
  const std::string a = next_report_temp_name();
  const std::string b = next_report_temp_name();
  // The match results hold iterators into a and b, so both names must outlive them.
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
  ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
  EXPECT_EQ(ma[1], std::to_string(::getpid()));
  // Group 2 is a counter: if the first name has 7, the second must have 8, which keeps names from
  // one process apart.
  EXPECT_EQ(std::stoull(mb[2]), std::stoull(ma[2]) + 1);
}

TEST(WriteAtomically, CreatesTheTargetAndLeavesNothingElse) {
  TempDir dir;
  EXPECT_TRUE(write_atomically(dir / "report.json", "{\n  \"a\": 1\n}").is_ok());
  EXPECT_EQ(read_file(dir / "report.json"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"report.json"});
}

TEST(WriteAtomically, ReplacesAnExistingFileInOneStep) {
  TempDir dir;
  // The old text is the longer one, so overwriting in place would leave a visible tail.
  testing::write_file(dir / "report.json", "old report, longer than the new one");
  // A reader that opened the old report keeps reading the old report whole.
  const int reader = ::open((dir / "report.json").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  EXPECT_TRUE(write_atomically(dir / "report.json", "new").is_ok());

  EXPECT_EQ(read_file(dir / "report.json"), "new");
  // The zeroed buffer is larger than the 35 bytes read, so the string built from it ends right
  // after them.
  char buf[64] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 35);
  EXPECT_EQ(std::string(buf), "old report, longer than the new one");
  ::close(reader);
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"report.json"});
}

TEST(WriteAtomically, ReplacesASymbolicLinkWithoutWritingThroughIt) {
  TempDir dir;
  testing::write_file(dir / "elsewhere.txt", "keep me");
  std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "report.json");
  // Following this link would create missing.txt, which the last check rules out.
  std::filesystem::create_symlink(dir / "missing.txt", dir / "dangling.json");

  EXPECT_TRUE(write_atomically(dir / "report.json", "r1").is_ok());
  EXPECT_TRUE(write_atomically(dir / "dangling.json", "r2").is_ok());

  EXPECT_FALSE(std::filesystem::is_symlink(dir / "report.json"));
  EXPECT_EQ(read_file(dir / "report.json"), "r1");
  EXPECT_EQ(read_file(dir / "elsewhere.txt"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "dangling.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.txt"));
}

TEST(WriteAtomically, FailuresReturnTheErrorAndLeaveNoTemporaryFile) {
  TempDir dir;
  // The folder is missing: the temporary file cannot even be created.
  EXPECT_EQ(write_atomically(dir / "missing" / "report.json", "x"), Status::from_errno(ENOENT));

  // A folder at the target: the rename is refused.
  std::filesystem::create_directory(dir / "report.json");
  EXPECT_EQ(write_atomically(dir / "report.json", "x"), Status::from_errno(EISDIR));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "report.json"));
  // The refused rename comes after the temporary file was made, so this listing shows that it was
  // removed again.
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"report.json"});
}

TEST(WriteAtomically, FailedWriteKeepsTheOldContent) {
  TempDir dir;
  testing::write_file(dir / "report.json", "old");
  Status status;
  {
    // The limit lasts only for this inner block. Four bytes are fewer than the text needs, so the
    // write itself fails and the target is never replaced.
    testing::FileSizeLimit limit(4);
    status = write_atomically(dir / "report.json", "a report too large for the limit");
  }
  EXPECT_EQ(status, Status::from_errno(EFBIG));
  EXPECT_EQ(read_file(dir / "report.json"), "old");
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"report.json"});
}

}  // namespace
}  // namespace zarvin
