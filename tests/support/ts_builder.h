// Small builders for transport-stream test recordings: packets with chosen
// header fields, PES-wrapped payload units, and temporary recording files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zarvin::ts_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kPidA = 6530;
inline constexpr uint16_t kPidB = 258;
inline constexpr uint16_t kNullPid = 0x1FFF;
inline const Bytes kMarker = {0xCA, 0xFE, 0xC0, 0xDE, 0xF0, 0x0D};

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One packet's header fields and payload, set in a chain:
// packet(Ts().pid(258).cc(3).start().payload(bytes)). A payload shorter than
// 184 bytes is padded in front by an adaptation field, as a multiplexer does.
struct Ts {
  uint16_t pid_ = kPidA;
  uint8_t cc_ = 0;
  bool unit_start_ = false;
  bool tei_ = false;
  uint8_t scrambling_ = 0;
  bool discontinuity_ = false;
  std::optional<uint8_t> afc_;  // derived from the payload when not set
  Bytes payload_;

  Ts& pid(uint16_t v) {
    pid_ = v;
    return *this;
  }
  Ts& cc(unsigned v) {
    cc_ = static_cast<uint8_t>(v & 0x0F);
    return *this;
  }
  Ts& start(bool v = true) {
    unit_start_ = v;
    return *this;
  }
  Ts& tei() {
    tei_ = true;
    return *this;
  }
  Ts& scrambling(uint8_t v) {
    scrambling_ = v;
    return *this;
  }
  Ts& discontinuity() {
    discontinuity_ = true;
    return *this;
  }
  Ts& afc(uint8_t v) {
    afc_ = v;
    return *this;
  }
  Ts& payload(Bytes v) {
    payload_ = std::move(v);
    return *this;
  }
};

inline Bytes packet(const Ts& t) {
  Bytes p(188, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((t.tei_ ? 0x80 : 0) | (t.unit_start_ ? 0x40 : 0) |
                              ((t.pid_ >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(t.pid_ & 0xFF);
  const uint8_t afc = t.afc_ ? *t.afc_ : ((t.discontinuity_ || t.payload_.size() < 184) ? 3 : 1);
  p[3] = static_cast<uint8_t>((t.scrambling_ << 6) | (afc << 4) | t.cc_);
  size_t payload_start = 4;
  if (afc == 2 || afc == 3) {
    // A discontinuity indicator needs the flags byte: at least one byte of field.
    const size_t room = t.discontinuity_ ? 182 : 183;
    if (afc == 3 && t.payload_.size() > room)
      ADD_FAILURE() << "payload too long for an adaptation field";
    const size_t af_len = afc == 2 ? 183 : 183 - std::min(t.payload_.size(), room);
    p[4] = static_cast<uint8_t>(af_len);
    if (af_len > 0) p[5] = t.discontinuity_ ? 0x80 : 0x00;
    payload_start = 5 + af_len;
  }
  if (afc == 1 || afc == 3) {
    EXPECT_LE(t.payload_.size(), 188 - payload_start);
    std::copy(t.payload_.begin(), t.payload_.end(), p.begin() + static_cast<long>(payload_start));
  }
  return p;
}

// A PES header (private stream 1) with `header_data` as its optional fields.
inline Bytes pes_header(const Bytes& header_data = {}) {
  Bytes h = {
      0x00, 0x00, 0x01, 0xBD, 0x00, 0x00, 0x80, 0x00, static_cast<uint8_t>(header_data.size())};
  h.insert(h.end(), header_data.begin(), header_data.end());
  return h;
}

inline const Bytes kFrameHeader = {0x0B, 0x77, 0x01, 0x02, 0x03, 0x04, 0x05};

// `data` on `pid` as one PES unit (PES header and frame header first), cut
// into packets with counters from `cc` on; `cc` is left at the next counter.
inline Bytes pes_unit_packets(uint16_t pid, uint8_t& cc, const Bytes& data) {
  const Bytes unit = cat({pes_header(), kFrameHeader, data});
  Bytes out;
  for (size_t at = 0; at < unit.size(); at += 184) {
    const size_t n = std::min<size_t>(184, unit.size() - at);
    const Bytes p = packet(Ts().pid(pid).cc(cc).start(at == 0).payload(
        Bytes(unit.begin() + static_cast<long>(at), unit.begin() + static_cast<long>(at + n))));
    out.insert(out.end(), p.begin(), p.end());
    cc = (cc + 1) & 0x0F;
  }
  return out;
}

// `count` null packets whose payload never holds a 0x47 or a marker byte.
inline Bytes null_packets(size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    const Bytes p =
        packet(Ts().pid(kNullPid).cc(static_cast<unsigned>(i)).payload(Bytes(184, 0x00)));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A temporary folder that writes recordings.
class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("zarvin-ts") {}

  std::filesystem::path write(const std::string& name, const Bytes& bytes) const {
    std::filesystem::path p = path() / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << p;
    return p;
  }
};

}  // namespace zarvin::ts_test
