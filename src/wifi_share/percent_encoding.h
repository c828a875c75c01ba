// Percent-encoding of names in share links and download headers, and the
// decoding of request targets.
#pragma once

#include <string>
#include <string_view>

namespace zarvin {

// Every byte except ASCII letters, digits and "-" "." "_" "~" becomes "%XX"
// with uppercase hexadecimal digits; "/" is encoded too, so a name with
// folders stays one path segment.
std::string percent_encode(std::string_view bytes);

// "%" followed by two hexadecimal digits (either case) gives that byte; any
// other "%" stays literal and "+" stays "+". The bytes are then read as UTF-8,
// each invalid sequence becoming U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace zarvin
