#include "extractor/payload_unwrapper.h"

#include <algorithm>
#include <cstring>

namespace zarvin {

namespace {

constexpr uint8_t kPesPrefix[4] = {0x00, 0x00, 0x01, 0xBD};
constexpr uint8_t kFrameSync0 = 0x0B;
constexpr uint8_t kFrameSync1 = 0x77;
// The frame header is 7 bytes; these follow its two sync bytes.
constexpr uint32_t kFrameHeaderRest = 5;
constexpr uint8_t kPesHeaderSize = 9;

// Bytes of a PES packet before its length field's end, and the bytes the
// length does not count.
constexpr size_t kPesLengthEnd = 6;

}  // namespace

// A PES packet whose length the sender set must be filled by its packets
// exactly: when the next unit starts early, packets inside it were lost; when
// more bytes come than it holds, the packets that started the next one were.
// Either way the counter may have run on unbroken (16 packets, or any
// multiple of 16, lost at once), so this is the only word of the loss. Where
// in the packet's bytes it fell is not known. A length of 0 (unbounded) tells
// nothing.
void PayloadUnwrapper::measure(std::span<const uint8_t> payload, bool unit_start,
                               PayloadTarget& target) {
  if (unit_start) {
    if (pes_measured_ && pes_received_ != kPesLengthEnd + pes_length_) {
      ++pes_losses_;
      target.lost_within(handed_in_pes_);
    }
    handed_in_pes_ = 0;
    pes_received_ = payload.size();
    pes_length_ = 0;
    if (payload.size() >= kPesLengthEnd && std::memcmp(payload.data(), kPesPrefix, 4) == 0)
      pes_length_ = static_cast<uint32_t>(payload[4] << 8 | payload[5]);
    pes_measured_ = pes_length_ != 0 && pes_received_ <= kPesLengthEnd + pes_length_;
    return;
  }
  if (!pes_measured_) return;
  pes_received_ += payload.size();
  if (pes_received_ > kPesLengthEnd + pes_length_) {
    ++pes_losses_;
    target.lost_within(handed_in_pes_);
    pes_measured_ = false;
  }
}

void PayloadUnwrapper::on_packet(std::span<const uint8_t> payload, bool unit_start,
                                 PayloadTarget& target) {
  if (unit_start) {
    if ((state_ == State::PesHeader && header_pos_ >= 4) ||
        (state_ == State::Skip && skip_remaining_ != 0)) {
      target.gap(LostBytes{});
      pes_measured_ = false;  // the loss is told
    }
    if (state_ == State::FrameSync && sync_flag_) {
      give(target, {&kFrameSync0, 1});
    } else if (state_ == State::PesHeader && header_pos_ <= 3) {
      // Too little to tell it from record bytes: they were record bytes.
      give(target, {header_, header_pos_});
    }
    header_pos_ = 0;
    sync_flag_ = false;
    state_ = State::PesHeader;
  }
  measure(payload, unit_start, target);

  const uint8_t* p = payload.data();
  const size_t n = payload.size();
  size_t i = 0;
  while (i < n) {
    switch (state_) {
      case State::Passthrough:
        give(target, payload.subspan(i));
        return;
      case State::PesHeader: {
        const uint8_t b = p[i];
        if (header_pos_ < 4 && b != kPesPrefix[header_pos_]) {
          give(target, {header_, header_pos_});
          state_ = State::Passthrough;
          break;
        }
        header_[header_pos_++] = b;
        ++i;
        if (header_pos_ == kPesHeaderSize) {
          skip_remaining_ = header_[8];
          sync_flag_ = true;
          state_ = State::Skip;
        }
        break;
      }
      case State::Skip: {
        const size_t take = std::min<size_t>(skip_remaining_, n - i);
        i += take;
        skip_remaining_ -= static_cast<uint32_t>(take);
        if (skip_remaining_ == 0) {
          state_ = sync_flag_ ? State::FrameSync : State::Passthrough;
          sync_flag_ = false;
        }
        break;
      }
      case State::FrameSync: {
        const uint8_t b = p[i];
        if (!sync_flag_) {
          if (b != kFrameSync0) {
            state_ = State::Passthrough;
          } else {
            ++i;
            sync_flag_ = true;
          }
        } else if (b == kFrameSync1) {
          ++i;
          sync_flag_ = false;
          skip_remaining_ = kFrameHeaderRest;
          state_ = State::Skip;
        } else {
          give(target, {&kFrameSync0, 1});
          sync_flag_ = false;
          state_ = State::Passthrough;
        }
        break;
      }
    }
  }
}

void PayloadUnwrapper::finish(PayloadTarget& target, bool after_failure) {
  if (after_failure || (state_ == State::PesHeader && header_pos_ > 3) ||
      (state_ == State::Skip && skip_remaining_ != 0))
    target.gap({0, 0});  // nothing follows
  if (state_ == State::PesHeader && header_pos_ <= 3) {
    give(target, {header_, header_pos_});
  } else if (state_ == State::FrameSync && sync_flag_) {
    give(target, {&kFrameSync0, 1});
  }
  // Held bytes are handed over once only.
  header_pos_ = 0;
  sync_flag_ = false;
  state_ = State::Passthrough;
}

}  // namespace zarvin
