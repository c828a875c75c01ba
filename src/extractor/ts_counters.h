// Judging the packets of the data PID by their headers: transport errors,
// scrambling, missing payloads and the continuity counter, which tells lost
// packets (a gap in the record bytes) from repeated ones (dropped).
#pragma once

#include <array>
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
  // Losses the counter hid: a repeated counter on a packet that is no
  // repeat (the counter went round a whole turn short of one).
  uint64_t hidden_losses = 0;

  // Judges a packet of the data PID: true when its payload is to be
  // unwrapped, false when it is dropped. Lost data is reported to `target` as
  // a gap, and `unwrapper` is then told to pass the following bytes through.
  bool accept(const TsPacketHeader& packet, PayloadUnwrapper& unwrapper, PayloadTarget& target);

  // The accepted packet's payload has been unwrapped: from now on the
  // continuity counter is checked.
  void mark_unwrapped() { cc_valid = true; }

 private:
  // The last accepted packet's payload and unit start: a packet that repeats
  // its counter is a repeat only when it carries the same.
  void remember(const TsPacketHeader& packet);
  bool repeats_last(const TsPacketHeader& packet) const;

  std::array<uint8_t, kPacketPayloadBytes> last_payload_{};
  uint8_t last_payload_size_ = 0;
  bool last_unit_start_ = false;
};

}  // namespace zarvin
