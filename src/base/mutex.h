// A mutex the thread-safety analysis knows: std::mutex with annotations, and
// its scoped lock. A std::condition_variable_any waits on the Mutex itself
// (inside a MutexLock scope), in a loop over the condition: a predicate given
// to `wait` would be a lambda, which the analysis checks as if no lock were
// held.
#pragma once

#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace zarvin {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds the mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Runs `work` with `mutex` released and takes it again afterwards, also when
// `work` throws: the slow part of a step (a system call) between two pieces
// of guarded bookkeeping. `work` is checked as code that holds no lock, so it
// cannot touch what `mutex` guards.
template <typename Work>
decltype(auto) run_unlocked(Mutex& mutex, Work&& work) REQUIRES(mutex)
    NO_THREAD_SAFETY_ANALYSIS {  // the analysis cannot follow a relock in a destructor
  struct Relock {
    Mutex& mutex;
    ~Relock() { mutex.lock(); }
  };
  mutex.unlock();
  const Relock relock{mutex};
  return std::forward<Work>(work)();
}

}  // namespace zarvin
