// Closes file descriptors on a thread of its own. Closing the last descriptor
// of a deleted or replaced file is when the file system frees its blocks,
// which for a large file takes long enough to matter; holding such a file
// open across the unlink or rename and closing it here moves that work off
// the run's thread. The names change at once either way.
#pragma once

#include <cstddef>

#include "base/background_queue.h"

namespace zarvin {

class FileOps;

class BackgroundCloser {
 public:
  // Without a thread (`threaded` false, or when none can be started) each
  // descriptor is closed inside `close`.
  explicit BackgroundCloser(FileOps& ops, bool threaded = true);
  // Closes whatever is still queued before returning (the queue drains).
  ~BackgroundCloser() = default;
  BackgroundCloser(const BackgroundCloser&) = delete;
  BackgroundCloser& operator=(const BackgroundCloser&) = delete;

  // At most this many descriptors wait for the thread; past that, `close`
  // closes on the caller's thread.
  static constexpr size_t kMaxQueued = 64;

  void close(int fd);

 private:
  FileOps& ops_;
  BackgroundQueue queue_;
};

}  // namespace zarvin
