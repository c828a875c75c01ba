// The JSON report a run leaves in its output folder (and a copy in the log
// folder): what was read, what came out, what was repaired or dropped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/diagnostics_session.h"
#include "logging/extraction_event.h"

namespace zarvin {

inline constexpr std::string_view kReportFileName = "zarvin-extraction-report.json";
// Larger reports get no copy in the log folder.
inline constexpr size_t kReportCopyLimit = 16'777'216;

// output_dir / "zarvin-extraction-report.json"
std::filesystem::path report_path(const DiagnosticsSession& session);
// log_dir / (session_id + ".report.json")
std::filesystem::path report_copy_path(const DiagnosticsSession& session);

// The pretty-printed report for a terminal event: the normal layout after
// "finished", the failure layout after "failed". `files` is the run's list of
// finalized files (used by the failure layout; "finished" carries its own).
// Nothing for a non-terminal event.
std::optional<std::string> build_report_text(const DiagnosticsSession& session,
                                             const ExtractionEvent& terminal,
                                             const std::vector<ExtractedFile>& files);

// Closes the session log, writes `report_text` into the output folder (never
// over one of the run's recordings) and into the log folder, prunes the log
// folder and, if that reported errors, rewrites both with
// "log_retention_errors". Returns the path to announce, or nothing when no
// report could be written.
std::optional<std::filesystem::path> finalize_report(DiagnosticsSession& session,
                                                     std::string_view report_text);

// What the event sink calls on the terminal event: builds and finalizes.
std::optional<std::filesystem::path> finalize_report(DiagnosticsSession& session,
                                                     const ExtractionEvent& terminal,
                                                     const std::vector<ExtractedFile>& files);

}  // namespace zarvin
