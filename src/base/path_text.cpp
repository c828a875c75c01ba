#include "base/path_text.h"

#include "base/utf8_text.h"

namespace zarvin {

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace zarvin
