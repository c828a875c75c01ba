// The output folder as a whole, for the window before a run: how many files
// it holds, how many of them are cut, and what the last run there added.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace zarvin {

// {"files":N,"incomplete":N,"lastRun":{...}|null} when the folder remembers
// earlier runs (it has an index, or a report), else null. "lastRun" is read
// from the report: {"endState","files","incomplete","alreadyInFolder",
// "startedUnixMs"}. Reads only: an index that cannot be read gives null, and
// no `.zarvin` is ever made.
nlohmann::ordered_json folder_summary_json(const std::filesystem::path& output_dir);

}  // namespace zarvin
