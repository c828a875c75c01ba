#include "wifi_share/qr_image.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "wifi_share/base64.h"
#include "wifi_share/failure_texts.h"

namespace zarvin {
namespace {

constexpr int kMaxVersion = 40;

// Data codewords of each version at level M (ISO/IEC 18004, table 7).
constexpr std::array<int, kMaxVersion> kDataCodewordsM = {
    16,   28,   44,   64,   86,   108,  124,  154,  182,  216,  254,  290,  334,  365,
    415,  453,  507,  563,  627,  669,  714,  782,  860,  914,  1000, 1062, 1128, 1193,
    1267, 1373, 1455, 1541, 1631, 1725, 1812, 1914, 1992, 2102, 2216, 2334};

// Versions that share the widths of the character-count fields.
struct VersionGroup {
  int first;
  int last;
};
constexpr VersionGroup kVersionGroups[] = {{1, 9}, {10, 26}, {27, 40}};

int count_bits(QrMode mode, int version) {
  const int group = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  switch (mode) {
    case QrMode::Numeric:
      return std::array{10, 12, 14}[group];
    case QrMode::Alphanumeric:
      return std::array{9, 11, 13}[group];
    case QrMode::Byte:
      return std::array{8, 16, 16}[group];
  }
  return 0;
}

bool is_numeric(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_alphanumeric(unsigned char c) {
  return is_numeric(c) || (c >= 'A' && c <= 'Z') || c == ' ' || c == '$' || c == '%' || c == '*' ||
         c == '+' || c == '-' || c == '.' || c == '/' || c == ':';
}

// Search states: the mode of the open segment and, for the grouped modes, how
// many characters its last incomplete group holds. That makes every step's
// cost exact (numeric groups of 3 digits take 4, 7, 10 bits; alphanumeric
// pairs 6, 11; bytes 8 each), so the minimum found is the true minimum.
enum State { kNum0, kNum1, kNum2, kAn0, kAn1, kByte, kStateCount };

QrMode state_mode(int s) {
  return s <= kNum2 ? QrMode::Numeric : s <= kAn1 ? QrMode::Alphanumeric : QrMode::Byte;
}

// The state after adding one character to a segment in state `s`, with the
// bits that costs.
std::pair<int, std::size_t> step(int s) {
  switch (s) {
    case kNum0:
      return {kNum1, 4};
    case kNum1:
      return {kNum2, 3};
    case kNum2:
      return {kNum0, 3};
    case kAn0:
      return {kAn1, 6};
    case kAn1:
      return {kAn0, 5};
    default:
      return {kByte, 8};
  }
}

// The state a new segment of `mode` starts from, before its first character.
int fresh_state(QrMode mode) {
  switch (mode) {
    case QrMode::Numeric:
      return kNum0;
    case QrMode::Alphanumeric:
      return kAn0;
    case QrMode::Byte:
      return kByte;
  }
  return kByte;
}

bool allows(QrMode mode, unsigned char c) {
  switch (mode) {
    case QrMode::Numeric:
      return is_numeric(c);
    case QrMode::Alphanumeric:
      return is_alphanumeric(c);
    case QrMode::Byte:
      return true;
  }
  return false;
}

QRencodeMode to_qrencode(QrMode mode) {
  switch (mode) {
    case QrMode::Numeric:
      return QR_MODE_NUM;
    case QrMode::Alphanumeric:
      return QR_MODE_AN;
    case QrMode::Byte:
      return QR_MODE_8;
  }
  return QR_MODE_8;
}

// The smallest version whose capacity holds `text`, with the segments chosen
// for it, or nothing when even version 40 is too small.
std::optional<std::pair<int, std::vector<QrSegment>>> choose_version(std::string_view text) {
  // Digits are the densest characters: no longer text can fit, and the search
  // below need not size its table for an arbitrarily long input.
  constexpr std::size_t kMostDigits = 5596;
  if (text.size() > kMostDigits) return std::nullopt;
  for (const VersionGroup& group : kVersionGroups) {
    std::vector<QrSegment> segments = optimal_qr_segments(text, group.last);
    const std::size_t bits = qr_bit_length(segments, group.last);
    for (int v = group.first; v <= group.last; ++v) {
      if (bits <= qr_capacity_bits(v)) return std::make_pair(v, std::move(segments));
    }
  }
  return std::nullopt;
}

Status qrencode_error(int error) {
  switch (error) {
    case ERANGE:
      return Status::invalid_argument(std::string(failure_text::kQrDataTooLong));
    case EINVAL:
      return Status::invalid_argument(std::string(failure_text::kQrInvalidCharacter));
    default:
      return Status::from_errno(error);
  }
}

struct QrcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
struct QrinputFree {
  void operator()(QRinput* input) const { QRinput_free(input); }
};

// --- PNG writing. libpng reports errors by longjmp, so the code between
// setjmp and the jump holds no object with a destructor. ---

struct PngWriteState {
  std::vector<uint8_t>* out = nullptr;
  bool out_of_memory = false;
  char error[256] = {};
};

void png_on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
  std::strncpy(state->error, message != nullptr ? message : "", sizeof state->error - 1);
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

void png_on_write(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  try {
    state->out->insert(state->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    state->out_of_memory = true;
  }
  // Raised outside the handler: jumping out of a catch block would skip its
  // clean-up.
  if (state->out_of_memory) png_error(png, failure_text::kQrNoMemory.data());
}

void png_on_flush(png_structp) {}

bool write_png_rows(png_structp png, png_infop info, uint32_t side, const uint8_t* pixels) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t row = 0; row < side; ++row) {
    png_write_row(png, pixels + static_cast<std::size_t>(row) * side * 4);
  }
  png_write_end(png, nullptr);
  return true;
}

// A square RGBA picture as a PNG file, or the encoder's error text. With the
// pictures made here, the encoder fails only for want of memory.
StatusOr<std::vector<uint8_t>> encode_png_rgba(uint32_t side, const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> png_out;
  PngWriteState state;
  state.out = &png_out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_on_error, png_on_warning);
  if (png == nullptr) return Status::unavailable(std::string(failure_text::kQrNoMemory));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Status::unavailable(std::string(failure_text::kQrNoMemory));
  }
  png_set_write_fn(png, &state, png_on_write, png_on_flush);
  const bool ok = write_png_rows(png, info, side, pixels.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) return Status::unavailable(state.error);
  return png_out;
}

}  // namespace

std::size_t qr_capacity_bits(int version) {
  return static_cast<std::size_t>(kDataCodewordsM.at(static_cast<std::size_t>(version - 1))) * 8;
}

std::vector<QrSegment> optimal_qr_segments(std::string_view text, int version) {
  if (text.empty()) return {};
  constexpr std::size_t kUnreachable = std::numeric_limits<std::size_t>::max();
  constexpr QrMode kModes[] = {QrMode::Numeric, QrMode::Alphanumeric, QrMode::Byte};
  struct Cell {
    std::size_t bits = kUnreachable;
    int previous = -1;   // state before this character
    bool fresh = false;  // this character opens a new segment
  };
  const std::size_t n = text.size();
  std::vector<std::array<Cell, kStateCount>> table(n);

  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    auto& here = table[i];
    // Best way to have ended the previous segment anywhere before `i`.
    std::size_t best_before = 0;
    int best_state = -1;
    if (i > 0) {
      best_before = kUnreachable;
      for (int s = 0; s < kStateCount; ++s) {
        if (table[i - 1][s].bits < best_before) {
          best_before = table[i - 1][s].bits;
          best_state = s;
        }
      }
    }
    for (QrMode mode : kModes) {
      if (!allows(mode, c)) continue;
      // Open a new segment of this mode.
      const auto [fresh_next, fresh_cost] = step(fresh_state(mode));
      const std::size_t opened =
          best_before + 4 + static_cast<std::size_t>(count_bits(mode, version)) + fresh_cost;
      if (opened < here[fresh_next].bits) here[fresh_next] = {opened, best_state, true};
      if (i == 0) continue;
      // Or continue an open segment of the same mode.
      for (int s = 0; s < kStateCount; ++s) {
        if (state_mode(s) != mode || table[i - 1][s].bits == kUnreachable) continue;
        const auto [next, cost] = step(s);
        const std::size_t continued = table[i - 1][s].bits + cost;
        if (continued < here[next].bits) here[next] = {continued, s, false};
      }
    }
  }

  int state = 0;
  for (int s = 1; s < kStateCount; ++s) {
    if (table[n - 1][s].bits < table[n - 1][state].bits) state = s;
  }
  std::vector<QrSegment> reversed;
  std::size_t end = n;
  for (std::size_t i = n; i-- > 0;) {
    const Cell& cell = table[i][state];
    if (cell.fresh) {
      reversed.push_back({state_mode(state), text.substr(i, end - i)});
      end = i;
    }
    state = cell.previous;
  }
  return {reversed.rbegin(), reversed.rend()};
}

std::size_t qr_bit_length(std::span<const QrSegment> segments, int version) {
  std::size_t bits = 0;
  for (const QrSegment& segment : segments) {
    const std::size_t k = segment.data.size();
    bits += 4 + static_cast<std::size_t>(count_bits(segment.mode, version));
    switch (segment.mode) {
      case QrMode::Numeric:
        bits += k / 3 * 10 + std::array<std::size_t, 3>{0, 4, 7}[k % 3];
        break;
      case QrMode::Alphanumeric:
        bits += k / 2 * 11 + (k % 2) * 6;
        break;
      case QrMode::Byte:
        bits += k * 8;
        break;
    }
  }
  return bits;
}

StatusOr<QrSymbol> encode_qr_symbol(std::string_view text) {
  const auto choice = choose_version(text);
  if (!choice) return Status::invalid_argument(std::string(failure_text::kQrDataTooLong));
  const auto& [version, segments] = *choice;

  std::unique_ptr<QRinput, QrinputFree> input(QRinput_new2(version, QR_ECLEVEL_M));
  if (!input) return qrencode_error(errno);
  for (const QrSegment& segment : segments) {
    if (QRinput_append(input.get(), to_qrencode(segment.mode),
                       static_cast<int>(segment.data.size()),
                       reinterpret_cast<const unsigned char*>(segment.data.data())) != 0) {
      return qrencode_error(errno);
    }
  }
  std::unique_ptr<QRcode, QrcodeFree> code(QRcode_encodeInput(input.get()));
  if (!code) return qrencode_error(errno);

  QrSymbol symbol;
  symbol.version = code->version;
  symbol.width = code->width;
  const std::size_t cells =
      static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  symbol.dark.resize(cells);
  for (std::size_t i = 0; i < cells; ++i) symbol.dark[i] = code->data[i] & 1;
  return symbol;
}

int qr_module_scale(int width) {
  const int w = width + 2 * kQrQuietZone;
  return std::max(1, (kQrMinimumSide + w - 1) / w);
}

StatusOr<std::string> generate_qr_data_url(std::string_view text) {
  StatusOr<QrSymbol> encoded = encode_qr_symbol(text);
  if (!encoded) return std::move(encoded).status();
  const QrSymbol& symbol = *encoded;

  const int scale = qr_module_scale(symbol.width);
  const auto side =
      static_cast<std::size_t>(symbol.width + 2 * kQrQuietZone) * static_cast<std::size_t>(scale);
  std::vector<uint8_t> pixels(side * side * 4, 255);
  for (int row = 0; row < symbol.width; ++row) {
    for (int column = 0; column < symbol.width; ++column) {
      if (!symbol.is_dark(column, row)) continue;
      const auto x0 =
          static_cast<std::size_t>(kQrQuietZone + column) * static_cast<std::size_t>(scale);
      const auto y0 =
          static_cast<std::size_t>(kQrQuietZone + row) * static_cast<std::size_t>(scale);
      for (std::size_t y = y0; y < y0 + static_cast<std::size_t>(scale); ++y) {
        for (std::size_t x = x0; x < x0 + static_cast<std::size_t>(scale); ++x) {
          std::memcpy(&pixels[(y * side + x) * 4], kQrDark, 4);
        }
      }
    }
  }

  StatusOr<std::vector<uint8_t>> png = encode_png_rgba(static_cast<uint32_t>(side), pixels);
  if (!png) return std::move(png).status();
  return "data:image/png;base64," + base64_encode(*png);
}

}  // namespace zarvin
