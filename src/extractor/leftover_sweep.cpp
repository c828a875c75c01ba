/*
 * Sweeps a folder tree with an explicit stack of open descriptors instead of recursion. Each entry
 * is classed as folder, regular file or neither; folders are opened and stacked, and a regular
 * file's name is parsed for the process id in it. A file is unlinked only when that process is
 * gone, so the name check has to come before the process check, and that before the unlink.
 */
#include "extractor/leftover_sweep.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/file_ops.h"
#include "logging/atomic_write.h"

namespace zarvin {

namespace {

// How deep below the output folder leftover part files are looked for.
constexpr int kLeftoverSearchDepth = 64;

// The listing's own type is used when it has one. Otherwise the entry itself is looked at, not a
// link's target, so a link gives Unknown and the sweep leaves it alone.
DirectoryEntry::Type type_of(FileOps& ops, int dir, const DirectoryEntry& entry) {
  if (entry.type != DirectoryEntry::Type::Unknown) return entry.type;
  struct stat st;
  if (ops.stat_at(dir, entry.name.c_str(), &st, false) != 0) return DirectoryEntry::Type::Unknown;
  return S_ISDIR(st.st_mode)   ? DirectoryEntry::Type::Folder
         : S_ISREG(st.st_mode) ? DirectoryEntry::Type::Regular
                               : DirectoryEntry::Type::Unknown;
}

}  // namespace

pid_t temp_file_owner(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return 0;
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  const auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // At most nine digits keep the id within 999999999, so the sum below cannot overflow a 32-bit
  // pid_t. After the prefix, "123-4" gives 123, while "123-4-5" fails on its second dash.
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1)) || dash > 9) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) pid = pid * 10 + (c - '0');
  return pid;
}

LeftoversRemoved remove_leftovers(FileOps& ops, int root) {
  LeftoversRemoved removed;
  struct Level {
    int dir;  // owned, but for the root
    int depth;
  };
  std::vector<Level> pending{{root, 0}};
  std::vector<DirectoryEntry> entries;
  while (!pending.empty()) {
    // Copied before the pop, since pushes below may reuse or move the stack's storage.
    const Level level = pending.back();
    pending.pop_back();
    // What could be read before a failure is still swept.
    ops.list_folder(level.dir, &entries);
    for (const DirectoryEntry& entry : entries) {
      const char* name = entry.name.c_str();
      const DirectoryEntry::Type type = type_of(ops, level.dir, entry);
      if (type == DirectoryEntry::Type::Folder) {
        // With the root at depth 0, the deepest folder swept is at depth 63.
        if (level.depth + 1 >= kLeftoverSearchDepth) continue;
        // The folder's memory holds no output and no part file.
        if (level.depth == 0 && entry.name == kFolderMemoryName) continue;
        const int sub = ops.open_folder(level.dir, name);
        if (sub >= 0) pending.push_back({sub, level.depth + 1});
        continue;
      }
      if (type != DirectoryEntry::Type::Regular) continue;
      if (const pid_t owner = temp_file_owner(entry.name, kPartFilePrefix);
          owner > 0 && ops.process_is_gone(owner) && ops.unlink(level.dir, name) == 0) {
        ++removed.part_files;
      } else if (const pid_t writer =
                     level.depth == 0
                         ? temp_file_owner(entry.name, kReportTempPrefix, kReportTempSuffix)
                         : 0;
                 writer > 0 && ops.process_is_gone(writer) && ops.unlink(level.dir, name) == 0) {
        ++removed.report_temps;
      }
    }
    // Closed only after its entries are done, as they are reached through it; stacked subfolders
    // have descriptors of their own. The root stays the caller's.
    if (level.dir != root) ops.close(level.dir);
  }
  return removed;
}

}  // namespace zarvin
