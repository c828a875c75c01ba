#include "extractor/background_flusher.h"

#include <system_error>
#include <utility>

#include "base/file_ops.h"
#include "base/mutex.h"

namespace zarvin {

BackgroundFlusher::BackgroundFlusher(FileOps& ops, bool threaded)
    : ops_(ops), threaded_(threaded) {}

BackgroundFlusher::~BackgroundFlusher() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool BackgroundFlusher::flush_all(const std::vector<int>& fds) {
  bool ok = true;
  for (const int fd : fds) {
    if (ops_.sync_file_system(fd) != 0) ok = false;
  }
  return ok;
}

void BackgroundFlusher::run_thread() {
  MutexLock lock(mutex_);
  for (;;) {
    // A flush asked for before stopping still runs: files wait on it.
    while (!stop_ && !requested_) cv_.wait(mutex_);
    if (!requested_) return;
    const std::vector<int> fds = std::move(fds_);
    const bool ok = run_unlocked(mutex_, [&] { return flush_all(fds); });
    requested_ = false;
    outcome_ = ok;
    cv_.notify_all();
  }
}

void BackgroundFlusher::start(std::vector<int> fds) {
  busy_ = true;
  if (!started_) {
    started_ = true;
    if (threaded_) {
      try {
        thread_ = std::thread(&BackgroundFlusher::run_thread, this);
      } catch (const std::system_error&) {
        threaded_ = false;
      }
    }
  }
  if (!threaded_) {
    const bool ok = flush_all(fds);
    MutexLock lock(mutex_);
    outcome_ = ok;
    return;
  }
  {
    MutexLock lock(mutex_);
    fds_ = std::move(fds);
    outcome_.reset();
    requested_ = true;
  }
  cv_.notify_all();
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
  {
    // In place, the outcome is there already.
    MutexLock lock(mutex_);
    while (!outcome_.has_value()) cv_.wait(mutex_);
  }
  return poll();
}

}  // namespace zarvin
