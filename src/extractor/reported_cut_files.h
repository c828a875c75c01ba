// The cut files an output folder's last report names and that are still
// there at the size it gave them. A run that ended (completed, partial or
// cancelled) drops its crash marks once its report is written, so the report
// is then what still knows which files are cut; each run carries the ones it
// did not complete into its own report, so the knowledge lasts until the
// file is whole, whatever mode the runs between had.
#pragma once

#include <filesystem>
#include <vector>

#include "logging/extraction_event.h"

namespace zarvin {

// The report's cut rows ("files" rows marked truncated, by "final_size",
// and the "incomplete_leftovers" it carried from earlier runs),
// each still a regular file of that size (links are not followed), sorted by
// name, each name once. Empty without a readable report.
std::vector<ExtractedFile> reported_cut_files(const std::filesystem::path& output_dir);

// Adds to `known` (the marks of killed runs) the reported cut files it does
// not name yet.
void add_reported_cut_files(const std::filesystem::path& output_dir,
                            std::vector<ExtractedFile>& known);

}  // namespace zarvin
