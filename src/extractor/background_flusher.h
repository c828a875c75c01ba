// Runs the device flush a batch of finished files shares on a thread of its
// own, so that the files after them are written while the device catches up.
// One flush is in flight at a time.
#pragma once

#include <optional>
#include <vector>

#include "base/background_queue.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zarvin {

class FileOps;

class BackgroundFlusher {
 public:
  // Without a thread (`threaded` false, or when none can be started) each
  // flush runs inside `start`, and is done when it returns.
  explicit BackgroundFlusher(FileOps& ops, bool threaded = true);
  // Waits for a flush in flight before returning (the queue drains).
  ~BackgroundFlusher() = default;
  BackgroundFlusher(const BackgroundFlusher&) = delete;
  BackgroundFlusher& operator=(const BackgroundFlusher&) = delete;

  // Flushes the file systems that hold `fds` (open folders), one after
  // another. Nothing may be in flight.
  void start(std::vector<int> fds);
  // Whether a flush was started and its outcome not yet taken.
  bool busy() const { return busy_; }
  // The outcome (true when every flush succeeded) once the flush is over;
  // nothing while it goes on or when none was started.
  std::optional<bool> poll();
  // Waits for the flush in flight and returns its outcome; nothing when none
  // was started.
  std::optional<bool> wait();

 private:
  bool flush_all(const std::vector<int>& fds);

  FileOps& ops_;
  bool busy_ = false;  // the caller's view: started, outcome not taken
  Mutex mutex_;
  std::optional<bool> outcome_ GUARDED_BY(mutex_);
  // Last: it drains before the outcome's lock goes.
  BackgroundQueue queue_;
};

}  // namespace zarvin
