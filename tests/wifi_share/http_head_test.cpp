/*
 * Pins down how a request head is read from raw text and how the token, file name and byte range
 * are taken from its parts. The parser reports complete, incomplete, malformed or too many fields,
 * and fills a RequestHead when complete. The other three functions work on the target or the Range
 * value alone. All of them are called on plain strings, so no server or socket is involved.
 */
#include "wifi_share/http_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarvin {
namespace {

// ---------------------------------------------------------------------------
// Request head parser

RequestHead parse_ok(std::string_view text) {
  // EXPECT is used because the ASSERT macros need a void function; after a failure the caller
  // still gets head and goes on.
  RequestHead head;
  EXPECT_EQ(parse_request_head(text, head), HeadParse::Complete) << text;
  return head;
}

TEST(RequestHeadParser, ReadsRequestLineAndFields) {
  RequestHead head =
      parse_ok("GET /a?t=1 HTTP/1.1\r\nHost: x\r\nRange:  bytes=0-1 \t\r\nEmpty:\r\n\r\nBODY");
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/a?t=1");
  EXPECT_EQ(head.minor_version, 1);
  ASSERT_EQ(head.fields.size(), 3u);
  EXPECT_EQ(head.fields[0].name, "Host");
  EXPECT_EQ(head.fields[0].value, "x");
  // Blanks and tabs on both sides of the value are dropped, while an empty value is kept as a
  // field of its own.
  EXPECT_EQ(head.fields[1].value, "bytes=0-1");
  EXPECT_EQ(head.fields[2].value, "");
  // The length runs through the closing empty line and stops there, so BODY begins at that offset.
  EXPECT_EQ(
      head.length,
      std::string_view("GET /a?t=1 HTTP/1.1\r\nHost: x\r\nRange:  bytes=0-1 \t\r\nEmpty:\r\n\r\n")
          .size());
}

TEST(RequestHeadParser, AcceptsBareLineFeedsAndHttp10) {
  // Line ends may be mixed within one head: here the request line and the last field end in a bare
  // LF, the field between them in CRLF.
  RequestHead head = parse_ok("HEAD / HTTP/1.0\nA: 1\r\nB: 2\n\n");
  EXPECT_EQ(head.method, "HEAD");
  EXPECT_EQ(head.minor_version, 0);
  EXPECT_EQ(head.fields.size(), 2u);
  parse_ok("\r\nGET / HTTP/1.1\r\n\r\n");  // a stray empty line before the request
}

TEST(RequestHeadParser, EveryPrefixOfAValidHeadIsIncomplete) {
  const std::string full = "GET /x%20y?t=abc HTTP/1.1\r\nHost: phone\r\nRange: bytes=1-2\r\n\r\n";
  // One object serves every call, so an unfinished parse must not spoil the next. This lets a
  // reader retry on a growing buffer, starting from zero bytes.
  RequestHead head;
  for (size_t len = 0; len < full.size(); ++len) {
    EXPECT_EQ(parse_request_head(std::string_view(full).substr(0, len), head),
              HeadParse::Incomplete)
        << "prefix of " << len << " bytes";
  }
  EXPECT_EQ(parse_request_head(full, head), HeadParse::Complete);
}

TEST(RequestHeadParser, RefusesMalformedHeads) {
  // Every case ends with an empty line, so none can pass for merely incomplete. The uncommented
  // ones are a line without a colon, a blank before the colon, an empty name, a folded line, and
  // control bytes 0x01 and 0x7F in a value.
  const char* cases[] = {
      "GET  / HTTP/1.1\r\n\r\n",       // two blanks
      "GET / HTTP/2.0\r\n\r\n",        // other version
      "GET / http/1.1\r\n\r\n",        // version in lower case
      "GET / HTTP/1.1 \r\n\r\n",       // blank after the version
      "GET /\r\n\r\n",                 // no version
      " GET / HTTP/1.1\r\n\r\n",       // leading blank
      "G(T / HTTP/1.1\r\n\r\n",        // not a token
      "GET /a b HTTP/1.1\r\n\r\n",     // blank inside the target
      "GET / HTTP/1.1\rX: 1\r\n\r\n",  // CR without LF
      "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET / HTTP/1.1\r\nName : v\r\n\r\n",
      "GET / HTTP/1.1\r\n: v\r\n\r\n",
      "GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n",
      "GET / HTTP/1.1\r\nA: x\x7fy\r\n\r\n",
  };
  for (const char* text : cases) {
    RequestHead head;
    EXPECT_EQ(parse_request_head(text, head), HeadParse::Malformed) << text;
  }
  RequestHead head;
  // The length of 24 is needed to carry the NUL into the view; without it the text would end after
  // "A: ", at 19 bytes.
  EXPECT_EQ(parse_request_head(std::string_view("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), head),
            HeadParse::Malformed);
}

TEST(RequestHeadParser, AllowsSixtyFourFieldsAndNoMore) {
  std::string text = "GET / HTTP/1.1\r\n";
  // Builds F0 to F63, which is exactly 64 fields; F64 below is the 65th and gets its own result
  // instead of Malformed.
  for (int i = 0; i < 64; ++i) text += "F" + std::to_string(i) + ": v\r\n";
  RequestHead head;
  EXPECT_EQ(parse_request_head(text + "\r\n", head), HeadParse::Complete);
  EXPECT_EQ(head.fields.size(), 64u);
  EXPECT_EQ(parse_request_head(text + "F64: v\r\n\r\n", head), HeadParse::TooManyFields);
}

// ---------------------------------------------------------------------------
// Token, name and range rules

TEST(AccessToken, FirstKeyTGivesTheDecodedToken) {
  // The query is split before decoding, so "%74" is not the key t, though "%61%62c" as a value
  // becomes "abc". A key without "=" gives an empty token, which differs from no token at all.
  // Plus signs and broken escapes stay as written.
  struct Case {
    const char* target;
    std::optional<std::string> token;
  } cases[] = {
      {"/?t=abc", "abc"},          {"/file?t=%61%62c", "abc"},   {"/?a=1&t=x%2", "x%2"},
      {"/?t=a&t=b", "a"},          {"/?t=a=b", "a=b"},           {"/?t", ""},
      {"/?t=a+b", "a+b"},          {"/", std::nullopt},          {"/?T=abc", std::nullopt},
      {"/?%74=abc", std::nullopt}, {"/?tt=abc&x", std::nullopt}, {"/?", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(token_from_target(c.target), c.token) << c.target;
}

TEST(RequestedName, StripsLeadingSlashesAndDecodes) {
  // The query is cut off and escapes are decoded once, with broken ones left alone. Dot segments
  // are not resolved: "%2E%2E/x" comes back as "../x". A byte that is not valid UTF-8 turns into
  // U+FFFD.
  struct Case {
    const char* target;
    const char* name;
  } cases[] = {
      {"/", ""},
      {"/?t=1", ""},
      {"///?t=1", ""},
      {"//two%20words.txt?t=1", "two words.txt"},
      {"/a%2Fb", "a/b"},
      {"/a+b%zz%4", "a+b%zz%4"},
      {"/%2E%2E/x", "../x"},
      {"/%ff", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(requested_name(c.target), c.name) << c.target;
}

TEST(ByteRangeRule, PicksOneRangeOrIgnoresTheValue) {
  // Both ends are inclusive and clamped to the size: with 10 bytes, "-3" gives 7 to 9, "-30" gives
  // 0 to 9 and "5-100" gives 5 to 9. The largest 64-bit number is still clamped, but one more
  // overflows and yields no range. A start past the end, a list of ranges and a syntax error all
  // give the same empty result.
  struct Case {
    // The no-break space case is split into two literals because the b of "bytes" is a hex digit
    // and would be read as part of the \xA0 escape.
    const char* text;
    uint64_t size;
    std::optional<ByteRange> range;
  } cases[] = {
      {"bytes=0-", 10, ByteRange{0, 9}},
      {"bytes=-3", 10, ByteRange{7, 9}},
      {"bytes=-30", 10, ByteRange{0, 9}},
      {"bytes=5-100", 10, ByteRange{5, 9}},
      {"bytes=3-3", 10, ByteRange{3, 3}},
      {"bytes=9-", 10, ByteRange{9, 9}},
      {"  bytes= 2 - 4\t", 10, ByteRange{2, 4}},
      {"bytes=+2-+4", 10, ByteRange{2, 4}},
      {"\xC2\xA0"
       "bytes=1-2\xE3\x80\x80",
       10, ByteRange{1, 2}},  // Unicode blanks
      {"bytes=0-18446744073709551615", 10, ByteRange{0, 9}},
      {"bytes=10-", 10, std::nullopt},
      {"bytes=5-3", 10, std::nullopt},
      {"bytes=0-1,4-5", 10, std::nullopt},
      {"bytes=-0", 10, std::nullopt},
      {"items=0-1", 10, std::nullopt},
      {"Bytes=0-1", 10, std::nullopt},
      {"bytes =0-1", 10, std::nullopt},
      {"bytes=0-1", 0, std::nullopt},
      {"bytes=-", 10, std::nullopt},
      {"bytes=5", 10, std::nullopt},
      {"bytes=a-", 10, std::nullopt},
      {"bytes=1-x", 10, std::nullopt},
      {"bytes=-+", 10, std::nullopt},
      {"bytes=--1", 10, std::nullopt},
      {"bytes=0-18446744073709551616", 10, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_byte_range(c.text, c.size), c.range) << c.text;
}

}  // namespace
}  // namespace zarvin
