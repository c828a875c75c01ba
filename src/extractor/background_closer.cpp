#include "extractor/background_closer.h"

#include <system_error>

#include "extractor/file_ops.h"

namespace zarvin {

BackgroundCloser::BackgroundCloser(FileOps& ops, bool threaded) : ops_(ops), threaded_(threaded) {}

BackgroundCloser::~BackgroundCloser() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BackgroundCloser::run_thread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to close
    const int fd = queue_.front();
    queue_.pop_front();
    lock.unlock();
    ops_.close(fd);
    lock.lock();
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
    std::lock_guard lock(mutex_);
    queue_.push_back(fd);
  }
  cv_.notify_one();
}

}  // namespace zarvin
