/*
 * Checks which Accept-Encoding values admit gzip, and that the output of gzip_text, unpacked again
 * with libdeflate, gives back the original text and is far shorter when that text repeats itself.
 */
#include "wifi_share/gzip_text.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <memory>
#include <string>

namespace zarvin {
namespace {

// `size` is the room for the unpacked text and must be at least its length, since libdeflate fails
// rather than grow the buffer. The result is then cut to the bytes really written.
std::string gunzip(const std::string& packed, std::size_t size) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  std::string out(size, '\0');
  std::size_t got = 0;
  EXPECT_EQ(libdeflate_gzip_decompress(d.get(), packed.data(), packed.size(), out.data(),
                                       out.size(), &got),
            LIBDEFLATE_SUCCESS);
  out.resize(got);
  return out;
}

TEST(GzipText, AcceptEncodingValues) {
  struct Case {
    std::string_view value;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip, deflate, br", true},
      {"GZIP", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"x-gzip", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"*;q=0.5, gzip;q=0", false},  // named beats the wildcard
      {"gzipped", false},
      {"gzip;q=x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(accepts_gzip(c.value), c.gzip) << c.value;
}

TEST(GzipText, RoundTripsAndShrinksARepetitiveList) {
  std::string page;
  for (int i = 0; i < 5000; ++i) page += "<li><a href=\"/item " + std::to_string(i) + ".mp4\">";
  const std::optional<std::string> packed = gzip_text(page);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), page.size() / 5);
  EXPECT_EQ(gunzip(*packed, page.size()), page);
  const std::optional<std::string> empty = gzip_text("");
  ASSERT_TRUE(empty);
  // One byte of room where none should be needed, so that a stray byte would show up in the
  // comparison.
  EXPECT_EQ(gunzip(*empty, 1), "");
}

}  // namespace
}  // namespace zarvin
