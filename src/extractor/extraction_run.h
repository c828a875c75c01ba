// The body of one extraction: discovery, the packet loop, the end of stream
// and exactly one terminal event.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/extraction_event.h"

namespace zarvin {

// Runs the engine over `sources` into `output_dir`, handing every event, in
// order, to `emit`; the last one is "finished" or "failed". Reads `cancel`
// before every packet. `note` receives lines meant for the session log alone
// (compact JSON objects that are not events), such as the count of part files
// that earlier, killed runs left and this run removed.
void run_engine(std::vector<std::filesystem::path> sources, const std::filesystem::path& output_dir,
                const std::atomic<bool>& cancel,
                const std::function<void(ExtractionEvent)>& emit,
                const std::function<void(std::string_view)>& note = [](std::string_view) {});

}  // namespace zarvin
