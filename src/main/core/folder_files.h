// The output files an output folder holds, whichever runs put them there:
// what "share the whole folder" offers and what the folder's summary counts.
#pragma once

#include <filesystem>
#include <vector>

#include "logging/extraction_event.h"

namespace zarvin {

// Every regular file below `output_dir`, by its name relative to it ("/"
// between components), sorted by name. Left out: the store's bookkeeping
// (any component that is one of its names), the run's report at the top,
// and whatever lies behind a symbolic link (links are neither listed nor
// followed). A file is marked truncated when the folder's index, the last
// report or a killed run's marks say it is cut at the size it still has.
// Empty when the folder cannot be read.
std::vector<ExtractedFile> folder_files(const std::filesystem::path& output_dir);

}  // namespace zarvin
