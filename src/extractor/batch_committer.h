// Puts finished part files under their final names: files that finish close
// together share one flush of the file system (run while the next files are
// written), then are renamed; the next flush makes the new names durable,
// and only then may their events go out. The events the store appended
// (with the outcome a good flush gives) stay where they are until then: a
// failed flush corrects them in place (every file of the batch truncated, as
// a failed sync of each would do). Without batches each file is synced on
// its own and renamed at once. Keeps the run's rows of the files it named.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/file_ops.h"
#include "base/row_index.h"
#include "base/status.h"
#include "extractor/background_closer.h"
#include "extractor/background_flusher.h"
#include "extractor/batch_limits.h"
#include "extractor/copy_judgement.h"
#include "extractor/folder_index.h"
#include "extractor/incomplete_marks.h"
#include "logging/extraction_event.h"

namespace zarvin {

// A finished record waiting for its batch's flush before it is renamed.
struct StagedFile {
  int folder_fd = -1;  // owned
  std::string display;
  std::string temp_name;
  std::string final_name;
  std::filesystem::path temp_path;  // as shown in messages
  uint64_t new_size = 0;
  uint64_t old_size = 0;
  bool existed = false;  // a regular file held the final name
  bool truncated = false;
  bool keep_old = false;  // the copy on disk stays; the part file is gone
  bool promotion_dropped = false;
  bool rename_failed = false;
  bool marked = false;  // its mark as a cut file is written
  int mark_error = 0;   // or why it could not be
  struct stat part {};  // the part file, as it was written
  std::string digest;   // of the bytes written (piece digest), in update mode
  uint64_t declared_size = 0;
  uint64_t known_from_start = 0;      // bytes from its start known to be in place
  std::string cut_map;                // of a cut file: where it lost bytes (cut_file_map.h)
  uint32_t rebuilt_from = 0;          // copies it was put together from, if any
  std::string incomplete_reason;      // why a copy of every byte is cut, if it is
  size_t completed_at = 0;            // its "fileCompleted" in the batch's events
  std::optional<size_t> promoted_at;  // its "promoted", if any
};

// The first fatal output failure of a run, as the user reads it; later ones
// are dropped.
void fail_once(Status& failure, const std::string& display, std::string_view verb,
               std::string_view error);

class BatchCommitter {
 public:
  static constexpr size_t kNothingHeld = static_cast<size_t>(-1);

  // `promotions` is the store's counter, taken back for a promotion that
  // does not happen; `failure` its first failure.
  BatchCommitter(FileOps& ops, BackgroundCloser& closer, IncompleteMarks& marks,
                 uint64_t& promotions, Status& failure);
  BatchCommitter(const BatchCommitter&) = delete;
  BatchCommitter& operator=(const BatchCommitter&) = delete;

  // The output folder (kept open by the caller until `close`), and the
  // folder index that learns every name made, if any.
  void set_root(int root_fd);
  void set_index(FolderIndex* index) { index_ = index; }
  void batch_durability(BatchLimits limits) { batch_ = limits; }
  bool syncs_each_file() const;

  // The copy `f`'s final name holds on disk, if any; `truncated` as this run
  // knows it.
  std::optional<HeldCopy> held_copy(const StagedFile& f);
  // A record about to be written into `folder_fd` (a folder of the output
  // folder): its file system is flushed along with the batch.
  void note_folder(int folder_fd);
  // Adds a finished file and appends its events to `events` ("promoted" when
  // it replaces a file, then "fileCompleted"), with the outcome the batch's
  // flush is expected to give: the commit corrects them there when it does
  // not. Closes the batch when it is full (or at once without batches).
  void stage(StagedFile f, EventList& events);
  bool nothing_staged() const { return staged_.empty(); }
  // Whether the file `display`, or a file where `relative` needs a folder,
  // waits for its name.
  bool holds(const std::filesystem::path& relative) const;

  // Closes the staged batch and waits until every file of it and of the
  // batch in flight has its final name.
  void settle();
  size_t held_from() const;
  void events_taken(size_t count);
  void tick();
  void flush_batches();
  // At the end: whoever read the events is gone; the files still get their
  // names, and every folder kept for a flush is closed.
  void close();

  ExtractedFile* find_file(const std::string& display);
  // Adds `file` to the run's list: a file this run did not write there
  // (the folder held it) that it found to be other than it seemed.
  ExtractedFile& list_file(ExtractedFile file);
  // The place of that file in the run's list, which it keeps for the run.
  std::optional<size_t> file_row(const std::string& display) const {
    return file_index_.find(display);
  }
  const std::vector<ExtractedFile>& files() const { return files_; }
  std::vector<ExtractedFile> take_files();

 private:
  using Clock = std::chrono::steady_clock;

  void commit_batch();
  void start_flush();
  void take_flush(bool wait);
  bool rename_batch(std::vector<StagedFile>& batch, bool flushed);
  bool mark_if_cut(StagedFile& f);
  void remember(const StagedFile& f);

  FileOps& ops_;
  BackgroundCloser& closer_;
  IncompleteMarks& marks_;
  uint64_t& promotions_;
  Status& failure_;
  FolderIndex* index_ = nullptr;
  int root_fd_ = -1;
  dev_t root_device_ = 0;

  std::vector<ExtractedFile> files_;
  RowIndex<ExtractedFile, &ExtractedFile::name> file_index_{files_};  // by display name

  std::optional<BatchLimits> batch_;
  std::vector<StagedFile> staged_;
  std::vector<StagedFile> flushing_;  // the batch whose flush is in flight
  // Display names of the staged files and of those in flight.
  std::unordered_set<std::string> unnamed_;
  uint64_t staged_bytes_ = 0;
  EventList* batch_events_ = nullptr;  // where the staged files' events are
  Clock::time_point batch_opened_;
  // The first event of the batches renamed since the last flush started,
  // while their new names wait for one, and when they were made.
  std::optional<size_t> names_held_from_;
  Clock::time_point names_made_;
  // The same for the names the flush in flight makes durable.
  std::optional<size_t> names_riding_from_;
  // Folders of the batch on other file systems than the output folder's.
  std::vector<std::pair<dev_t, int>> other_devices_;
  // Declared after every descriptor it flushes: gone (its flush over) first.
  std::unique_ptr<BackgroundFlusher> flusher_;
};

}  // namespace zarvin
