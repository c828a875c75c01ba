/*
 * Exercises folder creation and descriptor writes on real files in a temporary folder. The folder
 * tests compare the returned Status with the errno expected of the system. The write tests close
 * the descriptor, read the file back, and then force a failure through a read-only descriptor.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/file_helpers.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(CreateDirAll, MakesMissingParentsAndAcceptsAFolderThatIsThere) {
  TempDir dir;
  const fs::path deep = dir / "a/b/c";
  EXPECT_TRUE(create_dir_all(deep).is_ok());
  EXPECT_TRUE(fs::is_directory(deep));
  // Repeating the call on a finished tree must succeed, also with the trailing slash below, which
  // leaves the path's last component empty.
  EXPECT_TRUE(create_dir_all(deep).is_ok());
  EXPECT_TRUE(create_dir_all(dir / "a/b/c/").is_ok());
}

TEST(CreateDirAll, FailuresCarryTheSystemsText) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  struct Case {
    fs::path path;
    Status expected;
  };
  // In turn: a file where the folder should be, a file in place of a parent, and an empty path.
  const Case cases[] = {
      {dir / "file", Status::from_errno(EEXIST)},
      {dir / "file/below", Status::from_errno(ENOTDIR)},
      {"", Status::from_errno(ENOENT)},
  };
  for (const Case& c : cases) {
    const Status s = create_dir_all(c.path);
    EXPECT_EQ(s, c.expected) << c.path;
    EXPECT_FALSE(s.is_ok()) << c.path;
  }
  EXPECT_EQ(Status::from_errno(EEXIST).message(), "File exists (os error 17)");
}

TEST(WriteAll, WritesEverythingOrReportsTheError) {
  TempDir dir;
  const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string big(1 << 20, 'z');
  EXPECT_TRUE(write_all(fd, big));
  ::close(fd);
  EXPECT_EQ(testing::read_file(dir / "out"), big);

  const int read_only = ::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  // Cleared first, so that the EBADF checked below must have been set during the failing write.
  errno = 0;
  EXPECT_FALSE(write_all(read_only, "x"));
  EXPECT_EQ(errno, EBADF);
  ::close(read_only);
}

TEST(WriteLine, AppendsTheLineAndItsEndOrReportsTheError) {
  TempDir dir;
  const int fd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string big(3 << 20, 'q');  // a run's last line can be megabytes
  EXPECT_TRUE(write_line(fd, "{\"a\":1}"));
  EXPECT_TRUE(write_line(fd, ""));
  EXPECT_TRUE(write_line(fd, big));
  ::close(fd);
  // The empty line still writes its newline, hence two in a row after the first line.
  EXPECT_EQ(testing::read_file(dir / "log"), "{\"a\":1}\n\n" + big + "\n");

  const int read_only = ::open((dir / "log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  errno = 0;
  EXPECT_FALSE(write_line(read_only, "x"));
  EXPECT_EQ(errno, EBADF);
  ::close(read_only);
}

}  // namespace
}  // namespace zarvin
