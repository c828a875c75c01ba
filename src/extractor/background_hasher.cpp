#include "extractor/background_hasher.h"

#include <system_error>

namespace zarvin {

BackgroundHasher::~BackgroundHasher() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mutex_);
    wait_until_done();
    stop_ = true;
  }
  job_cv_.notify_all();
  thread_.join();
}

void BackgroundHasher::start() {
  started_ = true;
  if (!threaded_) return;
  try {
    thread_ = std::thread(&BackgroundHasher::run, this);
  } catch (const std::system_error&) {
    threaded_ = false;
  }
}

void BackgroundHasher::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stop_ && !has_job_) job_cv_.wait(mutex_);
    if (stop_) return;
    const std::span<const uint8_t> job = job_;
    has_job_ = false;
    busy_ = true;
    run_unlocked(mutex_, [&] { hash_.update(job); });
    busy_ = false;
    done_cv_.notify_all();
  }
}

void BackgroundHasher::wait_until_done() {
  while (has_job_ || busy_) done_cv_.wait(mutex_);
}

void BackgroundHasher::reset() {
  wait();
  hash_.reset();
}

void BackgroundHasher::submit(std::span<const uint8_t> bytes) {
  if (!started_) start();
  if (!threaded_) {
    hash_.update(bytes);
    return;
  }
  MutexLock lock(mutex_);
  wait_until_done();
  job_ = bytes;
  has_job_ = true;
  job_cv_.notify_one();
}

void BackgroundHasher::wait() {
  if (!threaded_ || !started_) return;
  MutexLock lock(mutex_);
  wait_until_done();
}

void BackgroundHasher::update_now(std::span<const uint8_t> bytes) {
  wait();
  hash_.update(bytes);
}

std::string BackgroundHasher::hex_digest() {
  wait();
  return hash_.hex_digest();
}

}  // namespace zarvin
