// The cut files the output folder's reports name: the latest run's report
// at the top of the folder, and the reports kept in its history. A folder
// that default-mode runs filled knows its cut files only from them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace zarvin {

class FileOps;

// Each cut file's name with the size it was left at, from the reports in
// the folder open as `root` (read without following a link). Unreadable
// or foreign reports name nothing.
std::unordered_multimap<std::string, uint64_t> cut_files_in_reports(FileOps& ops, int root);

}  // namespace zarvin
