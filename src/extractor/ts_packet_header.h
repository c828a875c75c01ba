// The header of a transport-stream packet, decoded once: the bits the reader,
// the continuity check, the unwrapper and the PID search each look at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zarvin {

inline constexpr size_t kTsPacketSize = 188;
inline constexpr uint8_t kTsSyncByte = 0x47;

// Offset of the payload in a 188-byte packet from its header bytes 3 and 4,
// or nothing when the packet carries no payload (adaptation field control 0
// or 2, or an adaptation field that leaves no room).
inline std::optional<size_t> payload_offset(uint8_t byte3, uint8_t byte4) {
  switch ((byte3 >> 4) & 3) {
    case 1:
      return 4;
    case 3:
      if (size_t{5} + byte4 < kTsPacketSize) return size_t{5} + byte4;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Judged for every packet of every PID, so it is all inline.
struct TsPacketHeader {
  explicit TsPacketHeader(const uint8_t* packet)
      : sync(packet[0] == kTsSyncByte),
        transport_error((packet[1] & 0x80) != 0),
        unit_start((packet[1] & 0x40) != 0),
        pid(static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2])),
        scrambling(static_cast<uint8_t>(packet[3] >> 6)),
        adaptation_field_control(static_cast<uint8_t>((packet[3] >> 4) & 3)),
        continuity_counter(static_cast<uint8_t>(packet[3] & 0x0F)),
        // A zero-length adaptation field has no flags byte.
        discontinuity((packet[3] & 0x20) && packet[4] != 0 && (packet[5] & 0x80)) {
    if (const auto offset = payload_offset(packet[3], packet[4]))
      payload = std::span<const uint8_t>(packet + *offset, kTsPacketSize - *offset);
  }

  bool sync;
  bool transport_error;
  bool unit_start;  // payload unit start indicator
  uint16_t pid;
  uint8_t scrambling;  // transport scrambling control; 0 when clear
  uint8_t adaptation_field_control;
  uint8_t continuity_counter;
  bool discontinuity;  // the adaptation field's discontinuity indicator
  // Empty when the packet carries no payload.
  std::span<const uint8_t> payload;
};

}  // namespace zarvin
