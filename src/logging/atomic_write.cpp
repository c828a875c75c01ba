/*
 * Builds the content in a temporary file beside the target, syncs it, then renames it into place,
 * so a reader of the target finds the old content or the whole new one. Small pieces gather in a
 * buffer and large ones go straight to the file. A write, sync, close or rename error removes the
 * temporary file and leaves the target alone.
 */
#include "logging/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/file_io.h"

namespace zarvin {
namespace {

std::atomic<uint64_t> g_temp_sequence{0};

// Data and metadata down to the device, not just into the drive's cache
// where the platform can tell the difference.
bool full_sync(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return ::fsync(fd) == 0;
}

}  // namespace

std::string next_report_temp_name() {
  // Relaxed order is enough, since only the number's uniqueness matters; the process id keeps
  // processes apart.
  const uint64_t seq = g_temp_sequence.fetch_add(1, std::memory_order_relaxed);
  return std::string(kReportTempPrefix) + std::to_string(::getpid()) + "-" + std::to_string(seq) +
         std::string(kReportTempSuffix);
}

Status write_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomically(target, [&](const TextSink& out) { return out(bytes); });
}

Status write_atomically(const std::filesystem::path& target,
                        const std::function<bool(const TextSink&)>& produce) {
  // Same directory, because rename cannot cross file systems.
  const std::filesystem::path temp = target.parent_path() / next_report_temp_name();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Status::from_errno(errno);

  constexpr size_t kBufferSize = 64 * 1024;
  std::string buffer;
  buffer.reserve(kBufferSize);
  int write_error = 0;
  const auto drain = [&] {
    if (!write_all(fd, buffer)) write_error = errno != 0 ? errno : EIO;
    buffer.clear();
    return write_error == 0;
  };
  const bool produced = produce([&](std::string_view piece) {
    // With 60,000 bytes buffered, a piece of 10,000 would pass 65,536, so the buffer goes out
    // first; this also keeps a large piece behind earlier bytes.
    if (buffer.size() + piece.size() > kBufferSize && !drain()) return false;
    if (piece.size() >= kBufferSize) {
      if (!write_all(fd, piece)) write_error = errno != 0 ? errno : EIO;
      return write_error == 0;
    }
    buffer.append(piece);
    return true;
  });
  if (write_error == 0 && produced) drain();
  if (write_error == 0 && !produced) write_error = ENOMEM;  // only allocation stops a producer
  if (write_error == 0 && !full_sync(fd)) write_error = errno;
  if (write_error != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Status::from_errno(write_error);
  }
  // Some file systems report a failed write only here.
  if (::close(fd) != 0) {
    Status failure = Status::from_errno(errno);
    ::unlink(temp.c_str());
    return failure;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Status failure = Status::from_errno(errno);
    ::unlink(temp.c_str());
    return failure;
  }
  return Status::ok();
}

}  // namespace zarvin
