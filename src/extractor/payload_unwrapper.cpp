/*
 * Strips the headers with a state machine that keeps its place between packets, so a header split
 * over two packets is still removed. A unit start leads from PesHeader through Skip to FrameSync,
 * through Skip again for the rest of the frame header, and on to Passthrough. Bytes that may prove
 * to be data are held and handed over before anything that follows them, so packets must come in
 * stream order, with `finish` last.
 */
#include "extractor/payload_unwrapper.h"

#include <algorithm>

namespace zarvin {

namespace {

constexpr uint8_t kPesPrefix[4] = {0x00, 0x00, 0x01, 0xBD};
constexpr uint8_t kFrameSync0 = 0x0B;
constexpr uint8_t kFrameSync1 = 0x77;
// The frame header is 7 bytes; these follow its two sync bytes.
constexpr uint32_t kFrameHeaderRest = 5;
constexpr uint8_t kPesHeaderSize = 9;

void hand_over(PayloadTarget& target, const uint8_t* bytes, size_t n) {
  if (n != 0) target.data(std::span<const uint8_t>(bytes, n));
}

}  // namespace

void PayloadUnwrapper::on_packet(std::span<const uint8_t> payload, bool unit_start,
                                 PayloadTarget& target) {
  if (unit_start) {
    // A header still being read when a new unit starts was cut short. A Skip with nothing left to
    // skip is complete and reports no gap: its step to the next state was only waiting for another
    // byte.
    if ((state_ == State::PesHeader && header_pos_ >= 4) ||
        (state_ == State::Skip && skip_remaining_ != 0))
      target.gap(LostBytes{});
    if (state_ == State::FrameSync && sync_flag_) {
      hand_over(target, &kFrameSync0, 1);
    } else if (state_ == State::PesHeader && header_pos_ <= 3) {
      // Too little to tell it from record bytes: they were record bytes.
      hand_over(target, header_, header_pos_);
    }
    header_pos_ = 0;
    sync_flag_ = false;
    state_ = State::PesHeader;
  }

  const uint8_t* p = payload.data();
  const size_t n = payload.size();
  size_t i = 0;
  while (i < n) {
    switch (state_) {
      case State::Passthrough:
        target.data(payload.subspan(i));
        return;
      case State::PesHeader: {
        const uint8_t b = p[i];
        // Only the four prefix bytes are checked. With 00 00 02, the two held zeros go out first
        // and 02, not yet consumed, follows through Passthrough.
        if (header_pos_ < 4 && b != kPesPrefix[header_pos_]) {
          hand_over(target, header_, header_pos_);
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
        // A length of zero takes nothing but still moves the state on. With 10 bytes to skip and 4
        // left in the packet, 6 carry over to the next one.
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
          // The held 0x0B was data after all; it must go out before `b`, which Passthrough then
          // hands over.
          hand_over(target, &kFrameSync0, 1);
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
    hand_over(target, header_, header_pos_);
  } else if (state_ == State::FrameSync && sync_flag_) {
    hand_over(target, &kFrameSync0, 1);
  }
  // Held bytes are handed over once only.
  header_pos_ = 0;
  sync_flag_ = false;
  state_ = State::Passthrough;
}

}  // namespace zarvin
