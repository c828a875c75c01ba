// The listing page sent gzip-compressed to a browser that takes it: a page of
// thousands of names shrinks about fifteen times, which a phone on a busy
// Wi-Fi feels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvin {

// Does an Accept-Encoding value take gzip ("gzip" or "*", with a weight
// above zero)?
bool accepts_gzip(std::string_view accept_encoding);

// `text` as one gzip member (level 6), or nothing when it cannot be made.
std::optional<std::string> gzip_text(std::string_view text);

}  // namespace zarvin
