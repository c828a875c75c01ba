/*
 * Checks base64_encode against known strings through a helper that turns text into a byte vector.
 * Inputs of one to six bytes cover both padding lengths and none.
 */
#include "wifi_share/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvin {
namespace {

std::string encode(const std::string& text) {
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  return base64_encode(bytes);
}

TEST(Base64, Rfc4648Vectors) {
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("foob"), "Zm9vYg==");
  EXPECT_EQ(encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
}

TEST(Base64, StandardAlphabetForHighValuesAndNoLineBreaks) {
  EXPECT_EQ(encode("\xFB\xFF\xBF"), "+/+/");
  // The explicit length keeps the zero bytes, since a plain literal would end at the first one.
  EXPECT_EQ(encode(std::string("\x00\x00\x00", 3)), "AAAA");
  const std::string long_text = encode(std::string(300, '\xFF'));
  EXPECT_EQ(long_text, std::string(400, '/'));
}

}  // namespace
}  // namespace zarvin
