/*
 * Drives route_request without sockets or a disk: request text is parsed into a head, routed
 * against a fixed share list and an in-memory folder, and the RouteResponse is compared field by
 * field or whole. The Route fixture holds the share list, the folder and the request texts. The
 * list and the folder differ in a few names, so a file that is not shared can be told from one
 * that does not open. The folder also logs what it is asked for, which shows whether a refusal
 * came before any file access. The tests at the end check the bytes of the response head and the
 * token comparison on their own.
 */
#include "wifi_share/http_route.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cctype>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wifi_share/listing_page.h"

namespace zarvin {
namespace {

using namespace std::chrono_literals;

// Has to hold a letter and end in something other than "0"; otherwise the upper-case and one-off
// variants in RefusesMissingOrWrongTokens would equal it and be accepted.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The output folder without a disk: the regular files that resolve, and the
// archive's length when it can be written.
class FakeFolder : public SharedFolder {
 public:
  // Keyed by the name with "/" between folders, as the router asks for it. std::less<> lets find()
  // take a string_view without building a string.
  std::map<std::string, OpenedFile, std::less<>> files;
  std::optional<OpenedArchive> archive;
  // What was asked for, in order, whether it was found or not; an archive request is logged as
  // ":archive".
  std::vector<std::string> opened;

  std::optional<OpenedFile> open_file(std::string_view name) override {
    opened.emplace_back(name);
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<OpenedArchive> open_archive() override {
    opened.emplace_back(":archive");
    return archive;
  }
};

class Route : public ::testing::Test {
 protected:
  void SetUp() override {
    // gone.bin is shared but absent from the folder, and unshared.bin below is the reverse, so
    // either check can fail alone. The backslash name has its counterpart under "sub/deep.txt".
    shared_ = {{"ten.bin", 10, false},
               {"empty.bin", 0, false},
               {"sub\\deep.txt", 4, false},
               {"gone.bin", 4, false},
               {"odd.bin", 3, false}};
    // Each value is the size and the file's own name, from which the download name is made. The
    // one for odd.bin holds the byte 0xff and so is not UTF-8.
    folder_.files = {{"ten.bin", {10, "ten.bin"}},
                     {"empty.bin", {0, "empty.bin"}},
                     {"sub/deep.txt", {4, "deep.txt"}},
                     {"odd.bin", {3, "odd\xff.bin"}},
                     {"unshared.bin", {6, "unshared.bin"}}};
  }

  // Parses `text` as the whole head and routes it, `waited` after the start.
  RouteResponse route(const std::string& text, std::chrono::steady_clock::duration waited = 1ms) {
    // Copied into the fixture before parsing, because the parsed head keeps views and `text` may
    // be a temporary of the caller.
    texts_.push_back(text);
    ReceivedRequest request;
    HeadParse parse = parse_request_head(texts_.back(), request.head);
    EXPECT_NE(parse, HeadParse::Incomplete) << text;
    // Turns the parse outcome into the reading a connection would report. PeerClosed, TooLarge and
    // TimedOut cannot come out of parsing alone, so HeadReadingEndsAndTheDeadline sets those by
    // hand.
    request.reading = parse == HeadParse::Complete        ? HeadReading::Complete
                      : parse == HeadParse::TooManyFields ? HeadReading::TooManyFields
                                                          : HeadReading::Malformed;
    request.waited = waited;
    return route_request(request, kToken, shared_, folder_);
  }
  // `extra_lines` must be whole header lines, each with its CRLF, because the empty line that ends
  // the head follows directly.
  RouteResponse get(const std::string& path, const std::string& extra_lines = {}) {
    return route("GET " + with_token(path) + " HTTP/1.1\r\nHost: phone\r\n" + extra_lines + "\r\n");
  }
  // `path` must not have a query yet, since the token is added with "?".
  static std::string with_token(const std::string& path) { return path + "?t=" + kToken; }

  std::vector<ExtractedFile> shared_;
  FakeFolder folder_;
  // A list, because a growing vector would move its strings, and views into short ones would
  // dangle.
  std::list<std::string> texts_;  // the heads' views point into these
};

// Expected value for an answer without a body. The other fields keep their defaults, so comparing
// with it also shows that no page, file name or length was set.
RouteResponse refusal(int status, std::string extra_lines = {}) {
  RouteResponse r;
  r.status = status;
  r.extra_lines = std::move(extra_lines);
  return r;
}

// Where a request breaks several rules, the status tells which check came first: POST with a
// Content-Length of 5 gives 400 and not 405, DELETE without a token gives 405 and not 403. A
// length written "00" is refused, while "0" gets through to the token check. The last case shows
// HTTP/1.0 and bare line feeds being accepted.
TEST_F(Route, ChecksHeadBeforeMethodBeforeToken) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST / HTTP/1.1\r\n\r\n", 405},
      {"get " + with_token("/") + " HTTP/1.1\r\n\r\n", 405},
      {"DELETE /ten.bin HTTP/1.1\r\n\r\n", 405},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400},
      {"POST x HTTP/1.1\r\n\r\n", 400},
      {"GET " + with_token("/") + " HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", 400},
      {"GET " + with_token("/") + " HTTP/1.1\r\nContent-Length: 00\r\n\r\n", 400},
      {"GET http://phone" + with_token("/") + " HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBroken\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 403},
      {"GET " + with_token("/ten.bin") + " HTTP/1.0\n\n", 200},
  };
  for (const Case& c : cases) {
    RouteResponse r = route(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    if (c.status == 405) {
      // A 405 has to name the accepted methods; the other refusals below must carry no extra line
      // at all.
      EXPECT_EQ(r, refusal(405, "Allow: GET, HEAD\r\n")) << c.request;
    } else if (c.status != 200) {
      EXPECT_EQ(r, refusal(c.status)) << c.request;
    }
  }
}

// The limit itself still counts as in time: a complete head after exactly 5 s gets 200, one
// nanosecond later 408. A malformed head keeps its 400 even after 6 s, so there the reading
// outranks the deadline.
TEST_F(Route, HeadReadingEndsAndTheDeadline) {
  struct Case {
    HeadReading reading;
    std::chrono::steady_clock::duration waited;
    int status;
  } cases[] = {
      {HeadReading::Malformed, 1ms, 400},     {HeadReading::PeerClosed, 1ms, 400},
      {HeadReading::TooManyFields, 1ms, 431}, {HeadReading::TooLarge, 1ms, 431},
      {HeadReading::TimedOut, 5001ms, 408},   {HeadReading::Complete, 5s + 1ns, 408},
      {HeadReading::Complete, 5s, 200},       {HeadReading::Malformed, 6s, 400},
  };
  const std::string text = "GET " + with_token("/") + " HTTP/1.1\r\n\r\n";
  for (const Case& c : cases) {
    ReceivedRequest request;
    // The same complete head is parsed for each case, and only the reading and the time are then
    // overridden, so a different status can come from nothing else.
    ASSERT_EQ(parse_request_head(text, request.head), HeadParse::Complete);
    request.reading = c.reading;
    request.waited = c.waited;
    RouteResponse r = route_request(request, kToken, shared_, folder_);
    EXPECT_EQ(r.status, c.status) << static_cast<int>(c.reading) << " after " << c.waited.count();
    if (c.status != 200) {
      EXPECT_EQ(r, refusal(c.status));
    }
  }
  // The single 200 is the listing page, which is built from the share list without opening a file.
  EXPECT_TRUE(folder_.opened.empty());
}

TEST_F(Route, RefusesMissingOrWrongTokens) {
  std::string upper = kToken;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string one_off = kToken;
  // The token ends in "f", so this one differs in the last character only.
  one_off.back() = '0';
  // The parameter name is case-sensitive, a right token with one character more is wrong, and a
  // right token after a wrong one does not help. The path of a shared file gets the same 403 as
  // the listing.
  const std::string targets[] = {
      "/",
      "/ten.bin",
      "/?t=",
      "/?t=wrong",
      "/?T=" + std::string(kToken),
      "/?t=" + upper,
      "/?t=" + one_off,
      "/ten.bin?t=" + std::string(kToken) + "0",
      "/?x=" + std::string(kToken),
      "/?t=bad&t=" + std::string(kToken),
  };
  for (const std::string& target : targets) {
    EXPECT_EQ(route("GET " + target + " HTTP/1.1\r\n\r\n"), refusal(403)) << target;
  }
  // The token check must come before the folder is asked, even for ten.bin, which would open.
  EXPECT_TRUE(folder_.opened.empty());
}

TEST_F(Route, ListingPageForGetAndItsHeadForHead) {
  RouteResponse page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, ResponseBody::Page);
  // The request names no language, so the page must equal the one built with default options.
  EXPECT_EQ(page.page, build_listing_page(shared_, kToken));
  EXPECT_EQ(page.content_length, page.page.size());
  // Vary names both request fields that choose the form of the page, its language and its packing,
  // although this request sent neither.
  EXPECT_EQ(page.extra_lines,
            "Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: " +
                listing_page_policy() + "\r\nVary: Accept-Language, Accept-Encoding\r\n");
  // HEAD has to announce the length that GET would send while carrying no page, so the two heads
  // are compared as finished bytes.
  RouteResponse head = route("HEAD " + with_token("/") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.body, ResponseBody::None);
  EXPECT_EQ(head.page, "");
  EXPECT_EQ(response_head(head.status, head.content_length, head.extra_lines),
            response_head(page.status, page.content_length, page.extra_lines));
}

// The phone's language picks the page's; the facts reach its data.
TEST_F(Route, ListingInThePhonesLanguageWithTheFilesFacts) {
  // One entry for each shared file, matched by position. Only the last file, odd.bin, gets a date
  // and the new flag.
  std::vector<ListingFacts> facts(shared_.size());
  facts.back() = {1700000000, true};
  ReceivedRequest request;
  const std::string text =
      "GET " + with_token("/") + " HTTP/1.1\r\nAccept-Language: en-GB,en;q=0.9,fa;q=0.8\r\n\r\n";
  ASSERT_EQ(parse_request_head(text, request.head), HeadParse::Complete);
  // The reading and the waiting time keep their defaults here, which have to count as a complete
  // head in time, or no page would come back.
  const RouteResponse english = route_request(request, kToken, shared_, folder_, facts);
  EXPECT_EQ(english.page, build_listing_page(shared_, kToken, {PageLanguage::English, facts}));
  EXPECT_EQ(get("/", "Accept-Language: fa-IR\r\n").page, build_listing_page(shared_, kToken));
}

// A browser that takes gzip gets the page packed, with the same head for
// HEAD; one that does not gets it plain.
TEST_F(Route, ListingGzippedWhenTheBrowserTakesIt) {
  const std::string page = build_listing_page(shared_, kToken);
  // Here gzip is named only to be refused with a weight of 0, so the page must come plain and
  // without a Content-Encoding line.
  const RouteResponse plain = get("/", "Accept-Encoding: gzip;q=0, br\r\n");
  EXPECT_EQ(plain.page, page);
  EXPECT_EQ(plain.extra_lines.find("Content-Encoding"), std::string::npos);
  const RouteResponse packed = get("/", "Accept-Encoding: gzip, deflate\r\n");
  // The CRLF in front of the searched text shows that the field begins a line of its own.
  EXPECT_NE(packed.extra_lines.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
  // The length is that of the packed bytes, as they are what goes over the connection.
  EXPECT_EQ(packed.content_length, packed.page.size());
  EXPECT_LT(packed.page.size(), page.size());
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  std::string unpacked(page.size(), '\0');
  // With a null pointer for the written length, libdeflate reports success only if the output
  // fills the buffer exactly, so this checks the unpacked size as well.
  ASSERT_EQ(libdeflate_gzip_decompress(d.get(), packed.page.data(), packed.page.size(),
                                       unpacked.data(), unpacked.size(), nullptr),
            LIBDEFLATE_SUCCESS);
  EXPECT_EQ(unpacked, page);
  // HEAD can only state the right length if the page is packed for it too, with the same result as
  // for GET.
  const RouteResponse head =
      route("HEAD " + with_token("/") + " HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(response_head(head.status, head.content_length, head.extra_lines),
            response_head(packed.status, packed.content_length, packed.extra_lines));
}

TEST_F(Route, FilesAreSharedListedAndOpenedOrNotFound) {
  RouteResponse whole = get("/ten.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, ResponseBody::File);
  EXPECT_EQ(whole.name, "ten.bin");
  EXPECT_EQ(whole.content_length, 10u);
  EXPECT_EQ(whole.file_size, 10u);
  // The whole text is compared, so the order of the lines counts, and a request without a Range
  // gets no Content-Range.
  EXPECT_EQ(whole.extra_lines,
            "Content-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename*=UTF-8''ten.bin\r\n"
            "Accept-Ranges: bytes\r\n");
  // Shared under a backslash name, reached with "/"; the download name is
  // the file's own last component.
  RouteResponse deep = get("/sub/deep.txt");
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(deep.name, "sub/deep.txt");
  EXPECT_NE(deep.extra_lines.find("filename*=UTF-8''deep.txt\r\n"), std::string::npos);
  // A file name that is not UTF-8 is downloaded as "file".
  EXPECT_NE(get("/odd.bin").extra_lines.find("filename*=UTF-8''file\r\n"), std::string::npos);
  RouteResponse head = route("HEAD " + with_token("/ten.bin") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.body, ResponseBody::None);
  EXPECT_EQ(head.content_length, 10u);

  // Forgets the opens made by the requests above, so that the check after the loop speaks for
  // these four paths alone.
  folder_.opened.clear();
  // Not shared (the folder is never asked), or shared but not openable.
  for (const char* path : {"/unshared.bin", "/TEN.BIN", "/sub%5Cdeep.txt", "/../ten.bin"}) {
    // Shared names match by exact case, and an encoded backslash does not reach sub\deep.txt,
    // although the list holds it with a backslash.
    EXPECT_EQ(get(path), refusal(404)) << path;
  }
  EXPECT_TRUE(folder_.opened.empty());
  EXPECT_EQ(get("/gone.bin"), refusal(404));
  // This name is in the share list, so the request gets as far as the folder and fails there.
  EXPECT_EQ(folder_.opened, std::vector<std::string>{"gone.bin"});
}

// The file has bytes 0 to 9. "-3" means the last three, so it starts at 10 - 3 = 7; "-30" is
// longer than the file and gives all of it; "5-100" is cut to 5-9, which is 9 - 5 + 1 = 5 bytes. A
// range that starts at the end, runs backwards, has several parts, asks for zero bytes or uses
// another unit is ignored, and the answer is 200 with the whole file, not an error.
TEST_F(Route, AnswersOneByteRangeOrTheWholeFile) {
  struct Case {
    std::string range;
    std::optional<std::string> content_range;  // nothing: 200 with the whole file
    uint64_t first_byte;
    uint64_t length;
  } cases[] = {
      {"bytes=0-", "bytes 0-9/10", 0, 10},    {"bytes=-3", "bytes 7-9/10", 7, 3},
      {"bytes=-30", "bytes 0-9/10", 0, 10},   {"bytes=5-100", "bytes 5-9/10", 5, 5},
      {"bytes=4-4", "bytes 4-4/10", 4, 1},    {"bytes=10-", std::nullopt, 0, 10},
      {"bytes=5-3", std::nullopt, 0, 10},     {"bytes=0-1,4-5", std::nullopt, 0, 10},
      {"bytes=-0", std::nullopt, 0, 10},      {"items=0-1", std::nullopt, 0, 10},
      {"bytes=0-1\xff", std::nullopt, 0, 10},  // not UTF-8: not kept
  };
  for (const Case& c : cases) {
    RouteResponse r = get("/ten.bin", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.content_range ? 206 : 200) << c.range;
    const std::string line = c.content_range ? "Content-Range: " + *c.content_range + "\r\n" : "";
    // 22 is the length of the searched line with its CRLF. What follows must be the Content-Range
    // line or nothing, so that line also has to come last.
    EXPECT_EQ(r.extra_lines.substr(r.extra_lines.find("Accept-Ranges: bytes\r\n") + 22), line)
        << c.range;
    EXPECT_EQ(r.first_byte, c.first_byte) << c.range;
    EXPECT_EQ(r.content_length, c.length) << c.range;
    EXPECT_EQ(r.file_size, 10u);
  }
  // Only the first Range field counts, whatever the case of its name.
  EXPECT_EQ(get("/ten.bin", "range: items=1-2\r\nRange: bytes=1-2\r\n").status, 200);
  RouteResponse mixed = get("/ten.bin", "rAnGe: bytes=1-2\r\n");
  EXPECT_EQ(mixed.status, 206);
  EXPECT_EQ(mixed.first_byte, 1u);
  EXPECT_EQ(mixed.content_length, 2u);
  // An empty file has no byte 0, so even "0-" cannot be met and falls back to a plain 200 of
  // length 0.
  RouteResponse empty = get("/empty.bin", "Range: bytes=0-\r\n");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.content_length, 0u);
  EXPECT_EQ(empty.extra_lines.find("Content-Range"), std::string::npos);
}

TEST_F(Route, ArchiveWithItsLengthTagAndRangesOrNoAnswer) {
  // The tag is stored with its quotes and goes into the ETag line unchanged.
  folder_.archive = OpenedArchive{1234, "\"tag-1\""};
  RouteResponse r = get("/:all.zip");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ResponseBody::Archive);
  EXPECT_EQ(r.content_length, 1234u);
  EXPECT_EQ(r.first_byte, 0u);
  EXPECT_EQ(r.file_size, 1234u);
  const std::string whole_lines =
      "Content-Type: application/zip\r\n"
      "Content-Disposition: attachment; filename*=UTF-8''zarvin-files.zip\r\n"
      "Accept-Ranges: bytes\r\n"
      "ETag: \"tag-1\"\r\n";
  EXPECT_EQ(r.extra_lines, whole_lines);
  EXPECT_EQ(route("HEAD " + with_token("/:all.zip") + " HTTP/1.1\r\n\r\n").body,
            ResponseBody::None);

  // A range as for a single file, resumed only in the archive its tag names.
  struct Case {
    // If-Range must equal the tag exactly: another tag, the weak W/ form or a date turns the range
    // off and gives all 1234 bytes. Without a Range field it changes nothing.
    std::string fields;
    int status;
    uint64_t first;
    uint64_t length;
  } cases[] = {
      {"Range: bytes=1000-\r\n", 206, 1000, 234},
      {"Range: bytes=-34\r\n", 206, 1200, 34},
      {"Range: bytes=0-0\r\n", 206, 0, 1},
      {"Range: bytes=10-20\r\nIf-Range: \"tag-1\"\r\n", 206, 10, 11},
      {"Range: bytes=10-20\r\nIf-Range: \"tag-0\"\r\n", 200, 0, 1234},
      {"Range: bytes=10-20\r\nIf-Range: W/\"tag-1\"\r\n", 200, 0, 1234},
      {"Range: bytes=10-20\r\nIf-Range: Wed, 16 Dec 2026 02:00:00 GMT\r\n", 200, 0, 1234},
      {"If-Range: \"tag-1\"\r\n", 200, 0, 1234},
      {"Range: bytes=1234-\r\n", 200, 0, 1234},
      {"Range: bytes=0-1,5-6\r\n", 200, 0, 1234},
  };
  for (const Case& c : cases) {
    RouteResponse ranged = get("/:all.zip", c.fields);
    EXPECT_EQ(ranged.status, c.status) << c.fields;
    EXPECT_EQ(ranged.first_byte, c.first) << c.fields;
    EXPECT_EQ(ranged.content_length, c.length) << c.fields;
    EXPECT_EQ(ranged.file_size, 1234u) << c.fields;
    // The end in Content-Range is inclusive: first byte 1000 and length 234 give 1000 + 234 - 1 =
    // 1233, the last byte of 1234.
    const std::string content_range =
        c.status == 206 ? "Content-Range: bytes " + std::to_string(c.first) + "-" +
                              std::to_string(c.first + c.length - 1) + "/1234\r\n"
                        : "";
    EXPECT_EQ(ranged.extra_lines, whole_lines + content_range) << c.fields;
  }

  folder_.archive.reset();
  // Without an archive the result is an untouched RouteResponse, not a 404 or another refusal, and
  // a caller has to tell the two apart.
  EXPECT_EQ(get("/:all.zip"), RouteResponse{});
}

TEST(ResponseHead, IsBuiltByteForByte) {
  // The extra lines go in as given between the fixed lines and the empty line, so they must be
  // empty or end in CRLF.
  EXPECT_EQ(response_head(404, 0, ""),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\n\r\n");
  // This length is 2^64 - 1, the largest uint64_t, so it must not pass through a signed or
  // narrower type on its way to text.
  EXPECT_EQ(response_head(206, 18446744073709551615u, "A: b\r\nC: d\r\n"),
            "HTTP/1.1 206 Partial Content\r\nContent-Length: 18446744073709551615\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nA: b\r\nC: d\r\n\r\n");
  struct Case {
    int code;
    const char* reason;
  } reasons[] = {{200, "OK"},
                 {206, "Partial Content"},
                 {400, "Bad Request"},
                 {403, "Forbidden"},
                 {404, "Not Found"},
                 {405, "Method Not Allowed"},
                 {408, "Request Timeout"},
                 {431, "Request Header Fields Too Large"}};
  for (const Case& c : reasons) EXPECT_EQ(reason_phrase(c.code), c.reason);
}

// One letter in another case, a text one character short and an empty text must all fail, so the
// length counts as well as the characters.
TEST(AccessToken, ComparesWholeTexts) {
  EXPECT_TRUE(tokens_equal("0123456789abcdef", "0123456789abcdef"));
  EXPECT_FALSE(tokens_equal("0123456789abcdeF", "0123456789abcdef"));
  EXPECT_FALSE(tokens_equal("0123456789abcde", "0123456789abcdef"));
  EXPECT_FALSE(tokens_equal("", "0123456789abcdef"));
}

}  // namespace
}  // namespace zarvin
