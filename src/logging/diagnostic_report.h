// The JSON report a run leaves in its output folder (and a copy in the log
// folder): what was read, what came out, what was repaired or dropped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/folder_layout.h"
#include "logging/diagnostics_session.h"
#include "logging/extraction_event.h"
#include "logging/report_accumulators.h"

namespace zarvin {

// Larger reports get no copy in the log folder.
inline constexpr size_t kReportCopyLimit = 16'777'216;

// output_dir / "zarvin-extraction-report.json"
std::filesystem::path report_path(const DiagnosticsSession& session);
// log_dir / (session_id + ".report.json")
std::filesystem::path report_copy_path(const DiagnosticsSession& session);

// A report's text, handed over piece by piece: its file rows are formatted
// one at a time as they are written, never held as one text. Refers to the
// session and the file list it was built from, which must outlive it.
class ReportText {
 public:
  // A text that is complete as it stands.
  explicit ReportText(std::string text) : head_(std::move(text)) {}
  ReportText(std::string head, std::string tail, const ReportAccumulators& acc,
             const std::vector<ExtractedFile>& files, bool sorted_keys);

  // Hands the text to `out` in order; false when `out` stopped it.
  bool write(const std::function<bool(std::string_view)>& out) const;
  std::string str() const;

 private:
  std::string head_;  // up to the file rows
  std::string tail_;  // after them
  const ReportAccumulators* acc_ = nullptr;
  const std::vector<ExtractedFile>* files_ = nullptr;
  std::vector<FileRowSource> rows_;
  bool sorted_keys_ = false;  // the failure layout's rows list their members sorted
};

// The pretty-printed report for a terminal event: the normal layout after
// "finished", the failure layout after "failed". `files` is the run's list of
// finalized files (used by the failure layout; "finished" carries its own).
// Nothing for a non-terminal event.
std::optional<ReportText> build_report(const DiagnosticsSession& session,
                                       const ExtractionEvent& terminal,
                                       const std::vector<ExtractedFile>& files);
// The same, as one text.
std::optional<std::string> build_report_text(const DiagnosticsSession& session,
                                             const ExtractionEvent& terminal,
                                             const std::vector<ExtractedFile>& files);

// Closes the session log, writes the report into the output folder (never
// over one of the run's recordings) and into the log folder, prunes the log
// folder and, if that reported errors, rewrites both with
// "log_retention_errors". Returns the path to announce, or nothing when no
// report could be written.
std::optional<std::filesystem::path> finalize_report(DiagnosticsSession& session,
                                                     const ReportText& report);
std::optional<std::filesystem::path> finalize_report(DiagnosticsSession& session,
                                                     std::string_view report_text);

// What the event sink calls on the terminal event: builds and finalizes.
std::optional<std::filesystem::path> finalize_report(DiagnosticsSession& session,
                                                     const ExtractionEvent& terminal,
                                                     const std::vector<ExtractedFile>& files);

}  // namespace zarvin
