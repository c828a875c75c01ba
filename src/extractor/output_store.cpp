#include "extractor/output_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "extractor/os_error.h"

namespace zarvin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLeavesOutputFolder =
    "the target directory leaves the output folder via a symlink";
constexpr const char* kResolvesToRecording =
    "the target resolves to an input recording via a symlink";
constexpr const char* kNoFreeTempName = "no free temp name next to output file";
constexpr int kTempNameAttempts = 100;

// Component-wise prefix test, so /out2 does not count as inside /out.
bool path_starts_with(const fs::path& path, const fs::path& base) {
  auto it = path.begin();
  for (const auto& part : base) {
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

std::optional<fs::path> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path.empty() ? fs::path(".") : path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Size of `path` following links, or nothing when it cannot be read.
std::optional<struct stat> stat_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

uint64_t size_or_zero(const fs::path& path) {
  auto st = stat_of(path);
  return st ? static_cast<uint64_t>(st->st_size) : 0;
}

bool is_folder(const fs::path& path) {
  auto st = stat_of(path);
  return st && S_ISDIR(st->st_mode);
}

// Creates `dir` and any missing parents. A name that is already there is
// accepted only when it is a folder; every other error comes back as the
// system gave it. Returns 0 or an errno value.
int create_dir_all(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return err;
    if (int parent_err = create_dir_all(parent); parent_err != 0) return parent_err;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  if (err == EEXIST && is_folder(dir)) return 0;
  return err;
}

void remove_quietly(const fs::path& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

int FileOps::create_exclusive(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

void FileOps::start_writeback(int fd) {
#ifdef __linux__
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

int FileOps::data_sync(int fd) {
  int rc;
  do {
#ifdef __APPLE__
    rc = ::fsync(fd);
#else
    rc = ::fdatasync(fd);
#endif
  } while (rc == -1 && errno == EINTR);
  return rc;
}

int FileOps::full_sync(int fd) {
  int rc;
#ifdef __APPLE__
  // fsync on macOS leaves the data in the drive's cache; only this reaches
  // the medium.
  do {
    rc = ::fcntl(fd, F_FULLFSYNC);
  } while (rc == -1 && errno == EINTR);
#else
  do {
    rc = ::fsync(fd);
  } while (rc == -1 && errno == EINTR);
#endif
  return rc;
}

int FileOps::close(int fd) { return ::close(fd); }

int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }

FileOps& FileOps::system() {
  static FileOps ops;
  return ops;
}

OutputStore::OutputStore(fs::path output_dir) : OutputStore(std::move(output_dir), FileOps::system()) {}

OutputStore::OutputStore(fs::path output_dir, FileOps& ops)
    : ops_(&ops),
      background_(ops),
      closer_(ops),
      output_dir_(std::move(output_dir)) {}

OutputStore::~OutputStore() { discard_open_record(); }

void OutputStore::prepare(const std::vector<fs::path>& sources) {
  // A failure here shows up, with a message, at the first record.
  std::error_code ec;
  fs::create_directories(output_dir_, ec);
  canonical_output_dir_ = resolve(output_dir_);
  input_paths_.clear();
  for (const auto& source : sources) {
    std::error_code source_ec;
    fs::path canonical = fs::canonical(source, source_ec);
    if (!source_ec) input_paths_.push_back(unicode_lower(path_text(canonical)));
  }
  naming_.configure(output_dir_, canonical_output_dir_, input_paths_);
}

void OutputStore::fail(const char* verb, const std::string& error) {
  if (pending_error_) return;
  pending_error_ = std::string("Could not ") + verb + " for \"" + display_ + "\": " + error +
                   " \u2014 check free disk space and permissions";
}

OutputStore::BeginResult OutputStore::begin_record(std::span<const uint8_t> name,
                                                   uint64_t size) {
  // A record left open (never finalized) is dropped rather than leaked.
  discard_open_record();

  payload_size = size;
  written = 0;
  skipping = false;
  damaged = false;
  temp_path_.clear();

  fs::path relative = naming_.derive_output_name(name);
  display_ = zarvin::display_name(relative);
  final_path_ = output_dir_ / relative;

  auto kept = std::find_if(files_.begin(), files_.end(), [&](const ExtractedFile& f) {
    return f.name == display_ && !f.truncated;
  });
  if (kept != files_.end()) {
    skipped_repeats += 1;
    skipping = true;
    record_ = RecordState::Skipping;
    return {BeginKind::Repeat, kept->size};
  }

  if (!guard_directories()) {
    record_ = RecordState::None;
    return {BeginKind::Failed, 0};
  }
  if (!open_temp_file()) {
    record_ = RecordState::None;
    return {BeginKind::Failed, 0};
  }
  record_ = RecordState::Open;
  return {BeginKind::Opened, 0};
}

bool OutputStore::guard_directories() {
  auto output = resolve(output_dir_);
  if (!output) {
    fail("create output directory", kLeavesOutputFolder);
    return false;
  }

  // The nearest ancestor that is there, a link itself included, must lead
  // back inside the output folder; otherwise creating below it would escape.
  fs::path parent = final_path_.parent_path();
  std::optional<fs::path> ancestor;
  for (fs::path p = parent; !p.empty();) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      ancestor = p;
      break;
    }
    fs::path up = p.parent_path();
    if (up == p) break;
    p = std::move(up);
  }
  std::optional<fs::path> resolved_ancestor = ancestor ? resolve(*ancestor) : std::nullopt;
  if (!resolved_ancestor || !path_starts_with(*resolved_ancestor, *output)) {
    fail("create output directory", kLeavesOutputFolder);
    return false;
  }

  if (int err = create_dir_all(parent); err != 0) {
    fail("create output directory", os_error_text(err));
    return false;
  }

  // Checked again after creation: a link may have appeared meanwhile.
  auto output_again = resolve(output_dir_);
  auto resolved_parent = resolve(parent);
  if (!output_again || !resolved_parent || !path_starts_with(*resolved_parent, *output_again)) {
    fail("create output file", kLeavesOutputFolder);
    return false;
  }
  return true;
}

bool OutputStore::open_temp_file() {
  const fs::path dir = final_path_.parent_path();
  const std::string prefix = ".zarvin-part-" + std::to_string(::getpid()) + "-";
  for (int n = 0; n < kTempNameAttempts; ++n) {
    fs::path candidate = dir / (prefix + std::to_string(n));
    int fd = ops_->create_exclusive(candidate.c_str());
    if (fd >= 0) {
      temp_path_ = std::move(candidate);
      fd_ = fd;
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
  damaged = true;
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
  background_.submit(fd_, buffer_.get() + half_ * kHalfSize, kHalfSize, sync);
  half_ ^= 1;
  buffered_ = 0;
}

// Writes out what the half being filled holds; returns 0 or an errno value.
int OutputStore::flush_partial_half() {
  if (buffered_ == 0) return 0;
  background_.submit(fd_, buffer_.get() + half_ * kHalfSize, buffered_, false);
  buffered_ = 0;
  return background_.wait().write_error;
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
    remove_quietly(temp_path_);
    closer_.close(std::exchange(fd_, -1));
    buffered_ = 0;
    temp_path_.clear();
  }
  record_ = RecordState::None;
}

void OutputStore::write(std::span<const uint8_t> bytes) {
  written += bytes.size();
  while (fd_ >= 0 && !bytes.empty()) {
    const size_t take = std::min(bytes.size(), kHalfSize - buffered_);
    std::memcpy(buffer_.get() + half_ * kHalfSize + buffered_, bytes.data(), take);
    buffered_ += take;
    bytes = bytes.subspan(take);
    if (buffered_ == kHalfSize) hand_over_full_half();
  }
}

bool OutputStore::resolves_to_input(const fs::path& path) const {
  auto parent = resolve(path.parent_path());
  if (!parent) return false;
  std::string text = unicode_lower(path_text(*parent / path.filename()));
  return std::find(input_paths_.begin(), input_paths_.end(), text) != input_paths_.end();
}

void OutputStore::finalize(EventList& out) {
  const RecordState state = std::exchange(record_, RecordState::None);
  if (state == RecordState::None) return;

  // The part file stays open until its fate is known: when it is deleted, the
  // last close (and with it the freeing of its blocks) is left to the closer.
  int part_fd = -1;
  if (fd_ >= 0 && collect_background_write(true)) {
    if (int err = flush_partial_half(); err != 0) {
      damaged = true;
      fail("flush output file", os_error_text(err));
    } else if (ops_->full_sync(fd_) != 0 || sync_failed_) {
      damaged = true;
    }
    part_fd = std::exchange(fd_, -1);
    buffered_ = 0;
  }

  if (state == RecordState::Skipping) {
    out.push_back(event::FileCompleted{display_, size_or_zero(final_path_), payload_size, false});
    return;
  }

  const uint64_t new_size = size_or_zero(temp_path_);
  bool truncated = written < payload_size || damaged || new_size != payload_size;
  auto old = stat_of(final_path_);
  const bool existed = old && S_ISREG(old->st_mode);
  const uint64_t old_size = existed ? static_cast<uint64_t>(old->st_size) : 0;

  auto entry = std::find_if(files_.begin(), files_.end(),
                            [&](const ExtractedFile& f) { return f.name == display_; });

  uint64_t size;
  if (existed && truncated && new_size <= old_size) {
    // The copy on disk is at least as good: keep it.
    remove_quietly(temp_path_);
    closer_.close(part_fd);
    size = old_size;
    truncated = entry != files_.end() ? entry->truncated : true;
  } else {
    if (resolves_to_input(final_path_)) {
      fail("finalize output file", kResolvesToRecording);
      remove_quietly(temp_path_);
      closer_.close(part_fd);
      return;
    }
    if (part_fd >= 0) ops_->close(part_fd);
    // The copy being replaced is held open across the rename for the same
    // reason. Not through a link: only a file that is really replaced.
    const int replaced_fd =
        existed ? ::open(final_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (ops_->rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
      const int err = errno;
      if (replaced_fd >= 0) ::close(replaced_fd);
      fail("finalize output file", os_error_text(err));
      *pending_error_ += "; recoverable temporary file: " + path_text(temp_path_);
      return;
    }
    closer_.close(replaced_fd);
    if (existed) {
      promotions += 1;
      out.push_back(event::Promoted{display_, old_size, new_size, truncated});
    }
    size = new_size;
  }
  temp_path_.clear();

  if (entry != files_.end()) {
    entry->size = size;
    entry->truncated = truncated;
  } else {
    files_.push_back(ExtractedFile{display_, size, truncated});
  }
  out.push_back(event::FileCompleted{display_, size, payload_size, truncated});
}

std::optional<std::string> OutputStore::take_pending_error() {
  return std::exchange(pending_error_, std::nullopt);
}

}  // namespace zarvin
