// A small work queue with threads of its own: started at the first job (or
// by `start`), it runs each job on the caller's thread instead when it has
// no thread (none wanted, or none could be started) or when it is full;
// `drain` waits for every job handed over so far; the destructor drains it
// and joins its threads. The background jobs of a run (closing, flushing,
// writing, hashing) all go through one of these.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zarvin {

class BackgroundQueue {
 public:
  using Job = std::function<void()>;
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // `threads` 0: every job runs inside `post`. At most `max_queued` jobs wait
  // for a thread; one more runs on the caller's thread.
  explicit BackgroundQueue(unsigned threads = 1, size_t max_queued = kUnbounded)
      : threads_wanted_(threads), max_queued_(max_queued) {}
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // Starts the threads now rather than at the first job.
  void start();
  // Whether jobs run on threads of the queue's own (starts them first).
  bool threaded();
  // Hands `job` to a thread, or runs it here (no thread, or the queue full).
  // Any thread may post, a job included.
  void post(Job job);
  // Hands over several jobs with one wake-up: each thread that takes a job
  // wakes the next while jobs are left.
  void post_all(std::vector<Job> jobs);
  // Waits until every job handed over before has run.
  void drain();
  // Whether every job handed over before has run.
  bool idle();

 private:
  void run();
  bool done() const REQUIRES(mutex_) { return queue_.empty() && running_ == 0; }

  const unsigned threads_wanted_;
  const size_t max_queued_;
  Mutex mutex_;
  std::condition_variable_any job_cv_;
  std::condition_variable_any done_cv_;
  bool started_ GUARDED_BY(mutex_) = false;
  size_t thread_count_ GUARDED_BY(mutex_) = 0;
  std::deque<Job> queue_ GUARDED_BY(mutex_);
  size_t running_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

}  // namespace zarvin
