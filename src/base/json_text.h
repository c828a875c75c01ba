// The pieces of JSON text every hand-written JSON writer needs.
#pragma once

#include <string>
#include <string_view>

namespace zarvin {

// Writes a JSON string literal (quotes included) for valid UTF-8 text: only the
// quote, the backslash and control characters are escaped.
void append_json_string(std::string& out, std::string_view text);

// Writes a double in the shortest form that reads back to the same value, or
// null when it is not finite.
void append_json_double(std::string& out, double value);

}  // namespace zarvin
