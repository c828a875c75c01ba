#include "main/shell/worker_pool.h"

#include <glib.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "base/thread_name.h"

namespace zarvin::shell {

WorkerPool::WorkerPool(std::string thread_name, std::size_t max_threads, std::size_t keep_threads,
                       std::chrono::milliseconds idle_limit)
    : name_(std::move(thread_name)),
      max_threads_(max_threads),
      keep_threads_(keep_threads),
      idle_limit_(idle_limit) {}

void WorkerPool::post(std::function<void()> job) {
  {
    MutexLock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
      wake_.notify_one();
      return;
    }
    ++threads_;
  }
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error& e) {
    MutexLock lock(mutex_);
    --threads_;
    // The job stays queued for a running thread; with none at all it waits
    // for the next post to try again.
    std::fprintf(stderr, "zarvin-extractor: cannot start a %s thread: %s\n", name_.c_str(),
                 e.what());
  }
}

void WorkerPool::work() {
  set_current_thread_name(name_.c_str());
  MutexLock lock(mutex_);
  for (;;) {
    ++idle_;
    const auto give_up = std::chrono::steady_clock::now() + idle_limit_;
    bool woke = true;
    while (jobs_.empty() && woke)
      woke = wake_.wait_until(mutex_, give_up) == std::cv_status::no_timeout;
    woke = !jobs_.empty();
    --idle_;
    if (!woke && threads_ > keep_threads_) {
      --threads_;
      return;
    }
    if (jobs_.empty()) continue;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    run_unlocked(mutex_, [&] {
      job();
      job = nullptr;
    });
  }
}

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn) {
  // From another thread this queues an idle source; sources of one priority
  // run in the order they were added.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             new std::function<void()>(std::move(fn)), delete_posted);
}

}  // namespace zarvin::shell
