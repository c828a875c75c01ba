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
  pending_size_ = 0;
  if (!pending_) pending_ = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  return true;
}

size_t HeldFileProbe::feed(std::span<const uint8_t> bytes) {
  size_t taken = 0;
  while (agrees_ && taken < bytes.size()) {
    if (matched_ + pending_size_ + (bytes.size() - taken) > size_) {
      // Longer than the held file: another copy whatever its bytes.
      agrees_ = false;
      break;
    }
    const size_t n = std::min(bytes.size() - taken, kChunk - pending_size_);
    std::memcpy(pending_.get() + pending_size_, bytes.data() + taken, n);
    pending_size_ += n;
    taken += n;
    if (pending_size_ == kChunk && !compare_pending()) agrees_ = false;
  }
  return taken;
}

bool HeldFileProbe::compare_pending() {
  if (pending_size_ == 0) return true;
  if (!held_) held_ = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  if (read_exactly(ops_, fd_, held_.get(), pending_size_, matched_) != 0 ||
      std::memcmp(held_.get(), pending_.get(), pending_size_) != 0) {
    return false;
  }
  matched_ += pending_size_;
  pending_size_ = 0;
  return true;
}

bool HeldFileProbe::unchanged() const {
  struct stat now {};
  return ops_.stat_fd(fd_, &now) == 0 && now.st_dev == at_start_.st_dev &&
         now.st_ino == at_start_.st_ino && now.st_size == at_start_.st_size &&
         nanoseconds(now.st_mtim) == nanoseconds(at_start_.st_mtim) &&
         nanoseconds(now.st_ctim) == nanoseconds(at_start_.st_ctim);
}

bool HeldFileProbe::same_at_end() {
  if (!active() || !agrees_) return false;
  if (matched_ + pending_size_ != size_) return false;
  if (!compare_pending()) {
    agrees_ = false;
    return false;
  }
  return unchanged();
}

HeldFileProbe::WriteOut HeldFileProbe::write_out(PartFileWriter& writer) {
  WriteOut out;
  if (!active()) return out;
  if (!held_ && matched_ > 0) held_ = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (uint64_t at = 0; at < matched_ && out.write_error == 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, matched_ - at));
    out.write_error = read_exactly(ops_, fd_, held_.get(), n, at);
    if (out.write_error == 0) out.write_error = writer.write({held_.get(), n});
    at += n;
  }
  // What was read again is the copy's only if the file is as it was when
  // its bytes were compared.
  if (out.write_error == 0) out.unchanged = unchanged();
  if (out.write_error == 0 && out.unchanged && pending_size_ > 0)
    out.write_error = writer.write({pending_.get(), pending_size_});
  stop();
  return out;
}

void HeldFileProbe::stop() {
  if (fd_ >= 0) ops_.close(fd_);
  fd_ = -1;
  matched_ = 0;
  pending_size_ = 0;
  agrees_ = true;
}

}  // namespace zarvin
