#include "extractor/batch_committer.h"

#include <algorithm>

#include "base/os_error.h"
#include "base/path_text.h"
#include "base/reversed.h"
#include "base/text_pattern.h"
#include "extractor/output_failure_texts.h"
#include "extractor/output_naming.h"

namespace zarvin {

void fail_once(Status& failure, const std::string& display, std::string_view verb,
               std::string_view error) {
  if (!failure.is_ok()) return;
  failure = Status::io_error(fill_pattern(failure_text::kOutput, {verb, display, error}));
}

BatchCommitter::BatchCommitter(FileOps& ops, BackgroundCloser& closer, IncompleteMarks& marks,
                               uint64_t& promotions, Status& failure)
    : ops_(ops), closer_(closer), marks_(marks), promotions_(promotions), failure_(failure) {}

void BatchCommitter::set_root(int root_fd) {
  root_fd_ = root_fd;
  struct stat st;
  if (root_fd_ >= 0 && ops_.stat_at(root_fd_, ".", &st, true) == 0) root_device_ = st.st_dev;
}

bool BatchCommitter::syncs_each_file() const {
  return !batch_ || !ops_.file_system_sync_covers_data();
}

std::optional<HeldCopy> BatchCommitter::held_copy(const StagedFile& f) {
  if (!f.existed) return std::nullopt;
  const ExtractedFile* entry = find_file(f.display);
  return HeldCopy{f.old_size, entry ? entry->truncated : true};
}

void BatchCommitter::note_folder(int folder_fd) {
  if (!batch_) return;
  struct stat folder;
  if (ops_.stat_at(folder_fd, ".", &folder, true) != 0 || folder.st_dev == root_device_) return;
  if (std::any_of(other_devices_.begin(), other_devices_.end(),
                  [&](const auto& d) { return d.first == folder.st_dev; })) {
    return;
  }
  const int fd = ops_.duplicate(folder_fd);
  if (fd >= 0) other_devices_.emplace_back(folder.st_dev, fd);
}

void BatchCommitter::stage(StagedFile f, EventList& events) {
  if (f.existed && !f.keep_old) {
    promotions_ += 1;
    f.promoted_at = events.size();
    events.push_back(event::Promoted{f.display, f.old_size, f.new_size, f.truncated});
  }
  f.completed_at = events.size();
  events.push_back(event::FileCompleted{f.display, f.keep_old ? f.old_size : f.new_size,
                                        f.declared_size, f.truncated, CountIfAny{f.rebuilt_from},
                                        TextIfAny{f.incomplete_reason}});
  if (staged_.empty()) {
    batch_events_ = &events;
    batch_opened_ = Clock::now();
  }
  staged_bytes_ += f.new_size;
  unnamed_.insert(f.display);
  staged_.push_back(std::move(f));
  if (!batch_ || staged_.size() >= batch_->max_files || staged_bytes_ >= batch_->max_bytes) {
    commit_batch();
  }
}

bool BatchCommitter::holds(const std::filesystem::path& relative) const {
  if (unnamed_.empty()) return false;
  if (unnamed_.contains(zarvin::display_name(relative))) return true;
  for (std::filesystem::path up = relative.parent_path(); !up.empty(); up = up.parent_path()) {
    if (unnamed_.contains(zarvin::display_name(up))) return true;
  }
  return false;
}

void BatchCommitter::commit_batch() {
  if (staged_.empty()) return;
  if (!batch_) {
    // Each file was synced on its own.
    rename_batch(staged_, true);
    if (index_) index_->commit_when_due();
    staged_.clear();
    unnamed_.clear();
    staged_bytes_ = 0;
    return;
  }
  take_flush(true);
  start_flush();
}

bool BatchCommitter::mark_if_cut(StagedFile& f) {
  if (f.marked || f.keep_old || !f.truncated) return false;
  f.marked = true;
  f.mark_error = marks_.add(f.display, f.new_size, f.part);
  return f.mark_error == 0;
}

void BatchCommitter::start_flush() {
  // The names renamed so far ride on this flush, and so do the marks of the
  // cut files of the batch: written before the flush, they are durable
  // before the files get their names.
  if (names_held_from_) names_riding_from_ = std::exchange(names_held_from_, std::nullopt);
  for (StagedFile& f : staged_) mark_if_cut(f);
  flushing_ = std::exchange(staged_, {});
  staged_bytes_ = 0;
  std::vector<int> fds;
  if (root_fd_ >= 0) fds.push_back(root_fd_);
  for (const auto& device : other_devices_) fds.push_back(device.second);
  if (!flusher_)
    flusher_ = std::make_unique<BackgroundFlusher>(
        ops_, batch_->flush_in_background && ops_.allows_threads());
  flusher_->start(std::move(fds));
  take_flush(false);
}

void BatchCommitter::take_flush(bool wait) {
  if (!flusher_ || !flusher_->busy()) return;
  const std::optional<bool> flushed = wait ? flusher_->wait() : flusher_->poll();
  if (!flushed) return;
  names_riding_from_.reset();
  if (flushing_.empty()) return;
  const size_t first_event = flushing_.front().promoted_at.value_or(flushing_.front().completed_at);
  const size_t events_before = batch_events_ ? batch_events_->size() : 0;
  const bool renamed = rename_batch(flushing_, *flushed);
  if (index_) index_->commit_when_due();
  for (const StagedFile& f : flushing_) unnamed_.erase(f.display);
  flushing_.clear();
  // Events the renames removed (of files whose rename failed, of promotions
  // dropped) were all before the staged files' ones.
  if (const size_t removed = events_before - (batch_events_ ? batch_events_->size() : 0)) {
    for (StagedFile& f : staged_) {
      f.completed_at -= removed;
      if (f.promoted_at) *f.promoted_at -= removed;
    }
  }
  // The new names become durable with the next flush; their events wait for
  // it. (Events the renames removed only move later ones up to this place.)
  if (renamed && !names_held_from_) {
    names_held_from_ = first_event;
    names_made_ = Clock::now();
  }
}

// Renames and records a batch whose flush is over (`flushed` when it
// succeeded) and corrects its events; whether any name was made.
bool BatchCommitter::rename_batch(std::vector<StagedFile>& batch, bool flushed) {
  bool renamed = false;
  // Files found cut only now (each synced on its own, or after a failed
  // flush) get their marks here, synced before any of them is renamed.
  bool marked_now = false;
  for (StagedFile& f : batch) {
    if (!flushed) {
      // The copy on disk stays.
      if (judge_copy(held_copy(f), NewCopy{f.new_size, true}) == CopyVerdict::KeepHeld) continue;
      f.truncated = true;
    }
    marked_now = mark_if_cut(f) || marked_now;
  }
  if (marked_now) marks_.sync();
  for (StagedFile& f : batch) {
    if (!flushed) {
      // What a failed sync of each file would have done.
      f.truncated = true;
      const std::optional<HeldCopy> held = held_copy(f);
      if (!f.keep_old && judge_copy(held, NewCopy{f.new_size, true}) == CopyVerdict::KeepHeld) {
        if (!f.temp_name.empty()) ops_.unlink(f.folder_fd, f.temp_name.c_str());
        f.keep_old = true;
        f.promotion_dropped = true;
        promotions_ -= 1;
        f.truncated = held->truncated;
      }
    }
    if (!f.keep_old) {
      // The copy being replaced is held open across the rename: its blocks
      // are freed by the closer. Not through a link: only a file that is
      // really replaced.
      const int replaced_fd =
          f.existed ? ops_.open_existing(f.folder_fd, f.final_name.c_str()) : -1;
      // A cut file whose mark could not be written keeps its part file.
      if (f.mark_error != 0 ||
          ops_.rename(f.folder_fd, f.temp_name.c_str(), f.final_name.c_str()) != 0) {
        const int err = f.mark_error != 0 ? f.mark_error : errno;
        if (replaced_fd >= 0) ops_.close(replaced_fd);
        fail_once(failure_, f.display, failure_text::kFinalizeOutputFile, os_error_text(err));
        failure_ = failure_.with_suffix(
            fill_pattern(failure_text::kRecoverableTemp, {"", path_text(f.temp_path)}));
        if (f.existed) promotions_ -= 1;
        f.rename_failed = true;
      } else {
        closer_.close(replaced_fd);
        renamed = true;
        if (index_) remember(f);
      }
    }
    ops_.close(f.folder_fd);
    f.folder_fd = -1;
    if (f.rename_failed) continue;
    const uint64_t size = f.keep_old ? f.old_size : f.new_size;
    if (ExtractedFile* entry = find_file(f.display)) {
      entry->size = size;
      entry->truncated = f.truncated;
    } else {
      files_.push_back(ExtractedFile{f.display, size, f.truncated});
      file_index_.add(files_.size() - 1);
    }
  }
  // Backwards, so that removing an event leaves the earlier places valid.
  if (batch_events_) {
    EventList& events = *batch_events_;
    for (const StagedFile& f : reversed(batch)) {
      const auto at = [&](size_t i) { return events.begin() + static_cast<std::ptrdiff_t>(i); };
      if (f.rename_failed) {
        events.erase(at(f.completed_at));
        if (f.promoted_at) events.erase(at(*f.promoted_at));
        continue;
      }
      auto& done = std::get<event::FileCompleted>(events[f.completed_at]);
      done.size = f.keep_old ? f.old_size : f.new_size;
      done.truncated = f.truncated;
      if (f.promoted_at) {
        if (f.promotion_dropped) {
          events.erase(at(*f.promoted_at));
        } else {
          std::get<event::Promoted>(events[*f.promoted_at]).new_truncated = f.truncated;
        }
      }
    }
  }
  return renamed;
}

// The file as it now stands under its name goes into the folder's memory.
void BatchCommitter::remember(const StagedFile& f) {
  // The part file as it was written: the rename changed neither its size
  // nor its time.
  const struct stat& st = f.part;
  const int64_t now = FolderIndex::now_ms();
  const int64_t mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  index_->put(FolderEntry{f.display, static_cast<uint64_t>(st.st_size), mtime_ns, f.digest,
                          !f.truncated, now, now, f.declared_size, f.known_from_start});
  if (f.truncated && !f.cut_map.empty())
    index_->put_cut_map(f.display, static_cast<uint64_t>(st.st_size), mtime_ns, f.cut_map);
}

void BatchCommitter::settle() {
  commit_batch();
  take_flush(true);
}

size_t BatchCommitter::held_from() const {
  // The earliest of what still waits; the lists are in that order.
  if (names_riding_from_) return *names_riding_from_;
  if (names_held_from_) return *names_held_from_;
  for (const auto* batch : {&flushing_, &staged_}) {
    if (!batch->empty()) return batch->front().promoted_at.value_or(batch->front().completed_at);
  }
  return kNothingHeld;
}

void BatchCommitter::events_taken(size_t count) {
  if (names_riding_from_) *names_riding_from_ -= count;
  if (names_held_from_) *names_held_from_ -= count;
  for (auto* batch : {&flushing_, &staged_}) {
    for (StagedFile& f : *batch) {
      f.completed_at -= count;
      if (f.promoted_at) *f.promoted_at -= count;
    }
  }
}

void BatchCommitter::tick() {
  if (!batch_) return;
  take_flush(false);
  // Time matters only to an open batch or to names that wait for a flush:
  // the clock is not read for every packet of a long file.
  if (staged_.empty() && !names_held_from_) return;
  const Clock::time_point now = Clock::now();
  if (!staged_.empty() && now - batch_opened_ >= batch_->max_age) {
    commit_batch();
  } else if (names_held_from_ && !(flusher_ && flusher_->busy()) &&
             now - names_made_ >= batch_->max_age) {
    // The names need a flush of their own.
    start_flush();
  }
}

void BatchCommitter::flush_batches() {
  settle();
  if (names_held_from_) {
    start_flush();
    take_flush(true);
  }
  // The run's rows are in the index before its end is told.
  if (index_) index_->commit();
}

void BatchCommitter::close() {
  batch_events_ = nullptr;
  flush_batches();
  for (const auto& device : other_devices_) ops_.close(device.second);
  other_devices_.clear();
}

std::vector<ExtractedFile> BatchCommitter::take_files() {
  file_index_.clear();
  return std::exchange(files_, {});
}

ExtractedFile& BatchCommitter::list_file(ExtractedFile file) {
  files_.push_back(std::move(file));
  file_index_.add(files_.size() - 1);
  return files_.back();
}

ExtractedFile* BatchCommitter::find_file(const std::string& display) {
  const std::optional<size_t> row = file_index_.find(display);
  return row ? &files_[*row] : nullptr;
}

}  // namespace zarvin
