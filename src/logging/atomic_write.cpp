/*
 * Pieces from the producer collect in a 64 KiB buffer and go to a temporary file opened relative
 * to the target's folder. Sync, close and rename then run in that order, each step only if no
 * error is recorded, except that the close always runs. The first error is kept and returned after
 * the temporary file is unlinked.
 */
#include "logging/atomic_write.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace zarvin {
namespace {

std::atomic<uint64_t> g_temp_sequence{0};

// Writes all of `data` to `fd`; 0 or the errno of the failure.
int write_whole(FileOps& ops, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ops.write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it becomes EIO; retrying it could loop forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::string next_report_temp_name() {
  // Relaxed order is enough: only the number's uniqueness matters, and no other data is published
  // with it.
  const uint64_t seq = g_temp_sequence.fetch_add(1, std::memory_order_relaxed);
  return std::string(kReportTempPrefix) + std::to_string(::getpid()) + "-" + std::to_string(seq) +
         std::string(kReportTempSuffix);
}

Status write_atomically(const std::filesystem::path& target, std::string_view bytes, FileOps& ops) {
  return write_atomically(
      target, [&](const TextSink& out) { return out(bytes); }, ops);
}

Status write_atomically(const std::filesystem::path& target,
                        const std::function<bool(const TextSink&)>& produce, FileOps& ops) {
  const int dir = ops.open_root(target.parent_path());
  if (dir < 0) return Status::from_errno(errno);
  const std::string leaf = target.filename().string();
  const std::string temp = next_report_temp_name();
  const int fd = ops.create_exclusive(dir, temp.c_str());
  if (fd < 0) {
    // Taken before the close, which may overwrite errno.
    Status failure = Status::from_errno(errno);
    ops.close(dir);
    return failure;
  }

  constexpr size_t kBufferSize = 64 * 1024;
  std::string buffer;
  buffer.reserve(kBufferSize);
  int write_error = 0;
  const auto drain = [&] {
    write_error = write_whole(ops, fd, buffer);
    buffer.clear();
    return write_error == 0;
  };
  const bool produced = produce([&](std::string_view piece) {
    // Draining first keeps the pieces in order: with 1 byte buffered, a 65536-byte piece finds the
    // buffer emptied and is written directly below.
    if (buffer.size() + piece.size() > kBufferSize && !drain()) return false;
    if (piece.size() >= kBufferSize) {
      write_error = write_whole(ops, fd, piece);
      return write_error == 0;
    }
    buffer.append(piece);
    return true;
  });
  if (write_error == 0 && produced) drain();
  if (write_error == 0 && !produced) write_error = ENOMEM;  // only allocation stops a producer
  // Data and metadata down to the device before the name changes.
  if (write_error == 0 && ops.full_sync(fd) != 0) write_error = errno;
  if (ops.close(fd) != 0 && write_error == 0) write_error = errno;
  if (write_error == 0 && ops.rename(dir, temp.c_str(), leaf.c_str()) != 0) write_error = errno;
  if (write_error != 0) {
    ops.unlink(dir, temp.c_str());
    ops.close(dir);
    return Status::from_errno(write_error);
  }
  // The new name reaches the device too.
  const int synced = ops.full_sync(dir) == 0 ? 0 : errno;
  // The rename has already happened, so a failed folder sync is reported with the new file in
  // place.
  ops.close(dir);
  return synced == 0 ? Status::ok() : Status::from_errno(synced);
}

}  // namespace zarvin
