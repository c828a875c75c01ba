// The QR code of the share address as terminal text, for the command-line
// share: Unicode half blocks, two module rows to a line.
#pragma once

#include <string>
#include <string_view>

#include "wifi_share/qr_image.h"

namespace zarvin {

// How the half blocks meet the terminal's colours.
enum class QrTextColours {
  // Glyphs are the dark modules; right on a dark-on-light page.
  Plain,
  // Every line in explicit black on white, so the code reads dark on light
  // whatever the terminal's own colours are.
  BlackOnWhite,
};

inline constexpr int kQrTextQuietZone = 4;  // modules on each side

// The symbol with its quiet zone: each line holds one character a module
// column: "█" both modules dark, "▀" only the upper, "▄" only the lower, a
// blank neither. Below an odd last row the picture counts as light. Each line
// ends in a line feed; with BlackOnWhite it is wrapped in SGR codes that
// reset before the line feed.
std::string qr_half_block_text(const QrSymbol& symbol, QrTextColours colours);

// Encodes `text` as for the QR picture (level M, smallest version) and draws
// it; the encoder's failure otherwise.
StatusOr<std::string> qr_terminal_text(std::string_view text, QrTextColours colours);

}  // namespace zarvin
