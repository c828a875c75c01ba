// Judging the packets of the data PID by their headers: transport errors,
// scrambling, missing payloads and the continuity counter, which tells lost
// packets (a gap in the record bytes) from repeated ones (dropped).
#pragma once

#include <cstdint>

#include "extractor/payload_target.h"
#include "extractor/payload_unwrapper.h"
#include "extractor/ts_packet_header.h"

namespace zarvin {

struct TsCounters {
  uint8_t last_cc = 0;
  bool cc_valid = false;
  uint64_t matched_pid_packets = 0;
  uint64_t tei_packets = 0;
  uint64_t scrambled_packets = 0;
  uint64_t duplicate_packets_skipped = 0;
  uint64_t cc_discontinuities = 0;

  // Judges a packet of the data PID: true when its payload is to be
  // unwrapped, false when it is dropped. Lost data is reported to `target` as
  // a gap, and `unwrapper` is then told to pass the following bytes through.
  bool accept(const TsPacketHeader& packet, PayloadUnwrapper& unwrapper, PayloadTarget& target);

  // The accepted packet's payload has been unwrapped: from now on the
  // continuity counter is checked.
  void mark_unwrapped() { cc_valid = true; }
};

}  // namespace zarvin
