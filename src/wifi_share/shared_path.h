// Where a shared name leads on the disk, refusing every way out of the
// output folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zarvin {

// The canonical path of `relative` under `base`, or nothing when the name
// leaves the base, starts with "/" or ".", or passes through a symbolic link.
std::optional<std::filesystem::path> resolve_shared_path(const std::filesystem::path& base,
                                                         std::string_view relative);

}  // namespace zarvin
