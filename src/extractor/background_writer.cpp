#include "extractor/background_writer.h"

#include <cerrno>
#include <utility>

#include "base/cpu_cache.h"
#include "base/file_ops.h"
#include "base/mutex.h"

namespace zarvin {

BackgroundWriter::BackgroundWriter(FileOps& ops, bool threaded)
    : ops_(ops), threaded_(threaded), syncs_(threaded ? 1 : 0), writes_(threaded ? 1 : 0) {}

void BackgroundWriter::start() {
  started_ = true;
  // Both threads or neither: a write job without its syncer would sync on
  // the writer's thread, and a sync without a writer has nothing to follow.
  if (threaded_ && !(writes_.threaded() && syncs_.threaded())) threaded_ = false;
}

int BackgroundWriter::write_all(const Job& job, bool start_writeback) {
  size_t done = 0;
  while (done < job.size) {
    // With size 10 and a first write of 4, the next call asks for 6 bytes from data + 4.
    ssize_t n = ops_.write(job.fd, job.data + done, job.size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero return sets no errno, and retrying it could loop forever.
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  if (start_writeback) ops_.start_writeback(job.fd);
  return 0;
}

void BackgroundWriter::write_job(const Job& job) {
  const int err = write_all(job);
  // The caller fills this buffer again next.
  drop_from_cpu_caches({job.data, job.size});
  bool sync = false;
  {
    MutexLock lock(mutex_);
    write_error_ = err;
    if (err == 0 && job.data_sync) {
      sync_fd_ = job.fd;
      if (!sync_queued_) sync = sync_queued_ = true;
    }
  }
  if (sync) syncs_.post([this] { sync_job(); });
}

void BackgroundWriter::sync_job() {
  int fd = -1;
  {
    MutexLock lock(mutex_);
    sync_queued_ = false;
    fd = sync_fd_;
  }
  const bool failed = ops_.data_sync(fd) != 0;
  if (failed) {
    MutexLock lock(mutex_);
    sync_failed_ = true;
  }
}

void BackgroundWriter::submit(int fd, const uint8_t* data, size_t size, bool data_sync) {
  if (!started_) start();
  const Job job{fd, data, size, data_sync};
  if (!threaded_) {
    const int err = write_all(job);
    const bool sync_failed = err == 0 && data_sync && ops_.data_sync(fd) != 0;
    MutexLock lock(mutex_);
    write_error_ = err;
    if (sync_failed) sync_failed_ = true;
    return;
  }
  writes_.drain();
  writes_.post([this, job] { write_job(job); });
}

int BackgroundWriter::write_now(int fd, const uint8_t* data, size_t size) {
  // No writeback is started: a sync or a flush of the whole file system
  // follows soon, and takes the file with its neighbours.
  return write_all(Job{fd, data, size, false}, /*start_writeback=*/false);
}

BackgroundWriter::Outcome BackgroundWriter::collect() {
  MutexLock lock(mutex_);
  return Outcome{std::exchange(write_error_, 0), std::exchange(sync_failed_, false)};
}

BackgroundWriter::Outcome BackgroundWriter::wait() {
  if (threaded_) writes_.drain();
  return collect();
}

BackgroundWriter::Outcome BackgroundWriter::wait_idle() {
  if (threaded_) {
    // A write job hands its sync over before it ends.
    writes_.drain();
    syncs_.drain();
  }
  return collect();
}

}  // namespace zarvin
