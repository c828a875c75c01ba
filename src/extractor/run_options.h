// How one extraction runs, beside what it reads and where it writes.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/file_ops.h"
#include "extractor/batch_limits.h"

namespace zarvin {

struct RunOptions {
  // Receives lines meant for the session log alone (compact JSON objects that
  // are not events), such as the count of part files that earlier, killed
  // runs left and this run removed.
  std::function<void(std::string_view)> note = [](std::string_view) {};
  // Files that finish close together share one device flush within these
  // limits; their events, and every event after them, go out once they are
  // durable under their final names. Without it each file is synced on its
  // own and every event goes out at once.
  std::optional<BatchLimits> batching = BatchLimits{};
  // A file that no single copy carried whole is put together from its
  // damaged copies where every byte can be placed with certainty.
  bool rebuild_from_copies = true;
  // The output folder keeps one copy of each file across runs (see
  // `OutputStore::update_folder`).
  bool update = false;
  // Asked once the terminal event is handed over: whether the run's report,
  // which names its cut files, is now in the output folder. Only then do the
  // marks the run left for a crash go; otherwise they stay, and tell the
  // next run and the window which files are cut.
  std::function<bool()> reported = [] { return true; };
  // Every call the run makes to the output folder's disk; must outlive the
  // run.
  FileOps* file_ops = &FileOps::system();
};

}  // namespace zarvin
