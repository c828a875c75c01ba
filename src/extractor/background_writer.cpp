#include "extractor/background_writer.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/cpu_cache.h"
#include "base/file_ops.h"
#include "base/mutex.h"

namespace zarvin {

BackgroundWriter::BackgroundWriter(FileOps& ops, bool threaded) : ops_(ops), threaded_(threaded) {}

BackgroundWriter::~BackgroundWriter() {
  if (!writer_.joinable()) return;
  {
    MutexLock lock(mutex_);
    wait_until_idle();
    stop_ = true;
  }
  job_cv_.notify_all();
  sync_cv_.notify_all();
  writer_.join();
  syncer_.join();
}

void BackgroundWriter::start() {
  started_ = true;
  if (!threaded_) return;
  try {
    writer_ = std::thread(&BackgroundWriter::run_writer, this);
    try {
      syncer_ = std::thread(&BackgroundWriter::run_syncer, this);
    } catch (const std::system_error&) {
      {
        MutexLock lock(mutex_);
        stop_ = true;
      }
      job_cv_.notify_all();
      writer_.join();
      MutexLock lock(mutex_);
      stop_ = false;
      threaded_ = false;
    }
  } catch (const std::system_error&) {
    threaded_ = false;
  }
}

int BackgroundWriter::write_all(const Job& job, bool start_writeback) {
  size_t done = 0;
  while (done < job.size) {
    ssize_t n = ops_.write(job.fd, job.data + done, job.size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  if (start_writeback) ops_.start_writeback(job.fd);
  return 0;
}

void BackgroundWriter::run_writer() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stop_ && !has_job_) job_cv_.wait(mutex_);
    if (stop_) return;
    const Job job = job_;
    has_job_ = false;
    busy_ = true;
    const int err = run_unlocked(mutex_, [&] {
      const int written = write_all(job);
      // The caller fills this buffer again next.
      drop_from_cpu_caches({job.data, job.size});
      return written;
    });
    write_error_ = err;
    busy_ = false;
    if (err == 0 && job.data_sync) {
      sync_fd_ = job.fd;
      sync_pending_ = true;
      sync_cv_.notify_one();
    }
    done_cv_.notify_all();
  }
}

void BackgroundWriter::run_syncer() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stop_ && !sync_pending_) sync_cv_.wait(mutex_);
    if (stop_) return;
    const int fd = sync_fd_;
    sync_pending_ = false;
    sync_busy_ = true;
    const bool failed = run_unlocked(mutex_, [&] { return ops_.data_sync(fd) != 0; });
    if (failed) sync_failed_ = true;
    sync_busy_ = false;
    done_cv_.notify_all();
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
  MutexLock lock(mutex_);
  wait_until_written();
  job_ = job;
  has_job_ = true;
  job_cv_.notify_one();
}

int BackgroundWriter::write_now(int fd, const uint8_t* data, size_t size) {
  // No writeback is started: a sync or a flush of the whole file system
  // follows soon, and takes the file with its neighbours.
  return write_all(Job{fd, data, size, false}, /*start_writeback=*/false);
}

void BackgroundWriter::wait_until_written() {
  while (!write_done()) done_cv_.wait(mutex_);
}

void BackgroundWriter::wait_until_idle() {
  while (!idle()) done_cv_.wait(mutex_);
}

BackgroundWriter::Outcome BackgroundWriter::collect() {
  return Outcome{std::exchange(write_error_, 0), std::exchange(sync_failed_, false)};
}

BackgroundWriter::Outcome BackgroundWriter::wait() {
  MutexLock lock(mutex_);
  if (threaded_) wait_until_written();
  return collect();
}

BackgroundWriter::Outcome BackgroundWriter::wait_idle() {
  MutexLock lock(mutex_);
  if (threaded_) wait_until_idle();
  return collect();
}

}  // namespace zarvin
