/*
 * Passes jobs from the posting threads through one deque to the worker loop in `run`, which holds
 * the mutex except while a job executes. `job_cv_` tells workers of a job or of the stop, while
 * `done_cv_` tells waiters that the deque is empty and no worker is busy. A job that finds no
 * thread or no room runs on its poster's thread and is not counted in `running_`.
 */
#include "base/background_queue.h"

#include <system_error>
#include <utility>

namespace zarvin {

BackgroundQueue::~BackgroundQueue() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mutex_);
    // Jobs handed over before still run: callers wait on what they do.
    while (!done()) done_cv_.wait(mutex_);
    stop_ = true;
    // The threads are joined outside the lock, since each worker needs the mutex to wake up and
    // leave `run`.
    threads = std::move(threads_);
  }
  job_cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

void BackgroundQueue::start() {
  MutexLock lock(mutex_);
  if (started_) return;
  // Set before the first launch, so a start that fails is not tried again at the next post.
  started_ = true;
  for (unsigned i = 0; i < threads_wanted_; ++i) {
    try {
      threads_.emplace_back(&BackgroundQueue::run, this);
      ++thread_count_;
    } catch (const std::system_error&) {
      break;  // fewer threads, or none: callers run their jobs
    }
  }
}

bool BackgroundQueue::threaded() {
  start();
  MutexLock lock(mutex_);
  return thread_count_ > 0;
}

void BackgroundQueue::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stop_ && queue_.empty()) job_cv_.wait(mutex_);
    if (queue_.empty()) return;  // stopping, and nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Counted before the mutex is released; otherwise `done()` would see an empty queue while this
    // job still runs.
    ++running_;
    if (!queue_.empty()) job_cv_.notify_one();
    run_unlocked(mutex_, [&] {
      job();
      job = nullptr;  // what it holds goes before the job counts as done
    });
    --running_;
    if (done()) done_cv_.notify_all();
  }
}

void BackgroundQueue::post(Job job) {
  if (threaded()) {
    MutexLock lock(mutex_);
    if (queue_.size() < max_queued_) {
      queue_.push_back(std::move(job));
      job_cv_.notify_one();
      return;
    }
  }
  job();
}

void BackgroundQueue::post_all(std::vector<Job> jobs) {
  if (jobs.empty()) return;
  if (!threaded()) {
    for (Job& job : jobs) job();
    return;
  }
  size_t queued = 0;
  {
    MutexLock lock(mutex_);
    // With room for 4 and 1 job waiting, a batch of 5 queues 3 and the last 2 run below, on this
    // thread.
    for (; queued < jobs.size() && queue_.size() < max_queued_; ++queued)
      queue_.push_back(std::move(jobs[queued]));
    job_cv_.notify_one();
  }
  for (size_t i = queued; i < jobs.size(); ++i) jobs[i]();
}

// Must not be called from a job on one of the queue's threads: that job counts in `running_`, so
// the wait would never end.
void BackgroundQueue::drain() {
  MutexLock lock(mutex_);
  while (!done()) done_cv_.wait(mutex_);
}

bool BackgroundQueue::idle() {
  MutexLock lock(mutex_);
  return done();
}

}  // namespace zarvin
