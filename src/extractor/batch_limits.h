// How long finished files may wait for the device flush they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zarvin {

struct BatchLimits {
  size_t max_files = 64;
  uint64_t max_bytes = 64ull << 20;
  std::chrono::milliseconds max_age{100};
  // The flush runs while the next files are written; off, it runs in place
  // (tests that follow the calls one by one).
  bool flush_in_background = true;
};

}  // namespace zarvin
