#include "extractor/background_hasher.h"

#include <algorithm>
#include <system_error>

#include "base/cpu_cache.h"

namespace zarvin {

unsigned BackgroundHasher::default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 2 ? cores - 2 : 1u, 1u, kMaxThreads);
}

BackgroundHasher::~BackgroundHasher() {
  if (threads_.empty()) return;
  wait();
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  job_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void BackgroundHasher::start() {
  started_ = true;
  for (unsigned i = 0; i < threads_wanted_; ++i) {
    try {
      threads_.emplace_back(&BackgroundHasher::run, this);
    } catch (const std::system_error&) {
      break;  // fewer threads, or none: the caller hashes
    }
  }
}

void BackgroundHasher::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stop_ && next_ == pieces_.size()) job_cv_.wait(mutex_);
    if (stop_) return;
    const size_t i = next_++;
    // Each thread that takes a piece wakes the next one, so that handing over
    // the pieces costs the caller one wake-up, not one per thread.
    if (next_ < pieces_.size()) job_cv_.notify_one();
    const std::span<const uint8_t> piece = pieces_[i];
    const Sha256Digest digest = run_unlocked(mutex_, [&] {
      const Sha256Digest hashed = sha256_of(piece);
      // The caller fills this buffer again next.
      drop_from_cpu_caches(piece);
      return hashed;
    });
    results_[i] = digest;
    if (--unfinished_ == 0) done_cv_.notify_all();
  }
}

void BackgroundHasher::reset() {
  wait();
  digest_.reset();
}

void BackgroundHasher::submit(std::span<const uint8_t> bytes) {
  if (!started_) start();
  wait();
  if (threads_.empty()) {
    digest_.add_pieces(bytes);
    return;
  }
  MutexLock lock(mutex_);
  pieces_.clear();
  for (size_t at = 0; at < bytes.size(); at += kDigestPiece)
    pieces_.push_back(bytes.subspan(at, std::min(kDigestPiece, bytes.size() - at)));
  results_.resize(pieces_.size());
  next_ = 0;
  unfinished_ = pieces_.size();
  job_cv_.notify_one();
}

void BackgroundHasher::wait() {
  if (threads_.empty()) return;
  MutexLock lock(mutex_);
  while (unfinished_ > 0) done_cv_.wait(mutex_);
  // The pieces' digests go into the file's in their order.
  for (size_t i = 0; i < pieces_.size(); ++i) digest_.add(results_[i]);
  pieces_.clear();
  next_ = 0;
}

void BackgroundHasher::finish(std::span<const uint8_t> bytes) {
  wait();
  digest_.add_pieces(bytes);
}

std::string BackgroundHasher::hex_digest() {
  wait();
  return digest_.hex_digest();
}

}  // namespace zarvin
