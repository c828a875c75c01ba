// Finding the PID that carries the file records: the recordings are read and
// each candidate PID's unwrapped bytes are searched for record markers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "extractor/byte_source.h"
#include "extractor/data_pid_channel.h"
#include "extractor/payload_target.h"
#include "logging/extraction_event.h"

namespace zarvin {

// Packets read by the quick scan of the recordings' heads.
inline constexpr uint64_t kHeadScanPackets = 400'000;

struct DiscoveryResult {
  bool found = false;
  uint16_t pid = 0;
  // Some recording was read only up to its packet limit.
  bool head_limited = false;
};

// Counts record markers (CA FE C0 DE F0 0D) in the bytes it is handed, as a
// 6-byte window sliding over them one byte at a time; a gap empties the
// window, so a marker cut by lost data is not counted.
class MarkerWindow final : public PayloadTarget {
 public:
  void data(std::span<const uint8_t> bytes) override;
  void gap(LostBytes) override { clear(); }
  void clear() {
    window_ = 0;
    fill_ = 0;
  }
  uint64_t markers() const { return markers_; }

 private:
  void push(uint8_t b);

  uint64_t window_ = 0;  // the last `fill_` bytes, newest in the lowest byte
  uint8_t fill_ = 0;
  uint64_t markers_ = 0;
};

// Packets each recording may contribute to a head scan of `head_budget`
// packets over `source_count` recordings: an even share, but at least
// min(head_budget, 50,000).
uint64_t per_file_packet_budget(uint64_t head_budget, size_t source_count);

// Reads `sources` (sorted) and returns the first of `candidates` whose payload
// carries a record marker. With a `head_budget` each large recording is read
// only up to its per-file budget; without one, everything is read as one
// stream. `scanning_sink` receives `Scanning` progress every 4096 packets (at
// most every 250 ms after the first). Unreadable sources are skipped
// silently; a set cancel flag returns "not found" at once.
// With `stop_once_decided`, reading stops as soon as the first candidate has
// shown a marker, since the answer can no longer change; `head_limited` then
// only tells what was seen up to that point. A run's head scan uses it, so a
// recording on a slow stick is not read twice over its first megabytes.
DiscoveryResult discover_pid(ByteSources& sources, std::span<const uint16_t> candidates,
                             std::optional<uint64_t> head_budget, const std::atomic<bool>& cancel,
                             const std::function<void(const ExtractionEvent&)>& scanning_sink,
                             bool stop_once_decided = false);

}  // namespace zarvin
