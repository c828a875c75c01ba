/*
 * Draws a QR symbol as lines of half-block characters, pairing module rows so that modules come
 * out roughly square in terminal cells about twice as tall as wide.
 */
#include "wifi_share/qr_text.h"

namespace zarvin {

namespace {

// 47 first for terminals with only eight colours; bright white (107) where
// it is known, since plain white is light grey in many palettes.
constexpr std::string_view kBlackOnWhite = "\033[30;47;107m";
constexpr std::string_view kReset = "\033[0m";

}  // namespace

std::string qr_half_block_text(const QrSymbol& symbol, QrTextColours colours) {
  // A symbol 21 modules wide gives side 29, hence 15 lines of 29 characters.
  const int side = symbol.width + 2 * kQrTextQuietZone;
  auto dark = [&](int column, int row) {
    const int c = column - kQrTextQuietZone;
    const int r = row - kQrTextQuietZone;
    // Answers light for the quiet zone and for the row past an odd side, so the loops below need
    // no edge cases.
    if (c < 0 || r < 0 || c >= symbol.width || r >= symbol.width) return false;
    return symbol.is_dark(c, r);
  };
  std::string out;
  for (int row = 0; row < side; row += 2) {
    // Set anew on each line, because the reset before the line feed keeps the background from
    // spilling past the drawing.
    if (colours == QrTextColours::BlackOnWhite) out += kBlackOnWhite;
    for (int column = 0; column < side; ++column) {
      const bool upper = dark(column, row);
      const bool lower = dark(column, row + 1);
      out += upper ? (lower ? "█" : "▀") : (lower ? "▄" : " ");
    }
    if (colours == QrTextColours::BlackOnWhite) out += kReset;
    out += '\n';
  }
  return out;
}

StatusOr<std::string> qr_terminal_text(std::string_view text, QrTextColours colours) {
  StatusOr<QrSymbol> encoded = encode_qr_symbol(text);
  if (!encoded) return std::move(encoded).status();
  return qr_half_block_text(*encoded, colours);
}

}  // namespace zarvin
