/*
 * Follows a name downward from the canonical base one component at a time, then canonicalizes the
 * result and compares it with the base again.
 */
#include "wifi_share/shared_path.h"

#include <sys/stat.h>

namespace zarvin {

std::optional<std::filesystem::path> resolve_shared_path(const std::filesystem::path& base,
                                                         std::string_view relative) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path canonical_base = fs::canonical(base, ec);
  if (ec) return std::nullopt;
  if (!relative.empty() && relative.front() == '/') return std::nullopt;

  fs::path candidate = canonical_base;
  bool first = true;
  std::string_view rest = relative;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Doubled and trailing slashes give empty components, so "a//b/" resolves like "a/b".
    if (component.empty()) continue;
    if (component == ".") {
      // A "." is refused only at the front: "./a" fails, while "a/./b" resolves like "a/b".
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    if (component == "..") return std::nullopt;
    candidate /= fs::path(std::string(component));
    struct stat st;
    // lstat looks at the link itself where stat would follow it; a missing component fails here
    // too.
    if (::lstat(candidate.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  }

  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  auto c = canonical.begin();
  // Whole components are compared, so "/out2" does not pass as lying under "/out".
  for (auto b = canonical_base.begin(); b != canonical_base.end(); ++b, ++c) {
    if (c == canonical.end() || *c != *b) return std::nullopt;
  }
  return canonical;
}

}  // namespace zarvin
