// The page a phone sees at the share address: a dark, right-to-left Persian
// list of the shared files, each a card with icon, name, size and a download
// button. Self-contained: embedded style sheet, no script, icons drawn inline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/path_text.h"
#include "logging/extraction_event.h"

namespace zarvin {

// The whole page as UTF-8 text, the files in the given order. Every link is
// "/<percent-encoded name>?t=<token>". Sizes are the recorded ones; the files
// on disk are not read.
std::string build_listing_page(std::span<const ExtractedFile> files, std::string_view token);

// --- The pieces of the page, exposed for tests. ---

// "&", "<", ">" and the double quote become entities; the apostrophe stays,
// since every attribute on the page is double-quoted.
std::string escape_html(std::string_view text);

// "512 B", "1.5 KB", "1024.0 KB", "3.2 MB", "1.00 GB"; an incomplete file gets
// " — ناقص / Incomplete" appended.
std::string size_label(uint64_t size, bool truncated);

// The inline SVG icon for a display name, by its ending (ASCII case
// ignored): video, image, audio, document, text, archive, app or plain file.
std::string_view file_icon(std::string_view display_name);

// The heading's dish and the download button's arrow, inline SVG.
std::string_view page_icon_dish();
std::string_view page_icon_download();

}  // namespace zarvin
