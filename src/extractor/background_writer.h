// Writes filled output buffers on a thread of its own, one job at a time, and
// syncs the data written so far on a second one, so that copying into the
// page cache and pushing the data to the device overlap the parsing of what
// follows. The output store waits for a job before it reuses that job's
// buffer, and for everything before it closes or finalizes the file, so every
// outcome is known before the file is judged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/background_queue.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zarvin {

class FileOps;

class BackgroundWriter {
 public:
  struct Outcome {
    int write_error = 0;       // errno of a failed write, or 0
    bool sync_failed = false;  // a data sync asked for failed
  };

  // Without threads (`threaded` false, or when they cannot be started) each
  // job, sync included, runs inside `submit`.
  explicit BackgroundWriter(FileOps& ops, bool threaded = true);
  // Waits for the job and the sync in flight (the queues drain).
  ~BackgroundWriter() = default;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Writes `size` bytes at `data` to `fd` (short and interrupted writes are
  // continued) and starts their writeback; when `data_sync` is set, the
  // file's data is then synced to the device while later jobs go on. The
  // bytes must stay untouched until `wait` returns. Waits for the previous
  // job first; its outcome is lost unless `wait` collected it.
  void submit(int fd, const uint8_t* data, size_t size, bool data_sync);
  // Waits for the write job in flight (if any) and returns its outcome with
  // any sync failure seen since the last call.
  Outcome wait();
  // Writes on the calling thread; only when nothing is in flight (after
  // `wait_idle`). Returns 0 or the errno of the failed write.
  int write_now(int fd, const uint8_t* data, size_t size);
  // As `wait`, and also waits for a data sync in progress: afterwards the
  // file may be synced again or closed.
  Outcome wait_idle();

 private:
  struct Job {
    int fd = -1;
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool data_sync = false;
  };

  void start();
  int write_all(const Job& job, bool start_writeback = true);
  // On the writing queue: the job, then the sync it asks for.
  void write_job(const Job& job);
  void sync_job();
  Outcome collect();

  FileOps& ops_;
  // The caller's thread only.
  bool threaded_;
  bool started_ = false;

  Mutex mutex_;
  int write_error_ GUARDED_BY(mutex_) = 0;
  // A sync is queued and not yet begun: a later job's sync joins it (and
  // names the file it syncs) instead of queueing another.
  int sync_fd_ GUARDED_BY(mutex_) = -1;
  bool sync_queued_ GUARDED_BY(mutex_) = false;
  bool sync_failed_ GUARDED_BY(mutex_) = false;
  // The syncs outlive the writes, which hand them over.
  BackgroundQueue syncs_;
  BackgroundQueue writes_;
};

}  // namespace zarvin
