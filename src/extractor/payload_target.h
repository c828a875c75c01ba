// Where unwrapped record bytes go: the record parser in a run, a candidate's
// marker window in PID discovery.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace zarvin {

// The record bytes one packet carries at most.
inline constexpr uint64_t kPacketPayloadBytes = 184;
// What a gap may have swallowed when nothing bounds it: any number of bytes
// (the declared body size bounds it in the end).
inline constexpr uint64_t kUnboundedLoss = std::numeric_limits<uint64_t>::max();

// What the packets tell of the record bytes a gap swallowed.
struct LostBytes {
  uint64_t likely = 0;  // the missing packets' full payloads; 0 when unknown
  uint64_t at_most = kUnboundedLoss;
};

class PayloadTarget {
 public:
  virtual ~PayloadTarget() = default;
  // Record bytes, in stream order.
  virtual void data(std::span<const uint8_t> bytes) = 0;
  // Bytes were lost just before the next byte handed over.
  virtual void gap(LostBytes lost) = 0;
  // Bytes were lost somewhere among the last `recent` bytes handed over (or
  // just before them), how many and where is not known.
  virtual void lost_within(uint64_t recent) {
    (void)recent;
    gap(LostBytes{});
  }
};

}  // namespace zarvin
