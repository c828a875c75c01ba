/*
 * Checks the HTML of the share's file list by spelling out the expected page and comparing it
 * whole, so a changed space or line break fails a test. page_with supplies the frame and card
 * supplies one list entry. Icons and the style sheet are taken from the code under test, so these
 * comparisons fix their place in the page and not their content. Escaping, display names, size
 * labels and icon choice are also tested directly.
 */
#include "wifi_share/listing_page.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zarvin {
namespace {

// Given to build_listing_page and expected back as the t parameter of every link, the download-all
// link included.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// The style sheet of a built page; its look is checked in a browser
// (share_page_chromium), here only its place in the frame.
std::string style_of(const std::string& page) {
  // Eight is the length of the opening marker with its line break. If a marker is absent the
  // result is empty, and the whole-page comparison then fails because page_with writes both
  // markers regardless.
  const auto from = page.find("<style>\n");
  const auto to = page.find("\n</style>");
  if (from == std::string::npos || to == std::string::npos) return {};
  return page.substr(from + 8, to - from - 8);
}

const std::string kIcon = "<svg";

std::string icon_of(std::string_view name) { return std::string(file_icon(name)); }

// The page frame around the file list, line by line as the phone receives it;
// with files, the "download all" link stands above the list.
std::string page_with(const std::string& count, const std::string& list, const std::string& style) {
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"fa\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Zarvin Extractor — Wi-Fi Share</title>\n"
      "<style>\n" +
      style + "\n";
  // A count of exactly "0" leaves out the download-all link together with its line break, so the
  // list part follows the count line directly. The %3A in that link is a percent-encoded colon.
  page +=
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"share-wrap\">\n"
      "<header>\n"
      "  <h1>زروین مدیا <span class=\"dish\">" +
      std::string(page_icon_dish()) +
      "</span></h1>\n"
      "  <p class=\"subtitle\">اشتراک\u200Cگذاری محلی</p>\n"
      "</header>\n"
      "<p class=\"count\">" +
      icon_of("x.zip") + "<span>" + count + " فایل در دسترس</span></p>\n" +
      (count == "0" ? std::string()
                    : R"(<a class="download-all" href="/%3Aall.zip?t=)" + std::string(kToken) +
                          R"(" download="zarvin-files.zip">)" + std::string(page_icon_download()) +
                          "<span>دانلود همه / Download all (zip)</span></a>\n") +
      list +
      "\n"
      "</div>\n"
      "</body>\n"
      "</html>";
  return page;
}

// The caller passes the name in two finished forms, percent-encoded for the link and HTML-escaped
// for the download attribute and the visible text, so neither expectation is computed by the code
// under test. The fixed runs of spaces are part of the compared bytes.
std::string card(const std::string& target, const std::string& escaped, const std::string& icon,
                 const std::string& size, bool incomplete = false) {
  // Both anchors of a card carry this same text, so either one leads to the same target and
  // suggests the same file name.
  const std::string href =
      "href=\"/" + target + "?t=" + std::string(kToken) + "\" download=\"" + escaped + "\"";
  return "<li class=\"file-card\">\n" + std::string(18, ' ') + "<a class=\"download-pill\" " +
         href + ">" + std::string(page_icon_download()) + "دانلود</a>\n" + std::string(18, ' ') +
         "<a class=\"file-link\" " + href + ">\n" + std::string(20, ' ') +
         R"(<span class="file-icon" aria-hidden="true">)" + icon + "</span>\n" +
         std::string(20, ' ') + "<span class=\"file-meta\">\n" + std::string(22, ' ') +
         R"(<span class="file-name"><bdi dir="auto">)" + escaped + "</bdi></span>\n" +
         std::string(22, ' ') + R"(<span class="file-info"><span class="file-size">)" + size +
         "</span>" + (incomplete ? "<span class=\"file-flag\">ناقص / Incomplete</span>" : "") +
         "</span>\n" + std::string(20, ' ') + "</span>\n" + std::string(18, ' ') + "</a>\n" +
         std::string(16, ' ') + "</li>";
}

TEST(ListingPage, TwoFilesExactPage) {
  // The first name goes through two conversions: its backslash is displayed as a slash, and that
  // slash and the space become %2F and %20 in the link. 1536 / 1024 gives 1.5 KB. The true flag on
  // the second file adds the incomplete mark to its card.
  const std::vector<ExtractedFile> files = {
      {"docs\\Report 1.pdf", 1536, false},
      {"فیلم.MP4", 2048, true},
  };
  const std::string page = build_listing_page(files, kToken);
  const std::string expected = page_with(
      "2",
      "<ul>" + card("docs%2FReport%201.pdf", "docs/Report 1.pdf", icon_of("a.pdf"), "1.5 KB") +
          "\n" +
          card("%D9%81%DB%8C%D9%84%D9%85.MP4", "فیلم.MP4", icon_of("a.mp4"), "2.0 KB", true) +
          "</ul>",
      style_of(page));
  EXPECT_EQ(page, expected);
  // Self-contained: nothing the page would fetch, no emoji a phone may lack.
  for (const char* fetch : {"src=", "url(", "<script", "<img", "<link"}) {
    // The search covers the real style sheet too, which the comparison above takes from the page
    // unchecked.
    EXPECT_EQ(page.find(fetch), std::string::npos) << fetch;
  }
  for (const char* emoji : {"\U0001F4E1", "\U0001F4E6", "\U0001F3AC", "\U0001F4C1", "\U0001F4F1"}) {
    EXPECT_EQ(page.find(emoji), std::string::npos);
  }
}

TEST(ListingPage, EmptyShareShowsEmptyFolderParagraph) {
  const std::string page = build_listing_page({}, kToken);
  // With no files the paragraph replaces the whole ul element, and the download-all link is gone.
  EXPECT_EQ(page, page_with("0", "<p class=\"empty\">پوشه خالی است</p>", style_of(page)));
}

TEST(ListingPage, ZeroByteFileShowsCountOneAndZeroBytes) {
  // An empty file counts like any other: it gets a card, and a count of 1 brings the download-all
  // link.
  const std::vector<ExtractedFile> files = {{"a.bin", 0, false}};
  const std::string page = build_listing_page(files, kToken);
  EXPECT_EQ(page, page_with("1", "<ul>" + card("a.bin", "a.bin", icon_of("a"), "0 B") + "</ul>",
                            style_of(page)));
}

TEST(ListingPage, MarkupInNameIsShownLiterallyAndLinkStillNamesTheFile) {
  const std::vector<ExtractedFile> files = {{"<b>&\"'.zip", 10, false}};
  const std::string page = build_listing_page(files, kToken);
  // The two encodings treat the apostrophe differently: it becomes %27 in the link but stays as it
  // is in the HTML, where the attribute values stand in double quotes.
  EXPECT_EQ(page, page_with("1",
                            "<ul>" +
                                card("%3Cb%3E%26%22%27.zip", "&lt;b&gt;&amp;&quot;'.zip",
                                     icon_of("a.zip"), "10 B") +
                                "</ul>",
                            style_of(page)));
  // The raw name must not appear anywhere in the page, or a browser would read it as a tag.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST(ListingPage, EscapeHtmlReplacesAmpersandFirst) {
  // The input already holds "&lt;", which must come out as "&amp;lt;". Were the ampersand replaced
  // after the angle brackets, the "&lt;" made from a real "<" would be escaped a second time.
  EXPECT_EQ(escape_html("&lt; <a href=\"x\">'</a>"),
            "&amp;lt; &lt;a href=&quot;x&quot;&gt;'&lt;/a&gt;");
  EXPECT_EQ(escape_html(""), "");
}

TEST(ListingPage, DisplayNameTurnsBackslashesIntoSlashes) {
  // Each backslash becomes one slash, so a doubled backslash gives two slashes and nothing is
  // merged.
  EXPECT_EQ(display_name("a\\b\\\\c/d"), "a/b//c/d");
}

TEST(ListingPage, SizeLabels) {
  struct Case {
    uint64_t size;
    bool truncated;
    std::string label;
  };
  // The unit is chosen from the byte count before rounding: 1048575 is below 1024 * 1024, so it
  // stays in KB and rounds to "1024.0 KB". KB and MB show one decimal, GB shows two and is the
  // largest unit, even for UINT64_MAX.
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

// A name too long for three lines on a phone is cut in its middle: the
// head gives way (two lines at most), the extension and the copy number stay.
TEST(ListingPage, LongNamesKeepTheirEnd) {
  const std::string latin =
      "Zarvin weekly broadcast schedule for the whole month of December with all programmes_2.pdf";
  const std::string persian =
      "برنامه پخش هفتگی زروین مدیا برای تمام ماه آذر با همه برنامه‌ها و زمان‌بندی کامل و جدول پخش تکراری_3.mp4";
  // Both expected tails are 18 characters long, although the Persian one takes 28 bytes in UTF-8,
  // so the cut has to count characters and not bytes. Head and tail join to the full name without
  // a gap: "al" and "l programmes_2.pdf".
  const std::vector<ExtractedFile> files = {
      {latin, 10, false}, {persian, 20, false}, {"short.pdf", 1, false}};
  const std::string page = build_listing_page(files, kToken);
  EXPECT_NE(
      page.find("<span class=\"file-name is-long\"><bdi dir=\"auto\"><span class=\"name-head\">"
                "Zarvin weekly broadcast schedule for the whole month of December with al</span>"
                "<span class=\"name-tail\">l programmes_2.pdf</span></bdi></span>"),
      std::string::npos);
  EXPECT_NE(page.find("<span class=\"name-tail\">ل پخش تکراری_3.mp4</span>"), std::string::npos);
  // A short name keeps the plain class and is not split into spans.
  EXPECT_NE(page.find("<span class=\"file-name\"><bdi dir=\"auto\">short.pdf</bdi></span>"),
            std::string::npos);
}

TEST(ListingPage, IconsByEndingIgnoringAsciiCase) {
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
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  for (const std::string& icon : all) EXPECT_EQ(icon.rfind(kIcon, 0), 0u);
  // A set drops duplicates, so eight entries prove that no two kinds share a drawing.
  EXPECT_EQ(all.size(), 8u);
  struct Case {
    std::string name;
    std::string icon;
  };
  // Only the last ending counts: "movie.mp4.txt" is text and "x.jpg.zip" an archive. A name
  // without a dot, such as "mp4", and the empty name get the general file icon.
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
