// Writes the files the record parser finds: temporary part file, full sync,
// rename; repeats, promotions and the guards against links and recordings.
// It follows one record from its begin to its end; the sweep of leftovers,
// the folder walk, the part file's writer, the judgement of copies, the
// rebuild, update mode and the batched commit are parts of their own.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file_ops.h"
#include "base/status.h"
#include "extractor/background_closer.h"
#include "extractor/batch_committer.h"
#include "extractor/batch_limits.h"
#include "extractor/copy_rebuilder.h"
#include "extractor/folder_index.h"
#include "extractor/folder_versions.h"
#include "extractor/incomplete_marks.h"
#include "extractor/output_naming.h"
#include "extractor/part_file_names.h"
#include "extractor/part_file_writer.h"
#include "extractor/record_part_file.h"
#include "extractor/record_sink.h"
#include "extractor/repeat_votes.h"
#include "logging/extraction_event.h"

namespace zarvin {

class OutputStore final : public RecordSink {
 public:
  // Size of the per-file write buffer, and how often the data written so
  // far is synced along the way.
  static constexpr size_t kBufferSize = PartFileWriter::kBufferSize;
  static constexpr uint64_t kDataSyncInterval = PartFileWriter::kDataSyncInterval;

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
  void mark_damaged() override;
  void lost_at(uint64_t at, LostBytes lost) override;
  void lost_somewhere(uint64_t from) override;
  void next_record_follows() override { current_.next_record_follows = true; }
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
  void batch_durability(BatchLimits limits = {}) { committer_.batch_durability(limits); }
  // Where, in the list `finalize` appends to, the first event is that must
  // still wait; `kNothingHeld` when every event there may go out.
  static constexpr size_t kNothingHeld = BatchCommitter::kNothingHeld;
  size_t held_from() const { return committer_.held_from(); }
  // The first `count` events of that list (all before `held_from()`) were
  // taken out of it.
  void events_taken(size_t count) { committer_.events_taken(count); }
  // Closes the batch, or flushes the names of the last one, once it has
  // waited `max_age`.
  void tick() { committer_.tick(); }
  // Closes the batch and makes its names durable: at the end of the run.
  void flush_batches() { committer_.flush_batches(); }

  // Update mode, asked for before `prepare`: the folder keeps one copy of
  // each file across runs. Its index (the folder's memory) is opened by
  // `prepare`, `note` receiving what needs saying about it. A record whose
  // name the folder holds whole with the same content writes nothing
  // ("alreadyInFolder"); other content is another version under the next
  // numbered name; a file left cut is completed in place by a better copy.
  // Every file written is hashed as it is written and goes into the index.
  void update_folder(FolderIndex::Note note) {
    versions_ = std::make_unique<FolderVersions>(*ops_, std::move(note));
  }

  // Damaged copies of a file are put together into a whole one where every
  // byte can be placed with certainty. Off: the best single copy is kept.
  void rebuild_from_copies(bool on) {
    rebuilder_ = on ? std::make_unique<CopyRebuilder>(*ops_) : nullptr;
  }

  // Whether a fatal output failure waits to be taken: the run stops on it.
  bool failed() const { return !failure_.is_ok(); }
  // Returns and clears the first fatal output failure (ok when there is none).
  Status take_failure() { return std::exchange(failure_, Status::ok()); }

  const std::vector<ExtractedFile>& files() const { return committer_.files(); }
  // Hands the rows over at the end of the run, leaving none.
  std::vector<ExtractedFile> take_files() { return committer_.take_files(); }

  // Run counters.
  uint64_t skipped_repeats = 0;
  uint64_t promotions = 0;
  uint64_t rebuiltFiles = 0;
  uint64_t alreadyInFolder = 0;
  uint64_t disagreeingRepeats = 0;
  uint64_t leftover_part_files_removed = 0;
  uint64_t leftover_report_temps_removed = 0;
  std::vector<ExtractedFile> incomplete_leftovers;
  // Update mode without the folder's index: why (see FolderIndex::unavailable).
  std::string folder_index_unavailable;

 private:
  enum class RecordState { None, Open, Skipping };

  void fail(std::string_view verb, std::string_view error);
  // Opens the record's folder below the output folder, never through a link.
  bool open_record_folder(const std::filesystem::path& relative_folder);
  bool open_temp_file();
  void discard_open_record();
  // Update mode: the record compared with the folder's file turns out to
  // need writing after all; writes what it has so far into its part file.
  void write_out_compared();
  // Update mode: the record's copy (open as `part_fd`, or -1) is the file
  // the folder holds, of `size` bytes.
  void found_in_folder(int part_fd, uint64_t size, EventList& out);
  // Offers the damaged copy just written (open as `part_fd`) to the
  // rebuilder; when that makes the file whole, writes it into a new part
  // file, which then stands for the record (`part_fd` with it). Returns
  // the number of copies it was put together from, or 0.
  uint32_t rebuild_with(int& part_fd);
  // A repeat of the file `relative` held whole (`size` bytes) is compared
  // with it as it arrives, not written; false when it cannot be.
  bool compare_repeat(const std::filesystem::path& relative, uint64_t size);
  // The compared repeat reached a loss: the bytes before it are what it
  // says about the held file.
  void compared_until_loss();
  // The compared repeat ends while every byte agreed, or where it is
  // outvoted: true when it is done with (its event appended).
  bool end_compared_repeat(EventList& out);
  // The compared repeat differs where a repeat confirmed every byte of the
  // held file: it is outvoted and not written. False when no such repeat
  // came.
  bool repeat_outvoted();
  void stop_comparing_repeat();
  // A copy (open as `part_fd`) of a file a repeat contradicted, or of one
  // whose copies disagree: every copy votes on each byte. Done: the copy is
  // dealt with and its event appended; Agreed: `part_fd` now holds the
  // bytes two copies agree on, to be put under the name; Written: the copy
  // is judged as any other.
  enum class VoteEnd { Done, Agreed, Written };
  VoteEnd settle_by_votes(int& part_fd, EventList& out);
  // The whole copy just written differs from the cut copy the name holds
  // on a byte that one received in place: a dispute is opened, with the cut
  // copy in it.
  bool whole_copy_disagrees();
  void set_record_name(const std::filesystem::path& relative);
  // What `name` in `dir` is, with a final link followed or not.
  std::optional<struct stat> stat_at(int dir, const char* name, bool follow) const {
    struct stat st;
    if (ops_->stat_at(dir, name, &st, follow) != 0) return std::nullopt;
    return st;
  }
  // What the record's final name holds: fills `existed` and `old_size`.
  // False (errno set) when the disk cannot tell.
  bool look_at_final_name(StagedFile& f) const;
  void unknown_final_name(int part_fd);

  FileOps* ops_;
  BackgroundCloser closer_;
  std::filesystem::path output_dir_;
  OutputNaming naming_;
  // The output folder, opened once; every name the store creates, renames or
  // removes is reached from it one folder at a time, never through a link.
  int root_fd_ = -1;
  int root_errno_ = 0;  // why the output folder could not be opened
  PartFileNames part_names_;
  RecordPartFile part_{*ops_, part_names_, closer_};
  IncompleteMarks marks_;
  Status failure_;  // the first fatal output failure not yet taken
  BatchCommitter committer_{*ops_, closer_, marks_, promotions, failure_};
  std::unique_ptr<FolderVersions> versions_;  // update mode when set
  FolderIndex::Note index_note_;
  // Update mode: the folder may hold a file of the record's name that this
  // run did not write.
  bool folder_may_hold_ = false;
  // Update mode: the copy was compared with the held file and differs.
  bool compared_differs_ = false;
  std::unique_ptr<CopyRebuilder> rebuilder_;
  std::vector<CopyRebuilder::Loss> losses_;  // of the current record
  std::optional<uint64_t> first_loss_;       // where the current record first lost bytes
  // The current record lost bytes at a place nothing tells: its bytes after
  // `first_loss_` cannot be placed, so it is not offered to the rebuilder.
  bool loss_unplaced_ = false;
  RepeatVotes votes_{*ops_};
  // The current record repeats a file held whole (written by this run or,
  // in update mode, held by the folder), of `held_size_` bytes: compared
  // with it, written only from where it differs.
  bool repeat_ = false;
  uint64_t held_size_ = 0;
  // The cut copies this run put under their names: the size they declared
  // and their bytes from the start known to be in place.
  struct CutInPlace {
    uint64_t declared_size = 0;
    uint64_t in_place = 0;
  };
  std::unordered_map<std::string, CutInPlace> cut_in_place_;

  // The record being written.
  RecordState record_ = RecordState::None;
  CurrentRecord current_;
  std::filesystem::path final_path_;
  std::string final_name_;
  std::string display_;
};

}  // namespace zarvin
