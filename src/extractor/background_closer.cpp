#include "extractor/background_closer.h"

#include <system_error>

#include "base/file_ops.h"
#include "base/mutex.h"

namespace zarvin {

BackgroundCloser::BackgroundCloser(FileOps& ops, bool threaded) : ops_(ops), threaded_(threaded) {}

BackgroundCloser::~BackgroundCloser() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BackgroundCloser::run_thread() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stop_ && queue_.empty()) cv_.wait(mutex_);
    if (queue_.empty()) return;  // stopping, and nothing left to close
    const int fd = queue_.front();
    queue_.pop_front();
    run_unlocked(mutex_, [&] { ops_.close(fd); });
  }
}

void BackgroundCloser::close(int fd) {
  if (fd < 0) return;
  if (!started_) {
    started_ = true;
    if (threaded_) {
      try {
        thread_ = std::thread(&BackgroundCloser::run_thread, this);
      } catch (const std::system_error&) {
        threaded_ = false;
      }
    }
  }
  if (!threaded_) {
    ops_.close(fd);
    return;
  }
  {
    MutexLock lock(mutex_);
    if (queue_.size() < kMaxQueued) {
      queue_.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    // The thread is behind (closing deleted files can be slow while the disk
    // is busy): descriptors must not pile up to the process's limit, so this
    // one is closed here.
    ops_.close(fd);
    return;
  }
  cv_.notify_one();
}

}  // namespace zarvin
