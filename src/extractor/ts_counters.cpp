#include "extractor/ts_counters.h"

#include <cstring>

namespace zarvin {

void TsCounters::remember(const TsPacketHeader& packet) {
  last_payload_size_ = static_cast<uint8_t>(packet.payload.size());
  last_unit_start_ = packet.unit_start;
  std::memcpy(last_payload_.data(), packet.payload.data(), packet.payload.size());
}

bool TsCounters::repeats_last(const TsPacketHeader& packet) const {
  return packet.payload.size() == last_payload_size_ && packet.unit_start == last_unit_start_ &&
         std::memcmp(packet.payload.data(), last_payload_.data(), last_payload_size_) == 0;
}

bool TsCounters::accept(const TsPacketHeader& packet, PayloadUnwrapper& unwrapper,
                        PayloadTarget& target) {
  ++matched_pid_packets;
  if (packet.transport_error) {
    // Transport error: the payload cannot be trusted, and neither can the
    // continuity counter.
    ++tei_packets;
    target.gap({kPacketPayloadBytes, kUnboundedLoss});
    unwrapper.set_passthrough();
    cc_valid = false;
    return false;
  }
  // Scrambled payloads are passed on as they are; there is no descrambling.
  if (packet.scrambling != 0) ++scrambled_packets;
  if (packet.payload.empty()) return false;

  const uint8_t cc = packet.continuity_counter;
  if (packet.discontinuity || !cc_valid) {
    last_cc = cc;
    remember(packet);
    return true;
  }
  if (cc == last_cc) {
    if (repeats_last(packet)) {
      ++duplicate_packets_skipped;
      return false;
    }
    // The same counter on other bytes is no repeat: 15 packets (or 31, 47,
    // ...) were lost and the counter came round to its last value. A burst
    // of 15 that took a record's end looked like a repeat and the new bytes
    // after it were thrown away.
    ++hidden_losses;
    target.gap({15 * kPacketPayloadBytes, kUnboundedLoss});
    unwrapper.set_passthrough();
    remember(packet);
    return true;
  }
  if (cc == ((last_cc + 1) & 0x0F)) {
    last_cc = cc;
    remember(packet);
    return true;
  }
  // The counter tells how many packets are missing, but only modulo 16: a
  // burst of any number of turns more looks the same, so nothing bounds the
  // loss. Packets inside a payload unit carry full payloads, so the likely
  // loss is that many of them.
  const uint64_t missing = (cc - last_cc - 1) & 0x0F;
  last_cc = cc;
  ++cc_discontinuities;
  target.gap({missing * kPacketPayloadBytes, kUnboundedLoss});
  unwrapper.set_passthrough();
  remember(packet);
  return true;
}

}  // namespace zarvin
