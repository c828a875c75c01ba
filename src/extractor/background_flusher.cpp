#include "extractor/background_flusher.h"

#include <utility>

#include "base/mutex.h"
#include "extractor/file_ops.h"

namespace zarvin {

BackgroundFlusher::BackgroundFlusher(FileOps& ops, bool threaded)
    : ops_(ops), queue_(threaded ? 1 : 0) {}

bool BackgroundFlusher::flush_all(const std::vector<int>& fds) {
  bool ok = true;
  for (const int fd : fds) {
#ifdef __APPLE__
    // The files' data is on the medium already (each had F_FULLFSYNC of its
    // own); this makes the folder's entries so.
    if (ops_.full_sync(fd) != 0) ok = false;
#else
    if (ops_.sync_file_system(fd) != 0) ok = false;
#endif
  }
  return ok;
}

void BackgroundFlusher::start(std::vector<int> fds) {
  busy_ = true;
  {
    MutexLock lock(mutex_);
    outcome_.reset();
  }
  // Without a thread the flush runs here, and is over when this returns.
  queue_.post([this, fds = std::move(fds)] {
    const bool ok = flush_all(fds);
    MutexLock lock(mutex_);
    outcome_ = ok;
  });
}

std::optional<bool> BackgroundFlusher::poll() {
  if (!busy_) return std::nullopt;
  std::optional<bool> outcome;
  {
    MutexLock lock(mutex_);
    outcome = std::exchange(outcome_, std::nullopt);
  }
  if (outcome) busy_ = false;
  return outcome;
}

std::optional<bool> BackgroundFlusher::wait() {
  if (!busy_) return std::nullopt;
  queue_.drain();
  return poll();
}

}  // namespace zarvin
