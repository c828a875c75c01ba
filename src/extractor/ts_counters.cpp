#include "extractor/ts_counters.h"

namespace zarvin {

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
    return true;
  }
  if (cc == last_cc) {
    ++duplicate_packets_skipped;
    return false;
  }
  if (cc == ((last_cc + 1) & 0x0F)) {
    last_cc = cc;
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
  return true;
}

}  // namespace zarvin
