// The commands' failure texts, as the user reads them (the window translates
// each; the page's contract test lists them from here, with the engine's and
// the share's). Patterns have "{}" holes (base/text_pattern.h).
#pragma once

#include <string_view>

namespace zarvin::failure_text {

inline constexpr std::string_view kNoSourcesSelected = "No source files selected";
inline constexpr std::string_view kInvalidRunId = "Invalid extraction run ID";
inline constexpr std::string_view kStopSharingFirst =
    "Stop Wi-Fi sharing and finish active downloads before extracting";
inline constexpr std::string_view kAlreadyRunning = "Extraction already running";
inline constexpr std::string_view kStillRunning = "Extraction is still running";
inline constexpr std::string_view kNoFinalizedFiles = "No finalized files for this extraction";
inline constexpr std::string_view kReportNotUtf8 = "stream did not contain valid UTF-8";
// The system's opener found no application: its exit status.
inline constexpr std::string_view kNoApplication =
    "No application could open it (the opener ended with status {})";

}  // namespace zarvin::failure_text
