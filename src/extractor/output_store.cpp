#include "extractor/output_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/path_text.h"
#include "base/os_error.h"
#include "extractor/folder_index.h"
#include "extractor/process_alive.h"
#include "logging/atomic_write.h"

namespace zarvin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLeavesOutputFolder =
    "the target directory leaves the output folder via a symlink";
constexpr const char* kResolvesToRecording =
    "the target resolves to an input recording via a symlink";
constexpr const char* kNoFreeTempName = "no free temp name next to output file";
constexpr const char* kOutputFolderIsAFile = "the output folder is a file";
// The longest path, with its terminating NUL, that the system's calls take:
// a file whose full path is longer can be written through folder handles but
// opened by no ordinary program.
constexpr size_t kPathMax = 4096;
constexpr int kTempNameAttempts = 100;

constexpr std::string_view kPartPrefix = ".zarvin-part-";

// The process id in a temporary name "{prefix}{pid}-{n}{suffix}", or 0 when
// the name is not one.
pid_t temp_file_owner(std::string_view name, std::string_view prefix, std::string_view suffix = {}) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return 0;
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  const auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1)) || dash > 9) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) pid = pid * 10 + (c - '0');
  return pid;
}

// How deep below the output folder leftover part files are looked for.
constexpr int kLeftoverSearchDepth = 64;

}  // namespace

OutputStore::OutputStore(fs::path output_dir) : OutputStore(std::move(output_dir), FileOps::system()) {}

OutputStore::OutputStore(fs::path output_dir, FileOps& ops)
    : ops_(&ops),
      background_(ops),
      closer_(ops),
      output_dir_(std::move(output_dir)),
      marks_(ops) {}

OutputStore::~OutputStore() {
  discard_open_record();
  close_record_folder();
  // Whoever read the events is gone; the files still get their names.
  batch_events_ = nullptr;
  flush_batches();
  for (const auto& device : other_devices_) ops_->close(device.second);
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
  part_prefix_ = std::string(kPartPrefix) + std::to_string(::getpid()) + "-";
  if (root_fd_ >= 0) {
    if (const auto st = stat_at(root_fd_, ".", true)) root_device_ = st->st_dev;
  }
  {
    std::error_code ec;
    const fs::path absolute = fs::absolute(output_dir_, ec);
    full_dir_length_ = path_text(ec ? output_dir_ : absolute).size();
  }
  canonical_output_dir_ = ops_->canonical(output_dir_);
  std::vector<std::string> input_paths;
  for (const auto& source : sources) {
    if (auto canonical = ops_->canonical(source)) input_paths.push_back(unicode_lower(path_text(*canonical)));
  }
  naming_.configure(output_dir_, canonical_output_dir_, std::move(input_paths), *ops_);
  if (root_fd_ >= 0) leftover_part_files_removed = remove_leftover_part_files();
  incomplete_leftovers = marks_.open(root_fd_);
  if (index_) {
    for (const ExtractedFile& f : incomplete_leftovers) cut_in_folder_.insert(f.name);
    const auto marked_cut = [this](std::string_view name) { return cut_in_folder_.contains(std::string(name)); };
    if (root_fd_ < 0 || !index_->open(output_dir_, index_note_, marked_cut)) {
      // Without the folder's memory nothing can be judged the same: files
      // are written as in a run without update mode.
      if (root_fd_ >= 0) index_note_("{\"type\":\"folderIndexUnavailable\"}");
      index_.reset();
    } else {
      naming_.reuse_existing([this](const fs::path& relative) {
        const auto st = stat_at(AT_FDCWD, (output_dir_ / relative).c_str(), false);
        return st && S_ISREG(st->st_mode);
      });
    }
  }
}

void OutputStore::update_folder(FolderIndex::Note note) {
  index_ = std::make_unique<FolderIndex>();
  index_note_ = std::move(note);
}

void OutputStore::set_record_name(const fs::path& relative) {
  display_ = zarvin::display_name(relative);
  final_path_ = output_dir_ / relative;
  final_name_ = relative.filename().string();
}

void OutputStore::weigh_against_folder() {
  compare_ = false;
  // This run's own file under the name is judged as in any run.
  if (find_file(display_)) return;
  const auto st = stat_at(AT_FDCWD, final_path_.c_str(), false);
  if (!st || !S_ISREG(st->st_mode)) return;
  // A file left cut is completed in place by a better copy.
  if (cut_in_folder_.contains(display_)) return;
  if (const auto row = index_->find(display_); row && !row->complete) return;
  // A whole file (or one whose wholeness nobody knows: put there by hand)
  // is never replaced: once the copy is written, it is compared with the
  // versions the folder holds under the name and its numbered names.
  compare_ = true;
}

bool OutputStore::settle_against_versions(uint64_t size) {
  for (uint64_t n = 1;; ++n) {
    const fs::path relative = naming_.version_name(n);
    if (naming_.is_taken_in_run(relative)) continue;
    const std::string display = zarvin::display_name(relative);
    const auto st = stat_at(AT_FDCWD, (output_dir_ / relative).c_str(), false);
    if (!st) {
      // The first free name: another version.
      naming_.settle_version(relative);
      set_record_name(relative);
      return false;
    }
    if (!S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) != size) continue;
    // A cut version is another file, whatever its start holds.
    if (cut_in_folder_.contains(display)) continue;
    if (const auto row = index_->find(display); row && !row->complete) continue;
    const auto now = index_->current(display);
    if (now && now->size == size && now->sha256 == written_sha256_) {
      naming_.settle_version(relative);
      set_record_name(relative);
      return true;
    }
  }
}

void OutputStore::remember(const StagedFile& f) {
  struct stat st;
  if (ops_->stat_at(f.folder_fd, f.final_name.c_str(), &st, false) != 0) return;
  const int64_t now = FolderIndex::now_ms();
  index_->put(FolderEntry{f.display, static_cast<uint64_t>(st.st_size),
                          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                          f.sha256, !f.truncated, now, now, f.declared_size,
                          f.known_from_start});
}

// Part files are named after the process that writes them; one whose process
// no longer exists is what a killed run left behind. So are the temporary
// reports of such a run at the top of the folder. A live process's files
// (this one's included) and every other name stay.
uint64_t OutputStore::remove_leftover_part_files() {
  uint64_t removed = 0;
  struct Level {
    DIR* dir;
    int depth;
  };
  std::vector<Level> pending;
  const int top = ::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0);
  if (top < 0) return 0;
  if (DIR* d = ::fdopendir(top)) {
    pending.push_back({d, 0});
  } else {
    ops_->close(top);
  }
  while (!pending.empty()) {
    const Level level = pending.back();
    pending.pop_back();
    const int dir = ::dirfd(level.dir);
    while (const dirent* entry = ::readdir(level.dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        const auto st = stat_at(dir, entry->d_name, false);
        if (!st) continue;
        type = S_ISDIR(st->st_mode) ? DT_DIR : S_ISREG(st->st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (level.depth + 1 >= kLeftoverSearchDepth) continue;
        // The folder's memory holds no output and no part file.
        if (level.depth == 0 && name == kFolderMemoryName) continue;
        const int sub = ops_->open_folder(dir, entry->d_name);
        if (sub < 0) continue;
        if (DIR* d = ::fdopendir(sub)) {
          pending.push_back({d, level.depth + 1});
        } else {
          ops_->close(sub);
        }
        continue;
      }
      if (type != DT_REG) continue;
      if (const pid_t owner = temp_file_owner(name, kPartPrefix);
          owner > 0 && process_is_gone(owner) && ops_->unlink(dir, entry->d_name) == 0) {
        ++removed;
      } else if (const pid_t writer = level.depth == 0 ? temp_file_owner(name, kReportTempPrefix, kReportTempSuffix) : 0;
                 writer > 0 && process_is_gone(writer) && ops_->unlink(dir, entry->d_name) == 0) {
        ++leftover_report_temps_removed;
      }
    }
    ::closedir(level.dir);
  }
  return removed;
}

std::optional<struct stat> OutputStore::stat_at(int dir, const char* name, bool follow) const {
  struct stat st;
  if (ops_->stat_at(dir, name, &st, follow) != 0) return std::nullopt;
  return st;
}

void OutputStore::fail(const char* verb, const std::string& error) {
  fail_for(display_, verb, error);
}

void OutputStore::fail_for(const std::string& display, const char* verb, const std::string& error) {
  if (failed()) return;
  failure_ = Status::io_error(std::string("Could not ") + verb + " for \"" + display + "\": " +
                              error + " \u2014 check free disk space and permissions");
}

OutputStore::BeginResult OutputStore::begin_record(std::span<const uint8_t> name,
                                                   uint64_t size) {
  // A record left open (never finalized) is dropped rather than leaked.
  discard_open_record();
  close_record_folder();

  current_ = CurrentRecord{.payload_size = size};
  losses_.clear();
  first_loss_.reset();
  temp_path_.clear();
  temp_name_.clear();

  fs::path relative = naming_.derive_output_name(name);
  display_ = zarvin::display_name(relative);
  final_path_ = output_dir_ / relative;
  final_name_ = relative.filename().string();
  // The repeat check and the judgement at the end read this name's final
  // state: a batch holding it is closed first. So is one holding a file
  // where this record needs a folder: the file is in the way, as it would
  // be had it been renamed at once.
  if (!unnamed_.empty()) {
    bool held = unnamed_.contains(display_);
    for (fs::path up = relative.parent_path(); !held && !up.empty(); up = up.parent_path()) {
      held = unnamed_.contains(zarvin::display_name(up));
    }
    if (held) settle();
  }

  if (const ExtractedFile* kept = find_file(display_); kept && !kept->truncated) {
    skipped_repeats += 1;
    record_ = RecordState::Skipping;
    return {BeginKind::Repeat, kept->size};
  }
  if (index_) {
    if (const auto same = already_.find(display_); same != already_.end()) {
      skipped_repeats += 1;
      record_ = RecordState::Skipping;
      return {BeginKind::Repeat, same->second};
    }
    weigh_against_folder();
  }

  if (path_too_long(relative) || !guard_directories(relative.parent_path())) {
    record_ = RecordState::None;
    return {BeginKind::Failed, 0};
  }
  if (!open_temp_file()) {
    close_record_folder();
    record_ = RecordState::None;
    return {BeginKind::Failed, 0};
  }
  record_ = RecordState::Open;
  if (index_ && rebuilder_) seed_from_folder();
  return {BeginKind::Opened, 0};
}

void OutputStore::seed_from_folder() {
  if (find_file(display_) || !seeded_.insert(display_).second) return;
  const auto row = index_->find(display_);
  if (!row || row->complete || row->known_from_start == 0 ||
      row->declared_size != current_.payload_size) {
    return;
  }
  // Only the very file the row describes: not one changed since.
  const auto st = stat_at(folder_fd_, final_name_.c_str(), false);
  if (!st || !S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) != row->size ||
      static_cast<int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec != row->mtime_ns) {
    return;
  }
  const int fd = ops_->open_existing(folder_fd_, final_name_.c_str());
  if (fd < 0) return;
  rebuilder_->add_copy(display_, current_.payload_size, fd,
                       std::min(row->known_from_start, row->size), {});
}

bool OutputStore::path_too_long(const fs::path& relative) {
  const std::string text = path_text(relative);
  const size_t slash = text.rfind('/');
  const size_t folder = full_dir_length_ + (slash == std::string::npos ? 0 : 1 + slash);
  const size_t file = full_dir_length_ + 1 + text.size();
  // The part file is written beside the final name; its number may have up
  // to 20 digits.
  const size_t part = folder + 1 + part_prefix_.size() + 20;
  if (folder >= kPathMax) {
    fail("create output directory", os_error_text(ENAMETOOLONG));
  } else if (file >= kPathMax || part >= kPathMax) {
    fail("create output file", os_error_text(ENAMETOOLONG));
  } else {
    return false;
  }
  return true;
}

// Opens the record's folder below the output folder, creating what is
// missing, one component at a time and never through a link: a folder that is
// swapped for a link while the run goes on is refused, or the folder that was
// really there is kept open and written into.
bool OutputStore::guard_directories(const fs::path& relative_folder) {
  if (root_fd_ < 0) {
    // Say what is really there: something that is no folder, or nothing
    // that could be made one.
    const auto there = stat_at(AT_FDCWD, output_dir_.c_str(), true);
    if (there && !S_ISDIR(there->st_mode)) {
      fail("create output directory", kOutputFolderIsAFile);
    } else {
      fail("create output directory", os_error_text(root_errno_ != 0 ? root_errno_ : ENOENT));
    }
    return false;
  }
  std::vector<std::string> parts;
  for (const auto& part : relative_folder) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == ".." || text == "/") {
      fail("create output directory", kLeavesOutputFolder);
      return false;
    }
    parts.push_back(text);
  }
  if (parts.empty()) {
    folder_fd_ = ::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0);
    if (folder_fd_ < 0) {
      fail("create output directory", os_error_text(errno));
      return false;
    }
    return true;
  }

  // The whole way in one call where the system can check it; the walk below
  // otherwise, and to create what is missing.
  const int direct = ops_->open_folder_beneath(root_fd_, relative_folder.c_str());
  if (direct >= 0) {
    folder_fd_ = direct;
    return true;
  }
  if (errno == ELOOP || errno == EXDEV) {
    fail("create output directory", kLeavesOutputFolder);
    return false;
  }

  int at = root_fd_;
  for (size_t i = 0; i < parts.size(); ++i) {
    const char* part = parts[i].c_str();
    const bool last = i + 1 == parts.size();
    int next = -1;
    int err = 0;
    // A folder that vanishes between mkdir and open is made again, a few times.
    for (int attempt = 0; attempt < 3 && next < 0; ++attempt) {
      next = ops_->open_folder(at, part);
      if (next >= 0) break;
      err = errno;
      if (err != ENOENT) break;
      if (ops_->make_folder(at, part) != 0 && errno != EEXIST) {
        err = errno;
        break;
      }
    }
    if (next < 0) {
      const auto st = stat_at(at, parts[i].c_str(), false);
      if (at != root_fd_) ops_->close(at);
      // A link makes the open fail (ELOOP, or ENOTDIR on some systems); it
      // may have been swapped again by the time it is looked at.
      const bool other_file = st && !S_ISLNK(st->st_mode) && !S_ISDIR(st->st_mode);
      if (err == ELOOP || (err == ENOTDIR && !other_file)) {
        fail("create output directory", kLeavesOutputFolder);
      } else if (err == ENOTDIR) {
        // Something other than a folder in the way: what mkdir of the whole
        // path would have said.
        fail("create output directory", os_error_text(last ? EEXIST : ENOTDIR));
      } else {
        fail("create output directory", os_error_text(err));
      }
      return false;
    }
    if (at != root_fd_) ops_->close(at);
    at = next;
  }
  folder_fd_ = at;
  return true;
}

void OutputStore::close_record_folder() {
  if (folder_fd_ >= 0) ops_->close(folder_fd_);
  folder_fd_ = -1;
}

void OutputStore::remove_part_file() {
  if (!temp_name_.empty() && folder_fd_ >= 0) ops_->unlink(folder_fd_, temp_name_.c_str());
}

bool OutputStore::open_temp_file() {
  const fs::path dir = final_path_.parent_path();
  // The part files of a batch stay until it is committed: the numbers go on
  // after theirs instead of trying each of them again.
  if (staged_.empty()) next_part_number_ = 0;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string candidate = part_prefix_ + std::to_string(next_part_number_++);
    int fd = ops_->create_exclusive(folder_fd_, candidate.c_str());
    if (fd >= 0) {
      temp_path_ = dir / candidate;
      temp_name_ = std::move(candidate);
      fd_ = fd;
      hash_.reset();
      half_ = 0;
      buffered_ = 0;
      unsynced_ = 0;
      sync_failed_ = false;
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
      return true;
    }
    int err = errno;
    if (err == EEXIST) continue;
    fail("create output file", os_error_text(err));
    return false;
  }
  fail("create output file", kNoFreeTempName);
  return false;
}

bool OutputStore::collect_background_write(bool idle) {
  const BackgroundWriter::Outcome outcome = idle ? background_.wait_idle() : background_.wait();
  if (outcome.sync_failed) sync_failed_ = true;
  if (outcome.write_error == 0) return true;
  current_.damaged = true;
  fail("write output file", os_error_text(outcome.write_error));
  close_writer();
  return false;
}

void OutputStore::hand_over_full_half() {
  // The other half is reused next, so its write must be over.
  if (!collect_background_write(false)) return;
  unsynced_ += kHalfSize;
  const bool sync = unsynced_ >= kDataSyncInterval;
  if (sync) unsynced_ = 0;
  background_.submit(fd_, buffer_.get() + half_ * kHalfSize, kHalfSize, sync, index_ ? &hash_ : nullptr);
  half_ ^= 1;
  buffered_ = 0;
}

// Writes out what the half being filled holds; returns 0 or an errno value.
int OutputStore::flush_partial_half() {
  if (buffered_ == 0) return 0;
  if (index_) hash_.update({buffer_.get() + half_ * kHalfSize, buffered_});
  // Nothing is in flight here: the last piece is written on this thread,
  // which spares every small file a hand-over to the writer and back.
  const int err = background_.write_now(fd_, buffer_.get() + half_ * kHalfSize, buffered_);
  buffered_ = 0;
  return err;
}

void OutputStore::close_writer() {
  if (fd_ >= 0) {
    background_.wait_idle();  // the file stays open while a write or sync is in flight
    ops_->close(fd_);
  }
  fd_ = -1;
  half_ = 0;
  buffered_ = 0;
}

void OutputStore::discard_open_record() {
  if (record_ == RecordState::Open) {
    background_.wait_idle();  // nothing may be in flight when the file goes
    remove_part_file();
    closer_.close(std::exchange(fd_, -1));
    buffered_ = 0;
    temp_path_.clear();
    temp_name_.clear();
  }
  record_ = RecordState::None;
}

void OutputStore::write(std::span<const uint8_t> bytes) {
  current_.written += bytes.size();
  while (fd_ >= 0 && !bytes.empty()) {
    const size_t take = std::min(bytes.size(), kHalfSize - buffered_);
    std::memcpy(buffer_.get() + half_ * kHalfSize + buffered_, bytes.data(), take);
    buffered_ += take;
    bytes = bytes.subspan(take);
    if (buffered_ == kHalfSize) hand_over_full_half();
  }
}

void OutputStore::rebuild_from_copies(bool on) {
  rebuilder_ = on ? std::make_unique<CopyRebuilder>() : nullptr;
}

void OutputStore::lost_at(uint64_t at, LostBytes lost) {
  current_.damaged = true;
  if (!first_loss_) first_loss_ = at;
  if (rebuilder_ && record_ == RecordState::Open) losses_.push_back({at, lost.likely, lost.at_most});
}

uint32_t OutputStore::rebuild_with(int& part_fd) {
  const uint64_t size = current_.payload_size;
  struct stat st {};
  const bool readable = part_fd >= 0 && ::fstat(part_fd, &st) == 0;
  const bool whole = readable && !current_.damaged && current_.written == size &&
                     static_cast<uint64_t>(st.st_size) == size;
  if (whole || !readable || size == 0 || failed()) {
    // A whole copy needs no other, and a copy that could not be written out
    // is no help.
    rebuilder_->forget(display_);
    return 0;
  }
  // The part file was opened for writing: the rebuilder reads the copy
  // through a descriptor of its own, which keeps it after the name is gone.
  const int copy = ops_->open_existing(folder_fd_, temp_name_.c_str());
  if (copy < 0) return 0;
  if (!rebuilder_->add_copy(display_, size, copy, static_cast<uint64_t>(st.st_size),
                            std::exchange(losses_, {}))) {
    return 0;
  }
  const uint32_t copies = rebuilder_->copies_used(display_);

  // Every byte is placed: the whole file goes into a part file of its own,
  // which then stands for this copy. Any failure leaves the copy as it is.
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    name = part_prefix_ + std::to_string(next_part_number_++);
    fd = ops_->create_exclusive(folder_fd_, name.c_str());
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return 0;
  int err = rebuilder_->write_file(display_, fd, *ops_);
  if (err == 0 && syncs_each_file() && ops_->full_sync(fd) != 0) err = errno;
  rebuilder_->forget(display_);
  if (err != 0) {
    ops_->unlink(folder_fd_, name.c_str());
    ops_->close(fd);
    return 0;
  }
  remove_part_file();
  closer_.close(part_fd);
  part_fd = fd;
  temp_path_ = temp_path_.parent_path() / name;
  temp_name_ = std::move(name);
  current_.damaged = false;
  current_.written = size;
  rebuiltFiles += 1;
  return copies;
}

bool OutputStore::resolves_to_input(const fs::path& path) const {
  return naming_.names_a_recording(path);
}

void OutputStore::finalize(EventList& out) {
  const RecordState state = std::exchange(record_, RecordState::None);
  if (state == RecordState::None) return;

  // The part file stays open until its fate is known: when it is deleted, the
  // last close (and with it the freeing of its blocks) is left to the closer.
  int part_fd = -1;
  if (fd_ >= 0 && collect_background_write(true)) {
    if (int err = flush_partial_half(); err != 0) {
      current_.damaged = true;
      fail("flush output file", os_error_text(err));
    } else if ((syncs_each_file() && ops_->full_sync(fd_) != 0) || sync_failed_) {
      current_.damaged = true;
    }
    part_fd = std::exchange(fd_, -1);
    buffered_ = 0;
  }

  if (state == RecordState::Skipping) {
    const auto kept = stat_at(AT_FDCWD, final_path_.c_str(), true);
    out.push_back(event::FileCompleted{
        display_, kept ? static_cast<uint64_t>(kept->st_size) : 0, current_.payload_size, false});
    return;
  }

  // What a cut copy holds in place: the bytes before its first loss.
  const uint64_t in_place = first_loss_ ? std::min(*first_loss_, current_.written) : current_.written;
  const uint32_t rebuilt_from = rebuilder_ ? rebuild_with(part_fd) : 0;
  if (index_) {
    // Taken as the bytes were written; a copy put together from others was
    // written by the rebuilder and is read once more.
    written_sha256_ = hash_.hex_digest();
    if (failed()) {
      written_sha256_.clear();
    } else if (rebuilt_from > 0) {
      written_sha256_.clear();
      if (const int fd = ops_->open_existing(folder_fd_, temp_name_.c_str()); fd >= 0) {
        written_sha256_ = sha256_of_file(fd).value_or("");
        ops_->close(fd);
      }
    }
  }
  const auto part = stat_at(folder_fd_, temp_name_.c_str(), false);
  StagedFile staged;
  if (part) staged.part = *part;
  staged.new_size = part ? static_cast<uint64_t>(part->st_size) : 0;
  staged.truncated = current_.written < current_.payload_size || current_.damaged ||
                     staged.new_size != current_.payload_size;
  auto old = stat_at(folder_fd_, final_name_.c_str(), true);
  staged.existed = old && S_ISREG(old->st_mode);
  staged.old_size = staged.existed ? static_cast<uint64_t>(old->st_size) : 0;

  if (std::exchange(compare_, false) && staged.existed) {
    if (staged.truncated || written_sha256_.empty()) {
      // A damaged copy never replaces a whole file, and cannot tell whether
      // it is another version: the file stays as it is.
      remove_part_file();
      closer_.close(part_fd);
      close_record_folder();
      out.push_back(event::FileCompleted{display_, staged.old_size, current_.payload_size, false});
      return;
    }
    if (settle_against_versions(staged.new_size)) {
      // The folder has this very file: nothing is written.
      remove_part_file();
      closer_.close(part_fd);
      close_record_folder();
      alreadyInFolder += 1;
      already_.emplace(display_, staged.new_size);
      if (auto row = index_->find(display_)) {
        row->last_seen_ms = FolderIndex::now_ms();
        index_->put(*row);
      }
      out.push_back(event::AlreadyInFolder{display_, staged.new_size});
      return;
    }
    old = stat_at(folder_fd_, final_name_.c_str(), true);
    staged.existed = old && S_ISREG(old->st_mode);
    staged.old_size = staged.existed ? static_cast<uint64_t>(old->st_size) : 0;
  }

  if (staged.existed && staged.truncated && staged.new_size <= staged.old_size) {
    // The copy on disk is at least as good: keep it.
    remove_part_file();
    closer_.close(part_fd);
    staged.keep_old = true;
    const ExtractedFile* entry = find_file(display_);
    staged.truncated = entry ? entry->truncated : true;
  } else {
    if (resolves_to_input(final_path_)) {
      fail("finalize output file", kResolvesToRecording);
      remove_part_file();
      closer_.close(part_fd);
      close_record_folder();
      return;
    }
    if (part_fd >= 0) ops_->close(part_fd);
    if (batch_) {
      // The folder's file system must be flushed along with the batch.
      const auto folder = stat_at(folder_fd_, ".", true);
      if (folder && folder->st_dev != root_device_ &&
          std::none_of(other_devices_.begin(), other_devices_.end(),
                       [&](const auto& d) { return d.first == folder->st_dev; })) {
        const int fd = ::fcntl(folder_fd_, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) other_devices_.emplace_back(folder->st_dev, fd);
      }
    }
  }

  // Written out now, with the outcome the batch's flush is expected to give;
  // the commit corrects them when it does not.
  if (staged.existed && !staged.keep_old) {
    promotions += 1;
    staged.promoted_at = out.size();
    out.push_back(event::Promoted{display_, staged.old_size, staged.new_size, staged.truncated});
  }
  staged.completed_at = out.size();
  out.push_back(event::FileCompleted{display_, staged.keep_old ? staged.old_size : staged.new_size,
                                     current_.payload_size, staged.truncated,
                                     CountIfAny{rebuilt_from}});

  staged.folder_fd = std::exchange(folder_fd_, -1);
  staged.display = display_;
  if (index_) staged.sha256 = std::move(written_sha256_);
  staged.declared_size = current_.payload_size;
  staged.known_from_start =
      staged.truncated ? std::min(staged.new_size, rebuilt_from > 0 ? staged.new_size : in_place)
                       : staged.new_size;
  staged.temp_name = std::move(temp_name_);
  staged.final_name = final_name_;
  staged.temp_path = std::move(temp_path_);
  temp_name_.clear();
  temp_path_.clear();
  if (staged_.empty()) {
    batch_events_ = &out;
    batch_opened_ = Clock::now();
  }
  staged_bytes_ += staged.new_size;
  unnamed_.insert(staged.display);
  staged_.push_back(std::move(staged));

  if (!batch_ || staged_.size() >= batch_->max_files || staged_bytes_ >= batch_->max_bytes) {
    commit_batch();
  }
}

bool OutputStore::syncs_each_file() const {
#ifdef __APPLE__
  // fsync on macOS leaves the data in the drive's cache and there is no
  // flush of a whole file system; each file gets F_FULLFSYNC of its own.
  return true;
#else
  return !batch_;
#endif
}

void OutputStore::commit_batch() {
  if (staged_.empty()) return;
  if (!batch_) {
    // Each file was synced on its own.
    rename_batch(staged_, true);
    if (index_) index_->commit();
    staged_.clear();
    unnamed_.clear();
    staged_bytes_ = 0;
    return;
  }
  take_flush(true);
  start_flush();
}

bool OutputStore::mark_if_cut(StagedFile& f) {
  if (f.marked || f.keep_old || !f.truncated) return false;
  f.marked = true;
  f.mark_error = marks_.add(f.display, f.new_size, f.part);
  return f.mark_error == 0;
}

void OutputStore::start_flush() {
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
  if (!flusher_) flusher_ = std::make_unique<BackgroundFlusher>(*ops_, batch_->flush_in_background);
  flusher_->start(std::move(fds));
  take_flush(false);
}

void OutputStore::take_flush(bool wait) {
  if (!flusher_ || !flusher_->busy()) return;
  const std::optional<bool> flushed = wait ? flusher_->wait() : flusher_->poll();
  if (!flushed) return;
  names_riding_from_.reset();
  if (flushing_.empty()) return;
  const size_t first_event = flushing_.front().promoted_at.value_or(flushing_.front().completed_at);
  const size_t events_before = batch_events_ ? batch_events_->size() : 0;
  const bool renamed = rename_batch(flushing_, *flushed);
  if (index_) index_->commit();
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

bool OutputStore::rename_batch(std::vector<StagedFile>& batch, bool flushed) {
  bool renamed = false;
  // Files found cut only now (each synced on its own, or after a failed
  // flush) get their marks here, synced before any of them is renamed.
  bool marked_now = false;
  for (StagedFile& f : batch) {
    if (!flushed) {
      if (f.existed && f.new_size <= f.old_size) continue;  // the copy on disk stays
      f.truncated = true;
    }
    marked_now = mark_if_cut(f) || marked_now;
  }
  if (marked_now) marks_.sync();
  for (StagedFile& f : batch) {
    if (!flushed) {
      // What a failed sync of each file would have done.
      f.truncated = true;
      if (!f.keep_old && f.existed && f.new_size <= f.old_size) {
        if (!f.temp_name.empty()) ops_->unlink(f.folder_fd, f.temp_name.c_str());
        f.keep_old = true;
        f.promotion_dropped = true;
        promotions -= 1;
        const ExtractedFile* entry = find_file(f.display);
        f.truncated = entry ? entry->truncated : true;
      }
    }
    if (!f.keep_old) {
      // The copy being replaced is held open across the rename: its blocks
      // are freed by the closer. Not through a link: only a file that is
      // really replaced.
      const int replaced_fd = f.existed ? ops_->open_existing(f.folder_fd, f.final_name.c_str()) : -1;
      // A cut file whose mark could not be written keeps its part file.
      if (f.mark_error != 0 || ops_->rename(f.folder_fd, f.temp_name.c_str(), f.final_name.c_str()) != 0) {
        const int err = f.mark_error != 0 ? f.mark_error : errno;
        if (replaced_fd >= 0) ops_->close(replaced_fd);
        fail_for(f.display, "finalize output file", os_error_text(err));
        failure_ = failure_.with_suffix("; recoverable temporary file: " + path_text(f.temp_path));
        if (f.existed) promotions -= 1;
        f.rename_failed = true;
      } else {
        closer_.close(replaced_fd);
        renamed = true;
        if (index_) remember(f);
      }
    }
    ops_->close(f.folder_fd);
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
    for (auto f = batch.rbegin(); f != batch.rend(); ++f) {
      const auto at = [&](size_t i) { return events.begin() + static_cast<std::ptrdiff_t>(i); };
      if (f->rename_failed) {
        events.erase(at(f->completed_at));
        if (f->promoted_at) events.erase(at(*f->promoted_at));
        continue;
      }
      auto& done = std::get<event::FileCompleted>(events[f->completed_at]);
      done.size = f->keep_old ? f->old_size : f->new_size;
      done.truncated = f->truncated;
      if (f->promoted_at) {
        if (f->promotion_dropped) {
          events.erase(at(*f->promoted_at));
        } else {
          std::get<event::Promoted>(events[*f->promoted_at]).new_truncated = f->truncated;
        }
      }
    }
  }
  return renamed;
}

void OutputStore::settle() {
  commit_batch();
  take_flush(true);
}

void OutputStore::batch_durability(BatchLimits limits) { batch_ = limits; }

size_t OutputStore::held_from() const {
  // The earliest of what still waits; the lists are in that order.
  if (names_riding_from_) return *names_riding_from_;
  if (names_held_from_) return *names_held_from_;
  for (const auto* batch : {&flushing_, &staged_}) {
    if (!batch->empty()) return batch->front().promoted_at.value_or(batch->front().completed_at);
  }
  return kNothingHeld;
}

void OutputStore::events_taken(size_t count) {
  if (names_riding_from_) *names_riding_from_ -= count;
  if (names_held_from_) *names_held_from_ -= count;
  for (auto* batch : {&flushing_, &staged_}) {
    for (StagedFile& f : *batch) {
      f.completed_at -= count;
      if (f.promoted_at) *f.promoted_at -= count;
    }
  }
}

void OutputStore::tick() {
  if (!batch_) return;
  take_flush(false);
  const Clock::time_point now = Clock::now();
  if (!staged_.empty() && now - batch_opened_ >= batch_->max_age) {
    commit_batch();
  } else if (names_held_from_ && !(flusher_ && flusher_->busy()) &&
             now - names_made_ >= batch_->max_age) {
    // The names need a flush of their own.
    start_flush();
  }
}

void OutputStore::flush_batches() {
  settle();
  if (names_held_from_) {
    start_flush();
    take_flush(true);
  }
}

std::vector<ExtractedFile> OutputStore::take_files() {
  file_index_.clear();
  return std::exchange(files_, {});
}

ExtractedFile* OutputStore::find_file(const std::string& display) {
  const std::optional<size_t> row = file_index_.find(display);
  return row ? &files_[*row] : nullptr;
}

Status OutputStore::take_failure() { return std::exchange(failure_, Status::ok()); }

}  // namespace zarvin
