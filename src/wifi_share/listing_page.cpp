/*
 * Turns the list of shared files into one self-contained HTML page with its style, script and
 * icons inline, and builds the Content-Security-Policy that lets a browser accept it.
 * `build_listing_page` writes the same files twice, as plain links inside `<noscript>` and as JSON
 * for the script, and both take their order from `natural_order`. A file's kind comes from the
 * ending of its name and picks both an icon and the one-letter key that joins a JSON row to that
 * icon. The policy hashes the very style and script texts that the page embeds, so page and policy
 * have to change together. `page_language` picks the wording from the browser's language header,
 * and the label helpers then follow that choice.
 */
#include "wifi_share/listing_page.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <numeric>
#include <optional>
#include <vector>

#include "base/natural_compare.h"
#include "base/utf8_text.h"
#include "wifi_share/base64.h"
#include "wifi_share/listing_page_script.h"
#include "wifi_share/percent_encoding.h"
#include "wifi_share/share_archive.h"

namespace zarvin {
namespace {

// One rule a line. Logical properties throughout, so the one sheet serves
// both directions. Every tap target is at least 44 px; a card's name takes
// one line, cut in its middle when it does not fit (the script's cut, as the
// window's), and its whole on a tap.
constexpr std::string_view kStyleSheet =
    "* { box-sizing: border-box; margin: 0; padding: 0; }\n"
    "[hidden] { display: none !important; }\n"
    ".sr-only { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: "
    "inset(50%); white-space: nowrap; }\n"
    "html { background: #0b0b0b; }\n"
    "body { min-height: 100vh; font-family: Vazirmatn, Vazir, Tahoma, Arial, sans-serif; "
    "background: #0b0b0b; color: #f0edf5; padding: 24px 20px 36px; max-width: 660px; "
    "margin: 0 auto; line-height: 1.5; }\n"
    "svg { display: inline-block; vertical-align: middle; flex: none; }\n"
    "a { color: inherit; }\n"
    ".top { display: flex; align-items: flex-start; justify-content: space-between; gap: 12px; "
    "padding-bottom: 18px; border-bottom: 1px solid #2d2d2d; }\n"
    "h1 { color: #c9a5ff; font-size: 1.6em; line-height: 1.25; font-weight: 600; }\n"
    ".dish { display: inline-flex; vertical-align: middle; margin-inline-start: 8px; }\n"
    ".subtitle { color: #a39dab; margin-top: 6px; }\n"
    ".lang-switch, .chip, .crumb, .more, .act, .sort, .search { min-height: 44px; font: inherit; "
    "color: inherit; border-radius: 999px; border: 1px solid #3a3545; background: #1b1b1b; }\n"
    ".lang-switch { padding: 0 16px; }\n"
    ".count { display: flex; align-items: center; gap: 8px; color: #3cc7a9; margin: 20px 2px 14px; "
    "}\n"
    ".download-all { display: flex; align-items: center; justify-content: center; gap: 8px; "
    "min-height: 48px; margin-bottom: 16px; border-radius: 999px; background: #b56cff; color: "
    "#111; text-decoration: none; font-weight: 800; }\n"
    "ul { list-style: none; }\n"
    ".plain li { padding: 10px 4px; border-bottom: 1px solid #2d2d2d; overflow-wrap: anywhere; }\n"
    // Each name takes its own direction, as dir="auto" would give it.
    ".plain a { display: inline-block; min-height: 44px; padding: 10px 0; color: #e3ccff; "
    "unicode-bidi: plaintext; }\n"
    ".plain small { font-size: 1em; color: #a39dab; margin-inline-start: 8px; white-space: nowrap; "
    "}\n"
    ".tools { display: flex; gap: 8px; flex-wrap: wrap; }\n"
    ".search { flex: 1 1 200px; min-width: 0; padding: 0 16px; border-radius: 12px; }\n"
    ".sort { flex: 0 0 auto; padding: 0 12px; border-radius: 12px; }\n"
    ".search:focus, .sort:focus { outline: 3px solid #e3ccff; outline-offset: 1px; }\n"
    ".chips { display: flex; gap: 8px; overflow-x: auto; padding: 12px 0 4px; "
    "scrollbar-width: none; }\n"
    ".chip { flex: none; padding: 0 14px; white-space: nowrap; }\n"
    ".chip[aria-pressed=\"true\"] { background: #b56cff; color: #111; border-color: #b56cff; "
    "font-weight: 700; }\n"
    ".chip-new { border-color: #3cc7a9; }\n"
    ".chip-new[aria-pressed=\"true\"] { background: #3cc7a9; border-color: #3cc7a9; }\n"
    ".pathbar { display: flex; flex-wrap: wrap; align-items: center; gap: 4px 6px; margin: 10px 0; "
    "color: #a39dab; }\n"
    ".crumb { padding: 0 12px; max-width: 100%; overflow: hidden; text-overflow: ellipsis; "
    "white-space: nowrap; }\n"
    ".crumb[aria-current] { border-color: transparent; background: none; color: #f0edf5; }\n"
    ".shown { color: #a39dab; margin: 8px 2px; min-height: 1.5em; }\n"
    ".card { display: flex; flex-wrap: wrap; align-items: center; gap: 10px 12px; padding: "
    "12px; margin-bottom: 10px; background: #1b1b1b; border-radius: 12px; }\n"
    ".card.is-new { border-inline-start: 4px solid #3cc7a9; }\n"
    ".thumb { flex: 0 0 56px; height: 56px; display: flex; align-items: center; justify-content: "
    "center; border-radius: 10px; background: #262230; color: #c9a5ff; overflow: hidden; }\n"
    ".thumb img { width: 100%; height: 100%; object-fit: cover; }\n"
    ".meta { flex: 1 1 0; min-width: 0; display: flex; flex-direction: column; gap: 2px; }\n"
    ".name { display: block; width: 100%; min-height: 44px; text-align: start; background: none; "
    "border: 0; font: inherit; font-size: 1.06em; color: #f0edf5; white-space: nowrap; "
    "overflow: hidden; text-overflow: ellipsis; cursor: pointer; }\n"
    ".name-cut { display: inline-flex; max-width: 100%; min-width: 0; vertical-align: bottom; }\n"
    ".name-head { flex: 0 1 auto; min-width: 0; overflow: hidden; white-space: pre; "
    "text-overflow: ellipsis; }\n"
    ".name-tail { flex: 0 0 auto; white-space: pre; }\n"
    ".name-cut-inner { flex: 0 1 auto; overflow: hidden; unicode-bidi: isolate; }\n"
    ".is-whole .name { white-space: normal; overflow: visible; }\n"
    ".is-whole .name { overflow-wrap: anywhere; }\n"
    ".is-whole .name-cut { display: inline; }\n"
    ".is-whole .name-head, .is-whole .name-tail { white-space: pre-wrap; }\n"
    ".info { display: flex; flex-wrap: wrap; align-items: center; gap: 2px 10px; color: #a39dab; "
    "font-size: 0.92em; }\n"
    ".size, .date { white-space: nowrap; unicode-bidi: isolate; }\n"
    ".where { min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; "
    "unicode-bidi: isolate; }\n"
    ".badge, .flag { border-radius: 999px; padding: 0 8px; font-size: 0.9em; white-space: nowrap; "
    "}\n"
    ".badge { color: #0b0b0b; background: #3cc7a9; font-weight: 700; }\n"
    ".flag { color: #ffcf8a; border: 1px solid #7a5a2a; }\n"
    ".actions { display: flex; gap: 8px; flex: 1 1 100%; justify-content: flex-end; }\n"
    ".act { display: inline-flex; align-items: center; justify-content: center; gap: 6px; "
    "min-width: 96px; padding: 0 16px; text-decoration: none; cursor: pointer; }\n"
    ".act-dl { background: #b56cff; border-color: #b56cff; color: #111; font-weight: 800; }\n"
    ".viewer { flex: 1 1 100%; min-width: 0; }\n"
    ".viewer video, .viewer audio { display: block; width: 100%; max-height: 60vh; "
    "background: #000; border-radius: 8px; }\n"
    ".viewer pre { max-height: 50vh; overflow: auto; padding: 10px; background: #0f0f0f; "
    "border-radius: 8px; white-space: pre-wrap; overflow-wrap: anywhere; unicode-bidi: "
    "plaintext; font-size: 0.9em; }\n"
    ".folder .thumb { color: #ffd68a; }\n"
    ".folder .name { font-weight: 600; }\n"
    ".more { display: block; width: 100%; margin-top: 6px; }\n"
    ".nothing, .empty { text-align: center; color: #a39dab; margin-top: 28px; background: "
    "#1b1b1b; border-radius: 12px; padding: 24px; }\n"
    "a:focus-visible, button:focus-visible { outline: 3px solid #e3ccff; outline-offset: 2px; "
    "}\n"
    "@media (max-width: 480px) { body { padding: 16px 12px 28px; } h1 { font-size: 1.4em; } }";

// Icons drawn inline: an emoji needs a font the phone may not have.
constexpr std::string_view kIconFilm =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\"><rect x=\"3\" y=\"5\" "
    "width=\"18\" height=\"14\" rx=\"2\"/><path d=\"M10 9.5v5l4.5-2.5z\" fill=\"currentColor\"/>"
    "</g></svg>";
// These icons share a 24 by 24 view box and paint with `currentColor`, so the style sheet colours
// them through the `color` of the element around them. `aria-hidden` keeps them from being read
// aloud, so an element that holds just an icon needs words from elsewhere.
constexpr std::string_view kIconPhone =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\"><rect x=\"6.5\" "
    "y=\"2.5\" width=\"11\" height=\"19\" rx=\"2.2\"/><path d=\"M10.5 18.5h3\" "
    "stroke-linecap=\"round\"/></g></svg>";
// Used in two places: as the icon of an archive and in front of the file count at the top of the
// page.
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
// The fallback that `kind_icon` returns when no other kind fits.
constexpr std::string_view kIconFile =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\"><path d=\"M6 2.5h8.5l4.5 "
    "4.5v14.5H6z\"/><path d=\"M14 2.5V7.5h5\"/></g></svg>";
// Drawn at 30 px, larger than the 24 px of the file icons, since it stands beside the page
// heading.
constexpr std::string_view kIconDish =
    "<svg viewBox=\"0 0 24 24\" width=\"30\" height=\"30\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\"><path d=\"M4.5 9.5a8 8 0 0 0 10 10z\"/><path d=\"M9.5 14.5 "
    "13 11\"/><path d=\"M14 4a6 6 0 0 1 6 6M14 7.5a2.5 2.5 0 0 1 2.5 2.5\"/><path d=\"M8 "
    "19.5 6.5 21.5h6\"/></g></svg>";
constexpr std::string_view kIconDownload =
    "<svg viewBox=\"0 0 24 24\" width=\"20\" height=\"20\" aria-hidden=\"true\"><path d=\"M12 "
    "4v11m-4.5-4.5L12 15l4.5-4.5M5 19.5h14\" fill=\"none\" stroke=\"currentColor\" "
    "stroke-width=\"2.2\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";

constexpr std::string_view kIconFolder =
    "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" aria-hidden=\"true\"><path d=\"M3 6.5a2 "
    "2 0 0 1 2-2h4.5l2 2.5H19a2 2 0 0 1 2 2v8.5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z\" fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\"/></svg>";
constexpr std::string_view kIconPlay =
    "<svg viewBox=\"0 0 24 24\" width=\"18\" height=\"18\" aria-hidden=\"true\"><path d=\"M8 "
    "5.5v13l10.5-6.5z\" fill=\"currentColor\"/></svg>";
constexpr std::string_view kIconEye =
    "<svg viewBox=\"0 0 24 24\" width=\"18\" height=\"18\" aria-hidden=\"true\"><g fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"1.8\"><path d=\"M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 "
    "18 18.5 12 18.5 2.5 12 2.5 12z\"/><circle cx=\"12\" cy=\"12\" r=\"3\"/></g></svg>";

// The page's own words, in each language. Persian follows the window's
// wording (half-spaces in compounds).
struct PageTexts {
  // The two tables below fill these by position, and all members have one type, so a swapped or
  // missing entry still compiles and shows up just as wrong words on the page. Add a new text at
  // the same place in the struct and in both tables.
  std::string_view lang, dir, title, brand, subtitle, files_available, one_file_available,
      download_all, incomplete, fresh, empty, other_language, other_language_tag;
};

// The two count texts are equal because the Persian noun keeps its form after a number. Both begin
// with a space, as the number is put directly in front of them.
constexpr PageTexts kPersian{
    "fa",
    "rtl",
    "\u0632\u0631\u0648\u06CC\u0646 \u0645\u062F\u06CC\u0627 \u2014 "
    "\u0627\u0634\u062A\u0631\u0627\u06A9\u200C\u06AF\u0630\u0627\u0631\u06CC "
    "\u0645\u062D\u0644\u06CC",
    "\u0632\u0631\u0648\u06CC\u0646 \u0645\u062F\u06CC\u0627",
    "\u0627\u0634\u062A\u0631\u0627\u06A9\u200C\u06AF\u0630\u0627\u0631\u06CC "
    "\u0645\u062D\u0644\u06CC",
    " \u0641\u0627\u06CC\u0644 \u062F\u0631 \u062F\u0633\u062A\u0631\u0633",
    " \u0641\u0627\u06CC\u0644 \u062F\u0631 \u062F\u0633\u062A\u0631\u0633",
    "\u062F\u0627\u0646\u0644\u0648\u062F \u0647\u0645\u0647 (zip)",
    "\u0646\u0627\u0642\u0635",
    "\u062C\u062F\u06CC\u062F",
    "\u067E\u0648\u0634\u0647 \u062E\u0627\u0644\u06CC \u0627\u0633\u062A",
    "English",
    "en",
};

// `other_language` is the name of Persian written in Persian, so that someone who cannot read this
// page can still find the button. `other_language_tag` becomes that button's `lang` attribute.
constexpr PageTexts kEnglish{
    "en",
    "ltr",
    "Zarvin Media \u2014 Local sharing",
    "Zarvin Media",
    "Local sharing",
    " files available",
    " file available",
    "Download all (zip)",
    "Incomplete",
    "New",
    "The folder is empty",
    "\u0641\u0627\u0631\u0633\u06CC",
    "fa",
};

// Returns a reference to a constant that lives as long as the program, so callers may keep it. A
// value other than English gives Persian.
const PageTexts& texts_of(PageLanguage language) {
  return language == PageLanguage::English ? kEnglish : kPersian;
}

// Holds both languages because the `size_label` overload that appends it is not told which one the
// reader uses.
constexpr std::string_view kIncompleteMarker = " \u2014 \u0646\u0627\u0642\u0635 / Incomplete";

// `std::to_chars` ignores the locale, so the decimal mark is a full stop, which `persian_number`
// relies on. It writes no terminating null, hence the length taken from `result.ptr`. The largest
// `uint64_t` size shown in GB is "17179869184.00", 14 characters, so the buffer has ample room.
std::string fixed(double value, int decimals) {
  std::array<char, 64> buf{};
  const auto result =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  return std::string(buf.data(), result.ptr);
}

// Latin digits and the decimal point in Persian's: "۲۰۰٫۵".
std::string persian_number(std::string_view text) {
  // Indexed by the digit's value, so the order from 0 to 9 matters. The entries are strings
  // because a Persian digit takes two bytes in UTF-8.
  static constexpr std::array<std::string_view, 10> kDigits = {
      "\u06F0", "\u06F1", "\u06F2", "\u06F3", "\u06F4",
      "\u06F5", "\u06F6", "\u06F7", "\u06F8", "\u06F9"};
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      out += kDigits[static_cast<std::size_t>(c - '0')];
    } else if (c == '.') {
      out += "\u066B";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string local_number(std::string_view text, PageLanguage language) {
  return language == PageLanguage::Persian ? persian_number(text) : std::string(text);
}

// Just `text` is folded to lower case, so `lower_suffix` has to be lower case already: "CLIP.MP4"
// ends with ".mp4", but nothing would end with ".MP4". Bytes outside A to Z are compared as they
// are. The length test comes first because the subtraction below it would wrap round for a text
// shorter than the suffix.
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

// The letter is written both into a file's JSON row and into `data-k` of the icon template, so the
// letters have to stay distinct. Audio holds 'a', which is why archives use 'z' and apps 'p'.
// There is no `default`, so a compiler can warn when a new kind is not handled here.
char kind_letter(FileKind kind) {
  switch (kind) {
    case FileKind::Video:
      return 'v';
    case FileKind::Audio:
      return 'a';
    case FileKind::Image:
      return 'i';
    case FileKind::Document:
      return 'd';
    case FileKind::Archive:
      return 'z';
    case FileKind::App:
      return 'p';
    case FileKind::Text:
      return 't';
    case FileKind::Other:
      break;
  }
  return 'o';
}

std::string_view kind_icon(FileKind kind) {
  switch (kind) {
    case FileKind::Video:
      return kIconFilm;
    case FileKind::Audio:
      return kIconAudio;
    case FileKind::Image:
      return kIconImage;
    case FileKind::Document:
      return kIconDocument;
    case FileKind::Archive:
      return kIconBox;
    case FileKind::App:
      return kIconPhone;
    case FileKind::Text:
      return kIconText;
    case FileKind::Other:
      break;
  }
  return kIconFile;
}

// Appends `text` as a quoted JSON string that can also stand inside a script element. Bytes of
// UTF-8 sequences pass through unchanged, so the output is valid UTF-8 just when the input is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Where `char` is signed, bytes from 0x80 up are negative; without this cast they would pass
    // the test for control characters and give a bad index into `kHex`.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || c == '<') {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Does the text hold a right-to-left letter (Arabic script or Hebrew)?
bool has_rtl_letter(std::string_view text) {
  // Looking byte by byte is enough: continuation bytes lie between 0x80 and 0xBF and cannot be
  // mistaken for these lead bytes. The last byte is left out because a two-byte letter cannot
  // start there.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xD6 && lead <= 0xDF) return true;  // U+0580..U+07FF
  }
  return false;
}

// A name in a right-to-left line, a Latin ending with more than the
// extension ("12.mp4", "_2.pdf") isolated left to right: else the line reads
// it "mp4.12". A bare extension reads right as it is.
std::string plain_name_html(std::string_view name) {
  // Walks back over ASCII until a non-ASCII byte or a '/', so the ending stays within the last
  // path component, then steps forward over spaces to leave them outside the isolated part. For a
  // Persian word followed by " 12.mp4" the ending is "12.mp4". The cut falls beside ASCII bytes,
  // so it cannot split a UTF-8 sequence.
  std::size_t start = name.size();
  while (start > 0 && static_cast<unsigned char>(name[start - 1]) < 0x80 && name[start - 1] != '/')
    --start;
  while (start < name.size() && name[start] == ' ') ++start;
  const std::string_view ending = name.substr(start);
  // The order of the tests matters: an empty ending holds no dot, so the second test stops before
  // `front()` is called on it. An ending that starts with the dot is a bare extension, such as
  // ".mp4" straight after a Persian word, and needs no isolation.
  if (!has_rtl_letter(name) || ending.find('.') == std::string_view::npos || ending.front() == '.')
    return escape_html(name);
  return escape_html(name.substr(0, start)) + "<bdi dir=\"ltr\">" + escape_html(ending) + "</bdi>";
}

// The order of the files by the natural order of their shared names.
std::vector<std::size_t> natural_order(std::span<const ExtractedFile> files,
                                       std::vector<std::string>& shown) {
  // `shown` is filled in the order of `files`, not in sorted order. The result holds indices, so a
  // caller uses one `i` for `files[i]`, `shown[i]` and the facts alike. Making the names once here
  // also spares a conversion in each comparison.
  shown.clear();
  shown.reserve(files.size());
  for (const ExtractedFile& file : files) shown.push_back(display_name(file.name));
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort is stable, so names that compare as equal keep the order they have in `files`.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return natural_compare(shown[a], shown[b]) < 0;
  });
  return order;
}

// The facts may be absent or fewer than the files; a file without an entry gets default facts
// instead of a read past the end.
ListingFacts facts_of(std::span<const ListingFacts> facts, std::size_t i) {
  return i < facts.size() ? facts[i] : ListingFacts{};
}

// Gives a hash source in the form the policy header expects, single quotes included. A browser
// hashes the exact text between the tags, so a single added space or newline in the page makes the
// hash fail to match.
std::string sha256_source(std::string_view text) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return "'sha256-" + base64_encode(std::span<const uint8_t>(digest.data(), length)) + "'";
}

// The list for a browser without script: one line a file.
std::string plain_list(std::span<const ExtractedFile> files, std::span<const ListingFacts> facts,
                       std::string_view token, const PageTexts& texts, PageLanguage language) {
  // Uses the same display name twice: `link_path` makes it fit for the address and
  // `plain_name_html` for the visible text. The link starts with '/', so it does not depend on the
  // address the page was opened under, and it carries the token because a plain link has no script
  // to add it.
  std::vector<std::string> shown;
  const std::vector<std::size_t> order = natural_order(files, shown);
  std::string list = "<ul class=\"plain\">";
  for (std::size_t i : order) {
    list += "<li><a href=\"/";
    list += link_path(shown[i]);
    list += "?t=";
    list += token;
    list += "\">";
    list += plain_name_html(shown[i]);
    list += "</a><small>";
    list += size_label(files[i].size, language);
    // Closing one `<small>` and opening the next puts each label in an element of its own, where
    // the style sheet gives it a margin and keeps it from wrapping. A file that is both truncated
    // and fresh ends up with three: size, incomplete, new.
    if (files[i].truncated) {
      list += "</small><small>";
      list += texts.incomplete;
    }
    if (facts_of(facts, i).fresh) {
      list += "</small><small>";
      list += texts.fresh;
    }
    list += "</small>";
    list += "</li>\n";
  }
  list += "</ul>";
  return list;
}

// The icons the script draws its cards with, once in the page.
std::string icon_template() {
  // A browser does not render what is inside a `<template>`, so the icons stay invisible until
  // they are copied out. The file kinds use the letters of `kind_letter`; the four further icons
  // have whole words as keys and so cannot clash with them.
  std::string out = "<template id=\"icons\">";
  for (FileKind kind : {FileKind::Video, FileKind::Audio, FileKind::Image, FileKind::Document,
                        FileKind::Archive, FileKind::App, FileKind::Text, FileKind::Other}) {
    out += "<i data-k=\"";
    out += kind_letter(kind);
    out += "\">";
    out += kind_icon(kind);
    out += "</i>";
  }
  out += "<i data-k=\"folder\">" + std::string(kIconFolder) + "</i>";
  out += "<i data-k=\"play\">" + std::string(kIconPlay) + "</i>";
  out += "<i data-k=\"view\">" + std::string(kIconEye) + "</i>";
  out += "<i data-k=\"download\">" + std::string(kIconDownload) + "</i>";
  out += "</template>\n";
  return out;
}

}  // namespace

// Reads an Accept-Language value. "en-US,en;q=0.9,fa;q=0.8" gives English, since "en-US" has no
// weight and counts as 1. "de,fa;q=0.5,en;q=0.5" gives Persian: German is passed over and the
// later tie does not replace the first match.
PageLanguage page_language(std::string_view accept_language) {
  // The first of Persian and English at the highest weight wins.
  double best_weight = 0;
  // Also the answer for an empty header and for one that names neither language.
  PageLanguage best = PageLanguage::Persian;
  std::size_t pos = 0;
  // `<=` lets an empty header or a trailing comma run one more pass on an empty item, which
  // matches no language. `pos` then becomes one more than the size and ends the loop.
  while (pos <= accept_language.size()) {
    std::size_t end = accept_language.find(',', pos);
    if (end == std::string_view::npos) end = accept_language.size();
    std::string_view item = accept_language.substr(pos, end - pos);
    pos = end + 1;
    double weight = 1;
    if (const std::size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view param = item.substr(semi + 1);
      item = item.substr(0, semi);
      while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
      // Looks at the start of the text after the first ';'. If that is not a q value, the weight
      // stays 1.
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        param.remove_prefix(2);
        double q = 0;
        const auto [ptr, ec] = std::from_chars(param.data(), param.data() + param.size(), q);
        // A weight that cannot be parsed or lies outside 0 to 1 counts as 0, and so does NaN,
        // which fails both comparisons. As `best_weight` starts at 0 and has to be exceeded, such
        // an item drops out, just like an explicit "q=0".
        weight = ec == std::errc{} && q >= 0 && q <= 1 ? q : 0;
      }
    }
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Keeps the part before the first '-', so "fa-IR" counts as "fa"; without a '-' the whole item
    // stays. With the size fixed at two, the suffix test below becomes a comparison of the whole
    // tag that ignores case.
    const std::string_view primary = item.substr(0, item.find('-'));
    std::optional<PageLanguage> language;
    if (primary.size() == 2 && ends_with_ascii_ci(primary, "fa")) language = PageLanguage::Persian;
    if (primary.size() == 2 && ends_with_ascii_ci(primary, "en")) language = PageLanguage::English;
    if (language && weight > best_weight) {
      best_weight = weight;
      best = *language;
    }
  }
  return best;
}

// The result fits in element text and in attributes with double quotes. Single quotes are not
// escaped, so it must not go into an attribute that uses those. The text is read once and the
// output is not scanned again, so the '&' of an added entity is not escaped a second time.
std::string escape_html(std::string_view text) {
  std::string out;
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

// The label with English units, followed by the marker in both languages if the file is cut short:
// 1536 bytes and `true` give "1.5 KB" and then the marker.
std::string size_label(uint64_t size, bool truncated) {
  std::string label = size_label(size, PageLanguage::English);
  if (truncated) label += kIncompleteMarker;
  return label;
}

std::string size_label(uint64_t size, PageLanguage language) {
  constexpr uint64_t kKiB = 1024;
  constexpr uint64_t kMiB = 1024 * kKiB;
  constexpr uint64_t kGiB = 1024 * kMiB;
  const bool persian = language == PageLanguage::Persian;
  std::string number;
  std::string_view unit;
  if (size < kKiB) {
    number = std::to_string(size);
    unit = persian ? "\u0628\u0627\u06CC\u062A" : "B";
  } else if (size < kMiB) {
    number = fixed(static_cast<double>(size) / static_cast<double>(kKiB), 1);
    unit = persian ? "\u06A9\u06CC\u0644\u0648\u0628\u0627\u06CC\u062A" : "KB";
  } else if (size < kGiB) {
    number = fixed(static_cast<double>(size) / static_cast<double>(kMiB), 1);
    unit = persian ? "\u0645\u06AF\u0627\u0628\u0627\u06CC\u062A" : "MB";
  } else {
    number = fixed(static_cast<double>(size) / static_cast<double>(kGiB), 2);
    unit = persian ? "\u06AF\u06CC\u06AF\u0627\u0628\u0627\u06CC\u062A" : "GB";
  }
  return local_number(number, language) + " " + std::string(unit);
}

// Goes by the name alone and does not look at the content. "data.tar.gz" is an archive through
// ".gz", and a name without a known ending is `Other`.
FileKind file_kind(std::string_view name) {
  struct Kind {
    std::initializer_list<std::string_view> endings;
    FileKind kind;
  };
  // Each ending starts with its one dot, so at most one can match a name and the order of the rows
  // does not affect the result. New endings have to be in lower case, as `ends_with_ascii_ci`
  // folds just the name. `static` also keeps the arrays behind the initializer lists alive as long
  // as the table.
  static const Kind kinds[] = {
      {{".mp4", ".mkv", ".mov", ".avi", ".webm", ".m4v", ".3gp", ".wmv", ".flv", ".ts", ".mpg",
        ".mpeg"},
       FileKind::Video},
      {{".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".heic", ".svg", ".tif", ".tiff"},
       FileKind::Image},
      {{".mp3", ".m4a", ".aac", ".ogg", ".opus", ".wav", ".flac", ".wma"}, FileKind::Audio},
      {{".pdf", ".doc", ".docx", ".odt", ".rtf", ".xls", ".xlsx", ".ods", ".ppt", ".pptx", ".odp",
        ".epub"},
       FileKind::Document},
      {{".txt", ".csv", ".srt", ".vtt", ".md", ".json", ".xml", ".html", ".htm", ".log"},
       FileKind::Text},
      {{".zip", ".rar", ".7z", ".tar", ".gz", ".tgz", ".bz2", ".xz"}, FileKind::Archive},
      {{".apk", ".xapk", ".exe", ".msi", ".deb", ".dmg", ".ipa"}, FileKind::App},
  };
  for (const Kind& kind : kinds) {
    for (std::string_view ending : kind.endings) {
      if (ends_with_ascii_ci(name, ending)) return kind.kind;
    }
  }
  return FileKind::Other;
}

std::string_view file_icon(std::string_view name) { return kind_icon(file_kind(name)); }

// The icon constants are private to this source file; these two functions hand them to other code.
std::string_view page_icon_dish() { return kIconDish; }
std::string_view page_icon_download() { return kIconDownload; }

// Makes a name into a single path segment that can go straight into an `href`. '/' is escaped too,
// so a name with folders stays one segment: "a b/50%.txt" becomes "a%20b%2F50%25.txt". Letters
// outside ASCII are left readable, and a browser encodes them when it sends the request.
std::string link_path(std::string_view name) {
  // In a page declared as UTF-8 a browser replaces bad bytes with a substitute character, and the
  // link would then ask for another name. Such a name is handed to `percent_encode` instead.
  if (!is_valid_utf8(name)) return percent_encode(name);
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  // '%' has to be here, or a name that holds "%20" would be decoded into one with a space. The
  // quotes, '&', '<' and '>' are here so that the result needs no `escape_html` inside an
  // attribute.
  static constexpr std::string_view kMeaningful = "\"#%&'/<>?\\^`{|}";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || kMeaningful.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// Writes {"t":token,"f":[rows]}, where a row is an array of name, size, modified, kind letter and
// flags. The fields have no names, so a reader goes by their position, and a change of order here
// has to be made in the script as well.
std::string listing_data_json(std::span<const ExtractedFile> files,
                              std::span<const ListingFacts> facts, std::string_view token) {
  std::vector<std::string> shown;
  const std::vector<std::size_t> order = natural_order(files, shown);
  std::string out = "{\"t\":";
  append_json_string(out, token);
  out += ",\"f\":[";
  bool first = true;
  for (std::size_t i : order) {
    if (!first) out += ',';
    first = false;
    const ListingFacts f = facts_of(facts, i);
    out += '[';
    append_json_string(out, shown[i]);
    out += ',' + std::to_string(files[i].size) + ',' + std::to_string(f.modified) + ",\"";
    out += kind_letter(file_kind(shown[i]));
    // Bit 1 stands for truncated and bit 2 for fresh, so a file that is both gets 3 and a plain
    // one 0.
    out += "\"," + std::to_string((files[i].truncated ? 1 : 0) | (f.fresh ? 2 : 0)) + ']';
  }
  out += "]}";
  return out;
}

// Built on the first call and kept, which needs `listing_page_script` to return the same text each
// time. Hashes cover whole style and script elements, so a `style` attribute or an inline event
// handler added to the page's HTML would be blocked. The JSON block is not JavaScript and needs no
// hash, which is why one policy serves every list of files.
const std::string& listing_page_policy() {
  static const std::string policy =
      "default-src 'none'; script-src " + sha256_source(listing_page_script()) + "; style-src " +
      sha256_source(kStyleSheet) +
      "; img-src 'self'; media-src 'self'; connect-src 'self'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'";
  return policy;
}

// Appends the page from top to bottom into one string. The order of the parts is the order in the
// document.
std::string build_listing_page(std::span<const ExtractedFile> files, std::string_view token,
                               const ListingOptions& options) {
  const PageTexts& texts = texts_of(options.language);
  const std::string count = local_number(std::to_string(files.size()), options.language);

  std::string page;
  // An estimate that avoids most regrowth, not a limit: 50 files reserve 18192 bytes plus the
  // length of the script, and a longer page still comes out whole.
  page.reserve(8192 + files.size() * 200 + listing_page_script().size());
  page += "<!DOCTYPE html>\n<html lang=\"";
  page += texts.lang;
  page += "\" dir=\"";
  page += texts.dir;
  page += "\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + std::string(texts.title) + "</title>\n";
  // Nothing may stand between the tags and the sheet, not even a newline, because the policy holds
  // the hash of `kStyleSheet` alone.
  page += "<style>" + std::string(kStyleSheet) + "</style>\n";
  page += "</head>\n<body>\n<header class=\"top\">\n<div>\n";
  page += "<h1><span id=\"brand\">" + std::string(texts.brand) + "</span><span class=\"dish\">" +
          std::string(page_icon_dish()) + "</span></h1>\n";
  page += R"(<p class="subtitle" id="subtitle">)" + std::string(texts.subtitle) + "</p>\n</div>\n";
  // Shown by the script, which keeps the choice.
  page += R"(<button type="button" class="lang-switch" id="langSwitch" lang=")" +
          std::string(texts.other_language_tag) + "\" hidden>" + std::string(texts.other_language) +
          "</button>\n";
  page += "</header>\n<main>\n";
  page += "<p class=\"count\">" + std::string(kIconBox) + "<span id=\"countLine\">" + count +
          std::string(files.size() == 1 ? texts.one_file_available : texts.files_available) +
          "</span></p>\n";
  // An empty share gets neither links nor data nor script. The language button therefore stays
  // hidden on that page, as it is the script that reveals it.
  if (files.empty()) {
    page += "<p class=\"empty\">" + std::string(texts.empty) + "</p>\n";
  } else {
    // Every file in one stored zip; the route cannot be a shared name.
    page += R"(<a class="download-all" href="/)" + percent_encode(kArchiveRoute) +
            "?t=" + std::string(token) + "\" download=\"" + std::string(kArchiveDownloadName) +
            "\">" + std::string(kIconDownload) + "<span id=\"allLabel\">" +
            std::string(texts.download_all) + "</span></a>\n";
    // Without script a browser shows this list, and the library below stays hidden. With script it
    // ignores the list, and the library is there to be filled from the JSON.
    page += "<noscript>" + plain_list(files, options.facts, token, texts, options.language) +
            "</noscript>\n";
    page += "<div id=\"library\" hidden></div>\n";
  }
  page += "</main>\n";
  if (!files.empty()) {
    page += icon_template();
    // The type makes this a data block that the browser keeps but does not run. The names in it
    // need no `escape_html`, because entities are not decoded inside a script element; the '<'
    // escape of `append_json_string` does that work.
    page += R"(<script type="application/json" id="data">)" +
            listing_data_json(files, options.facts, token) + "</script>\n";
    // A module script is deferred until the document has been parsed, so the icons, the data and
    // the library element all exist when it runs. As with the style, its text has to stand alone
    // between the tags to match the hash in the policy.
    page += "<script type=\"module\">" + std::string(listing_page_script()) + "</script>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace zarvin
