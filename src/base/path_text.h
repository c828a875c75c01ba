// Paths shown to people and written into logs: their bytes as UTF-8 text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zarvin {

// A path as text, by lossy UTF-8 conversion of its bytes.
std::string path_text(const std::filesystem::path& p);

// An output file's name as shown, listed and linked: every backslash
// becomes "/".
std::string display_name(std::string_view name);

}  // namespace zarvin
