// The cut files the output folder's reports name: the latest run's report
// at the top of the folder, and the reports kept in its history. A folder
// that default-mode runs filled knows its cut files only from them. A run
// that ended (completed, partial or cancelled) drops its crash marks once its
// report is written, so the report is then what still knows which files are
// cut; each run carries the ones it did not complete into its own report
// ("incomplete_leftovers"), so the knowledge lasts until the file is whole,
// whatever mode the runs between had.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "logging/extraction_event.h"

namespace zarvin {

class FileOps;

// Each cut file's name with the size it was left at, from the reports in
// the folder open as `root` (read without following a link). Unreadable
// or foreign reports name nothing.
std::unordered_multimap<std::string, uint64_t> cut_files_in_reports(FileOps& ops, int root);

// The latest report's cut rows ("files" rows marked truncated, by
// "final_size", and the "incomplete_leftovers" it carried from earlier
// runs), each still a regular file of that size (links are not followed),
// sorted by name, each name once. Empty without a readable report.
std::vector<ExtractedFile> reported_cut_files(const std::filesystem::path& output_dir);

// Adds to `known` (the marks of killed runs) the reported cut files it does
// not name yet.
void add_reported_cut_files(const std::filesystem::path& output_dir,
                            std::vector<ExtractedFile>& known);

}  // namespace zarvin
