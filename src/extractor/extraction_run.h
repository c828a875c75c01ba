// The body of one extraction: discovery, the packet loop, the end of stream
// and exactly one terminal event.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/run_options.h"
#include "logging/extraction_event.h"

namespace zarvin {

// Runs the engine over `sources` into `output_dir`, handing every event, in
// order, to `emit`; the last one is "finished" or "failed". Reads `cancel`
// before every packet.
void run_engine(std::vector<std::filesystem::path> sources, const std::filesystem::path& output_dir,
                const std::atomic<bool>& cancel, const std::function<void(ExtractionEvent)>& emit,
                const RunOptions& options = {});

}  // namespace zarvin
