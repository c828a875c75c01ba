/*
 * Builds the share page as one HTML string from the recorded file list and the token, without
 * touching the disk. build_listing_page makes a card for each file with file_card, then wraps the
 * cards in the fixed head, style sheet, heading, count and download-all link. Within a card, the
 * display name goes through percent_encode for the link and escape_html for text and attributes,
 * while size_label and file_icon supply the rest. Long names are cut in two by split_long_name,
 * and the class names written by name_html and file_card must match the style sheet for that cut
 * to show.
 */
#include "wifi_share/listing_page.h"

#include <array>
#include <charconv>

#include "wifi_share/percent_encoding.h"
#include "wifi_share/share_archive.h"

namespace zarvin {
namespace {

// One rule a line; the page is small enough that compactness beats layout.
// On a phone each card is two rows: icon and the name (up to three lines,
// long tokens broken; a longer one is cut in its middle until the card is
// tapped) with size and the incomplete mark on a line of their own, then the
// download button; every tap target is at least 44 px.
constexpr std::string_view kStyleSheet =
    "  * { box-sizing: border-box; margin: 0; padding: 0; }\n"
    "  html { background: #0b0b0b; }\n"
    "  body { min-height: 100vh; font-family: Vazir, Vazirmatn, Tahoma, Arial, sans-serif; "
    "background: #0b0b0b; color: #f0edf5; padding: 28px 24px 36px; direction: rtl; }\n"
    "  .share-wrap { max-width: 620px; margin: 0 auto; }\n"
    "  header { padding: 6px 0 26px; border-bottom: 1px solid #2d2d2d; text-align: right; }\n"
    "  h1 { color: #b986ff; font-size: 1.78em; line-height: 1.25; font-weight: 500; }\n"
    "  svg { display: inline-block; vertical-align: middle; }\n"
    "  .dish { display: inline-flex; vertical-align: middle; margin-inline-start: 10px; }\n"
    "  .subtitle { color: #a39dab; margin-top: 10px; font-size: 1.02em; }\n"
    "  .count { display: flex; align-items: center; gap: 8px; color: #27a98f; margin: 28px 2px 18px; "
    "font-size: 1.08em; }\n"
    "  ul { list-style: none; }\n"
    "  .file-card { display: flex; flex-wrap: wrap; align-items: center; justify-content: "
    "flex-end; gap: 10px 16px; padding: 14px 18px; margin-bottom: 10px; background: #1b1b1b; "
    "border-radius: 12px; box-shadow: 0 1px 0 rgba(255,255,255,0.03), 0 8px 20px "
    "rgba(0,0,0,0.18); }\n"
    "  .file-link { order: -1; flex: 1 1 100%; min-width: 0; min-height: 48px; display: flex; "
    "align-items: flex-start; gap: 14px; color: #e8e5ec; text-decoration: none; }\n"
    "  .download-pill { flex: 0 0 auto; min-width: 112px; min-height: 48px; padding: 0 18px; "
    "display: inline-flex; align-items: center; justify-content: center; gap: 8px; "
    "border-radius: 999px; background: #b56cff; color: #111; text-decoration: none; "
    "font-weight: 800; }\n"
    "  .file-icon { flex: 0 0 40px; height: 40px; display: flex; align-items: center; "
    "justify-content: center; border-radius: 10px; background: #262230; color: #c9a5ff; }\n"
    "  .file-meta { flex: 1; min-width: 0; display: flex; flex-direction: column; gap: 6px; }\n"
    "  .file-name { display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: 3; "
    "overflow: hidden; overflow-wrap: anywhere; text-align: start; font-size: 1.12em; "
    "line-height: 1.45; }\n"
    "  .file-name bdi { unicode-bidi: isolate; }\n"
    "  .file-name.is-long { display: block; overflow: visible; }\n"
    "  .name-head { display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: 2; "
    "overflow: hidden; }\n"
    "  .name-tail { display: block; }\n"
    // A tap on the card (it gets the focus) or a pointer over it shows the
    // whole name, on as many lines as it takes.
    "  .file-link:is(:hover, :focus, :active) .file-name { display: block; overflow: visible; }\n"
    "  .file-link:is(:hover, :focus, :active) .is-long bdi { display: block; }\n"
    "  .file-link:is(:hover, :focus, :active) .name-head { display: inline; overflow: visible; }\n"
    "  .file-link:is(:hover, :focus, :active) .name-tail { display: inline; }\n"
    "  .file-info { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 10px; }\n"
    "  .file-size { color: #a39dab; font-size: 0.95em; white-space: nowrap; direction: ltr; "
    "unicode-bidi: isolate; }\n"
    "  .file-flag { color: #ffcf8a; border: 1px solid #7a5a2a; border-radius: 999px; padding: "
    "0 10px; font-size: 0.85em; line-height: 1.7; white-space: nowrap; }\n"
    "  a:focus-visible { outline: 3px solid #e3ccff; outline-offset: 3px; }\n"
    "  .empty { text-align: center; color: #a39dab; margin-top: 44px; background: #1b1b1b; "
    "border-radius: 12px; padding: 28px; }\n"
    "  .download-all { display: flex; align-items: center; justify-content: center; gap: 8px; "
    "min-height: 48px; margin: 0 0 18px; border-radius: 999px; background: #b56cff; color: #111; "
    "text-decoration: none; font-weight: 800; }\n"
    "  @media (max-width: 480px) { body { padding: 20px 14px 28px; } .file-card { padding: "
    "12px 14px; } }";

// Icons drawn inline: an emoji needs a font the phone may not have.
constexpr std::string_view kIconFilm =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\"><rect x=\"3\" y=\"5\" "
    "width=\"18\" height=\"14\" rx=\"2\"/><path d=\"M10 9.5v5l4.5-2.5z\" fill=\"currentColor\"/>"
    "</g></svg>";
// Drawn with currentColor, so it takes the text colour of the element around it. file_icon uses it
// for app packages.
constexpr std::string_view kIconPhone =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\"><rect x=\"6.5\" "
    "y=\"2.5\" width=\"11\" height=\"19\" rx=\"2.2\"/><path d=\"M10.5 18.5h3\" "
    "stroke-linecap=\"round\"/></g></svg>";
// Serves twice: for archive files in file_icon and beside the file count in build_listing_page.
constexpr std::string_view kIconBox =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\"><path d=\"M3.5 7.5 "
    "12 3l8.5 4.5v9L12 21l-8.5-4.5z\"/><path d=\"M3.5 7.5 12 12l8.5-4.5M12 12v9\"/></g></svg>";
constexpr std::string_view kIconImage =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\"><rect x=\"3\" y=\"4\" "
    "width=\"18\" height=\"16\" rx=\"2\"/><circle cx=\"8.5\" cy=\"9.5\" r=\"1.8\"/><path d=\"M3.5 "
    "17.5 9 12l4 4 2.5-2.5 5 5\"/></g></svg>";
constexpr std::string_view kIconAudio =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\"><path d=\"M9 18V5.5l11-2"
    "V16\"/><circle cx=\"6.5\" cy=\"18\" r=\"2.5\"/><circle cx=\"17.5\" cy=\"16\" r=\"2.5\"/></g>"
    "</svg>";
constexpr std::string_view kIconDocument =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\"><path d=\"M6 2.5h8.5l4.5 "
    "4.5v14.5H6z\"/><path d=\"M14 2.5V7.5h5\"/><path d=\"M9 12.5h7M9 16h7\" stroke-linecap=\"round\"/>"
    "</g></svg>";
constexpr std::string_view kIconText =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linecap=\"round\"><path d=\"M4.5 6h15M4.5 "
    "10h15M4.5 14h15M4.5 18h9\"/></g></svg>";
// The fallback of file_icon for an ending that none of its lists holds.
constexpr std::string_view kIconFile =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\"><path d=\"M6 2.5h8.5l4.5 "
    "4.5v14.5H6z\"/><path d=\"M14 2.5V7.5h5\"/></g></svg>";
constexpr std::string_view kIconDish =
    "<svg viewBox=\"0 0 24 24\" width=\"30\" height=\"30\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\"><path d=\"M4.5 9.5a8 8 0 0 0 10 10z\"/><path d=\"M9.5 14.5 "
    "13 11\"/><path d=\"M14 4a6 6 0 0 1 6 6M14 7.5a2.5 2.5 0 0 1 2.5 2.5\"/><path d=\"M8 "
    "19.5 6.5 21.5h6\"/></g></svg>";
// Shared by the button on each card and the download-all link.
constexpr std::string_view kIconDownload =
    "<svg viewBox=\"0 0 24 24\" width=\"20\" height=\"20\" aria-hidden=\"true\"><path d=\"M12 "
    "4v11m-4.5-4.5L12 15l4.5-4.5M5 19.5h14\" fill=\"none\" stroke=\"currentColor\" "
    "stroke-width=\"2.2\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";

// Leads with a space and a dash because size_label appends it straight to the size.
constexpr std::string_view kIncompleteMarker = " \u2014 \u0646\u0627\u0642\u0635 / Incomplete";
// The same words without the dash, for the separate badge that file_card draws.
constexpr std::string_view kIncompleteFlag = "\u0646\u0627\u0642\u0635 / Incomplete";

// std::to_chars ignores the locale, so the decimal separator is a point on any system. The 64
// characters are ample: the largest uint64_t in GiB with two decimals is 17179869184.00, 14
// characters.
std::string fixed(double value, int decimals) {
  std::array<char, 64> buf{};
  const auto result =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  return std::string(buf.data(), result.ptr);
}

// Only `text` is folded to lower case, so a capital in lower_suffix could not match. "Clip.MP4"
// matches ".mp4"; bytes outside A to Z are compared as they are.
bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
  // Guards the subtraction below, which would wrap around for a text shorter than the suffix.
  if (text.size() < lower_suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - lower_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

// A name longer than this many characters may not fit three lines on a
// phone: it is cut in the middle instead of at its end.
constexpr std::size_t kLongNameChars = 72;
// Letters kept before the extension and copy number in a cut name's tail.
constexpr std::size_t kTailContextChars = 12;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte Persian letter
// counts once.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The byte offset where the last `count` code points of `text` begin.
std::size_t last_code_points(std::string_view text, std::size_t count) {
  // Steps back byte by byte but counts only bytes that begin a character, so in valid UTF-8 the
  // offset does not split one. With fewer than `count` characters it ends at 0, which means the
  // whole text.
  std::size_t i = text.size();
  while (i > 0 && count > 0) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) --count;
  }
  return i;
}

// The name's name part (cut) and its tail (shown whole): the extension, a
// copy's number ("_2") and a few letters before them.
std::pair<std::string_view, std::string_view> split_long_name(std::string_view name) {
  // Bytes at the end that must stay whole. It remains 0 when no extension is recognised, which
  // leaves the tail with only the context characters.
  std::size_t keep = 0;
  const std::size_t dot = name.rfind('.');
  // The last dot starts an extension only with at most 10 bytes after it and no space or slash
  // among them. In "v1.2/readme" the dot belongs to the folder, so nothing is kept for it.
  if (dot != std::string_view::npos && name.size() - dot <= 11 &&
      name.substr(dot).find_first_of(" /") == std::string_view::npos) {
    keep = name.size() - dot;
    // Walks back over the digits before the dot, to widen `keep` when an underscore precedes them.
    // For an 80-character ASCII name ending in "_12.mp4", dot is 76, digits stops at 74 and keep
    // becomes 80 - 74 + 1 = 7.
    std::size_t digits = dot;
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    // At least one digit is required, and digits > 0 keeps the look at the character before them
    // inside the name.
    if (digits < dot && digits > 0 && name[digits - 1] == '_') keep = name.size() - digits + 1;
  }
  // `keep` is in bytes while last_code_points takes characters, hence the conversion before the
  // context is added. In the 80-character example the tail is 7 + 12 = 19 characters and the cut
  // falls at 61.
  const std::size_t cut =
      last_code_points(name, code_points(name.substr(name.size() - keep)) + kTailContextChars);
  // Both views point into `name`, so the caller's text must outlive them. Joined, they give the
  // full name again, which is what the style sheet shows on a tap.
  return {name.substr(0, cut), name.substr(cut)};
}

// Length is judged on the unescaped name, since an entity shows as one character. dir="auto" lets
// a name take its direction from its own letters inside the right-to-left page.
std::string name_html(const std::string& shown) {
  if (code_points(shown) <= kLongNameChars) {
    return R"(<span class="file-name"><bdi dir="auto">)" + escape_html(shown) + "</bdi></span>";
  }
  // The split comes before the escaping; cutting escaped text could break an entity in half.
  const auto [head, tail] = split_long_name(shown);
  return R"(<span class="file-name is-long"><bdi dir="auto"><span class="name-head">)" +
         escape_html(head) + "</span><span class=\"name-tail\">" + escape_html(tail) +
         "</span></bdi></span>";
}

// Writes two links to the same address: the button and the block with icon and name. The button is
// first in the markup, but order: -1 and the full-width basis in the style sheet put the name
// block on a row above it.
std::string file_card(const ExtractedFile& file, std::string_view token) {
  const std::string shown = display_name(file.name);
  const std::string target = percent_encode(shown);
  const std::string escaped = escape_html(shown);
  // Shared by both links: it starts with a space to follow the class attribute and ends with the
  // bracket that closes the opening tag. The address carries the percent-encoded name, the
  // download attribute the HTML-escaped one.
  const std::string href_attrs =
      " href=\"/" + target + "?t=" + std::string(token) + "\" download=\"" + escaped + "\">";
  // The pads only indent the generated markup.
  const std::string pad16(16, ' ');
  const std::string pad18(18, ' ');
  const std::string pad20(20, ' ');
  const std::string pad22(22, ' ');

  std::string card;
  card += "<li class=\"file-card\">\n";
  card += pad18 + "<a class=\"download-pill\"" + href_attrs + std::string(kIconDownload) +
          "\u062F\u0627\u0646\u0644\u0648\u062F</a>\n";
  card += pad18 + "<a class=\"file-link\"" + href_attrs + "\n";
  card += pad20 + R"(<span class="file-icon" aria-hidden="true">)" + std::string(file_icon(shown)) +
          "</span>\n";
  card += pad20 + "<span class=\"file-meta\">\n";
  // The name is its own isolated run inside a box that follows the page, so
  // a Latin name sits where the Persian ones sit.
  // A long one keeps its extension and copy number in sight.
  card += pad22 + name_html(shown) + "\n";
  // size_label is given false even for an incomplete file, because the mark is drawn as its own
  // badge beside the size; passing file.truncated would show it twice.
  card += pad22 + R"(<span class="file-info"><span class="file-size">)" +
          size_label(file.size, false) + "</span>" +
          (file.truncated ? "<span class=\"file-flag\">" + std::string(kIncompleteFlag) + "</span>"
                          : "") +
          "</span>\n";
  card += pad20 + "</span>\n";
  card += pad18 + "</a>\n";
  // No newline at the end, as build_listing_page puts one between cards.
  card += pad16 + "</li>";
  return card;
}

}  // namespace

// Looks at each input character once, so the ampersands it writes are not escaped again. The bytes
// of multi-byte UTF-8 characters are all 0x80 or above and pass through unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  // Enough when nothing needs escaping; entities make the string grow past it.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The unit is chosen on the exact byte count, before rounding, so 1048575 bytes stay in the KB
// branch and print as "1024.0 KB". Units are powers of 1024: 1536 bytes give "1.5 KB".
std::string size_label(uint64_t size, bool truncated) {
  constexpr uint64_t kKiB = 1024;
  constexpr uint64_t kMiB = 1024 * kKiB;
  constexpr uint64_t kGiB = 1024 * kMiB;
  std::string label;
  if (size < kKiB) {
    label = std::to_string(size) + " B";
  } else if (size < kMiB) {
    label = fixed(static_cast<double>(size) / static_cast<double>(kKiB), 1) + " KB";
  } else if (size < kGiB) {
    label = fixed(static_cast<double>(size) / static_cast<double>(kMiB), 1) + " MB";
  } else {
    label = fixed(static_cast<double>(size) / static_cast<double>(kGiB), 2) + " GB";
  }
  if (truncated) label += kIncompleteMarker;
  return label;
}

std::string_view file_icon(std::string_view name) {
  struct Kind {
    std::initializer_list<std::string_view> endings;
    std::string_view icon;
  };
  // Static, so the arrays behind the initializer lists live as long as the table. Endings must be
  // lower case, as ends_with_ascii_ci needs, and the leading dot keeps "charts" from matching
  // ".ts".
  static const Kind kinds[] = {
      {{".mp4", ".mkv", ".mov", ".avi", ".webm", ".m4v", ".3gp", ".wmv", ".flv", ".ts", ".mpg",
        ".mpeg"},
       kIconFilm},
      {{".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".heic", ".svg", ".tif", ".tiff"},
       kIconImage},
      {{".mp3", ".m4a", ".aac", ".ogg", ".opus", ".wav", ".flac", ".wma"}, kIconAudio},
      {{".pdf", ".doc", ".docx", ".odt", ".rtf", ".xls", ".xlsx", ".ods", ".ppt", ".pptx", ".odp",
        ".epub"},
       kIconDocument},
      {{".txt", ".csv", ".srt", ".md", ".json", ".xml", ".html", ".htm", ".log"}, kIconText},
      {{".zip", ".rar", ".7z", ".tar", ".gz", ".tgz", ".bz2", ".xz"}, kIconBox},
      {{".apk", ".xapk", ".exe", ".msi", ".deb", ".dmg", ".ipa"}, kIconPhone},
  };
  // Only the end of the name counts: "backup.tar.gz" is matched by ".gz". The returned view points
  // to a constant and stays valid after the call.
  for (const Kind& kind : kinds) {
    for (std::string_view ending : kind.endings) {
      if (ends_with_ascii_ci(name, ending)) return kind.icon;
    }
  }
  return kIconFile;
}

std::string_view page_icon_dish() { return kIconDish; }
std::string_view page_icon_download() { return kIconDownload; }

std::string build_listing_page(std::span<const ExtractedFile> files, std::string_view token) {
  // Built before the page, because the list's length goes into the page's reserve and an empty
  // result selects the paragraph that stands in for the list.
  std::string cards;
  for (const ExtractedFile& file : files) {
    if (!cards.empty()) cards += '\n';
    cards += file_card(file, token);
  }
  const std::string list =
      cards.empty() ? std::string(
                          "<p class=\"empty\">\u067E\u0648\u0634\u0647 \u062E\u0627\u0644\u06CC "
                          "\u0627\u0633\u062A</p>")
                    : "<ul>" + cards + "</ul>";

  std::string page;
  // Only a starting capacity; a longer page still grows as needed.
  page.reserve(4096 + list.size());
  page += "<!DOCTYPE html>\n";
  page += "<html lang=\"fa\">\n";
  page += "<head>\n";
  // Repeats the charset of the response's Content-Type line, so a saved copy of the page still
  // reads as UTF-8.
  page += "<meta charset=\"utf-8\">\n";
  // Without it phones lay the page out at a wide virtual width, and the 480 px media rule in the
  // style sheet would not apply.
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>Zarvin Extractor \u2014 Wi-Fi Share</title>\n";
  page += "<style>\n";
  // Goes in unescaped, since browsers do not decode entities inside a style element.
  page += kStyleSheet;
  page += "\n</style>\n";
  page += "</head>\n";
  page += "<body>\n";
  page += "<div class=\"share-wrap\">\n";
  page += "<header>\n";
  page +=
      "  <h1>\u0632\u0631\u0648\u06CC\u0646 \u0645\u062F\u06CC\u0627 "
      "<span class=\"dish\">" +
      std::string(page_icon_dish()) + "</span></h1>\n";
  // The zero-width non-joiner keeps the two halves of the compound word apart.
  page +=
      "  <p class=\"subtitle\">\u0627\u0634\u062A\u0631\u0627\u06A9\u200C\u06AF\u0630\u0627"
      "\u0631\u06CC \u0645\u062D\u0644\u06CC</p>\n";
  page += "</header>\n";
  // The count is the length of the given list, incomplete files included, and is shown even when
  // it is 0.
  page += "<p class=\"count\">" + std::string(kIconBox) + "<span>" + std::to_string(files.size()) +
          " \u0641\u0627\u06CC\u0644 \u062F\u0631 \u062F\u0633\u062A\u0631\u0633</span></p>\n";
  // With no files the download-all link is left out. Its address is built from kArchiveRoute, the
  // same constant route_request compares the requested name with to choose the archive.
  if (!files.empty()) {
    // Every file in one stored zip; the route cannot be a shared name.
    page +=
        R"(<a class="download-all" href="/)" + percent_encode(kArchiveRoute) +
        "?t=" + std::string(token) + "\" download=\"" + std::string(kArchiveDownloadName) + "\">" +
        std::string(kIconDownload) +
        "<span>\u062F\u0627\u0646\u0644\u0648\u062F \u0647\u0645\u0647 / Download all (zip)</span></a>\n";
  }
  // Already markup, with the names escaped by file_card, so it is appended as it is; escaping it
  // here would show the tags as text.
  page += list;
  page += "\n</div>\n";
  page += "</body>\n";
  page += "</html>";
  return page;
}

}  // namespace zarvin
