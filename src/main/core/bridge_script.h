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

// The body of the function that hands a batch of events to the page's
// listeners, in their order (and batches in the order of the calls). The
// shell calls it with one string argument, `batch`: event_batch_json(). As
// an argument the text reaches the page as it is, to be decoded as JSON:
// written into a script as a string literal, a run's last event (a megabyte
// of file rows) took the page's script parser several times longer to read
// than its JSON takes to decode, all in one task.
extern const char* const kEventDispatchBody;

// A batch as one JSON array, [name, payload, name, payload, ...] in order,
// each payload as it was given (a JSON text). Valid UTF-8 (invalid bytes
// become U+FFFD), as a string argument must be.
std::string event_batch_json(const std::vector<QueuedEvent>& events);

}  // namespace zarvin
