#include "extractor/output_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "base/os_error.h"
#include "base/path_text.h"
#include "extractor/cut_file_map.h"
#include "extractor/leftover_sweep.h"
#include "extractor/link_safe_folder_walk.h"
#include "extractor/output_failure_texts.h"
#include "extractor/reported_cut_files.h"

namespace zarvin {

namespace fs = std::filesystem;

namespace {

int read_exactly(FileOps& ops, int fd, uint8_t* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ops.read_at(fd, out + done, size - done, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;
    done += static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace

using failure_text::kCreateOutputDirectory;
using failure_text::kCreateOutputFile;
using failure_text::kFinalizeOutputFile;
using failure_text::kFlushOutputFile;
using failure_text::kWriteOutputFile;

OutputStore::OutputStore(fs::path output_dir)
    : OutputStore(std::move(output_dir), FileOps::system()) {}

OutputStore::OutputStore(fs::path output_dir, FileOps& ops)
    : ops_(&ops),
      closer_(ops, ops.allows_threads()),
      output_dir_(std::move(output_dir)),
      marks_(ops) {}

OutputStore::~OutputStore() {
  discard_open_record();
  part_.close_folder();
  committer_.close();
  marks_.release();
  if (root_fd_ >= 0) ops_->close(root_fd_);
}

void OutputStore::prepare(const std::vector<fs::path>& sources) {
  // A failure here shows up, with a message, at the first record.
  ops_->make_folder_path(output_dir_);
  if (root_fd_ >= 0) ops_->close(root_fd_);
  // The chosen folder itself may be reached through links; below it none
  // is followed.
  root_fd_ = ops_->open_root(output_dir_);
  root_errno_ = root_fd_ < 0 ? errno : 0;
  committer_.set_root(root_fd_);
  {
    std::error_code ec;
    const fs::path absolute = fs::absolute(output_dir_, ec);
    part_names_.configure(path_text(ec ? output_dir_ : absolute).size());
  }
  naming_.configure_for_run(output_dir_, sources, *ops_);
  if (root_fd_ >= 0) {
    const LeftoversRemoved removed = remove_leftovers(*ops_, root_fd_);
    leftover_part_files_removed = removed.part_files;
    leftover_report_temps_removed = removed.report_temps;
  }
  incomplete_leftovers = marks_.open(root_fd_);
  if (versions_ && !versions_->open(output_dir_, root_fd_ >= 0, incomplete_leftovers, naming_)) {
    if (root_fd_ >= 0) folder_index_unavailable = versions_->index().unavailable();
    versions_.reset();
  }
  // A run that ended left no marks, only its report: the files it names cut
  // are said and carried into this run's report (update mode knows them from
  // the reports itself).
  if (root_fd_ >= 0) add_reported_cut_files(output_dir_, incomplete_leftovers);
  committer_.set_index(versions_ ? &versions_->index() : nullptr);
}

void OutputStore::fail(std::string_view verb, std::string_view error) {
  fail_once(failure_, display_, verb, error);
}

void OutputStore::set_record_name(const fs::path& relative) {
  display_ = zarvin::display_name(relative);
  final_path_ = output_dir_ / relative;
  final_name_ = relative.filename().string();
}

OutputStore::BeginResult OutputStore::begin_record(std::span<const uint8_t> name, uint64_t size) {
  // A record left open (never finalized) is dropped rather than leaked.
  discard_open_record();
  part_.close_folder();

  current_ = CurrentRecord{.payload_size = size};
  losses_.clear();
  first_loss_.reset();
  loss_unplaced_ = false;
  repeat_ = false;

  const fs::path relative = naming_.derive_output_name(name);
  set_record_name(relative);
  // The repeat check and the judgement at the end read this name's final
  // state: a batch holding it is closed first. So is one holding a file
  // where this record needs a folder: the file is in the way, as it would
  // be had it been renamed at once.
  if (committer_.holds(relative)) committer_.settle();

  const auto repeat = [this](uint64_t kept_size) {
    skipped_repeats += 1;
    record_ = RecordState::Skipping;
    return BeginResult{BeginKind::Repeat, kept_size};
  };
  const ExtractedFile* kept = committer_.find_file(display_);
  if (kept &&
      judge_copy(HeldCopy{kept->size, kept->truncated}, std::nullopt) == CopyVerdict::SkipRepeat) {
    // A repeat is not taken on trust: compared with the held file, it either
    // confirms it or shows that one of the two lost or changed bytes unseen.
    if (kept->size == size && compare_repeat(relative, size)) {
      skipped_repeats += 1;
      record_ = RecordState::Open;
      return {BeginKind::Repeat, size};
    }
    return repeat(kept->size);
  }
  // In update mode a record whose name this run has not written may meet a
  // file of the folder's: whether it does is looked at once the copy is
  // written (the final name is looked at then anyway), except for a name the
  // folder knew cut, whose bytes go to the rebuilder before the copy's.
  bool offer_cut = false;
  folder_may_hold_ = false;
  if (versions_) {
    // The folder's file found with this run's content: later copies are
    // compared with it as with a file this run wrote (a dispute lists it).
    if (const auto same = versions_->already(display_); same && !votes_.disputed(display_)) {
      if (*same == size && compare_repeat(relative, size)) {
        skipped_repeats += 1;
        record_ = RecordState::Open;
        return {BeginKind::Repeat, size};
      }
      return repeat(*same);
    }
    folder_may_hold_ = kept == nullptr;
    offer_cut = folder_may_hold_ && rebuilder_ && versions_->may_be_cut(display_) &&
                versions_->held(display_, final_path_) == FolderVersions::Held::Cut;
  }

  const PartFileNames::Length length = part_names_.check(relative);
  if (length != PartFileNames::Length::Fits) {
    // Said as creating the folder or the file would say it.
    const bool folder = length == PartFileNames::Length::FolderTooLong;
    fail(folder ? kCreateOutputDirectory : kCreateOutputFile, os_error_text(ENAMETOOLONG));
    record_ = RecordState::None;
    return {BeginKind::Failed, 0};
  }
  if (!open_record_folder(relative.parent_path())) {
    record_ = RecordState::None;
    return {BeginKind::Failed, 0};
  }
  // A file the folder holds whole, of the size this record declares, is
  // compared with the copy rather than written again beside it.
  const std::optional<FolderEntry> row =
      folder_may_hold_ && !offer_cut ? versions_->whole_of_size(display_, relative, size, naming_)
                                     : std::nullopt;
  compared_differs_ = false;
  if (!row || !part_.compare_with(final_name_.c_str(), row->size, row->mtime_ns)) {
    if (!open_temp_file()) {
      part_.close_folder();
      record_ = RecordState::None;
      return {BeginKind::Failed, 0};
    }
    // A cut file an earlier run left gives the rebuilder what it holds in place.
    if (offer_cut)
      versions_->offer_cut_copy(*rebuilder_, display_, part_.folder_fd(), final_name_.c_str(),
                                size);
  }
  record_ = RecordState::Open;
  return {BeginKind::Opened, 0};
}

bool OutputStore::compare_repeat(const fs::path& relative, uint64_t size) {
  // An empty file has nothing to compare; one of another size is another
  // file, not a copy of this one.
  if (size == 0 || root_fd_ < 0 || part_names_.check(relative) != PartFileNames::Length::Fits) {
    return false;
  }
  OpenedFolder opened = open_folder_below(*ops_, root_fd_, relative.parent_path());
  if (opened.fd < 0) return false;
  part_.begin(opened.fd, final_path_.parent_path(), versions_ != nullptr);
  const auto held = stat_at(part_.folder_fd(), final_name_.c_str(), false);
  if (!held || !S_ISREG(held->st_mode) ||
      !part_.compare_with(
          final_name_.c_str(), size,
          static_cast<int64_t>(held->st_mtim.tv_sec) * 1'000'000'000 + held->st_mtim.tv_nsec)) {
    part_.close_folder();
    return false;
  }
  repeat_ = true;
  held_size_ = size;
  return true;
}

void OutputStore::stop_comparing_repeat() {
  part_.stop_comparing();
  part_.close_folder();
  repeat_ = false;
  record_ = RecordState::Skipping;
}

bool OutputStore::repeat_outvoted() {
  if (votes_.confirmed(display_, committer_.file_row(display_)) < held_size_) return false;
  // Two copies agreed on every byte of the held file: where this one
  // differs, it lost or changed bytes itself.
  disagreeingRepeats += 1;
  stop_comparing_repeat();
  return true;
}

void OutputStore::compared_until_loss() {
  if (!repeat_) return write_out_compared();
  // What follows a loss cannot be placed with certainty; what came before
  // it can, and says as much as a whole copy.
  if (part_.agrees_so_far()) {
    votes_.confirm(display_, committer_.file_row(display_), current_.written);
    stop_comparing_repeat();
  } else if (!repeat_outvoted()) {
    write_out_compared();
  }
}

bool OutputStore::end_compared_repeat(EventList& out) {
  const bool whole = !current_.damaged && !failed() && current_.written == current_.payload_size;
  if (whole ? part_.same_at_end() : part_.agrees_so_far()) {
    votes_.confirm(display_, committer_.file_row(display_), current_.written);
    stop_comparing_repeat();
  } else if (!repeat_outvoted()) {
    return false;
  }
  record_ = RecordState::None;
  out.push_back(event::FileCompleted{display_, held_size_, current_.payload_size, false});
  return true;
}

OutputStore::VoteEnd OutputStore::settle_by_votes(int& part_fd, EventList& out) {
  const uint64_t size = current_.payload_size;
  ExtractedFile* held = committer_.find_file(display_);
  const bool was_disputed = votes_.disputed(display_);
  // In update mode the held file may be the folder's, in no row of the run.
  const bool in_folder = !held && versions_ && versions_->already(display_) == size;
  if ((held ? held->size != size : !in_folder) || failed()) {
    // Another file under the name, not a copy of the held one.
    votes_.close_dispute(display_);
    return VoteEnd::Written;
  }
  // The copy as far as its bytes sit where they belong; read through a
  // descriptor of its own, which outlives its name.
  const uint64_t in_place = std::min(first_loss_.value_or(current_.written), current_.written);
  const bool whole = !current_.damaged && current_.written == size;
  RepeatVotes::Copy fresh{ops_->open_existing(part_.folder_fd(), part_.name().c_str()),
                          whole ? size : in_place};
  struct stat written {};
  if (fresh.fd < 0 || ops_->stat_fd(fresh.fd, &written) != 0) {
    if (fresh.fd >= 0) ops_->close(fresh.fd);
    votes_.close_dispute(display_);
    return VoteEnd::Written;
  }
  fresh.covered = std::min<uint64_t>(fresh.covered, static_cast<uint64_t>(written.st_size));
  // The held file, read under its name for each vote.
  struct stat held_stat {};
  const RepeatVotes::Copy held_file{ops_->open_existing(part_.folder_fd(), final_name_.c_str()),
                                    size};
  if (held_file.fd < 0 || ops_->stat_fd(held_file.fd, &held_stat) != 0 ||
      static_cast<uint64_t>(held_stat.st_size) != size) {
    // Gone or changed by hand: there is nothing to vote on.
    if (held_file.fd >= 0) ops_->close(held_file.fd);
    ops_->close(fresh.fd);
    votes_.close_dispute(display_);
    return VoteEnd::Written;
  }
  votes_.open_dispute(display_);
  std::optional<size_t> row = committer_.file_row(display_);
  const uint64_t confirmed = votes_.confirmed(display_, row);
  const RepeatVotes::Tally tally = votes_.vote(display_, size, confirmed, held_file, fresh);
  if (tally.fresh_differs) disagreeingRepeats += 1;

  if (tally.error == 0 && tally.held_stands) {
    // Every byte the copies disagreed on is settled as the held file has it.
    ops_->close(held_file.fd);
    ops_->close(fresh.fd);
    votes_.close_dispute(display_);
    votes_.confirm(display_, row, size);
    part_.drop(part_fd);
    if (held) held->truncated = false;
    out.push_back(event::FileCompleted{display_, size, size, false});
    return VoteEnd::Done;
  }
  if (tally.error == 0 && tally.unsettled == 0) {
    // Settled otherwise: the agreed bytes go into a part file of their own,
    // which replaces the held file as any better copy does.
    std::string name;
    const int agreed = part_names_.create(*ops_, part_.folder_fd(), name);
    int err =
        agreed < 0 ? errno : votes_.vote(display_, size, confirmed, held_file, fresh, agreed).error;
    if (err == 0 && committer_.syncs_each_file() && ops_->full_sync(agreed) != 0) err = errno;
    if (err == 0) {
      ops_->close(held_file.fd);
      ops_->close(fresh.fd);
      votes_.close_dispute(display_);
      part_.replace_with(agreed, std::move(name), part_fd);
      votes_.confirm(display_, row, size);
      current_.damaged = false;
      current_.written = size;
      return VoteEnd::Agreed;
    }
    if (agreed >= 0) {
      ops_->unlink(part_.folder_fd(), name.c_str());
      ops_->close(agreed);
    }
  }
  // Copies that disagree, nothing to settle it: the held file stays under
  // its name, marked, and is no longer called complete. The copy is kept
  // for the next one's vote.
  ops_->close(held_file.fd);
  if (!was_disputed) {
    if (const int err = marks_.add(display_, size, held_stat); err != 0 || marks_.sync() != 0) {
      fail("finalize output file", os_error_text(err != 0 ? err : errno));
    }
  }
  votes_.add_rival(display_, fresh);
  part_.drop(part_fd);
  if (!held) held = &committer_.list_file(ExtractedFile{display_, size, true});
  held->truncated = true;
  out.push_back(
      event::FileCompleted{display_, size, size, true, {}, {std::string(kCopiesDisagree)}});
  return VoteEnd::Done;
}

bool OutputStore::whole_copy_disagrees() {
  const auto cut = cut_in_place_.find(display_);
  if (cut == cut_in_place_.end() || cut->second.declared_size != current_.payload_size) {
    return false;
  }
  const RepeatVotes::Copy held{ops_->open_existing(part_.folder_fd(), final_name_.c_str()),
                               cut->second.in_place};
  const int copy_fd = ops_->open_existing(part_.folder_fd(), part_.name().c_str());
  if (held.fd < 0 || copy_fd < 0) {
    if (held.fd >= 0) ops_->close(held.fd);
    if (copy_fd >= 0) ops_->close(copy_fd);
    return false;
  }
  constexpr size_t kStretch = 64 * 1024;
  const auto mine = std::make_unique_for_overwrite<uint8_t[]>(kStretch);
  const auto theirs = std::make_unique_for_overwrite<uint8_t[]>(kStretch);
  bool differs = false;
  for (uint64_t at = 0; at < held.covered && !differs; at += kStretch) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kStretch, held.covered - at));
    // A held copy that cannot be read as far as it was known says nothing.
    if (read_exactly(*ops_, held.fd, theirs.get(), n, at) != 0 ||
        read_exactly(*ops_, copy_fd, mine.get(), n, at) != 0) {
      break;
    }
    differs = std::memcmp(mine.get(), theirs.get(), n) != 0;
  }
  ops_->close(copy_fd);
  if (!differs) {
    ops_->close(held.fd);
    return false;
  }
  // The cut copy votes, as far as it is certain, when the next copy comes.
  disagreeingRepeats += 1;
  votes_.open_dispute(display_);
  votes_.add_rival(display_, held);
  cut_in_place_.erase(cut);
  return true;
}

bool OutputStore::open_record_folder(const fs::path& relative_folder) {
  if (root_fd_ < 0) {
    // Say what is really there: something that is no folder, or nothing
    // that could be made one.
    const auto there = stat_at(AT_FDCWD, output_dir_.c_str(), true);
    if (there && !S_ISDIR(there->st_mode)) {
      fail(kCreateOutputDirectory, failure_text::kOutputFolderIsAFile);
    } else {
      fail(kCreateOutputDirectory, os_error_text(root_errno_ != 0 ? root_errno_ : ENOENT));
    }
    return false;
  }
  OpenedFolder opened = open_folder_below(*ops_, root_fd_, relative_folder);
  if (opened.fd < 0) fail(kCreateOutputDirectory, opened.error);
  part_.begin(opened.fd, final_path_.parent_path(), versions_ != nullptr);
  return opened.fd >= 0;
}

bool OutputStore::open_temp_file() {
  // The part files of a batch stay until it is committed: the numbers go on
  // after theirs instead of trying each of them again.
  if (committer_.nothing_staged()) part_names_.start_over();
  const std::string error = part_.create();
  if (!error.empty()) fail(kCreateOutputFile, error);
  return error.empty();
}

void OutputStore::discard_open_record() {
  part_.discard();
  record_ = RecordState::None;
}

void OutputStore::write(std::span<const uint8_t> bytes) {
  current_.written += bytes.size();
  if (part_.comparing()) {
    bytes = part_.compare(bytes);
    if (!part_.differs()) return;
    // A byte differs: the copy is not the held file, whatever the index says.
    compared_differs_ = true;
    if (repeat_ && repeat_outvoted()) return;
    write_out_compared();
  }
  if (const int err = part_.write(bytes); err != 0) {
    current_.damaged = true;
    fail(kWriteOutputFile, os_error_text(err));
  }
}

void OutputStore::write_out_compared() {
  // The copy is written as any other from here on: the part file holds what
  // it got so far. A loss brings it here too, and says nothing of whether
  // it is the held file: a rebuild may still make it that very file.
  if (!open_temp_file()) {
    part_.stop_comparing();
    current_.damaged = true;
    record_ = RecordState::Skipping;
  } else if (const HeldFileProbe::WriteOut out = part_.write_out(); out.write_error != 0) {
    current_.damaged = true;
    fail(kWriteOutputFile, os_error_text(out.write_error));
  } else if (!out.unchanged) {
    // The file changed by hand while the run read it: what was read again
    // is not the copy, so the copy is given up and the file left as it is.
    discard_open_record();
    record_ = RecordState::Skipping;
  }
}

void OutputStore::mark_damaged() {
  if (part_.comparing()) compared_until_loss();
  current_.damaged = true;
}

void OutputStore::lost_at(uint64_t at, LostBytes lost) {
  // Where a copy lost bytes is counted in what its part file holds.
  if (part_.comparing()) compared_until_loss();
  current_.damaged = true;
  if (!first_loss_) first_loss_ = at;
  // A repeat that contradicts a file held whole goes to the vote instead.
  if (rebuilder_ && record_ == RecordState::Open && !repeat_)
    losses_.push_back({at, lost.likely, lost.at_most});
}

void OutputStore::lost_somewhere(uint64_t from) {
  if (part_.comparing()) {
    // A repeat with a loss no one can place vouches for nothing: it gives
    // no vote and is not written.
    if (repeat_) {
      stop_comparing_repeat();
    } else {
      write_out_compared();
    }
  }
  current_.damaged = true;
  first_loss_ = std::min(first_loss_.value_or(from), from);
  loss_unplaced_ = true;
  losses_.clear();
}

uint32_t OutputStore::rebuild_with(int& part_fd) {
  const uint32_t copies = part_.rebuild(*rebuilder_, display_, current_, std::exchange(losses_, {}),
                                        failed(), committer_.syncs_each_file(), part_fd);
  if (copies == 0) return 0;
  // The whole file stands for this copy from now on.
  current_.damaged = false;
  current_.written = current_.payload_size;
  rebuiltFiles += 1;
  return copies;
}

bool OutputStore::look_at_final_name(StagedFile& f) const {
  const auto old = stat_at(part_.folder_fd(), final_name_.c_str(), true);
  if (!old && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return false;
  f.existed = old && S_ISREG(old->st_mode);
  f.old_size = f.existed ? static_cast<uint64_t>(old->st_size) : 0;
  return true;
}

void OutputStore::unknown_final_name(int part_fd) {
  // The disk cannot say what the name holds: renaming onto it could destroy
  // a file, so the copy goes and the run stops on the failure.
  fail(kFinalizeOutputFile, os_error_text(errno));
  part_.remove();
  closer_.close(part_fd);
}

void OutputStore::found_in_folder(int part_fd, uint64_t size, EventList& out) {
  // The folder has this very file: nothing is written.
  part_.drop(part_fd);
  alreadyInFolder += 1;
  versions_->found(display_, size);
  out.push_back(event::AlreadyInFolder{display_, size});
}

void OutputStore::finalize(EventList& out) {
  if (part_.comparing() && repeat_) {
    if (end_compared_repeat(out)) return;
    write_out_compared();
  }
  if (part_.comparing()) {
    if (!current_.damaged && !failed() && current_.written == current_.payload_size &&
        part_.same_at_end()) {
      // Every byte is the folder's file's, as a whole copy's.
      part_.stop_comparing();
      record_ = RecordState::None;
      folder_may_hold_ = false;
      if (rebuilder_) rebuilder_->forget(display_);
      naming_.settle_version(naming_.version_name(1));
      found_in_folder(-1, current_.payload_size, out);
      return;
    }
    write_out_compared();
  }
  const RecordState state = std::exchange(record_, RecordState::None);
  if (state == RecordState::None) return;

  // The part file stays open until its fate is known: when it is deleted, the
  // last close (and with it the freeing of its blocks) is left to the closer.
  int part_fd = -1;
  if (part_.writing()) {
    const PartFileWriter::Ending end = part_.finish(committer_.syncs_each_file());
    if (end.write_error != 0) fail(kWriteOutputFile, os_error_text(end.write_error));
    if (end.flush_error != 0) fail(kFlushOutputFile, os_error_text(end.flush_error));
    if (end.write_error != 0 || end.flush_error != 0 || end.sync_failed) current_.damaged = true;
    part_fd = end.fd;
  }

  if (state == RecordState::Skipping) {
    const auto kept = stat_at(AT_FDCWD, final_path_.c_str(), true);
    out.push_back(event::FileCompleted{display_, kept ? static_cast<uint64_t>(kept->st_size) : 0,
                                       current_.payload_size, false});
    return;
  }

  // What a cut copy holds in place: the bytes before its first loss.
  const uint64_t in_place = std::min(first_loss_.value_or(current_.written), current_.written);
  // And where it lost bytes, for a later run's copies to fill in.
  CutFileMap map;
  if (versions_ && rebuilder_ && current_.damaged) map.losses = losses_;
  uint32_t rebuilt_from = 0;
  bool agreed = false;
  if (repeat_ || votes_.disputed(display_)) {
    const VoteEnd end = settle_by_votes(part_fd, out);
    if (end == VoteEnd::Done) return;
    agreed = end == VoteEnd::Agreed;
  } else if (rebuilder_ && !loss_unplaced_) {
    rebuilt_from = rebuild_with(part_fd);
  }
  StagedFile staged;
  if (versions_ && !failed()) staged.digest = part_.digest(rebuilt_from > 0 || agreed);
  if (const auto part = stat_at(part_.folder_fd(), part_.name().c_str(), false)) {
    staged.part = *part;
    staged.new_size = static_cast<uint64_t>(part->st_size);
  }
  staged.truncated =
      NewCopy::of(current_.payload_size, current_.written, current_.damaged, staged.new_size)
          .truncated;
  staged.declared_size = current_.payload_size;
  staged.known_from_start =
      staged.truncated ? std::min(staged.new_size, in_place) : staged.new_size;
  if (staged.truncated && rebuilt_from == 0 && !agreed && !failed() && !map.losses.empty() &&
      staged.new_size == current_.written) {
    if (current_.next_record_follows) map.end = CopyRebuilder::CopyEnd::AtFileEnd;
    staged.cut_map = encode_cut_file_map(map);
  }
  if (!look_at_final_name(staged)) return unknown_final_name(part_fd);

  // A file of the name the folder held whole (or put there by hand) is
  // never replaced: the copy is compared with the versions of its name.
  if (std::exchange(folder_may_hold_, false) && staged.existed &&
      versions_->held(display_, final_path_) == FolderVersions::Held::Whole) {
    if (staged.truncated || staged.digest.empty()) {
      // A damaged copy never replaces a whole file, and cannot tell whether
      // it is another version: the file stays as it is.
      part_.drop(part_fd);
      out.push_back(event::FileCompleted{display_, staged.old_size, current_.payload_size, false});
      return;
    }
    const auto [version, same] =
        versions_->settle(naming_, part_.folder_fd(), part_.name(), staged.new_size, staged.digest,
                          std::exchange(compared_differs_, false));
    set_record_name(version);
    if (same) return found_in_folder(part_fd, staged.new_size, out);
    if (!look_at_final_name(staged)) return unknown_final_name(part_fd);
  }

  staged.display = display_;
  const std::optional<HeldCopy> held = committer_.held_copy(staged);
  // A whole copy does not take the place of a cut one unseen: where the two
  // differ on a byte the cut one received in place, one of them lost or
  // changed bytes unnoticed, and further copies settle it.
  const bool disagrees = !staged.truncated && held && held->truncated && whole_copy_disagrees();
  if (disagrees) {
    staged.truncated = true;
    staged.known_from_start = 0;
    staged.incomplete_reason = std::string(kCopiesDisagree);
  }
  if (!disagrees &&
      judge_copy(held, NewCopy{staged.new_size, staged.truncated}) == CopyVerdict::KeepHeld) {
    // The copy on disk is at least as good: keep it.
    part_.remove();
    closer_.close(part_fd);
    staged.keep_old = true;
    staged.truncated = held->truncated;
  } else {
    if (naming_.names_a_recording(final_path_)) {
      fail(kFinalizeOutputFile, failure_text::kResolvesToRecording);
      part_.drop(part_fd);
      return;
    }
    if (part_fd >= 0) ops_->close(part_fd);
    committer_.note_folder(part_.folder_fd());
  }

  staged.rebuilt_from = rebuilt_from;
  if (!staged.keep_old) {
    // What the name holds from now on, as far as a later whole copy needs
    // to be compared with it.
    if (staged.truncated && !disagrees && staged.known_from_start > 0) {
      cut_in_place_[display_] = {staged.declared_size, staged.known_from_start};
    } else {
      cut_in_place_.erase(display_);
    }
  }
  RecordPartFile::Handed handed = part_.hand_over();
  staged.folder_fd = handed.folder_fd;
  staged.temp_name = std::move(handed.name);
  staged.final_name = final_name_;
  staged.temp_path = std::move(handed.shown_path);
  committer_.stage(std::move(staged), out);
}

}  // namespace zarvin
