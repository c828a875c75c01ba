// Knows whether an extraction is running and which run ended last, so that
// extraction and sharing never overlap and sharing offers the latest files.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  void register_run(std::string run_id, std::shared_ptr<std::atomic<bool>> cancel);
  bool has_active_run() const;
  // Sets the cancel flag when `run_id` is the active run's; otherwise nothing.
  void cancel_run(const std::string& run_id);
  // Records the run as the last finished run and clears the active run.
  void finish_run(std::string run_id, std::filesystem::path output_dir,
                  std::vector<ExtractedFile> files);
  std::optional<FinishedRun> finished_run() const;

  // The registry lock, for commands that must hold it while they also take the
  // share slot's lock (registry first, always).
  std::mutex& mutex() const { return mutex_; }
  bool has_active_run_locked() const { return active_.has_value(); }
  const std::optional<FinishedRun>& finished_run_locked() const { return finished_; }
  void register_run_locked(std::string run_id, std::shared_ptr<std::atomic<bool>> cancel);

 private:
  mutable std::mutex mutex_;
  std::optional<ActiveRun> active_;
  std::optional<FinishedRun> finished_;
};

}  // namespace zarvin
