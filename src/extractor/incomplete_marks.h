// The marks that outlive a crash for files put under their final names
// although they are not byte-exact. A run writes one line for such a file
// before renaming it, and the line is made durable no later than the rename
// (by the batch's flush, or a sync of its own), so that a cut file never
// looks whole to whoever finds the folder after a kill or a power cut. The
// next run, and the window, read the marks back.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_ops.h"
#include "base/folder_layout.h"
#include "logging/extraction_event.h"

namespace zarvin {

struct IncompleteMark {
  std::string name;      // display name, relative to the output folder
  uint64_t size = 0;     // the file's size when it was marked
  uint64_t inode = 0;    // which file it was: a later copy under the name is
  int64_t mtime_ns = 0;  // another inode, or at least another time
  pid_t pid = 0;         // the process of the run that marked it
  uint64_t run = 0;      // that run, among the runs of the process

  bool operator==(const IncompleteMark&) const = default;
};

// One line of the marks file, and back (nothing for a line that is not one).
std::string incomplete_mark_line(const IncompleteMark& mark);
std::optional<IncompleteMark> parse_incomplete_mark(std::string_view line);

// The marks of one output folder, for one run.
class IncompleteMarks {
 public:
  explicit IncompleteMarks(FileOps& ops);
  ~IncompleteMarks();
  IncompleteMarks(const IncompleteMarks&) = delete;
  IncompleteMarks& operator=(const IncompleteMarks&) = delete;

  // At the start of a run, with the output folder open as `root` (kept open
  // by the caller): reads the marks and returns the files that runs which
  // are gone left cut and that are still there as they were marked. Marks
  // that no longer hold are dropped.
  std::vector<ExtractedFile> open(int root);
  // Appends the mark of a file of this run; 0, or the errno value of the
  // failure. Written at once: a kill of the process cannot lose it; a flush
  // of the folder's file system makes it durable.
  int add(std::string name, uint64_t size, const struct stat& file);
  // Makes the marks added so far durable on their own; 0 or an errno value.
  int sync();
  // The run's report is written: it says which files are cut, so this run's
  // marks go. Those of earlier runs stay while their files are there.
  void run_reported();
  // At the end of the run, whatever ended it: a marks file this run made
  // and never wrote to goes.
  void release();
  // The room taken for marks when the run starts: some hundred lines.
  static constexpr uint64_t kReservedBytes = 64 * 1024;

 private:
  // Replaces the file with `marks` (removes it when there are none).
  void rewrite(const std::vector<IncompleteMark>& marks);
  void reserve();
  void close_file();

  FileOps* ops_;
  int root_ = -1;  // borrowed
  int fd_ = -1;    // the marks file, open for appending once a mark is added
  uint64_t run_ = 0;
  bool added_ = false;
  bool reserved_empty_ = false;  // the file was empty when the run took its room
};

// Whether the file `mark` names is still the very file that was marked.
bool incomplete_mark_holds(int root, const IncompleteMark& mark, FileOps& ops);

// The cut files that runs which are gone left in `output_dir`, still as they
// left them: what the window shows for a folder before a run.
std::vector<ExtractedFile> incomplete_leftovers(const std::filesystem::path& output_dir,
                                                FileOps& ops = FileOps::system());

}  // namespace zarvin
