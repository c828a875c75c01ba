#include "base/output_folder_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/file_helpers.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using Result = OutputFolderLock::Result;
using testing::TempDir;

TEST(OutputFolderLock, OneHolderAtATimeAndTheNextOnceItIsReleased) {
  TempDir dir;
  const fs::path out = dir / "new" / "out";
  OutputFolderLock first;
  ASSERT_EQ(first.acquire(out, false), Result::Held) << first.why();
  EXPECT_TRUE(fs::is_regular_file(out / ".zarvin" / "lock"));
  OutputFolderLock second;
  EXPECT_EQ(second.acquire(out, false), Result::Busy);
  // The same folder by another way in is the same folder.
  fs::create_directory_symlink(out, dir / "link");
  EXPECT_EQ(second.acquire(dir / "link", false), Result::Busy);
  first.release();
  EXPECT_EQ(second.acquire(dir / "link", false), Result::Held);
  EXPECT_EQ(first.acquire(out, true), Result::Busy);
}

// The lock is the open file's: however its holder dies, it goes with it.
TEST(OutputFolderLock, AHolderKilledMidRunBlocksNothing) {
  TempDir dir;
  const fs::path out = dir / "out";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OutputFolderLock held;
    const char said = held.acquire(out, false) == Result::Held ? 'y' : 'n';
    if (::write(ready[1], &said, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(said, 'y');
  OutputFolderLock mine;
  EXPECT_EQ(mine.acquire(out, false), Result::Busy);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(mine.acquire(out, false), Result::Held) << mine.why();
}

TEST(OutputFolderLock, ARunThatLeavesNoTraceRemovesOnlyAnEntryThatHoldsNothingElse) {
  TempDir dir;
  {
    // A folder without a memory: the entry made for the lock goes with it.
    OutputFolderLock lock;
    ASSERT_EQ(lock.acquire(dir / "plain", true), Result::Held);
    EXPECT_TRUE(fs::exists(dir / "plain" / ".zarvin" / "lock"));
    lock.release();
    EXPECT_FALSE(fs::exists(dir / "plain" / ".zarvin"));
    EXPECT_TRUE(fs::is_directory(dir / "plain"));
  }
  {
    // What a killed run left: the entry with its lock file alone.
    fs::create_directories(dir / "killed" / ".zarvin");
    testing::write_file(dir / "killed" / ".zarvin" / "lock", "");
    OutputFolderLock lock;
    ASSERT_EQ(lock.acquire(dir / "killed", true), Result::Held);
    lock.release();
    EXPECT_FALSE(fs::exists(dir / "killed" / ".zarvin"));
  }
  {
    // A folder with a memory keeps it, and the lock file in it.
    fs::create_directories(dir / "kept" / ".zarvin");
    testing::write_file(dir / "kept" / ".zarvin" / "index.sqlite", "x");
    OutputFolderLock lock;
    ASSERT_EQ(lock.acquire(dir / "kept", true), Result::Held);
    lock.release();
    EXPECT_EQ(testing::read_file(dir / "kept" / ".zarvin" / "index.sqlite"), "x");
    EXPECT_TRUE(fs::exists(dir / "kept" / ".zarvin" / "lock"));
  }
  {
    // Asked to stay (update mode): the entry stays.
    OutputFolderLock lock;
    ASSERT_EQ(lock.acquire(dir / "update", false), Result::Held);
    lock.release();
    EXPECT_TRUE(fs::exists(dir / "update" / ".zarvin" / "lock"));
  }
}

TEST(OutputFolderLock, NoLockThroughALinkOrWhereAFileIsInTheWay) {
  TempDir dir;
  TempDir elsewhere;
  fs::create_directories(dir / "linked");
  fs::create_directory_symlink(elsewhere.path(), dir / "linked" / ".zarvin");
  fs::create_directories(dir / "file");
  testing::write_file(dir / "file" / ".zarvin", "not a folder");
  for (const char* folder : {"linked", "file"}) {
    SCOPED_TRACE(folder);
    OutputFolderLock lock;
    EXPECT_EQ(lock.acquire(dir / folder, true), Result::Unavailable);
    EXPECT_FALSE(lock.why().empty());
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(testing::read_file(dir / "file" / ".zarvin"), "not a folder");
}

}  // namespace
}  // namespace zarvin
