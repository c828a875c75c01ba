// The reports of earlier runs, kept in the output folder's hidden entry.
// The report at the usual path is always the latest run's; a folder that has
// a memory (an index, which update mode made) also keeps each run's report under
// ".zarvin/reports", the newest `kReportHistoryLimit` of them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/folder_layout.h"

namespace zarvin {

inline constexpr size_t kReportHistoryLimit = 50;

// Keeps the report just written at `report` (in `output_dir`) as
// "<session_id>.json" in the history, by a hard link (no copy of the text),
// and removes the oldest beyond the limit. Does nothing when the folder has
// no memory (no index) or when it is not a plain folder (links are not followed). Best
// effort: a report that cannot be kept costs the run nothing.
void keep_in_report_history(const std::filesystem::path& output_dir,
                            const std::filesystem::path& report, std::string_view session_id);

// The history's reports, oldest first (session ids sort by start time).
std::vector<std::filesystem::path> report_history(const std::filesystem::path& output_dir);

}  // namespace zarvin
