// Every text the native side may hand the page to show, in one list: the
// failure texts of the commands, the engine and the share (fixed texts, and
// patterns whose "{}" holes take a choice of words or any text), and the
// counters the window's summary lists. The build writes it out as
// "native-texts.json", from which the page's contract test checks that the
// page can say each of them in both its languages.
#pragma once

#include <nlohmann/json.hpp>

namespace zarvin {

nlohmann::json native_texts();

}  // namespace zarvin
