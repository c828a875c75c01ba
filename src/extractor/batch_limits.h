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
};

}  // namespace zarvin
