/*
 * Tests percent-encoding and decoding with tables of exact results, then checks that decoding
 * restores encoded UTF-8 names.
 */
#include "wifi_share/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvin {
namespace {

TEST(PercentEncode, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"my file.mp4", "my%20file.mp4"},
      {"dir/name", "dir%2Fname"},
      {"فیلم", "%D9%81%DB%8C%D9%84%D9%85"},
      {":/?#[]@!$&'()*+,;=%", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
  }
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Incomplete or non-hex escapes stay as they are, and decoding makes a single pass, so "%2541"
  // stops at "%41". Bytes that are not valid UTF-8 come out as U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"", ""},
      {"%41%4a%4A", "AJJ"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"%4", "%4"},
      {"50%", "50%"},
      {"%G1%1G", "%G1%1G"},
      {"%%41", "%A"},
      {"%2541", "%41"},
      {"%D9%81%DB%8C%D9%84%D9%85", "فیلم"},
      {"%FFx", "\xEF\xBF\xBDx"},
      {"%D9", "\xEF\xBF\xBD"},
      {"%00", std::string(1, '\0')},
      {"plain/path.txt", "plain/path.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  }
}

TEST(PercentEncoding, DecodeUndoesEncodeForUtf8Names) {
  // This holds only for valid UTF-8: a lone FF byte encodes to "%FF" but decodes to U+FFFD.
  for (std::string name : {"my file (1).mp4", "پوشه/فیلم ۲.mkv", "100% & more?#", "~a-b_c.d"}) {
    EXPECT_EQ(percent_decode(percent_encode(name)), name);
  }
}

}  // namespace
}  // namespace zarvin
