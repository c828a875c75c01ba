// The packets of one data PID on their way to record bytes: the continuity
// check with its counters, then the unwrapper. The run and the PID search
// (one channel per candidate) both use it.
#pragma once

#include <cstdint>

#include "extractor/payload_target.h"
#include "extractor/payload_unwrapper.h"
#include "extractor/ts_counters.h"
#include "extractor/ts_packet_header.h"

namespace zarvin {

// The PIDs the data channel is known to use, in order of preference; a run
// that finds none of them in use reads the first.
inline constexpr uint16_t kDataPidCandidates[] = {6530, 258};
inline constexpr uint16_t kDefaultDataPid = kDataPidCandidates[0];

class DataPidChannel {
 public:
  // Hands the record bytes of a packet of this channel's PID to `target`;
  // lost data reaches it as a gap.
  void on_packet(const TsPacketHeader& header, PayloadTarget& target) {
    if (!counters_.accept(header, unwrapper_, target)) return;
    unwrapper_.on_packet(header.payload, header.unit_start, target);
    counters_.mark_unwrapped();
  }

  // End of the stream; see PayloadUnwrapper::finish.
  void finish(PayloadTarget& target, bool after_failure) {
    unwrapper_.finish(target, after_failure);
  }

  // A new stream starts: held bytes and the continuity state are forgotten,
  // the counts are kept.
  void restart() {
    unwrapper_.set_passthrough();
    counters_.cc_valid = false;
  }

  const TsCounters& counters() const { return counters_; }
  // Losses the packets showed although their counter ran on.
  uint64_t hidden_losses() const { return counters_.hidden_losses + unwrapper_.pes_losses(); }

 private:
  TsCounters counters_;
  PayloadUnwrapper unwrapper_;
};

}  // namespace zarvin
