#include "extractor/leftover_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "base/utf8_text.h"
#include "extractor/output_store.h"
#include "support/file_helpers.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr pid_t kGone = 4242;  // the run that was killed
constexpr pid_t kLive = 77;    // a run still writing

// The disk as it is, but for the processes (only kGone is gone) and for a
// removal or a folder listing refused on demand.
class SweepOps : public FileOps {
 public:
  std::string unlink_refused;  // a name that cannot be removed
  ino_t listing_refused = 0;   // a folder that cannot be read
  bool process_is_gone(pid_t pid) override { return pid == kGone; }
  int unlink(int dir, const char* name) override {
    if (name == unlink_refused) {
      errno = EACCES;
      return -1;
    }
    return FileOps::unlink(dir, name);
  }
  int list_folder(int dir, std::vector<DirectoryEntry>* entries) override {
    struct stat st;
    if (listing_refused != 0 && ::fstat(dir, &st) == 0 && st.st_ino == listing_refused) {
      entries->clear();
      errno = EIO;
      return -1;
    }
    return FileOps::list_folder(dir, entries);
  }
};

class LeftoverSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(out_ / "a" / "b");
    for (const char* name : kLeftovers) write_file(out_ / name, "left");
    write_file(out_ / (".zarvin-part-" + std::to_string(kLive) + "-0"), "live");
  }

  // The leftovers still there.
  std::set<std::string> remaining() const {
    std::set<std::string> out;
    for (const char* name : kLeftovers) {
      if (fs::exists(out_ / name)) out.insert(name);
    }
    return out;
  }

  static ino_t inode(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static constexpr const char* kLeftovers[] = {
      ".zarvin-part-4242-0",   ".zarvin-part-4242-1",     ".zarvin-report-4242-0.tmp",
      "a/.zarvin-part-4242-2", "a/b/.zarvin-part-4242-3",
  };
  testing::TempDir temp_{"zarvin-sweep"};
  fs::path out_ = temp_.path() / "out";
};

// A leftover that cannot be removed, or a folder that cannot be read, is
// passed over: the sweep goes on with the rest and counts only what it
// removed.
TEST_F(LeftoverSweepTest, WhatCannotBeRemovedOrReadIsPassedOver) {
  struct Case {
    const char* what;
    std::string unlink_refused;
    fs::path listing_refused;  // below the output folder; empty: none
    uint64_t part_files;
    uint64_t report_temps;
    std::set<std::string> left;
  };
  const std::vector<Case> cases = {
      {"no fault", "", "", 4, 1, {}},
      {"a part file cannot be removed", ".zarvin-part-4242-1", "", 3, 1, {".zarvin-part-4242-1"}},
      {"a report cannot be removed",
       ".zarvin-report-4242-0.tmp",
       "",
       4,
       0,
       {".zarvin-report-4242-0.tmp"}},
      {"a folder cannot be read",
       "",
       "a",
       2,
       1,
       {"a/.zarvin-part-4242-2", "a/b/.zarvin-part-4242-3"}},
      {"a folder deeper down cannot be read", "", "a/b", 3, 1, {"a/b/.zarvin-part-4242-3"}},
      {"the output folder cannot be read",
       "",
       ".",
       0,
       0,
       {".zarvin-part-4242-0", ".zarvin-part-4242-1", ".zarvin-report-4242-0.tmp",
        "a/.zarvin-part-4242-2", "a/b/.zarvin-part-4242-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    SweepOps ops;
    ops.unlink_refused = c.unlink_refused;
    if (!c.listing_refused.empty()) ops.listing_refused = inode(out_ / c.listing_refused);
    const int root = ::open(out_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    const LeftoversRemoved removed = remove_leftovers(ops, root);
    ::close(root);
    EXPECT_EQ(removed.part_files, c.part_files);
    EXPECT_EQ(removed.report_temps, c.report_temps);
    EXPECT_EQ(remaining(), c.left);
    EXPECT_EQ(testing::read_file(out_ / ".zarvin-part-77-0"), "live");
  }
}

// The run does not fail for a leftover it cannot remove: it writes its files.
TEST_F(LeftoverSweepTest, RunGoesOnPastALeftoverItCannotRemove) {
  SweepOps ops;
  ops.unlink_refused = ".zarvin-part-4242-0";
  OutputStore store(out_, ops);
  store.prepare({});
  EXPECT_EQ(store.leftover_part_files_removed, 3u);
  EXPECT_EQ(store.leftover_report_temps_removed, 1u);
  EXPECT_FALSE(store.failed());

  EventList events;
  ASSERT_EQ(store.begin_record(utf8::bytes_of("f.bin"), 3).kind, OutputStore::BeginKind::Opened);
  store.write(utf8::bytes_of("abc"));
  store.finalize(events);
  EXPECT_FALSE(store.failed());
  EXPECT_EQ(testing::read_file(out_ / "f.bin"), "abc");
  EXPECT_EQ(remaining(), std::set<std::string>{".zarvin-part-4242-0"});
}

}  // namespace
}  // namespace zarvin
