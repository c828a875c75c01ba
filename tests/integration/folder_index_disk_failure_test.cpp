// The folder's index when the disk fails under it: a full disk at the start
// of an update-mode run keeps the index as it was (the run goes on as one
// without update mode, and says so); only a damaged index is replaced, and
// the damaged file is kept aside, the newest three of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/folder_layout.h"
#include "extractor/extraction_run.h"
#include "extractor/folder_index.h"
#include "support/fault_file_ops.h"
#include "support/file_helpers.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::FaultFileOps;

constexpr uint16_t kPid = 6530;

// Builds a recording of two records on one PID: a.bin whole, and d.bin without its last 700 bytes,
// so a run has both a complete and a cut file to enter in the index.
fs::path recording(const fs::path& path) {
  testing::PacketWriter w;
  w.data(kPid, testing::record_bytes("a.bin", testing::pattern_bytes(3000, 1)));
  Bytes cut = testing::record_bytes("d.bin", testing::pattern_bytes(2000, 2));
  cut.resize(cut.size() - 700);
  w.data(kPid, cut);
  testing::write_bytes(path, w.bytes());
  return path;
}

// Appends to notes without clearing them, so a caller that wants one run's lines empties the
// vector first. The events come back separately, which lets a test check both channels.
EventList run_update(const fs::path& source, const fs::path& out, FileOps& ops,
                     std::vector<std::string>* notes) {
  RunOptions options;
  options.update = true;
  options.file_ops = &ops;
  options.note = [&](std::string_view line) { notes->emplace_back(line); };
  EventList events;
  std::atomic<bool> never(false);
  run_engine(
      {source}, out, never, [&](ExtractionEvent e) { events.push_back(std::move(e)); }, options);
  return events;
}

TEST(FolderIndexDiskFailure, AFullDiskKeepsTheIndexAndTheRunSaysItGoesOnWithoutIt) {
  testing::TempDir temp("zarvin-index-full", testing::TempDir::Place::kMemory);
  const fs::path out = temp / "out";
  const fs::path source = recording(temp / "r.ts");
  std::vector<std::string> notes;
  run_update(source, out, FileOps::system(), &notes);
  const auto before = read_folder_index(out);
  ASSERT_TRUE(before);
  // Both files must be entered, the cut one too; otherwise the comparison after the failing run
  // could pass on two empty indexes.
  ASSERT_EQ(before->size(), 2u);

  // From the first call on, nothing new fits on the disk.
  FaultFileOps full(temp / "stash");
  full.fail_allocations_from(1, ENOSPC);
  // Drops the first run's lines, so the checks below judge the failing run alone.
  notes.clear();
  const EventList events = run_update(source, out, full, &notes);

  const auto after = read_folder_index(out);
  ASSERT_TRUE(after) << "the index is gone";
  EXPECT_EQ(*after, *before);
  const auto said = std::find_if(events.begin(), events.end(), [](const ExtractionEvent& e) {
    return std::holds_alternative<event::FolderIndexUnavailable>(e);
  });
  ASSERT_NE(said, events.end()) << "the run does not say it went on without the index";
  EXPECT_FALSE(std::get<event::FolderIndexUnavailable>(*said).reason.empty());
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
    return n.starts_with(R"({"type":"folderIndexUnavailable","reason":)");
  })) << "the session log is not told";
  // A full disk must not be taken for damage, which would have the index replaced.
  EXPECT_FALSE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
    return n.find("folderIndexRebuilt") != std::string::npos;
  }));
}

TEST(FolderIndexDiskFailure, ADamagedIndexIsSetAsideAndTheNewestThreeAreKept) {
  testing::TempDir temp("zarvin-index-damaged", testing::TempDir::Place::kMemory);
  const fs::path out = temp / "out";
  const fs::path source = recording(temp / "r.ts");
  const fs::path memory = out / kFolderMemoryName;
  std::vector<std::string> notes;
  std::vector<std::string> garbage;
  // The garbage written in round i is met by the run of round i + 1, and that of the last round by
  // the run after the loop: five damaged files in all, two more than are kept.
  for (int i = 0; i < 5; ++i) {
    run_update(source, out, FileOps::system(), &notes);
    // SQLite's side files go too, since a leftover log belongs to the old database and not to the
    // garbage. Removing a file that does not exist is no error.
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(memory / (std::string(kFolderIndexName) + suffix));
    // Each round differs in length and letter, from 4096 times 'a' to 4100 times 'e', so the
    // contents tell which files were kept.
    garbage.push_back(std::string(4096 + static_cast<size_t>(i), static_cast<char>('a' + i)));
    testing::write_file(memory / kFolderIndexName, garbage.back());
  }
  // Leaves the last run's lines only, so that front() is the first thing that run noted.
  notes.clear();
  run_update(source, out, FileOps::system(), &notes);
  ASSERT_FALSE(notes.empty());
  EXPECT_TRUE(notes.front().starts_with(R"({"type":"folderIndexRebuilt","reason":)"))
      << notes.front();
  std::vector<std::string> aside;
  for (const std::string& name : testing::list_names(memory)) {
    if (name.starts_with("index.damaged-") && name.ends_with(".sqlite"))
      aside.push_back(testing::read_file(memory / name));
  }
  // The last three damaged files, as they were.
  EXPECT_EQ(aside, (std::vector<std::string>{garbage[2], garbage[3], garbage[4]}));
  // Setting the damaged file aside is not enough: a readable index must stand in its place after
  // the run.
  EXPECT_TRUE(read_folder_index(out));
}

}  // namespace
}  // namespace zarvin
