#include "logging/report_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"

namespace zarvin {
namespace {

constexpr std::string_view kSuffix = ".json";

// The history folder, opened without following a link at any step; made
// when `create` is set and the folder has a memory.
UniqueFd open_history(const std::filesystem::path& output_dir, bool create) {
  const std::filesystem::path memory = output_dir / kFolderMemoryName;
  UniqueFd memory_fd(::open(memory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!memory_fd.valid()) return {};
  const std::string name(kReportHistoryName);
  // The hidden entry also holds every run's lock: only a folder with an
  // index (one that update mode keeps) has a memory to keep reports in.
  struct stat index;
  if (create && ::fstatat(memory_fd.get(), std::string(kFolderIndexName).c_str(), &index,
                          AT_SYMLINK_NOFOLLOW) != 0) {
    return {};
  }
  if (create && ::mkdirat(memory_fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return {};
  return UniqueFd(
      ::openat(memory_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<std::string> report_names(int history_fd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and
  // `history_fd` stays open for the caller. The two share one read position, so a second listing
  // through the same descriptor would not start at the beginning.
  const int fd = ::dup(history_fd);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The size test drops a bare ".json", which has no session id.
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix) && name.front() != '.') {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void keep_in_report_history(const std::filesystem::path& output_dir,
                            const std::filesystem::path& report, std::string_view session_id) {
  // The id becomes a file name: a slash would lead out of the folder, and a leading dot would hide
  // the report from `report_names`, and so from pruning.
  if (session_id.empty() || session_id.find('/') != std::string_view::npos ||
      session_id.front() == '.') {
    return;
  }
  const UniqueFd history = open_history(output_dir, /*create=*/true);
  if (!history.valid()) return;
  const std::string name = std::string(session_id) + std::string(kSuffix);
  ::unlinkat(history.get(), name.c_str(), 0);  // a report of the same session written again
  // linkat does not replace an existing name, hence the unlink before it. When it fails, for
  // instance across file systems, nothing is pruned.
  if (::linkat(AT_FDCWD, report.c_str(), history.get(), name.c_str(), 0) != 0) return;
  std::vector<std::string> names = report_names(history.get());
  if (names.size() <= kReportHistoryLimit) return;
  // Names sort ascending, so the surplus is at the front: with 53 names, indexes 0 to 2 are
  // removed.
  for (size_t i = 0; i < names.size() - kReportHistoryLimit; ++i) {
    ::unlinkat(history.get(), names[i].c_str(), 0);
  }
}

std::vector<std::filesystem::path> report_history(const std::filesystem::path& output_dir) {
  std::vector<std::filesystem::path> paths;
  const UniqueFd history = open_history(output_dir, /*create=*/false);
  if (!history.valid()) return paths;
  const std::filesystem::path folder = output_dir / kFolderMemoryName / kReportHistoryName;
  for (const std::string& name : report_names(history.get())) paths.push_back(folder / name);
  return paths;
}

}  // namespace zarvin
