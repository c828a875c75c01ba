// Takes the piece digest (sha256.h) of a part file's bytes as its halves are
// handed over: the pieces of a half are hashed on threads of their own, at
// once, so that hashing keeps up with writing and overlaps the parsing of
// the next half. The caller waits for a half before it fills it again, and
// for everything before it reads the digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/background_queue.h"
#include "extractor/sha256.h"

namespace zarvin {

class BackgroundHasher {
 public:
  // At most this many threads hash at once.
  static constexpr unsigned kMaxThreads = 4;
  // With 0 threads each piece is hashed inside `submit`; so it is when no
  // thread can be started.
  explicit BackgroundHasher(unsigned threads = default_threads()) : queue_(threads) {}
  // Waits for the bytes in flight (the queue drains).
  ~BackgroundHasher() = default;
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // The threads a hasher uses on this machine: those its cores can spare
  // beside the parsing and the writing, at least one.
  static unsigned default_threads();

  // Starts over with no bytes seen.
  void reset();
  // Hashes `bytes`, whole pieces after the pieces handed over before; they
  // must stay untouched until `wait` returns. Waits for the bytes handed
  // over before.
  void submit(std::span<const uint8_t> bytes);
  // Waits for the bytes in flight.
  void wait();
  // Hashes the file's last bytes (whole pieces and a shorter one) here.
  void finish(std::span<const uint8_t> bytes);
  // The digest of every byte seen since the reset.
  std::string hex_digest();

 private:
  // The caller's thread only, but for `results_`, whose slots the jobs fill,
  // one each, and the caller reads once the queue has drained.
  PieceDigest digest_;
  std::vector<Sha256Digest> results_;  // of the bytes in flight
  BackgroundQueue queue_;
};

}  // namespace zarvin
