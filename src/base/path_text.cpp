/*
 * Turns paths and output names into display text without looking at the file system.
 */
#include "base/path_text.h"

#include "base/utf8_text.h"

namespace zarvin {

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string display_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace zarvin
