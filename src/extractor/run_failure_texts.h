// The failure texts of a run as a whole, as the user reads them (the window
// translates each; the page's contract test lists them,
// main/core/native_texts). Patterns have "{}" holes (base/text_pattern.h).
#pragma once

#include <string_view>

namespace zarvin::failure_text {

inline constexpr std::string_view kNoSourceFiles = "No source files provided";

// A run stopped by one failure whose files then failed to finalize too.
inline constexpr std::string_view kFinalizationAlsoFailed = "{}\nFinalization also failed: {}";

}  // namespace zarvin::failure_text
