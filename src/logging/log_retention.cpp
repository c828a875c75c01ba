/*
 * Prunes a log folder by whole sessions. One pass over the listing groups the regular files by
 * session stem, adding up their sizes and noting the latest modification time. The groups are then
 * walked from newest to oldest, and each is either charged to the count and byte totals or has its
 * files unlinked. Files whose names do not parse as session files are never touched.
 */
#include "logging/log_retention.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <string_view>

#include "base/os_error.h"
#include "base/path_text.h"
#include "base/utf8_text.h"
#include "logging/extraction_event.h"

namespace zarvin {
namespace {

// The comparison goes member by member in declaration order, so `sec` must stay before `nsec`.
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  // NOLINTNEXTLINE(modernize-use-nullptr): the defaulted <=>'s own 0 is no null pointer
  auto operator<=>(const FileTime&) const = default;
};

struct Group {
  FileTime newest;
  uint64_t size = 0;
  std::vector<std::filesystem::path> paths;
};

// The stem of a session file name, or empty when the name is not one.
std::string session_stem(const std::string& name) {
  static constexpr std::string_view kLog = ".jsonl";
  static constexpr std::string_view kReport = ".report.json";
  std::string_view stem;
  if (name.ends_with(kLog)) {
    stem = std::string_view(name).substr(0, name.size() - kLog.size());
  } else if (name.ends_with(kReport)) {
    stem = std::string_view(name).substr(0, name.size() - kReport.size());
  } else {
    return {};
  }
  // Both "session-a.jsonl" and "session-a.report.json" give "session-a", which is what joins them
  // in one group.
  if (!stem.starts_with("session-")) return {};
  return std::string(stem);
}

// Needs a non-null stream, since the destructor closes it unconditionally; copying is deleted so
// that it is closed once.
class DirCloser {
 public:
  explicit DirCloser(DIR* d) : d_(d) {}
  ~DirCloser() { ::closedir(d_); }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* d_;
};

}  // namespace

std::vector<std::string> apply_log_retention(const std::filesystem::path& log_dir) {
  DIR* dir = ::opendir(log_dir.c_str());
  if (!dir) return {os_error_text(errno)};
  DirCloser closer(dir);

  std::map<std::string, Group> groups;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;  // end of listing, or an error that ends it early
    const std::string raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    const std::filesystem::path path = log_dir / raw_name;
    struct stat st {};
    // Some file systems report no type in the listing, so lstat decides. It does not follow links,
    // so a symbolic link is passed over here just as in the branch below.
    if (entry->d_type == DT_UNKNOWN) {
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    } else if (entry->d_type != DT_REG) {
      continue;
    }
    // The converted name serves only for grouping; `path` keeps the raw bytes, so unlink reaches
    // the real file.
    const std::string stem = session_stem(lossy_utf8(raw_name));
    if (stem.empty()) continue;
    if (::lstat(path.c_str(), &st) != 0) continue;

    Group& g = groups[stem];
    const FileTime mtime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    // The first file sets the time outright, because a time before 1970 would lose to the zero
    // default.
    if (g.paths.empty() || mtime > g.newest) g.newest = mtime;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The sum sticks at the maximum, since a wrapped one would make a huge group look small enough
    // to keep.
    g.size = size > std::numeric_limits<uint64_t>::max() - g.size
                 ? std::numeric_limits<uint64_t>::max()
                 : g.size + size;
    g.paths.push_back(path);
  }

  std::vector<const Group*> order;
  order.reserve(groups.size());
  // The pointers stay valid because the map gets no more changes. Groups of equal time remain in
  // stem order through the stable sort.
  for (const auto& [stem, g] : groups) order.push_back(&g);
  std::stable_sort(order.begin(), order.end(),
                   [](const Group* a, const Group* b) { return a->newest > b->newest; });

  std::vector<std::string> errors;
  size_t kept = 0;
  uint64_t kept_bytes = 0;
  // A group that does not fit is deleted without ending the walk. With 150,000,000 bytes kept,
  // 59,715,200 remain: a next group of 100,000,000 goes, yet an older one of 50,000,000 stays.
  for (const Group* g : order) {
    // kept_bytes never exceeds the limit, so the subtraction cannot wrap.
    if (kept < kRetainedSessions && g->size <= kRetainedBytes - kept_bytes) {
      ++kept;
      kept_bytes += g->size;
      continue;
    }
    for (const std::filesystem::path& p : g->paths) {
      if (::unlink(p.c_str()) != 0) errors.push_back(path_text(p) + ": " + os_error_text(errno));
    }
  }
  return errors;
}

}  // namespace zarvin
