// A disk that fills during a run loses nothing that was received: the file
// being written when it fills is kept under its name and marked cut, since
// the marks' room was taken when the run started; and a run leaves neither
// a part file nor an empty marks file behind.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/folder_layout.h"
#include "extractor/extraction_run.h"
#include "extractor/incomplete_marks.h"
#include "support/fault_file_ops.h"
#include "support/file_helpers.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::FaultFileOps;

constexpr uint16_t kPid = 6530;

fs::path recording(const fs::path& path, size_t size) {
  testing::PacketWriter w;
  w.data(kPid, testing::record_bytes("big.bin", testing::pattern_bytes(size, 1)));
  testing::write_bytes(path, w.bytes());
  return path;
}

// Runs without writing a report (as a run killed at its end): the marks are
// all that says which files are cut.
EventList run(const fs::path& source, const fs::path& out, FileOps& ops) {
  RunOptions options;
  options.file_ops = &ops;
  options.reported = [] { return false; };
  EventList events;
  std::atomic<bool> never(false);
  run_engine(
      {source}, out, never, [&](ExtractionEvent e) { events.push_back(std::move(e)); }, options);
  return events;
}

std::set<std::string> marked(const fs::path& out) {
  std::set<std::string> names;
  std::istringstream lines(testing::read_file(out / kIncompleteMarksName));
  for (std::string line; std::getline(lines, line);) {
    if (const auto mark = parse_incomplete_mark(line)) names.insert(mark->name);
  }
  return names;
}

std::vector<std::string> part_files(const fs::path& out) {
  std::vector<std::string> parts;
  for (const std::string& name : testing::list_names(out)) {
    if (name.starts_with(kPartFilePrefix)) parts.push_back(name);
  }
  return parts;
}

TEST(FullDisk, TheFileBeingWrittenIsKeptUnderItsNameAndMarked) {
  // Nothing fits from the first write of the file on (a 0-byte cut file),
  // or from its last one on.
  for (const size_t size : {size_t{3000}, size_t{3u << 20}}) {
    SCOPED_TRACE(size);
    testing::TempDir temp("zarvin-full", testing::TempDir::Place::kMemory);
    const fs::path out = temp / "out";
    const fs::path source = recording(temp / "r.ts", size);
    // Where the run's start ends: the creation of the file's part file.
    uint64_t start = 0;
    uint64_t last_write = 0;
    {
      FaultFileOps ops(temp / "stash");
      run(source, temp / "clean", ops);
      start = ops.last_call("open for writing " + std::string(kPartFilePrefix) +
                            std::to_string(::getpid()) + "-0");
      last_write = ops.last_call("write");
      ASSERT_GT(start, 0u);
      ASSERT_GT(last_write, start);
      EXPECT_FALSE(fs::exists(temp / "clean" / kIncompleteMarksName))
          << "a run without cut files leaves a marks file";
    }
    FaultFileOps full(temp / "stash");
    full.fail_allocations_from(size > 3000 ? last_write : start + 1, ENOSPC);
    const EventList events = run(source, out, full);
    ASSERT_TRUE(std::holds_alternative<event::Failed>(events.back()))
        << testing::describe(events.back());
    EXPECT_TRUE(fs::is_regular_file(out / "big.bin")) << "the cut file is not under its name";
    EXPECT_EQ(marked(out), std::set<std::string>{"big.bin"});
    EXPECT_EQ(part_files(out), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zarvin
