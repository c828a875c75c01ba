/*
 * Copies the pattern piece by piece, filling holes left to right; inserted values are not
 * searched, so a "{}" inside one stays as text.
 */
#include "base/text_pattern.h"

namespace zarvin {

std::string fill_pattern(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string text;
  const std::string_view* next = values.begin();
  for (;;) {
    const size_t hole = pattern.find("{}");
    if (hole == std::string_view::npos) break;
    text += pattern.substr(0, hole);
    if (next != values.end()) text += *next++;
    pattern.remove_prefix(hole + 2);
  }
  text += pattern;
  return text;
}

}  // namespace zarvin
