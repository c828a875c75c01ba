#include "extractor/held_file_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file_ops.h"
#include "extractor/part_file_writer.h"

namespace zarvin {

namespace {

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Reads exactly `size` bytes at `offset`: 0, the errno of a failed read, or
// EIO at an early end.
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

HeldFileProbe::HeldFileProbe(FileOps& ops) : ops_(ops) {}

HeldFileProbe::~HeldFileProbe() { stop(); }

bool HeldFileProbe::start(int folder_fd, const char* name, uint64_t size, int64_t mtime_ns) {
  stop();
  const int fd = ops_.open_existing(folder_fd, name);
  if (fd < 0) return false;
  struct stat st {};
  if (ops_.stat_fd(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size || nanoseconds(st.st_mtim) != mtime_ns) {
    ops_.close(fd);
    return false;
  }
  fd_ = fd;
  at_start_ = st;
  size_ = size;
  matched_ = 0;
  agrees_ = true;
  window_at_ = 0;
  window_size_ = 0;
  if (!held_) held_ = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  return true;
}

size_t HeldFileProbe::feed(std::span<const uint8_t> bytes) {
  size_t taken = 0;
  while (agrees_ && taken < bytes.size()) {
    if (matched_ == size_) {
      // Longer than the held file: another copy whatever its bytes.
      agrees_ = false;
      break;
    }
    if (matched_ >= window_at_ + window_size_ && !read_window()) {
      agrees_ = false;
      break;
    }
    // The bytes are compared where they stand, with the held file's read
    // ahead: none is copied.
    const size_t in_window = static_cast<size_t>(window_at_ + window_size_ - matched_);
    const size_t n = std::min(bytes.size() - taken, in_window);
    const uint8_t* held = held_.get() + (matched_ - window_at_);
    if (std::memcmp(held, bytes.data() + taken, n) != 0) {
      // Up to the first byte that differs, the copy is the held file's.
      size_t same = 0;
      while (held[same] == bytes[taken + same]) ++same;
      matched_ += same;
      taken += same;
      agrees_ = false;
      break;
    }
    matched_ += n;
    taken += n;
  }
  return taken;
}

bool HeldFileProbe::read_window() {
  window_at_ = matched_;
  window_size_ = static_cast<size_t>(std::min<uint64_t>(kChunk, size_ - matched_));
  if (read_exactly(ops_, fd_, held_.get(), window_size_, window_at_) == 0) return true;
  window_size_ = 0;
  return false;
}

bool HeldFileProbe::unchanged() const {
  struct stat now {};
  return ops_.stat_fd(fd_, &now) == 0 && now.st_dev == at_start_.st_dev &&
         now.st_ino == at_start_.st_ino && now.st_size == at_start_.st_size &&
         nanoseconds(now.st_mtim) == nanoseconds(at_start_.st_mtim) &&
         nanoseconds(now.st_ctim) == nanoseconds(at_start_.st_ctim);
}

bool HeldFileProbe::same_at_end() {
  return active() && agrees_ && matched_ == size_ && unchanged();
}

HeldFileProbe::WriteOut HeldFileProbe::write_out(PartFileWriter& writer) {
  WriteOut out;
  if (!active()) return out;
  for (uint64_t at = 0; at < matched_ && out.write_error == 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, matched_ - at));
    out.write_error = read_exactly(ops_, fd_, held_.get(), n, at);
    if (out.write_error == 0) out.write_error = writer.write({held_.get(), n});
    at += n;
  }
  // What was read again is the copy's only if the file is as it was when
  // its bytes were compared.
  if (out.write_error == 0) out.unchanged = unchanged();
  stop();
  return out;
}

void HeldFileProbe::stop() {
  if (fd_ >= 0) ops_.close(fd_);
  fd_ = -1;
  matched_ = 0;
  window_at_ = 0;
  window_size_ = 0;
  agrees_ = true;
}

}  // namespace zarvin
