// Order in which recordings are read: natural order of their file names, so
// that split recordings ("rec2", "rec10") come in the order they were made.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace zarvin {

// Three-way natural comparison of two names: negative when a sorts first,
// zero when they are equal, positive otherwise. Digit runs compare by value,
// letters without regard to ASCII case ("Rec" just before "rec").
int natural_compare(std::string_view a, std::string_view b);

// Stable sort by the natural order of each path's final component (as lossy
// UTF-8 text; a path without one compares as ""). Equal names keep the order
// they were given in.
std::vector<std::filesystem::path> sort_sources(std::vector<std::filesystem::path> paths);

}  // namespace zarvin
