// Where unwrapped record bytes go: the record parser in a run, a candidate's
// marker window in PID discovery.
#pragma once

#include <cstdint>
#include <span>

namespace zarvin {

class PayloadTarget {
 public:
  virtual ~PayloadTarget() = default;
  // Record bytes, in stream order.
  virtual void data(std::span<const uint8_t> bytes) = 0;
  // Bytes were lost just before the next byte handed over.
  virtual void gap() = 0;
};

}  // namespace zarvin
