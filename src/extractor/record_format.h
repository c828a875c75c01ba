// The file record on the data channel: a marker, an 18-byte header (two
// reserved bytes, the name length and the body length, each a little-endian
// 64-bit number), then the name and the body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarvin {

inline constexpr std::array<uint8_t, 6> kRecordMarker = {0xCA, 0xFE, 0xC0, 0xDE, 0xF0, 0x0D};
inline constexpr size_t kRecordHeaderSize = 18;
inline constexpr size_t kRecordNameLenOffset = 2;
inline constexpr size_t kRecordPayloadSizeOffset = 10;
inline constexpr uint64_t kMaxRecordNameLen = 1023;
inline constexpr uint64_t kMaxRecordPayloadSize = 4'294'967'296ULL;  // 4 GiB inclusive

}  // namespace zarvin
