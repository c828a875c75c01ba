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
  const uint64_t seq = g_temp_sequence.fetch_add(1, std::memory_order_relaxed);
  return ".zarvin-report-" + std::to_string(::getpid()) + "-" + std::to_string(seq) + ".tmp";
}

Status write_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temp = target.parent_path() / next_report_temp_name();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Status::from_errno(errno);

  if (!write_all(fd, bytes) || !full_sync(fd)) {
    const Status failure = Status::from_errno(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return failure;
  }
  if (::close(fd) != 0) {
    const Status failure = Status::from_errno(errno);
    ::unlink(temp.c_str());
    return failure;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const Status failure = Status::from_errno(errno);
    ::unlink(temp.c_str());
    return failure;
  }
  return Status::ok();
}

}  // namespace zarvin
