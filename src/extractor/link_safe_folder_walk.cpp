#include "extractor/link_safe_folder_walk.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/file_ops.h"
#include "base/os_error.h"

namespace zarvin {

OpenedFolder open_folder_below(FileOps& ops, int root,
                               const std::filesystem::path& relative_folder) {
  std::vector<std::string> parts;
  for (const auto& part : relative_folder) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == ".." || text == "/") return {-1, kLeavesOutputFolder};
    parts.push_back(text);
  }
  if (parts.empty()) {
    const int fd = ops.duplicate(root);
    if (fd < 0) return {-1, os_error_text(errno)};
    return {fd, {}};
  }

  // The whole way in one call where the system can check it; the walk below
  // otherwise, and to create what is missing.
  const int direct = ops.open_folder_beneath(root, relative_folder.c_str());
  if (direct >= 0) return {direct, {}};
  if (errno == ELOOP || errno == EXDEV) return {-1, kLeavesOutputFolder};

  int at = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    const char* part = parts[i].c_str();
    const bool last = i + 1 == parts.size();
    int next = -1;
    int err = 0;
    // A folder that vanishes between mkdir and open is made again, a few times.
    for (int attempt = 0; attempt < 3 && next < 0; ++attempt) {
      next = ops.open_folder(at, part);
      if (next >= 0) break;
      err = errno;
      if (err != ENOENT) break;
      if (ops.make_folder(at, part) != 0 && errno != EEXIST) {
        err = errno;
        break;
      }
    }
    if (next < 0) {
      struct stat st;
      const bool seen = ops.stat_at(at, part, &st, false) == 0;
      if (at != root) ops.close(at);
      // A link makes the open fail (ELOOP, or ENOTDIR on some systems); it
      // may have been swapped again by the time it is looked at.
      const bool other_file = seen && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
      if (err == ELOOP || (err == ENOTDIR && !other_file)) return {-1, kLeavesOutputFolder};
      // Something other than a folder in the way: what mkdir of the whole
      // path would have said.
      if (err == ENOTDIR) return {-1, os_error_text(last ? EEXIST : ENOTDIR)};
      return {-1, os_error_text(err)};
    }
    if (at != root) ops.close(at);
    at = next;
  }
  return {at, {}};
}

int open_existing_folder_below(FileOps& ops, int root,
                               const std::filesystem::path& relative_folder) {
  std::vector<std::string> parts;
  for (const auto& part : relative_folder) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == ".." || text == "/") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(text);
  }
  if (parts.empty()) return ops.duplicate(root);
  const int direct = ops.open_folder_beneath(root, relative_folder.c_str());
  if (direct >= 0 || errno != ENOSYS) return direct;
  int at = root;
  for (const std::string& part : parts) {
    const int next = ops.open_folder(at, part.c_str());
    const int err = errno;
    if (at != root) ops.close(at);
    if (next < 0) {
      errno = err;
      return -1;
    }
    at = next;
  }
  return at;
}

bool is_path_below(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  for (;;) {
    const size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace zarvin
