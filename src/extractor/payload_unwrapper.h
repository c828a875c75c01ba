// The wrapping around the record bytes on the data PID: where a packet's
// payload starts, and the PES header (00 00 01 BD ...) plus the 7-byte frame
// header (0B 77 ...) that open each payload unit and must be stripped.
#pragma once

#include <cstdint>
#include <span>

#include "extractor/payload_target.h"

namespace zarvin {

class PayloadUnwrapper {
 public:
  enum class State : uint8_t { Passthrough = 0, PesHeader = 1, Skip = 2, FrameSync = 3 };

  // Hands the record bytes of one accepted packet's payload to `target`;
  // `unit_start` is the packet's payload unit start indicator.
  void on_packet(std::span<const uint8_t> payload, bool unit_start, PayloadTarget& target);

  // End of the stream: reports a cut header (or any stop after a failure) as
  // a gap and hands over bytes that were held back in case a header followed.
  void finish(PayloadTarget& target, bool after_failure);

  // After lost packets the bytes that follow cannot be matched to a header:
  // pass them through. Bytes held back so far are dropped. The loss is told,
  // so the PES packet it fell in is not measured.
  void set_passthrough() {
    state_ = State::Passthrough;
    pes_measured_ = false;
  }

  State state() const { return state_; }

  // PES packets whose length (where the sender set it) their packets did not
  // fill exactly: packets were lost that the counter did not show.
  uint64_t pes_losses() const { return pes_losses_; }

 private:
  // Measures the PES packet that `payload` starts (unit start) or goes on.
  void measure(std::span<const uint8_t> payload, bool unit_start, PayloadTarget& target);
  void give(PayloadTarget& target, std::span<const uint8_t> bytes) {
    handed_in_pes_ += bytes.size();
    if (!bytes.empty()) target.data(bytes);
  }

  State state_ = State::Passthrough;
  uint8_t header_[9] = {};
  uint8_t header_pos_ = 0;
  uint32_t skip_remaining_ = 0;
  // In Skip: a frame header is expected next. In FrameSync: a 0x0B is held.
  bool sync_flag_ = false;

  // The PES packet being received: its length from its header (the bytes
  // after the first six), the payload bytes its packets brought so far, and
  // the record bytes handed over from it.
  bool pes_measured_ = false;
  uint32_t pes_length_ = 0;
  uint64_t pes_received_ = 0;
  uint64_t handed_in_pes_ = 0;
  uint64_t pes_losses_ = 0;
};

}  // namespace zarvin
