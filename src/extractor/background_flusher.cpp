#include "extractor/background_flusher.h"

#include <utility>

#include "base/file_ops.h"
#include "base/mutex.h"

namespace zarvin {

BackgroundFlusher::BackgroundFlusher(FileOps& ops, bool threaded)
    : ops_(ops), queue_(threaded ? 1 : 0) {}

bool BackgroundFlusher::flush_all(const std::vector<int>& fds) {
  bool ok = true;
  for (const int fd : fds) {
    if (ops_.sync_file_system(fd) != 0) ok = false;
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
