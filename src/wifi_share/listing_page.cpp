#include "wifi_share/listing_page.h"

#include <array>
#include <charconv>

#include "wifi_share/percent_encoding.h"

namespace zarvin {
namespace {

// One rule a line; the page is small enough that compactness beats layout.
constexpr std::string_view kStyleSheet =
    "  * { box-sizing: border-box; margin: 0; padding: 0; }\n"
    "  html { background: #0b0b0b; }\n"
    "  body { min-height: 100vh; font-family: Vazir, Vazirmatn, Tahoma, Arial, sans-serif; "
    "background: #0b0b0b; color: #f0edf5; padding: 28px 24px 36px; direction: rtl; }\n"
    "  .share-wrap { max-width: 620px; margin: 0 auto; }\n"
    "  header { padding: 6px 0 26px; border-bottom: 1px solid #2d2d2d; text-align: right; }\n"
    "  h1 { color: #b986ff; font-size: 1.78em; line-height: 1.25; font-weight: 500; }\n"
    "  .dish { margin-inline-start: 10px; }\n"
    "  .subtitle { color: #8e8994; margin-top: 10px; font-size: 1.02em; }\n"
    "  .count { color: #27a98f; text-align: right; margin: 28px 2px 18px; font-size: 1.08em; }\n"
    "  ul { list-style: none; }\n"
    "  .file-card { min-height: 100px; display: flex; align-items: center; gap: 16px; "
    "direction: ltr; padding: 14px 26px; margin-bottom: 10px; background: #1b1b1b; "
    "border-radius: 12px; box-shadow: 0 1px 0 rgba(255,255,255,0.03), 0 8px 20px "
    "rgba(0,0,0,0.18); }\n"
    "  .download-pill { flex: 0 0 auto; min-width: 96px; min-height: 48px; display: "
    "inline-flex; align-items: center; justify-content: center; border-radius: 999px; "
    "background: #b56cff; color: #111; text-decoration: none; font-weight: 800; }\n"
    "  .file-link { flex: 1; min-width: 0; display: flex; align-items: center; gap: 16px; "
    "direction: rtl; color: #e8e5ec; text-decoration: none; overflow: hidden; }\n"
    "  .file-icon { flex: 0 0 42px; text-align: center; font-size: 2em; }\n"
    "  .file-meta { flex: 1; min-width: 0; display: flex; flex-direction: column; "
    "align-items: flex-end; }\n"
    "  .file-name { max-width: 100%; overflow: hidden; text-overflow: ellipsis; white-space: "
    "nowrap; font-size: 1.12em; line-height: 1.35; }\n"
    "  .file-size { color: #8c8790; margin-top: 4px; font-size: 0.95em; white-space: nowrap; }\n"
    "  .empty { text-align: center; color: #77717d; margin-top: 44px; background: #1b1b1b; "
    "border-radius: 12px; padding: 28px; }";

constexpr std::string_view kIncompleteMarker = " \u2014 \u0646\u0627\u0642\u0635 / Incomplete";

std::string fixed(double value, int decimals) {
  std::array<char, 64> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                    std::chars_format::fixed, decimals);
  return std::string(buf.data(), result.ptr);
}

bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - lower_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

std::string file_card(const ExtractedFile& file, std::string_view token) {
  const std::string shown = display_name(file.name);
  const std::string target = percent_encode(shown);
  const std::string escaped = escape_html(shown);
  const std::string href_attrs =
      " href=\"/" + target + "?t=" + std::string(token) + "\" download=\"" + escaped + "\">";
  const std::string pad16(16, ' ');
  const std::string pad18(18, ' ');
  const std::string pad20(20, ' ');
  const std::string pad22(22, ' ');

  std::string card;
  card += "<li class=\"file-card\">\n";
  card += pad18 + "<a class=\"download-pill\"" + href_attrs + "\u062F\u0627\u0646\u0644\u0648\u062F</a>\n";
  card += pad18 + "<a class=\"file-link\"" + href_attrs + "\n";
  card += pad20 + "<span class=\"file-icon\" aria-hidden=\"true\">" + std::string(file_icon(shown)) +
          "</span>\n";
  card += pad20 + "<span class=\"file-meta\">\n";
  card += pad22 + "<span class=\"file-name\" dir=\"auto\">" + escaped + "</span>\n";
  card += pad22 + "<span class=\"file-size\">" + size_label(file.size, file.truncated) +
          "</span>\n";
  card += pad20 + "</span>\n";
  card += pad18 + "</a>\n";
  card += pad16 + "</li>";
  return card;
}

}  // namespace

std::string display_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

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
  for (std::string_view ending : {".mp4", ".mkv", ".mov"}) {
    if (ends_with_ascii_ci(name, ending)) return "\U0001F3AC";
  }
  if (ends_with_ascii_ci(name, ".apk")) return "\U0001F4F1";
  for (std::string_view ending : {".zip", ".rar", ".7z"}) {
    if (ends_with_ascii_ci(name, ending)) return "\U0001F4E6";
  }
  return "\U0001F4C1";
}

std::string build_listing_page(std::span<const ExtractedFile> files, std::string_view token) {
  std::string cards;
  for (const ExtractedFile& file : files) {
    if (!cards.empty()) cards += '\n';
    cards += file_card(file, token);
  }
  const std::string list =
      cards.empty()
          ? std::string("<p class=\"empty\">\u067E\u0648\u0634\u0647 \u062E\u0627\u0644\u06CC "
                        "\u0627\u0633\u062A</p>")
          : "<ul>" + cards + "</ul>";

  std::string page;
  page.reserve(4096 + list.size());
  page += "<!DOCTYPE html>\n";
  page += "<html lang=\"fa\">\n";
  page += "<head>\n";
  page += "<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>Zarvin Extractor \u2014 Wi-Fi Share</title>\n";
  page += "<style>\n";
  page += kStyleSheet;
  page += "\n</style>\n";
  page += "</head>\n";
  page += "<body>\n";
  page += "<div class=\"share-wrap\">\n";
  page += "<header>\n";
  page += "  <h1>\u0632\u0631\u0648\u06CC\u0646 \u0645\u062F\u06CC\u0627 "
          "<span class=\"dish\">\U0001F4E1</span></h1>\n";
  // The zero-width non-joiner keeps the two halves of the compound word apart.
  page += "  <p class=\"subtitle\">\u0627\u0634\u062A\u0631\u0627\u06A9\u200C\u06AF\u0630\u0627"
          "\u0631\u06CC \u0645\u062D\u0644\u06CC</p>\n";
  page += "</header>\n";
  page += "<p class=\"count\">" + std::to_string(files.size()) +
          " \u0641\u0627\u06CC\u0644 \u062F\u0631 \u062F\u0633\u062A\u0631\u0633 \U0001F4E6</p>\n";
  page += list;
  page += "\n</div>\n";
  page += "</body>\n";
  page += "</html>";
  return page;
}

}  // namespace zarvin
