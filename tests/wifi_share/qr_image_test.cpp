/*
 * Tests the QR code picture from segment choice to finished image. A generated data URL is turned
 * back into pixels with a Base64 decoder written here and libpng, then compared with the symbol's
 * modules or, where zbarimg is installed, scanned back to the text. Other tests pin the version,
 * module scale, segment split and bit length to fixed numbers, so a change in the encoder shows up
 * even when the picture would still scan.
 */
#include "wifi_share/qr_image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zarvin {
namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";

// Collects six bits a character and emits a byte whenever eight are there. For "TWFu", T (19) and
// W (22) make 19 * 64 + 22 = 1238 with 12 bits held; 1238 >> 4 is 77, the letter M, and 4 bits
// wait for the next character.
std::vector<uint8_t> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    // Padding ends the data; the bits still held at that point are filler and are dropped.
    if (c == '=') break;
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) ADD_FAILURE() << "not Base64: " << int(c);
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // The cast keeps the low eight bits, which discards bits of bytes already emitted that still
      // sit higher in the word.
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

struct Picture {
  uint32_t side = 0;
  std::vector<uint8_t> rgba;
  std::vector<uint8_t> png;

  // Rows lie one after another at four bytes a pixel. Nothing is checked here, so x and y must be
  // below side.
  const uint8_t* pixel(uint32_t x, uint32_t y) const { return &rgba[(y * side + x) * 4]; }
};

// The PNG file behind a data URL, checked for its form and decoded to RGBA.
Picture decode_data_url(const std::string& url) {
  Picture picture;
  EXPECT_EQ(url.substr(0, kPrefix.size()), kPrefix);
  const std::string_view b64 = std::string_view(url).substr(kPrefix.size());
  EXPECT_EQ(b64.size() % 4, 0u);
  // The Base64 text has to be one unbroken run, without line breaks or spaces.
  EXPECT_EQ(b64.find_first_of("\r\n "), std::string_view::npos);
  picture.png = base64_decode(b64);
  const std::array<uint8_t, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_TRUE(picture.png.size() > 33 &&
              std::equal(signature.begin(), signature.end(), picture.png.begin()));
  // 33 bytes are the 8-byte signature and the 25-byte IHDR chunk. EXPECT does not stop the
  // function, so this return keeps the fixed offsets below inside the data; the caller then gets a
  // picture with side 0.
  if (picture.png.size() <= 33) return picture;
  // IHDR: width, height, bit depth 8, colour type 6 (RGBA), no interlacing.
  EXPECT_EQ(std::string(picture.png.begin() + 12, picture.png.begin() + 16), "IHDR");
  EXPECT_EQ(picture.png[24], 8);
  EXPECT_EQ(picture.png[25], 6);
  EXPECT_EQ(picture.png[28], 0);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, picture.png.data(), picture.png.size())) {
    ADD_FAILURE() << image.message;
    return picture;
  }
  // The format must be set between the two libpng calls: PNG_IMAGE_SIZE depends on it, and the
  // finishing call converts the pixels to it.
  image.format = PNG_FORMAT_RGBA;
  EXPECT_EQ(image.width, image.height);
  picture.side = image.width;
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for rows packed without gaps, which is the layout pixel() relies on.
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
    ADD_FAILURE() << image.message;
  }
  return picture;
}

// Holds bytes in a file for an external program and removes it at the end of the scope. The
// process id and the counter keep names apart between test processes and within one.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    path_ =
        std::filesystem::temp_directory_path() / ("zarvin-qr-test-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(counter_++) + ".png");
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before a program opens the file.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

bool have_program(const char* name) {
  // The shell's "command -v" succeeds only if it can find the program; its output is thrown away.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a command and returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // pclose gives the wait status, not the bare exit code, so the tests compare it only with 0.
  // Standard error is not in the output unless the command redirects it.
  return {::pclose(pipe), out};
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The version is the one the encoder is expected to choose.
struct ScanCase {
  std::string name;
  std::string text;
  int version;
};

// Lets GoogleTest print a case by its name instead of dumping the bytes of the object.
std::ostream& operator<<(std::ostream& os, const ScanCase& c) { return os << c.name; }

// The versions follow from the encoded length. The Japanese text has 11 characters of 3 bytes, 33
// in all, which is over the 26 bytes of version 2 and within the 42 of version 3.
const ScanCase kScanCases[] = {
    {"ShareAddress", "http://192.168.1.23:8080/?t=0123456789abcdef0123456789abcdef", 4},
    {"UppercaseAddress", "HTTP://10.0.0.7:8084/FILES/", 2},
    {"DigitsInsideText", "a12345678901234567890", 1},
    {"Persian", "اشتراک\u200Cگذاری فایل‌ها: ۱۲۳", 4},  // 49 bytes
    // UTF-8 of Japanese text is full of byte pairs in the Shift JIS Kanji
    // range; encoding them as Kanji would make a phone read other characters.
    {"Japanese", "日本語のテキストと漢字", 3},
    {"Symbols", "<b>&\"' %20 +/:;=?@[]", 2},
    {"LargestByteText", std::string(2331, 'z'), 40},
};

class QrScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(QrScan, PictureFollowsTheSizeRuleAndScansBackToTheText) {
  const ScanCase& c = GetParam();
  const StatusOr<std::string> result = generate_qr_data_url(c.text);
  ASSERT_TRUE(result.is_ok()) << result.status().message();
  const Picture picture = decode_data_url(*result);
  const int width = 17 + 4 * c.version;
  // The 8 is a quiet zone of 4 modules on each side. Version 4 is 33 modules wide, so at scale 7
  // the side is (33 + 8) * 7 = 287 pixels.
  EXPECT_EQ(picture.side, static_cast<uint32_t>((width + 8) * qr_module_scale(width)));

  if (have_program("pngcheck")) {
    TempFile file(picture.png);
    const auto [status, output] = run("pngcheck -q " + file.path().string() + " 2>&1");
    EXPECT_EQ(status, 0) << output;
  }
  // The size and form checks have already run here, so a machine without the scanner loses only
  // the scan itself.
  if (!have_program("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  TempFile file(picture.png);
  const auto [status, output] = run("zbarimg --nodbus --raw -q " + file.path().string());
  EXPECT_EQ(status, 0);
  // zbarimg ends the decoded text with a line break of its own.
  EXPECT_EQ(output, c.text + "\n");
}

INSTANTIATE_TEST_SUITE_P(Texts, QrScan, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return info.param.name; });

TEST(QrImage, ModuleScaleReachesTheMinimumSide) {
  struct Case {
    int version;
    int scale;
    int side;
  };
  // In each row a scale one smaller would give a side of at most 270 pixels, while the smallest
  // side listed is 287. The scale is asked for with the bare symbol width, but the side includes
  // the quiet zone.
  const Case cases[] = {{1, 10, 290}, {2, 9, 297},  {3, 8, 296},  {4, 7, 287},
                        {5, 7, 315},  {10, 5, 325}, {27, 3, 399}, {40, 2, 370}};
  for (const Case& c : cases) {
    const int width = 17 + 4 * c.version;
    EXPECT_EQ(qr_module_scale(width), c.scale) << c.version;
    EXPECT_EQ((width + 8) * qr_module_scale(width), c.side) << c.version;
  }
  // A symbol wider than the minimum side still gets one pixel a module.
  EXPECT_EQ(qr_module_scale(400), 1);
}

TEST(QrImage, PixelsDrawTheModulesInsideAWhiteQuietZone) {
  for (const std::string& text :
       {std::string(""), std::string("http://192.168.1.23:8080/?t=00ff"), std::string(1200, 'q')}) {
    // The symbol is encoded separately from the picture, so the comparison needs the encoder to
    // give the same result for the same text each time.
    const StatusOr<QrSymbol> symbol = encode_qr_symbol(text);
    ASSERT_TRUE(symbol.is_ok()) << symbol.status().message();
    const StatusOr<std::string> result = generate_qr_data_url(text);
    ASSERT_TRUE(result.is_ok()) << result.status().message();
    const Picture picture = decode_data_url(*result);
    const int width = symbol->width;
    const uint32_t scale = static_cast<uint32_t>(qr_module_scale(width));
    // Must hold before the loops, since pixel() trusts its coordinates and the module arithmetic
    // assumes this side.
    ASSERT_EQ(picture.side, (static_cast<uint32_t>(width) + 8) * scale);

    std::size_t wrong = 0;
    for (uint32_t y = 0; y < picture.side; ++y) {
      for (uint32_t x = 0; x < picture.side; ++x) {
        // The division is done first and the cast makes the result signed, so the quiet zone gives
        // negative numbers instead of wrapping. At scale 10, x = 39 gives column -1 and x = 40
        // gives column 0.
        const int column = static_cast<int>(x / scale) - 4;
        const int row = static_cast<int>(y / scale) - 4;
        const bool inside = column >= 0 && row >= 0 && column < width && row < width;
        // The inside test comes first, so is_dark is never asked about a module outside the
        // symbol.
        const bool dark = inside && symbol->is_dark(column, row);
        if (!std::equal(picture.pixel(x, y), picture.pixel(x, y) + 4, dark ? kQrDark : kQrLight)) {
          ++wrong;
        }
      }
    }
    // One count for the whole picture avoids a separate failure message for every wrong pixel.
    EXPECT_EQ(wrong, 0u) << text.size();
    const uint32_t last = picture.side - 1;
    for (auto [x, y] : {std::pair{0u, 0u}, {last, 0u}, {0u, last}, {last, last}}) {
      EXPECT_TRUE(std::equal(picture.pixel(x, y), picture.pixel(x, y) + 4, kQrLight));
    }
  }
}

TEST(QrImage, TextTooLongForVersion40) {
  struct Case {
    std::string text;
    bool fits;
  };
  // The pairs sit on both sides of the version 40 limit for bytes, digits and alphanumeric text.
  // The last case, 1048576 characters, must give the same error.
  const Case cases[] = {
      {std::string(2331, 'a'), true},     {std::string(2332, 'a'), false},
      {std::string(5596, '7'), true},     {std::string(5597, '7'), false},
      {std::string(3391, 'A'), true},     {std::string(3392, 'A'), false},
      {std::string(1 << 20, 'a'), false},
  };
  for (const Case& c : cases) {
    const StatusOr<std::string> result = generate_qr_data_url(c.text);
    if (c.fits) {
      EXPECT_TRUE(result.is_ok()) << c.text.size() << ": " << result.status().message();
    } else {
      EXPECT_EQ(result.status(), Status::invalid_argument("data too long")) << c.text.size();
    }
  }
}

// The largest byte-mode text of each version at level M, as published for
// the symbology: one more byte must take the next version.
TEST(QrImage, SmallestVersionForByteText) {
  const int capacity[40] = {14,   26,   42,   62,   84,   106,  122,  152,  180,  213,
                            251,  287,  331,  362,  412,  450,  504,  560,  624,  666,
                            711,  779,  857,  911,  997,  1059, 1125, 1190, 1264, 1370,
                            1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};
  for (int version = 1; version <= 40; ++version) {
    const int bytes = capacity[version - 1];
    const StatusOr<QrSymbol> fits =
        encode_qr_symbol(std::string(static_cast<std::size_t>(bytes), 'x'));
    ASSERT_TRUE(fits.is_ok()) << version;
    EXPECT_EQ(fits->version, version);
    EXPECT_EQ(fits->width, 17 + 4 * version);
    // Version 40 has no successor; the test above covers the text one byte beyond it.
    if (version < 40) {
      const StatusOr<QrSymbol> over =
          encode_qr_symbol(std::string(static_cast<std::size_t>(bytes) + 1, 'x'));
      ASSERT_TRUE(over.is_ok()) << version;
      EXPECT_EQ(over->version, version + 1);
    }
  }
}

TEST(QrImage, MixedSegmentsChooseASmallerVersion) {
  struct Case {
    std::string text;
    int version;
  };
  // The last text is 21 bytes long, more than the 14 that version 1 holds as bytes, so it fits
  // there only if its digits get a numeric segment.
  const Case cases[] = {
      {"", 1},
      {std::string(34, '1'), 1},  // numeric capacity of version 1
      {std::string(35, '1'), 2},
      {std::string(20, 'A'), 1},  // alphanumeric capacity of version 1
      {std::string(21, 'A'), 2},
      // 101 bits with a numeric segment; 180 bits as bytes alone.
      {"a" + std::string(20, '5'), 1},
  };
  for (const Case& c : cases) {
    const StatusOr<QrSymbol> result = encode_qr_symbol(c.text);
    ASSERT_TRUE(result.is_ok()) << c.text;
    EXPECT_EQ(result->version, c.version) << c.text;
  }
}

TEST(QrSegments, ShortestSplit) {
  using M = QrMode;
  struct Case {
    std::string text;
    int version;
    std::vector<std::pair<QrMode, std::string>> segments;
    std::size_t bits;
  };
  // At version 1 a segment header costs 12 bits for bytes, 13 for alphanumeric and 14 for numeric.
  // "a12345678b" split in three takes 20 + 41 + 20 = 81 bits, against 12 + 80 = 92 as bytes alone.
  // At version 27 the longer headers raise the split to 101 bits, so the single byte segment of
  // 100 wins.
  const Case cases[] = {
      {"", 1, {}, 0},
      {"0123456789", 1, {{M::Numeric, "0123456789"}}, 48},
      {"HELLO WORLD", 1, {{M::Alphanumeric, "HELLO WORLD"}}, 74},
      {"hello", 1, {{M::Byte, "hello"}}, 52},
      // Too few digits to pay for two more segment headers.
      {"a123b", 1, {{M::Byte, "a123b"}}, 52},
      {"a1234567890123b", 1, {{M::Byte, "a"}, {M::Numeric, "1234567890123"}, {M::Byte, "b"}}, 98},
      {"abc12345678", 1, {{M::Byte, "abc"}, {M::Numeric, "12345678"}}, 77},
      // Inside alphanumeric text digits cost 5.5 bits instead of 3.3, so a
      // numeric run must be long enough to pay for the headers.
      {"ABC123456789012DEF", 1, {{M::Alphanumeric, "ABC123456789012DEF"}}, 112},
      {"ABC123456789012345DEF",
       1,
       {{M::Alphanumeric, "ABC"}, {M::Numeric, "123456789012345"}, {M::Alphanumeric, "DEF"}},
       124},
      // Wider count fields of large versions change the balance.
      {"a12345678b", 1, {{M::Byte, "a"}, {M::Numeric, "12345678"}, {M::Byte, "b"}}, 81},
      {"a12345678b", 27, {{M::Byte, "a12345678b"}}, 100},
      {"http://192.168.1.23:8080/?t=00ff",
       1,
       {{M::Byte, "http"}, {M::Alphanumeric, "://192.168.1.23:8080/"}, {M::Byte, "?t=00ff"}},
       (12 + 32) + (13 + 116) + (12 + 56)},
  };
  for (const Case& c : cases) {
    const std::vector<QrSegment> segments = optimal_qr_segments(c.text, c.version);
    std::vector<std::pair<QrMode, std::string>> got;
    for (const QrSegment& s : segments) got.emplace_back(s.mode, std::string(s.data));
    EXPECT_EQ(got, c.segments) << c.text << " v" << c.version;
    // The length is checked apart from the split, so an error in the header or payload sizes shows
    // even where the segments are right.
    EXPECT_EQ(qr_bit_length(segments, c.version), c.bits) << c.text << " v" << c.version;
  }
}

}  // namespace
}  // namespace zarvin
