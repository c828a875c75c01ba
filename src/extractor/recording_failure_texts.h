// The failure texts of reading the recordings, as the user reads them (the
// window translates each; the page's contract test lists them,
// main/core/native_texts). Patterns have "{}" holes (base/text_pattern.h).
#pragma once

#include <string_view>

namespace zarvin::failure_text {

// A recording that cannot be opened or read: its verb, its path, then the
// system's text.
inline constexpr std::string_view kRecording = "Could not {} recording \"{}\": {}";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kRecordingVerbs[] = {kOpen, kRead};

}  // namespace zarvin::failure_text
