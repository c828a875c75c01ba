// The shell's asynchronous runtime: a small fixed pool for command tasks and
// an elastic pool for commands that wait (dialogs, share start and stop), so
// that a waiting command never holds up the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zarvin::shell {

class WorkerPool {
 public:
  // Threads are started on demand, up to `max_threads`; one that has been
  // idle for `idle_limit` ends (a pool never drops below `keep_threads`).
  WorkerPool(std::string thread_name, std::size_t max_threads, std::size_t keep_threads,
             std::chrono::milliseconds idle_limit);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job. The threads are detached: the process ends without joining
  // them, as it does with a running extraction.
  void post(std::function<void()> job);

 private:
  void work();

  const std::string name_;
  const std::size_t max_threads_;
  const std::size_t keep_threads_;
  const std::chrono::milliseconds idle_limit_;
  Mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
};

// Runs `fn` on the main thread's loop, after what is already queued there.
void post_to_main(std::function<void()> fn);

}  // namespace zarvin::shell
