// The output folder's own names: the report, the hidden entries that hold
// the folder's memory, and the temporary names of files on their way in.
// Every library that reads, writes, hides or sweeps them takes them from
// here, so that a name is said once.
#pragma once

#include <string_view>

namespace zarvin {

// Every bookkeeping name begins with this; such a name is never an output
// file, and is never listed, shared or counted as one.
inline constexpr std::string_view kBookkeepingPrefix = ".zarvin";

// The run's report, reserved at the top of the output folder.
inline constexpr std::string_view kReportFileName = "zarvin-extraction-report.json";
// A report on its way in: "<prefix><pid>-<sequence><suffix>".
inline constexpr std::string_view kReportTempPrefix = ".zarvin-report-";
inline constexpr std::string_view kReportTempSuffix = ".tmp";

// A record's part file: "<prefix><pid>-<n>" after the process writing it.
inline constexpr std::string_view kPartFilePrefix = ".zarvin-part-";

// At the top of the output folder: the cut files under their final names.
inline constexpr std::string_view kIncompleteMarksName = ".zarvin-incomplete.jsonl";

// The hidden folder at the top of the output folder that holds its memory:
// the index of its files, the reports of earlier runs and the run's lock.
inline constexpr std::string_view kFolderMemoryName = ".zarvin";
inline constexpr std::string_view kFolderIndexName = "index.sqlite";
inline constexpr std::string_view kReportHistoryName = "reports";
// Held (flock) by the run writing into the folder, for the whole run.
inline constexpr std::string_view kFolderLockName = "lock";

}  // namespace zarvin
