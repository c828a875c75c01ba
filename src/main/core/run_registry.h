// Knows whether an extraction is running and which run ended last, so that
// extraction and sharing never overlap and sharing offers the latest files.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "logging/extraction_event.h"

namespace zarvin {

// Accepted run identifiers are 1 to 128 bytes of UTF-8 text.
bool is_valid_run_id(const std::string& run_id);

struct ActiveRun {
  std::string run_id;
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct FinishedRun {
  std::string run_id;
  std::filesystem::path output_dir;
  std::vector<ExtractedFile> files;
};

class RunRegistry {
 public:
  // Sets the active run and discards the last finished one.
  void register_run(std::string run_id, std::shared_ptr<std::atomic<bool>> cancel) EXCLUDES(mutex_);
  bool has_active_run() const EXCLUDES(mutex_);
  // Sets the cancel flag when `run_id` is the active run's; otherwise nothing.
  void cancel_run(const std::string& run_id) EXCLUDES(mutex_);
  // Records the run as the last finished run and clears the active run.
  void finish_run(std::string run_id, std::filesystem::path output_dir,
                  std::vector<ExtractedFile> files) EXCLUDES(mutex_);
  std::optional<FinishedRun> finished_run() const EXCLUDES(mutex_);

  // The registry lock, for commands that must hold it while they also take the
  // share slot's lock (registry first, always); the `_locked` operations are
  // theirs.
  Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }
  bool has_active_run_locked() const REQUIRES(mutex_) { return active_.has_value(); }
  const std::optional<FinishedRun>& finished_run_locked() const REQUIRES(mutex_) {
    return finished_;
  }
  void register_run_locked(std::string run_id, std::shared_ptr<std::atomic<bool>> cancel)
      REQUIRES(mutex_);

 private:
  mutable Mutex mutex_;
  std::optional<ActiveRun> active_ GUARDED_BY(mutex_);
  std::optional<FinishedRun> finished_ GUARDED_BY(mutex_);
};

}  // namespace zarvin
