// The extraction worker's entry: one whole run, from the recordings to the
// terminal event, with its diagnostics session and event sink.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/diagnostics_session.h"
#include "main/core/app_handle.h"

namespace zarvin {

// Runs on the calling thread and returns when the terminal event has been
// delivered. `environment` replaces the real log folder, clock and process id
// (tests); without it the session uses the process's own. Without
// `rebuild_from_copies` the best single copy of each file is kept. With
// `update` the output folder keeps one copy of each file across runs.
void run_extraction(std::vector<std::filesystem::path> sources,
                    const std::filesystem::path& output_dir, std::string run_id,
                    const std::atomic<bool>& cancel, AppHandle& app,
                    const std::optional<SessionEnvironment>& environment = std::nullopt,
                    bool rebuild_from_copies = true, bool update = false);

// A random UUID (version 4) in its 36-character text form.
std::string make_run_id();

}  // namespace zarvin
