// The page's way to the native side: a script injected at document start and
// the message channel it talks through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "main/core/event_batcher.h"

namespace zarvin {

// Name of the script message handler (with replies) the bridge posts to.
inline constexpr const char* kBridgeChannel = "zarvin";

// The injected script; see bridge_script.cpp for the object it defines.
const std::string& bridge_script();

// The counters the window's summary lists, in its order, as the script hands
// them to the page: [{"key": .., "tone": "warn" or ""}, ...].
std::string window_counters_json();

// A script that hands a batch of events to the page's listeners, in their
// order and in the order the scripts are evaluated.
std::string event_dispatch_script(const std::vector<QueuedEvent>& events);

}  // namespace zarvin
