// The QR code of the share address as a PNG data URL for the Wi-Fi screen:
// error-correction level M, the smallest version that holds the text with its
// shortest segmentation, a 4-module quiet zone and at least 280 pixels a side.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace zarvin {

// "data:image/png;base64,...": the bytes of `text` encoded unchanged. Fails
// with "data too long" (an invalid argument) when the text does not fit into
// version 40 at level M, or with the PNG encoder's text.
StatusOr<std::string> generate_qr_data_url(std::string_view text);

// --- The pieces, exposed for tests. ---

inline constexpr int kQrQuietZone = 4;      // modules on each side
inline constexpr int kQrMinimumSide = 280;  // pixels
inline constexpr uint8_t kQrDark[4] = {30, 30, 30, 255};
inline constexpr uint8_t kQrLight[4] = {255, 255, 255, 255};

enum class QrMode { Numeric, Alphanumeric, Byte };

struct QrSegment {
  QrMode mode = QrMode::Byte;
  std::string_view data;
  bool operator==(const QrSegment&) const = default;
};

// The split of `text` into numeric, alphanumeric and byte segments whose bit
// stream is the shortest for the character-count field widths of `version`.
// Kanji mode is never used: it would reinterpret UTF-8 bytes as Shift JIS and
// a phone would read a different text.
std::vector<QrSegment> optimal_qr_segments(std::string_view text, int version);

// Length in bits of the segments' headers and data at `version`.
std::size_t qr_bit_length(std::span<const QrSegment> segments, int version);

// Data bits a symbol of `version` (1 to 40) holds at level M.
std::size_t qr_capacity_bits(int version);

struct QrSymbol {
  int version = 0;
  int width = 0;              // modules a side
  std::vector<uint8_t> dark;  // row-major, 1 for a dark module

  bool is_dark(int column, int row) const {
    return dark[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(column)] != 0;
  }
};

// The level-M symbol of the smallest version for `text`, mask by the
// standard's penalty rules.
StatusOr<QrSymbol> encode_qr_symbol(std::string_view text);

// Pixels per module for a symbol `width` modules wide: the picture (width plus
// both quiet zones, times the scale) is the smallest that reaches 280 pixels.
int qr_module_scale(int width);

}  // namespace zarvin
