/*
 * Checks the listing page both in its parts and as finished HTML. Language choice, size labels,
 * link paths, escaping and icons run through tables of cases, while the plain list and the
 * script's data are compared with exact expected content. To look into a built page, the tests cut
 * it apart with between() and markup_of(), so that markup, data, style and script can be examined
 * separately. The hashes in the policy are computed again here from the text found in the page.
 * The tests share only constants and helper functions, so they can run in any order.
 */
#include "wifi_share/listing_page.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "wifi_share/base64.h"

namespace zarvin {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

const std::string kIcon = "<svg";

// Copies the drawing into a string of its own, so that tests can keep it, put it in a set and
// compare it by content.
std::string icon_of(std::string_view name) { return std::string(file_icon(name)); }

// The text between the first `open` after `from` and the `close` after it.
std::string between(const std::string& page, const std::string& open, const std::string& close) {
  // The search begins at the start of the page, so the first `open` counts. An empty result can
  // mean a missing marker as well as nothing between the two; a caller that cares has to check.
  const auto from = page.find(open);
  if (from == std::string::npos) return {};
  const auto to = page.find(close, from + open.size());
  if (to == std::string::npos) return {};
  return page.substr(from + open.size(), to - from - open.size());
}

// The page without its script elements: what a phone shows as markup.
std::string markup_of(std::string page) {
  // Searches from the start again after each erase, because the text behind the removed element
  // has moved.
  for (auto at = page.find("<script"); at != std::string::npos; at = page.find("<script")) {
    // 9 is the length of "</script>", so the closing tag goes too: an element at 100 whose closing
    // tag is at 150 loses 150 + 9 - 100 = 59 characters. Each opening tag needs a closing one
    // after it.
    page.erase(at, page.find("</script>", at) + 9 - at);
  }
  return page;
}

// Builds the source expression a Content-Security-Policy uses for an inline element: the base64 of
// the SHA-256 digest, in single quotes. The hash covers every byte between the tags, white space
// included, so `text` must be passed exactly as it stands in the page.
std::string sha256_source(const std::string& text) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return "'sha256-" + base64_encode(std::span<const uint8_t>(digest.data(), length)) + "'";
}

TEST(ListingPage, LanguageFromAcceptLanguage) {
  struct Case {
    std::string_view accept;
    PageLanguage language;
  };
  // The higher weight wins, not the first place: "en;q=0.3, fa;q=0.7" gives Persian. Other
  // languages are passed over, so German before "en;q=0.5" gives English. Regions and letter case
  // do not matter, but the language must be "en" itself, not "eng". Input without a usable choice,
  // be it empty, refused or unreadable, falls back to Persian.
  const Case cases[] = {
      {"", PageLanguage::Persian},
      {"en-US,en;q=0.9", PageLanguage::English},
      {"EN", PageLanguage::English},
      {"fa-IR,fa;q=0.9,en-US;q=0.8,en;q=0.7", PageLanguage::Persian},
      {"de-DE,de;q=0.9,en;q=0.5", PageLanguage::English},
      {"en;q=0.3, fa;q=0.7", PageLanguage::Persian},
      {"fa;q=0.5,en;q=0.5", PageLanguage::Persian},  // a tie: the first
      {"en;q=0.5,fa;q=0.5", PageLanguage::English},
      {"en;q=0", PageLanguage::Persian},  // refused
      {"de, fr", PageLanguage::Persian},
      {"english, eng", PageLanguage::Persian},
      {"en;q=abc", PageLanguage::Persian},
      {",,;;", PageLanguage::Persian},
  };
  for (const Case& c : cases) EXPECT_EQ(page_language(c.accept), c.language) << c.accept;
}

TEST(ListingPage, SizeLabels) {
  struct Case {
    uint64_t size;
    // Adds the note in both languages after the size; the overload that takes a language has no
    // such argument.
    bool truncated;
    std::string label;
  };
  // The unit is chosen before rounding: 1048575 bytes are just under 1024 KB, so they print as
  // "1024.0 KB" and not as "1.0 MB". KB and MB get one decimal, GB two. GB is the largest unit, so
  // the biggest size gives 2^64 / 2^30 = 2^34 = 17179869184 GB.
  const Case cases[] = {
      {0, false, "0 B"},
      {1023, false, "1023 B"},
      {1024, false, "1.0 KB"},
      {1536, false, "1.5 KB"},
      {1048575, false, "1024.0 KB"},
      {1048576, false, "1.0 MB"},
      {1075, false, "1.0 KB"},     // 1.0498
      {1076, false, "1.1 KB"},     // 1.0508
      {1280, false, "1.2 KB"},     // exactly 1.25: ties go to the even digit, as printf does
      {5400000, false, "5.1 MB"},  // 5.1498
      {5405000, false, "5.2 MB"},  // 5.1546
      {1073741823, false, "1024.0 MB"},
      {1073741824, false, "1.00 GB"},
      {1073741824ULL * 3 / 2, false, "1.50 GB"},
      {1073741824ULL * 1000, false, "1000.00 GB"},
      {UINT64_MAX, false, "17179869184.00 GB"},
      {2048, true, "2.0 KB — ناقص / Incomplete"},
      {5, true, "5 B — ناقص / Incomplete"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_label(c.size, c.truncated), c.label) << c.size;
  }
}

TEST(ListingPage, SizeLabelsInEitherLanguage) {
  struct Case {
    uint64_t size;
    std::string persian;
    std::string english;
  };
  // Rounding is the same in both languages; Persian changes the digits, the decimal sign and the
  // unit word. 204800 / 1024 is exactly 200 and still keeps its decimal.
  const Case cases[] = {
      {0, "۰ بایت", "0 B"},
      {512, "۵۱۲ بایت", "512 B"},
      {204800, "۲۰۰٫۰ کیلوبایت", "200.0 KB"},
      {5405000, "۵٫۲ مگابایت", "5.2 MB"},
      {1073741824ULL * 3 / 2, "۱٫۵۰ گیگابایت", "1.50 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_label(c.size, PageLanguage::Persian), c.persian) << c.size;
    EXPECT_EQ(size_label(c.size, PageLanguage::English), c.english) << c.size;
  }
}

// The data the script draws from: natural order, kinds, the incomplete and
// new flags and the dates, and names that hold JSON's and HTML's specials
// reach the script as they are without ending its element.
TEST(ListingPage, DataListsEveryFileInNaturalOrder) {
  const std::vector<ExtractedFile> files = {
      {"item 10.mp4", 10, false}, {"item 2.MP3", 2, true},       {"docs\\Report.pdf", 3, false},
      {"Item 1.zip", 1, false},   {"a</script>\"\\b", 4, false}, {"قسمت ۲.txt", 5, false}};
  // Matched to `files` by position before sorting, so each entry has to move along with its file:
  // the third, 3000 and new, belongs to docs\Report.pdf, which ends up in the second row.
  const std::vector<ListingFacts> facts = {{1000, true}, {2000, false}, {3000, true},
                                           {0, false},   {5, false},    {6, true}};
  const std::string json = listing_data_json(files, facts, kToken);
  // In HTML a closing tag ends the script element even inside a JSON string, so the raw text must
  // not hold "</". Parsing it afterwards shows that the name still comes out whole.
  EXPECT_EQ(json.find("</"), std::string::npos);
  const nlohmann::json data = nlohmann::json::parse(json);
  EXPECT_EQ(data["t"], kToken);
  // A row is name, size, date, kind and flag, where the flag is 1 for an incomplete file and 2 for
  // a new one. Numbers in names sort by value, so "item 2" comes before "item 10", and letter case
  // is ignored, so "docs" comes before "Item".
  const nlohmann::json expected = nlohmann::json::parse(R"([
    ["a</script>\"/b", 4, 5, "o", 0],
    ["docs/Report.pdf", 3, 3000, "d", 2],
    ["Item 1.zip", 1, 0, "z", 0],
    ["item 2.MP3", 2, 2000, "a", 1],
    ["item 10.mp4", 10, 1000, "v", 2],
    ["قسمت ۲.txt", 5, 6, "t", 2]
  ])");
  EXPECT_EQ(data["f"], expected);
  // Without facts: no dates, nothing new.
  const nlohmann::json bare = nlohmann::json::parse(listing_data_json(files, {}, kToken));
  // Row 1 is docs/Report.pdf here too, as the facts have no part in the order.
  EXPECT_EQ(bare["f"][1], nlohmann::json::parse(R"(["docs/Report.pdf", 3, 0, "d", 0])"));
}

// One language at a time, in its digits and direction; the data and the
// plain list are there whichever it is.
TEST(ListingPage, PageInTheChosenLanguage) {
  // The first file is incomplete and, by its facts, new, so its row must show size and both
  // labels; 1536 / 1024 gives the 1.5.
  const std::vector<ExtractedFile> files = {
      {"a.mp4", 1536, true}, {"b.txt", 5, false}, {"c.pdf", 12, false}};
  const std::vector<ListingFacts> facts = {{0, true}, {0, false}, {0, false}};
  const std::string persian = build_listing_page(files, kToken, {PageLanguage::Persian, facts});
  const std::string english = build_listing_page(files, kToken, {PageLanguage::English, facts});
  // rfind with position 0 can match only at the very start, so this asks whether the page begins
  // with the text.
  EXPECT_EQ(persian.rfind("<!DOCTYPE html>\n<html lang=\"fa\" dir=\"rtl\">", 0), 0u);
  EXPECT_EQ(english.rfind("<!DOCTYPE html>\n<html lang=\"en\" dir=\"ltr\">", 0), 0u);
  // The scripts are cut out first, because the searches for words of the other language concern
  // the markup alone.
  const std::string fa = markup_of(persian);
  const std::string en = markup_of(english);
  EXPECT_NE(fa.find("<span id=\"countLine\">۳ فایل در دسترس</span>"), std::string::npos);
  EXPECT_NE(en.find("<span id=\"countLine\">3 files available</span>"), std::string::npos);
  EXPECT_NE(fa.find(">دانلود همه (zip)<"), std::string::npos);
  EXPECT_NE(en.find(">Download all (zip)<"), std::string::npos);
  EXPECT_NE(fa.find("<small>۱٫۵ کیلوبایت</small><small>ناقص</small><small>جدید</small>"),
            std::string::npos);
  EXPECT_NE(en.find("<small>1.5 KB</small><small>Incomplete</small><small>New</small>"),
            std::string::npos);
  // No bilingual label, no Latin digit in the Persian markup's text (the
  // token, links and drawings aside), no Persian in the English one's but the
  // name of the language to switch to.
  for (std::string_view mixed : {"Download", "Incomplete", "files available", " KB"}) {
    EXPECT_EQ(fa.find(mixed), std::string::npos) << mixed;
  }
  for (std::string_view persian_word : {"دانلود", "ناقص", "فایل", "کیلوبایت"}) {
    EXPECT_EQ(en.find(persian_word), std::string::npos) << persian_word;
  }
  // The button names the other language in that language's own word, which is why neither word is
  // among those searched for above.
  EXPECT_NE(fa.find("lang=\"en\" hidden>English</button>"), std::string::npos);
  EXPECT_NE(en.find("lang=\"fa\" hidden>فارسی</button>"), std::string::npos);
  // The script's data is the same for both.
  EXPECT_EQ(between(persian, "<script type=\"application/json\" id=\"data\">", "</script>"),
            listing_data_json(files, facts, kToken));
  EXPECT_EQ(between(english, "<script type=\"application/json\" id=\"data\">", "</script>"),
            listing_data_json(files, facts, kToken));
  // A single file needs the singular in English, and empty facts are allowed beside a file.
  const std::string one = markup_of(build_listing_page(std::vector<ExtractedFile>{{"x", 0, false}},
                                                       kToken, {PageLanguage::English, {}}));
  EXPECT_NE(one.find(">1 file available<"), std::string::npos);
}

// Without script: a plain list, every file a link behind the token, names
// shown literally; a right-to-left name's Latin ending stays in its order
// (a bare extension needs no isolate).
TEST(ListingPage, PlainListForBrowsersWithoutScript) {
  const std::vector<ExtractedFile> files = {{"قسمت 12.mp4", 1, false},
                                            {"<b>bold</b> & \"q\".txt", 2, false},
                                            {"فیلم‌ها\\سریال_2.mkv", 3, false},
                                            {"plain name.pdf", 4, false},
                                            {"نام بی‌پسوند", 5, false},
                                            {"سند مهم.pdf", 6, false}};
  // Built with default options, hence the Persian digits and units in the sizes below.
  const std::string page = build_listing_page(files, kToken);
  const std::string list = between(page, "<noscript>", "</noscript>");
  const std::string t = "?t=" + std::string(kToken);
  // Rows come in sorted order, not in the order given. The slash in a name becomes %2F in the link
  // but stays a slash in the text. In a right-to-left name, a Latin tail with digits or an
  // underscore, such as "_2.mkv", is wrapped as left-to-right, since the browser's bidirectional
  // layout could otherwise show its parts in another order.
  EXPECT_EQ(list,
            "<ul class=\"plain\">"
            "<li><a href=\"/%3Cb%3Ebold%3C%2Fb%3E%20%26%20%22q%22.txt" +
                t +
                "\">&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot;.txt</a>"
                "<small>۲ بایت</small></li>\n"
                "<li><a href=\"/plain%20name.pdf" +
                t +
                "\">plain name.pdf</a><small>۴ بایت</small></li>\n"
                "<li><a href=\"/سند%20مهم.pdf" +
                t +
                "\">سند مهم.pdf</a><small>۶ بایت</small></li>\n"
                "<li><a href=\"/فیلم‌ها%2Fسریال_2.mkv" +
                t +
                "\">فیلم‌ها/سریال<bdi dir=\"ltr\">_2.mkv</bdi></a>"
                "<small>۳ بایت</small></li>\n"
                "<li><a href=\"/قسمت%2012.mp4" +
                t +
                "\">قسمت <bdi dir=\"ltr\">12.mp4</bdi></a><small>۱ "
                "بایت</small></li>\n"
                "<li><a href=\"/نام%20بی‌پسوند" +
                t +
                "\">نام بی‌پسوند</a><small>۵ بایت</small></li>\n"
                "</ul>");
  // Searches the whole page, data script included, so the tag in the file name must not stand
  // there unescaped either.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST(ListingPage, LinkPaths) {
  struct Case {
    std::string_view name;
    std::string_view path;
  };
  // A slash becomes %2F, so a name with folders stays a single path segment, and "%" becomes %25,
  // or decoding would change the name. Ampersands, quotes and angle brackets are encoded too, so
  // the result fits into a quoted href as it is. Letters outside ASCII stay readable when the name
  // is valid UTF-8.
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"two words.mp4", "two%20words.mp4"},
      {"سند مهم.pdf", "سند%20مهم.pdf"},
      {"sub/dir/x.bin", "sub%2Fdir%2Fx.bin"},
      {"100%?#&'\"<>.txt", "100%25%3F%23%26%27%22%3C%3E.txt"},
      {"tab\tnl\n.txt", "tab%09nl%0A.txt"},
      {"a+b=c;d,e@f!(g)[h]~$.txt", "a+b=c;d,e@f!(g)[h]~$.txt"},
      {"\\^`{|}", "%5C%5E%60%7B%7C%7D"},
      {"bad\xff.bin", "bad%FF.bin"},  // not UTF-8: every byte as usual
  };
  for (const Case& c : cases) EXPECT_EQ(link_path(c.name), c.path) << c.name;
}

// The policy names the hashes of exactly the style sheet and the script the
// page holds, so they run and nothing else does.
TEST(ListingPage, PolicyAllowsOnlyThePagesOwnStyleAndScript) {
  const std::vector<ExtractedFile> files = {{"a.mp4", 1, false}};
  const std::string page = build_listing_page(files, kToken);
  const std::string& policy = listing_page_policy();
  const std::string style = between(page, "<style>", "</style>");
  const std::string script = between(page, "<script type=\"module\">", "</script>");
  // Both checks are needed because between() also returns an empty text for a missing tag, and the
  // searches below would then look for the hash of nothing.
  ASSERT_FALSE(style.empty());
  ASSERT_FALSE(script.empty());
  EXPECT_NE(policy.find("style-src " + sha256_source(style) + ";"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src " + sha256_source(script) + ";"), std::string::npos) << policy;
  // The policy has to open with this fallback, which refuses each kind of load that has no
  // directive of its own.
  EXPECT_EQ(policy.rfind("default-src 'none'; ", 0), 0u);
  // One search rules out 'unsafe-inline', 'unsafe-eval' and the other keywords of that family.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  // The one executable script of the page, and the only inline style.
  std::size_t scripts = 0;
  for (auto at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1))
    ++scripts;
  // One is the data block, which browsers do not run because of its JSON type; the other is the
  // module script.
  EXPECT_EQ(scripts, 2u);
  // The hashes cover whole style and script elements, not attributes. The browser would block a
  // style attribute or an event handler under this policy, so the page must do without them.
  EXPECT_EQ(page.find("style=\""), std::string::npos);
  for (std::string_view handler : {" onclick=", " onerror=", " onload="}) {
    EXPECT_EQ(markup_of(page).find(handler), std::string::npos) << handler;
  }
}

TEST(ListingPage, EmptyShareShowsEmptyFolderParagraph) {
  const std::string page = build_listing_page({}, kToken);
  EXPECT_NE(page.find("<p class=\"empty\">پوشه خالی است</p>"), std::string::npos);
  EXPECT_NE(page.find(">۰ فایل در دسترس<"), std::string::npos);
  // A page without files drops the data block as well as the module script, so code that looks for
  // either needs at least one file.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("class=\"download-all\""), std::string::npos);
}

TEST(ListingPage, EscapeHtmlReplacesAmpersandFirst) {
  // The ampersand has to go first: done last, it would also hit the "&" of a fresh "&lt;" and turn
  // a plain "<" into "&amp;lt;". The single quote is left alone, so the result suits attributes in
  // double quotes only.
  EXPECT_EQ(escape_html("&lt; <a href=\"x\">'</a>"),
            "&amp;lt; &lt;a href=&quot;x&quot;&gt;'&lt;/a&gt;");
  EXPECT_EQ(escape_html(""), "");
}

TEST(ListingPage, DisplayNameTurnsBackslashesIntoSlashes) {
  // Each backslash becomes one slash and doubled ones are not merged, so the length stays the
  // same.
  EXPECT_EQ(display_name("a\\b\\\\c/d"), "a/b//c/d");
}

TEST(ListingPage, KindsAndIconsByEndingIgnoringAsciiCase) {
  const std::string film = icon_of("a.mp4");
  const std::string image = icon_of("a.png");
  const std::string audio = icon_of("a.mp3");
  const std::string document = icon_of("a.pdf");
  const std::string text = icon_of("a.txt");
  const std::string box = icon_of("a.zip");
  const std::string phone = icon_of("a.apk");
  const std::string file = icon_of("a");
  // A different inline drawing for each kind.
  const std::set<std::string> all = {film, image, audio, document, text, box, phone, file};
  for (const std::string& icon : all) EXPECT_EQ(icon.rfind(kIcon, 0), 0u);
  EXPECT_EQ(all.size(), 8u);
  struct Case {
    std::string name;
    std::string icon;
  };
  // Only the last ending decides: "x.jpg.zip" is an archive and "movie.mp4.txt" a text. "mp4"
  // without a dot has no ending and gets the general drawing, as does an empty name.
  const Case cases[] = {
      {"clip.mp4", film},       {"CLIP.MP4", film},  {"a/b.Mkv", film},    {"x.mov", film},
      {"app.APK", phone},       {"set.zip", box},    {"set.RAR", box},     {"set.7z", box},
      {"set.tar.gz", box},      {"mp4", file},       {"readme", file},     {"", file},
      {"movie.mp4.txt", text},  {"فیلم.mkv", film},  {"photo.JPG", image}, {"logo.png", image},
      {"report.pdf", document}, {"table.csv", text}, {"song.m4a", audio},  {"notes.docx", document},
      {"x.jpg.zip", box},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_icon(c.name), c.icon) << c.name;
  }
}

}  // namespace
}  // namespace zarvin
