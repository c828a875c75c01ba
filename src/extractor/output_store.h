// Writes the files the record parser finds: temporary part file, full sync,
// rename; repeats, promotions and the guards against links and recordings.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/row_index.h"
#include "base/status.h"
#include "extractor/background_closer.h"
#include "extractor/background_flusher.h"
#include "extractor/background_writer.h"
#include "extractor/batch_limits.h"
#include "extractor/copy_rebuilder.h"
#include "extractor/file_ops.h"
#include "extractor/folder_index.h"
#include "extractor/incomplete_marks.h"
#include "extractor/output_naming.h"
#include "extractor/sha256.h"
#include "extractor/record_sink.h"
#include "logging/extraction_event.h"

namespace zarvin {

class OutputStore final : public RecordSink {
 public:
  // Size of the per-file write buffer. It is filled and written out in two
  // halves, so that one is written in the background while the other fills.
  static constexpr size_t kBufferSize = 4 * 1024 * 1024;
  static constexpr size_t kHalfSize = kBufferSize / 2;
  // The data written so far is synced along the way at this interval.
  static constexpr uint64_t kDataSyncInterval = 4 * 1024 * 1024;

  explicit OutputStore(std::filesystem::path output_dir);
  // `ops` must outlive the store.
  OutputStore(std::filesystem::path output_dir, FileOps& ops);
  ~OutputStore() override;
  OutputStore(const OutputStore&) = delete;
  OutputStore& operator=(const OutputStore&) = delete;

  // Once per run, before streaming: creates the output folder, opens it and
  // resolves it and the recordings, and removes the part files and the
  // unfinished reports that runs which are gone left behind (counted in
  // `leftover_part_files_removed` and `leftover_report_temps_removed`). The
  // cut files such runs left under their final names are in
  // `incomplete_leftovers`.
  void prepare(const std::vector<std::filesystem::path>& sources);
  // The run's report is written and says which files are cut: the marks this
  // run left for a crash are no longer needed.
  void run_reported() { marks_.run_reported(); }

  BeginResult begin_record(std::span<const uint8_t> name, uint64_t payload_size) override;
  // Appends body bytes (or only counts them when no file is open).
  void write(std::span<const uint8_t> bytes) override;
  void mark_damaged() override { current_.damaged = true; }
  void lost_at(uint64_t at, LostBytes lost) override;
  void finalize(EventList& out) override;
  const CurrentRecord& current() const override { return current_; }
  const std::string& display_name() const override { return display_; }

  // From now on, files that finish close together share one flush of the
  // file system: their part files are written, one flush covers them all
  // (while the next files are written), then they are renamed; the next
  // flush (the next batch's, or one of its own once the names have waited
  // `max_age`) makes the new names durable, and only then may their events
  // go out. The events `finalize` appended
  // (with the outcome a good flush gives) stay where they are in that list
  // until then: a failed flush corrects them there (every file of the batch
  // truncated, as a failed sync of each would do).
  // Without this call each file is synced on its own inside `finalize`.
  void batch_durability(BatchLimits limits = {});
  // Where, in the list `finalize` appends to, the first event is that must
  // still wait; `kNothingHeld` when every event there may go out.
  static constexpr size_t kNothingHeld = static_cast<size_t>(-1);
  size_t held_from() const;
  // The first `count` events of that list (all before `held_from()`) were
  // taken out of it.
  void events_taken(size_t count);
  // Closes the batch, or flushes the names of the last one, once it has
  // waited `max_age`.
  void tick();
  // Closes the batch and makes its names durable: at the end of the run.
  void flush_batches();

  // Update mode, asked for before `prepare`: the folder keeps one copy of
  // each file across runs. Its index (the folder's memory) is opened by
  // `prepare`, `note` receiving what needs saying about it. A record whose
  // name the folder holds whole with the same content writes nothing
  // ("alreadyInFolder"); other content is another version under the next
  // numbered name; a file left cut is completed in place by a better copy.
  // Every file written is hashed as it is written and goes into the index.
  void update_folder(FolderIndex::Note note);

  // Damaged copies of a file are put together into a whole one where every
  // byte can be placed with certainty. Off: the best single copy is kept.
  void rebuild_from_copies(bool on);

  // Whether a fatal output failure waits to be taken: the run stops on it.
  bool failed() const { return !failure_.is_ok(); }
  // Returns and clears the first fatal output failure (ok when there is none).
  Status take_failure();

  const std::vector<ExtractedFile>& files() const { return files_; }
  // Hands the rows over at the end of the run, leaving none.
  std::vector<ExtractedFile> take_files();

  // Run counters.
  uint64_t skipped_repeats = 0;
  uint64_t promotions = 0;
  uint64_t rebuiltFiles = 0;
  uint64_t alreadyInFolder = 0;
  uint64_t leftover_part_files_removed = 0;
  uint64_t leftover_report_temps_removed = 0;
  std::vector<ExtractedFile> incomplete_leftovers;

 private:
  enum class RecordState { None, Open, Skipping };

  using Clock = std::chrono::steady_clock;
  // A finished record waiting for its batch's flush before it is renamed.
  struct StagedFile {
    int folder_fd = -1;  // owned
    std::string display;
    std::string temp_name;
    std::string final_name;
    std::filesystem::path temp_path;  // as shown in messages
    uint64_t new_size = 0;
    uint64_t old_size = 0;
    bool existed = false;    // a regular file held the final name
    bool truncated = false;
    bool keep_old = false;   // the copy on disk stays; the part file is gone
    bool promotion_dropped = false;
    bool rename_failed = false;
    bool marked = false;    // its mark as a cut file is written
    int mark_error = 0;     // or why it could not be
    struct stat part {};    // the part file, as it was written
    std::string sha256;     // of the bytes written, in update mode
    uint64_t declared_size = 0;
    uint64_t known_from_start = 0;  // bytes from its start known to be in place
    size_t completed_at = 0;              // its "fileCompleted" in the batch's events
    std::optional<size_t> promoted_at;    // its "promoted", if any
  };

  void fail(const char* verb, const std::string& error);
  void fail_for(const std::string& display, const char* verb, const std::string& error);
  // Closes the staged batch: waits for the flush in flight and takes its
  // outcome, then starts the flush of the staged files' data (which makes
  // the names renamed so far durable too).
  void commit_batch();
  // Starts a flush of what is staged (maybe nothing) and of the names not
  // yet durable; takes its outcome at once when it is already over.
  void start_flush();
  // Takes the outcome of the flush in flight, waiting for it or not.
  void take_flush(bool wait);
  // Renames and records a batch whose flush is over (`flushed` when it
  // succeeded) and corrects its events; whether any name was made.
  bool rename_batch(std::vector<StagedFile>& batch, bool flushed);
  // Closes the staged batch and waits until every file of it and of the
  // batch in flight has its final name.
  void settle();
  bool syncs_each_file() const;
  // Writes the mark of a file that goes under its final name cut, once;
  // whether it wrote one now.
  bool mark_if_cut(StagedFile& f);
  // Whether the full path of `relative` below the output folder, or of its
  // folder, is too long for other programs to open (and fails if so).
  bool path_too_long(const std::filesystem::path& relative);
  bool guard_directories(const std::filesystem::path& relative_folder);
  void close_record_folder();
  void remove_part_file();
  uint64_t remove_leftover_part_files();
  bool open_temp_file();
  // Collects the outcome of the background write (and, when `idle`, of the
  // data sync too); false (after recording the error and closing the file)
  // when the write failed.
  bool collect_background_write(bool idle);
  void hand_over_full_half();
  int flush_partial_half();
  void close_writer();
  void discard_open_record();
  // Offers the damaged copy just written (open as `part_fd`) to the
  // rebuilder; when that makes the file whole, writes it into a new part
  // file, which then stands for the record (`part_fd` with it). Returns
  // the number of copies it was put together from, or 0.
  uint32_t rebuild_with(int& part_fd);
  bool resolves_to_input(const std::filesystem::path& path) const;
  // What `name` in `dir` is, with a final link followed or not.
  std::optional<struct stat> stat_at(int dir, const char* name, bool follow) const;
  // The run's row for a display name, or null.
  ExtractedFile* find_file(const std::string& display);

  FileOps* ops_;
  BackgroundWriter background_;
  BackgroundCloser closer_;
  std::filesystem::path output_dir_;
  std::optional<std::filesystem::path> canonical_output_dir_;
  OutputNaming naming_;
  std::vector<ExtractedFile> files_;
  RowIndex<ExtractedFile, &ExtractedFile::name> file_index_{files_};  // by display name
  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;  // as shown in messages
  // The output folder, opened once; every name the store creates, renames or
  // removes is reached from it one folder at a time, never through a link.
  int root_fd_ = -1;
  int root_errno_ = 0;  // why the output folder could not be opened
  size_t full_dir_length_ = 0;  // of the output folder's absolute path
  IncompleteMarks marks_;
  int folder_fd_ = -1;  // the current record's folder; -1 when none
  std::string final_name_;
  std::string temp_name_;
  std::string display_;
  std::string part_prefix_;       // ".zarvin-part-<pid>-"
  uint64_t next_part_number_ = 0;
  Status failure_;  // the first fatal output failure not yet taken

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
  dev_t root_device_ = 0;
  // Folders of the batch on other file systems than the output folder's.
  std::vector<std::pair<dev_t, int>> other_devices_;
  // Declared after every descriptor it flushes: gone (its flush over) first.
  std::unique_ptr<BackgroundFlusher> flusher_;

  // Update mode: before the record's part file is opened, decides how the
  // record stands to a file of its name in the folder.
  void weigh_against_folder();
  // In update mode: a cut file the folder holds from an earlier run gives
  // the rebuilder the bytes its index knows to be in place.
  void seed_from_folder();
  void set_record_name(const std::filesystem::path& relative);
  // Once the copy is written (hashed as `written_sha256_`): whether a
  // version of its name in the folder holds the same content (the record
  // then goes by that version's name), or else the record moves to the
  // first free version name.
  bool settle_against_versions(uint64_t size);
  void remember(const StagedFile& f);

  std::unique_ptr<FolderIndex> index_;  // update mode when set
  FolderIndex::Note index_note_;
  std::unordered_set<std::string> cut_in_folder_;  // by marks of runs gone
  // Names whose file the folder held with this run's content, and its size.
  std::unordered_map<std::string, uint64_t> already_;
  Sha256 hash_;
  bool compare_ = false;           // the record is compared with the file of its name
  std::string written_sha256_;     // the record's, at its end

  std::unique_ptr<CopyRebuilder> rebuilder_;
  std::vector<CopyRebuilder::Loss> losses_;  // of the current record
  std::optional<uint64_t> first_loss_;       // where the current record first lost bytes
  // Cut files of the folder whose known bytes went to the rebuilder.
  std::unordered_set<std::string> seeded_;

  RecordState record_ = RecordState::None;
  CurrentRecord current_;
  int fd_ = -1;  // the writer's file; -1 when no writer is open
  std::unique_ptr<uint8_t[]> buffer_;  // kBufferSize bytes, kept across records
  size_t half_ = 0;                    // the half being filled (0 or 1)
  size_t buffered_ = 0;                // bytes in that half
  uint64_t unsynced_ = 0;              // bytes handed over since the last data sync
  bool sync_failed_ = false;           // a data sync along the way failed
};

}  // namespace zarvin
