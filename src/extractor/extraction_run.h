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

#include "extractor/batch_limits.h"
#include "logging/extraction_event.h"

namespace zarvin {

// Runs the engine over `sources` into `output_dir`, handing every event, in
// order, to `emit`; the last one is "finished" or "failed". Reads `cancel`
// before every packet. `note` receives lines meant for the session log alone
// (compact JSON objects that are not events), such as the count of part files
// that earlier, killed runs left and this run removed. Files that finish
// close together share one device flush within `batching`; their events, and
// every event after them, reach `emit` once they are durable under their
// final names. Without `batching` each file is synced on its own and every
// event goes out at once. With `rebuild_from_copies` a file that no single
// copy carried whole is put together from its damaged copies where every
// byte can be placed with certainty. With `update` the output folder keeps
// one copy of each file across runs (see `OutputStore::update_folder`).
void run_engine(
    std::vector<std::filesystem::path> sources, const std::filesystem::path& output_dir,
    const std::atomic<bool>& cancel, const std::function<void(ExtractionEvent)>& emit,
    const std::function<void(std::string_view)>& note = [](std::string_view) {},
    std::optional<BatchLimits> batching = BatchLimits{}, bool rebuild_from_copies = true,
    bool update = false);

}  // namespace zarvin
