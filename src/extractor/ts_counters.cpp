#include "extractor/ts_counters.h"

namespace zarvin {

std::optional<size_t> TsCounters::accept(const uint8_t* packet, PayloadUnwrapper& unwrapper,
                                         PayloadTarget& target) {
  ++matched_pid_packets;
  if (packet[1] & 0x80) {
    // Transport error: the payload cannot be trusted, and neither can the
    // continuity counter.
    ++tei_packets;
    target.gap();
    unwrapper.set_passthrough();
    cc_valid = false;
    return std::nullopt;
  }
  const uint8_t byte3 = packet[3];
  // Scrambled payloads are passed on as they are; there is no descrambling.
  if (byte3 >= 0x40) ++scrambled_packets;
  const auto offset = payload_offset(byte3, packet[4]);
  if (!offset) return std::nullopt;

  const uint8_t cc = byte3 & 0x0F;
  const bool discontinuity = (byte3 & 0x20) && packet[4] != 0 && (packet[5] & 0x80);
  if (discontinuity || !cc_valid) {
    last_cc = cc;
    return offset;
  }
  if (cc == last_cc) {
    ++duplicate_packets_skipped;
    return std::nullopt;
  }
  if (cc == ((last_cc + 1) & 0x0F)) {
    last_cc = cc;
    return offset;
  }
  last_cc = cc;
  ++cc_discontinuities;
  target.gap();
  unwrapper.set_passthrough();
  return offset;
}

}  // namespace zarvin
