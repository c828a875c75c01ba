#include "wifi_share/listing_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvin {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// The page frame around the file list, line by line as the phone receives it.
std::string page_with(const std::string& count, const std::string& list) {
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"*", "box-sizing: border-box; margin: 0; padding: 0;"},
      {"html", "background: #0b0b0b;"},
      {"body",
       "min-height: 100vh; font-family: Vazir, Vazirmatn, Tahoma, Arial, sans-serif; background: "
       "#0b0b0b; color: #f0edf5; padding: 28px 24px 36px; direction: rtl;"},
      {".share-wrap", "max-width: 620px; margin: 0 auto;"},
      {"header", "padding: 6px 0 26px; border-bottom: 1px solid #2d2d2d; text-align: right;"},
      {"h1", "color: #b986ff; font-size: 1.78em; line-height: 1.25; font-weight: 500;"},
      {".dish", "margin-inline-start: 10px;"},
      {".subtitle", "color: #8e8994; margin-top: 10px; font-size: 1.02em;"},
      {".count", "color: #27a98f; text-align: right; margin: 28px 2px 18px; font-size: 1.08em;"},
      {"ul", "list-style: none;"},
      {".file-card",
       "min-height: 100px; display: flex; align-items: center; gap: 16px; direction: ltr; "
       "padding: 14px 26px; margin-bottom: 10px; background: #1b1b1b; border-radius: 12px; "
       "box-shadow: 0 1px 0 rgba(255,255,255,0.03), 0 8px 20px rgba(0,0,0,0.18);"},
      {".download-pill",
       "flex: 0 0 auto; min-width: 96px; min-height: 48px; display: inline-flex; align-items: "
       "center; justify-content: center; border-radius: 999px; background: #b56cff; color: #111; "
       "text-decoration: none; font-weight: 800;"},
      {".file-link",
       "flex: 1; min-width: 0; display: flex; align-items: center; gap: 16px; direction: rtl; "
       "color: #e8e5ec; text-decoration: none; overflow: hidden;"},
      {".file-icon", "flex: 0 0 42px; text-align: center; font-size: 2em;"},
      {".file-meta",
       "flex: 1; min-width: 0; display: flex; flex-direction: column; align-items: flex-end;"},
      {".file-name",
       "max-width: 100%; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; "
       "font-size: 1.12em; line-height: 1.35;"},
      {".file-size", "color: #8c8790; margin-top: 4px; font-size: 0.95em; white-space: nowrap;"},
      {".empty",
       "text-align: center; color: #77717d; margin-top: 44px; background: #1b1b1b; "
       "border-radius: 12px; padding: 28px;"},
  };
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"fa\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Zarvin Extractor — Wi-Fi Share</title>\n"
      "<style>\n";
  for (const auto& [selector, declarations] : rules) {
    page += "  " + selector + " { " + declarations + " }\n";
  }
  page +=
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"share-wrap\">\n"
      "<header>\n"
      "  <h1>زروین مدیا <span class=\"dish\">📡</span></h1>\n"
      "  <p class=\"subtitle\">اشتراک\u200Cگذاری محلی</p>\n"
      "</header>\n"
      "<p class=\"count\">" +
      count + " فایل در دسترس 📦</p>\n" + list +
      "\n"
      "</div>\n"
      "</body>\n"
      "</html>";
  return page;
}

std::string card(const std::string& target, const std::string& escaped, const std::string& icon,
                 const std::string& label) {
  const std::string href = "href=\"/" + target + "?t=" + std::string(kToken) + "\" download=\"" +
                           escaped + "\"";
  return "<li class=\"file-card\">\n" + std::string(18, ' ') + "<a class=\"download-pill\" " +
         href + ">دانلود</a>\n" + std::string(18, ' ') + "<a class=\"file-link\" " + href +
         ">\n" + std::string(20, ' ') + "<span class=\"file-icon\" aria-hidden=\"true\">" + icon +
         "</span>\n" + std::string(20, ' ') + "<span class=\"file-meta\">\n" +
         std::string(22, ' ') + "<span class=\"file-name\" dir=\"auto\">" + escaped +
         "</span>\n" + std::string(22, ' ') + "<span class=\"file-size\">" + label +
         "</span>\n" + std::string(20, ' ') + "</span>\n" + std::string(18, ' ') + "</a>\n" +
         std::string(16, ' ') + "</li>";
}

TEST(ListingPage, TwoFilesExactPage) {
  const std::vector<ExtractedFile> files = {
      {"docs\\Report 1.pdf", 1536, false},
      {"فیلم.MP4", 2048, true},
  };
  const std::string expected = page_with(
      "2", "<ul>" + card("docs%2FReport%201.pdf", "docs/Report 1.pdf", "📁", "1.5 KB") + "\n" +
               card("%D9%81%DB%8C%D9%84%D9%85.MP4", "فیلم.MP4", "🎬",
                    "2.0 KB — ناقص / Incomplete") +
               "</ul>");
  EXPECT_EQ(build_listing_page(files, kToken), expected);
}

TEST(ListingPage, EmptyShareShowsEmptyFolderParagraph) {
  EXPECT_EQ(build_listing_page({}, kToken), page_with("0", "<p class=\"empty\">پوشه خالی است</p>"));
}

TEST(ListingPage, ZeroByteFileShowsCountOneAndZeroBytes) {
  const std::vector<ExtractedFile> files = {{"a.bin", 0, false}};
  EXPECT_EQ(build_listing_page(files, kToken),
            page_with("1", "<ul>" + card("a.bin", "a.bin", "📁", "0 B") + "</ul>"));
}

TEST(ListingPage, MarkupInNameIsShownLiterallyAndLinkStillNamesTheFile) {
  const std::vector<ExtractedFile> files = {{"<b>&\"'.zip", 10, false}};
  const std::string page = build_listing_page(files, kToken);
  EXPECT_EQ(page, page_with("1", "<ul>" +
                                     card("%3Cb%3E%26%22%27.zip", "&lt;b&gt;&amp;&quot;'.zip",
                                          "📦", "10 B") +
                                     "</ul>"));
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST(ListingPage, EscapeHtmlReplacesAmpersandFirst) {
  EXPECT_EQ(escape_html("&lt; <a href=\"x\">'</a>"),
            "&amp;lt; &lt;a href=&quot;x&quot;&gt;'&lt;/a&gt;");
  EXPECT_EQ(escape_html(""), "");
}

TEST(ListingPage, DisplayNameTurnsBackslashesIntoSlashes) {
  EXPECT_EQ(display_name("a\\b\\\\c/d"), "a/b//c/d");
}

TEST(ListingPage, SizeLabels) {
  struct Case {
    uint64_t size;
    bool truncated;
    std::string label;
  };
  const Case cases[] = {
      {0, false, "0 B"},
      {1023, false, "1023 B"},
      {1024, false, "1.0 KB"},
      {1536, false, "1.5 KB"},
      {1048575, false, "1024.0 KB"},
      {1048576, false, "1.0 MB"},
      {1075, false, "1.0 KB"},  // 1.0498
      {1076, false, "1.1 KB"},  // 1.0508
      {1280, false, "1.2 KB"},  // exactly 1.25: ties go to the even digit, as printf does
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

TEST(ListingPage, IconsByEndingIgnoringAsciiCase) {
  struct Case {
    std::string name;
    std::string icon;
  };
  const Case cases[] = {
      {"clip.mp4", "🎬"},        {"CLIP.MP4", "🎬"},        {"a/b.Mkv", "🎬"},
      {"x.mov", "🎬"},           {"app.APK", "📱"},         {"set.zip", "📦"},
      {"set.RAR", "📦"},         {"set.7z", "📦"},          {"set.tar.gz", "📁"},
      {"mp4", "📁"},             {"readme", "📁"},          {"", "📁"},
      {"movie.mp4.txt", "📁"},   {"فیلم.mkv", "🎬"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_icon(c.name), c.icon) << c.name;
  }
}

}  // namespace
}  // namespace zarvin
