// The page a phone sees at the share address: a dark library of the shared
// files in the phone's language (Persian, right to left, unless the phone
// asks for English). The file list travels as compact JSON data that the
// page's script draws as cards (search, sort, kinds, folders, what is new,
// playing and viewing); with the script off, a plain list of links stands in.
// Self-contained: embedded style sheet and script, icons drawn inline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/path_text.h"
#include "logging/extraction_event.h"

namespace zarvin {

enum class PageLanguage { Persian, English };

// The language of the page for a phone's Accept-Language value: English
// when it prefers English to Persian, else Persian (also without the field).
PageLanguage page_language(std::string_view accept_language);

// What the page tells of a shared file beyond its record.
struct ListingFacts {
  int64_t modified = 0;  // its last change, seconds since the epoch; 0: unknown
  bool fresh = false;    // the last run added or completed it
};

struct ListingOptions {
  PageLanguage language = PageLanguage::Persian;
  // One for each file, in the files' order; none: nothing known.
  std::span<const ListingFacts> facts;
};

// The whole page as UTF-8 text. The files are listed in the natural order of
// their names. Every link is "/<encoded name>?t=<token>". Sizes are the
// recorded ones; the files on disk are not read.
std::string build_listing_page(std::span<const ExtractedFile> files, std::string_view token,
                               const ListingOptions& options = {});

// The Content-Security-Policy the page is served with: nothing but its own
// style sheet and script run, and it reaches only the share.
const std::string& listing_page_policy();

// --- The pieces of the page, exposed for tests. ---

// "&", "<", ">" and the double quote become entities; the apostrophe stays,
// since every attribute on the page is double-quoted.
std::string escape_html(std::string_view text);

// "512 B", "1.5 KB", "1024.0 KB", "3.2 MB", "1.00 GB"; an incomplete file gets
// " — ناقص / Incomplete" appended. The command line's form.
std::string size_label(uint64_t size, bool truncated);

// A size in the page's language: the English form above, or in Persian with
// Persian digits, the Persian decimal mark and Persian units ("۲۰۰٫۰ کیلوبایت").
std::string size_label(uint64_t size, PageLanguage language);

// What a file is, by its name's ending (ASCII case ignored).
enum class FileKind { Video, Audio, Image, Document, Archive, App, Text, Other };
FileKind file_kind(std::string_view display_name);

// The inline SVG icon for a display name's kind.
std::string_view file_icon(std::string_view display_name);

// The page's data: {"t":"<token>","f":[[name,size,modified,kind,flags],...]},
// where kind is one letter (v a i d z p t o) and flags has 1 for incomplete
// and 2 for new. "<" is written \u003c, so the data cannot end its script
// element.
std::string listing_data_json(std::span<const ExtractedFile> files,
                              std::span<const ListingFacts> facts, std::string_view token);

// A shared name as a link's path: bytes that mean something in a URL or in
// the attribute ("%", "?", "#", quotes, "<", ">", "&", spaces and controls)
// become "%XX", the rest stays as it is, UTF-8 included; the browser encodes
// it when it follows the link. Text that is not UTF-8 is encoded whole.
std::string link_path(std::string_view name);

// The heading's dish and the download button's arrow, inline SVG.
std::string_view page_icon_dish();
std::string_view page_icon_download();

}  // namespace zarvin
