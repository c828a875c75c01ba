// How a run ended, as the user is told: the same rule for the window's
// results panel and the command-line front end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/extraction_event.h"

namespace zarvin {

enum class RunOutcome { Failed, Cancelled, Empty, Complete, Partial };

std::string_view outcome_name(RunOutcome o);  // "failed", "cancelled", ...

// Decides the outcome of a "finished" event.
RunOutcome decide_outcome(const event::Finished& f);

// "1023 B", "1.5 KB", "3.00 GB".
std::string format_size(uint64_t bytes);
// "0s", "47 ms", "59s", "1m 0s", "1h 2m 3s".
std::string format_duration(int64_t ms);

}  // namespace zarvin
