// The terminal QR code: the half blocks must give back exactly the symbol's
// modules inside a light quiet zone, and a QR reader must read the drawing.
#include "wifi_share/qr_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace zarvin {
namespace {

// Compared in full with what the QR reader returns. It has the shape of a share link: scheme,
// address, port and a 32-digit hex token.
const std::string kShareUrl = "http://192.168.1.23:8080/?t=0123456789abcdef0123456789abcdef";

// The module grid a half-block drawing shows, read back line by line; the
// SGR codes around each line are checked and removed.
struct Drawing {
  // Line k of the text fills rows 2k (upper halves) and 2k + 1 (lower halves); true is a dark
  // module.
  std::vector<std::vector<bool>> dark;  // [row][column], two rows a line
  // Cleared only where read_back returns early. The grid then holds just the lines before the bad
  // one, so look at this flag before the grid.
  bool well_formed = true;
  std::string problem;
};

// Turns the drawing back into modules without help from the encoder, stopping at the first fault.
// An empty text comes back well formed with no rows, so callers that expect modules must check the
// row count too.
Drawing read_back(const std::string& text, QrTextColours colours) {
  // For plain drawings both strings are empty, so the colour check below passes for each line and
  // nothing is cut off.
  const std::string prefix = colours == QrTextColours::BlackOnWhite ? "\033[30;47;107m" : "";
  const std::string suffix = colours == QrTextColours::BlackOnWhite ? "\033[0m" : "";
  Drawing d;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      d.well_formed = false;
      d.problem = "last line without a line feed";
      return d;
    }
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // The order of these tests matters. The prefix compare copes with a short line, but the suffix
    // compare starts at line.size() - suffix.size(), which would wrap round on a line shorter than
    // the suffix. With 12 bytes of prefix and 4 of suffix, a coloured line under 16 bytes is
    // turned away before that.
    if (line.compare(0, prefix.size(), prefix) != 0 ||
        line.size() < prefix.size() + suffix.size() ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
      d.well_formed = false;
      d.problem = "colour codes missing around a line";
      return d;
    }
    line = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    std::vector<bool> upper, lower;
    for (size_t i = 0; i < line.size();) {
      // The block characters take three bytes each in UTF-8 and a space takes one, so i moves by
      // bytes while each branch adds one column to both rows. "▀ █" gives upper dark, light, dark
      // and lower light, light, dark.
      if (line.compare(i, 3, "█") == 0) {
        upper.push_back(true), lower.push_back(true), i += 3;
      } else if (line.compare(i, 3, "▀") == 0) {
        upper.push_back(true), lower.push_back(false), i += 3;
      } else if (line.compare(i, 3, "▄") == 0) {
        upper.push_back(false), lower.push_back(true), i += 3;
      } else if (line[i] == ' ') {
        upper.push_back(false), lower.push_back(false), i += 1;
      } else {
        d.well_formed = false;
        d.problem = "unexpected byte in a line";
        return d;
      }
    }
    d.dark.push_back(upper);
    d.dark.push_back(lower);
  }
  return d;
}

// The symbol is encoded once on its own as the reference, then the drawing made from the same text
// is read back and compared with it module by module, in both colour modes.
TEST(QrTerminalText, HalfBlocksGiveBackTheSymbolInsideItsQuietZone) {
  // One to 300 characters, which need symbols of different widths.
  const std::string texts[] = {kShareUrl, "A", "http://127.0.0.1:8084/?t=" + std::string(32, 'f'),
                               std::string(300, 'x')};
  for (const std::string& text : texts) {
    StatusOr<QrSymbol> encoded = encode_qr_symbol(text);
    ASSERT_TRUE(encoded.is_ok()) << encoded.status().message();
    const QrSymbol& symbol = *encoded;
    // QR symbols are 17 + 4v modules wide, so side is odd whatever the quiet zone. A side of 29
    // takes 15 lines, which read back as 30 rows.
    const int side = symbol.width + 2 * kQrTextQuietZone;
    for (QrTextColours colours : {QrTextColours::Plain, QrTextColours::BlackOnWhite}) {
      SCOPED_TRACE(text.substr(0, 40) + (colours == QrTextColours::Plain ? " plain" : " coloured"));
      StatusOr<std::string> drawn = qr_terminal_text(text, colours);
      ASSERT_TRUE(drawn.is_ok()) << drawn.status().message();
      // The one-step call must give the same bytes as encoding and drawing separately.
      EXPECT_EQ(*drawn, qr_half_block_text(symbol, colours));
      if (colours == QrTextColours::Plain) {
        EXPECT_EQ(drawn->find('\033'), std::string::npos);
      }

      Drawing d = read_back(*drawn, colours);
      // These checks are ASSERTs because the loops below index the grid by these sizes.
      ASSERT_TRUE(d.well_formed) << d.problem;
      // An odd side leaves one light row under the last line.
      ASSERT_EQ(d.dark.size(), static_cast<size_t>(side + side % 2));
      for (int row = 0; row < static_cast<int>(d.dark.size()); ++row) {
        ASSERT_EQ(d.dark[row].size(), static_cast<size_t>(side)) << "row " << row;
        for (int column = 0; column < side; ++column) {
          // Symbol coordinates, negative in the left and upper quiet zone. The && on the compared
          // value keeps is_dark from being asked about a place outside the symbol. The padding row
          // under an odd side has r beyond the width, so it is expected to be light.
          const int c = column - kQrTextQuietZone, r = row - kQrTextQuietZone;
          const bool inside = c >= 0 && r >= 0 && c < symbol.width && r < symbol.width;
          ASSERT_EQ(d.dark[row][column], inside && symbol.is_dark(c, r))
              << "row " << row << ", column " << column;
        }
      }
    }
  }
}

TEST(QrTerminalText, TooLongTextFailsWithTheEncodersText) {
  // A QR symbol holds at most 2953 bytes in byte mode, so 3000 fit in no version. The encoder's
  // status must come through unchanged.
  StatusOr<std::string> drawn = qr_terminal_text(std::string(3000, 'x'), QrTextColours::Plain);
  EXPECT_EQ(drawn.status(), Status::invalid_argument("data too long"));
}

// What a phone camera does: read the drawing as a picture. zbarimg stands in
// for the phone; the drawing becomes a grey map with 6 pixels a module.
TEST(QrTerminalText, AQrReaderReadsTheDrawing) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "zbarimg is not installed";
  StatusOr<std::string> drawn = qr_terminal_text(kShareUrl, QrTextColours::BlackOnWhite);
  ASSERT_TRUE(drawn.is_ok()) << drawn.status().message();
  // The picture is painted from the modules read back, not from the glyphs, so no terminal font
  // plays a part.
  Drawing d = read_back(*drawn, QrTextColours::BlackOnWhite);
  ASSERT_TRUE(d.well_formed) << d.problem;

  constexpr int kScale = 6;
  const int height = static_cast<int>(d.dark.size()), width = static_cast<int>(d.dark[0].size());
  // The process id keeps test programs running at the same time from writing to the same picture.
  const std::filesystem::path picture = std::filesystem::temp_directory_path() /
                                        ("zarvin-qr-text-" + std::to_string(::getpid()) + ".pgm");
  {
    // The stream lives in its own block so that it is flushed and closed before zbarimg opens the
    // picture.
    std::ofstream out(picture, std::ios::binary);
    // Binary PGM: width, height and the largest grey value as text, then one byte a pixel, row by
    // row. Dividing a pixel's position by kScale finds its module, so pixels 0 to 5 belong to
    // module 0.
    out << "P5\n" << width * kScale << " " << height * kScale << "\n255\n";
    for (int y = 0; y < height * kScale; ++y) {
      for (int x = 0; x < width * kScale; ++x)
        out.put(d.dark[y / kScale][x / kScale] ? '\0' : '\xff');
    }
  }
  std::string read;
  // If the pipe can't be opened, read stays empty and the comparison at the end fails.
  if (FILE* pipe =
          ::popen(("zbarimg --quiet --raw '" + picture.string() + "' 2>/dev/null").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) read.append(buf, n);
    ::pclose(pipe);
  }
  // Removed before the check, so a failed comparison leaves no picture behind.
  std::filesystem::remove(picture);
  // With --raw, zbarimg prints the content without the symbol type in front, followed by a line
  // feed.
  EXPECT_EQ(read, kShareUrl + "\n");
}

}  // namespace
}  // namespace zarvin
