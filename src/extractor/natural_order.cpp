#include "extractor/natural_order.h"

#include <algorithm>
#include <string>

#include "base/path_text.h"
#include "logging/extraction_event.h"

namespace zarvin {

namespace {

// The last named component: "b" for "/a/b", "/a/b/" and "/a/b/."; nothing for
// "/", "." or "a/..".
std::filesystem::path final_component(const std::filesystem::path& p) {
  std::filesystem::path last;
  for (const auto& element : p) {
    if (element.empty() || element == ".") continue;
    last = element;
  }
  // The check comes after the loop because a later ".." cancels the name before it, as in "a/..".
  if (last == ".." || last == p.root_directory() || last == p.root_name()) return {};
  return last;
}

}  // namespace

std::vector<std::filesystem::path> sort_sources(std::vector<std::filesystem::path> paths) {
  // Names are computed once; the sort then moves indices only.
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& p : paths) names.push_back(path_text(final_component(p)));
  std::vector<size_t> order(paths.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return natural_compare(names[x], names[y]) < 0; });
  std::vector<std::filesystem::path> sorted;
  sorted.reserve(paths.size());
  // Each index occurs once in `order`, so no path is moved from twice.
  for (size_t k : order) sorted.push_back(std::move(paths[k]));
  return sorted;
}

}  // namespace zarvin
