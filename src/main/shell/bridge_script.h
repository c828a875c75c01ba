// The page's way to the native side: a script injected at document start and
// the message channel it talks through.
#pragma once

#include <string>
#include <string_view>

namespace zarvin::shell {

// Name of the script message handler (with replies) the bridge posts to.
inline constexpr const char* kBridgeChannel = "zarvin";

// The injected script; see bridge_script.cpp for the object it defines.
extern const char* const kBridgeScript;

// A script that hands one event to the page's listeners, in the order the
// calls are evaluated.
std::string event_dispatch_script(std::string_view name, std::string_view payload_json);

}  // namespace zarvin::shell
