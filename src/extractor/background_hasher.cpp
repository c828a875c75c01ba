#include "extractor/background_hasher.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/cpu_cache.h"

namespace zarvin {

unsigned BackgroundHasher::default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 2 ? cores - 2 : 1u, 1u, kMaxThreads);
}

void BackgroundHasher::reset() {
  wait();
  digest_.reset();
}

void BackgroundHasher::submit(std::span<const uint8_t> bytes) {
  wait();
  if (!queue_.threaded()) {
    digest_.add_pieces(bytes);
    return;
  }
  std::vector<BackgroundQueue::Job> jobs;
  for (size_t at = 0, i = 0; at < bytes.size(); at += kDigestPiece, ++i) {
    const std::span<const uint8_t> piece =
        bytes.subspan(at, std::min(kDigestPiece, bytes.size() - at));
    jobs.emplace_back([this, piece, i] {
      results_[i] = sha256_of(piece);
      // The caller fills this buffer again next.
      drop_from_cpu_caches(piece);
    });
  }
  results_.resize(jobs.size());
  // One wake-up for the caller: each thread that takes a piece wakes the next.
  queue_.post_all(std::move(jobs));
}

void BackgroundHasher::wait() {
  if (results_.empty()) return;
  queue_.drain();
  // The pieces' digests go into the file's in their order.
  for (const Sha256Digest& d : results_) digest_.add(d);
  results_.clear();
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
