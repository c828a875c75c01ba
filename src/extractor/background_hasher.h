// Hashes the halves of a part file's buffer on a thread of its own, in the
// order they are handed over, so that hashing overlaps both the parsing of
// the next half and the writing of this one. The caller waits for a half
// before it fills it again, and for everything before it reads the digest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "extractor/sha256.h"

namespace zarvin {

class BackgroundHasher {
 public:
  // Without a thread (`threaded` false, or when it cannot be started) each
  // piece is hashed inside `submit`.
  explicit BackgroundHasher(bool threaded = true) : threaded_(threaded) {}
  ~BackgroundHasher();
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // Starts over with no bytes seen (nothing may be in flight).
  void reset();
  // Hashes `bytes` after those handed over before; they must stay untouched
  // until `wait` returns. Waits for the previous piece first.
  void submit(std::span<const uint8_t> bytes);
  // Waits for the piece in flight.
  void wait();
  // Hashes `bytes` on the calling thread, after everything handed over.
  void update_now(std::span<const uint8_t> bytes);
  // The digest of every byte seen since the reset, once all are hashed.
  std::string hex_digest();

 private:
  void start();
  void run();
  void wait_until_done() REQUIRES(mutex_);

  // The caller's thread only.
  bool threaded_;
  bool started_ = false;
  // Read and updated by the thread while a piece is in flight, by the
  // caller otherwise; the hand-over under the mutex orders the two.
  Sha256 hash_;

  Mutex mutex_;
  std::condition_variable_any job_cv_;
  std::condition_variable_any done_cv_;
  std::span<const uint8_t> job_ GUARDED_BY(mutex_);
  bool has_job_ GUARDED_BY(mutex_) = false;
  bool busy_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace zarvin
