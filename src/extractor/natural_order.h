// Order in which recordings are read: natural order of their file names, so
// that split recordings ("rec2", "rec10") come in the order they were made.
#pragma once

#include <filesystem>
#include <vector>

#include "base/natural_compare.h"

namespace zarvin {

// Stable sort by the natural order of each path's final component (as lossy
// UTF-8 text; a path without one compares as ""). Equal names keep the order
// they were given in.
std::vector<std::filesystem::path> sort_sources(std::vector<std::filesystem::path> paths);

}  // namespace zarvin
