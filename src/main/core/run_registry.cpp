/*
 * Keeps the running extraction and the last finished one behind a single mutex. A run enters
 * through register_run and leaves through finish_run; each sets one slot and empties the other, so
 * at most one of them holds a value.
 */
#include "main/core/run_registry.h"

namespace zarvin {

bool is_valid_run_id(const std::string& run_id) { return !run_id.empty() && run_id.size() <= 128; }

void RunRegistry::register_run(std::string run_id, std::shared_ptr<std::atomic<bool>> cancel) {
  MutexLock lock(mutex_);
  register_run_locked(std::move(run_id), std::move(cancel));
}

void RunRegistry::register_run_locked(std::string run_id,
                                      std::shared_ptr<std::atomic<bool>> cancel) {
  active_ = ActiveRun{std::move(run_id), std::move(cancel)};
  finished_.reset();
}

bool RunRegistry::has_active_run() const {
  MutexLock lock(mutex_);
  return active_.has_value();
}

void RunRegistry::cancel_run(const std::string& run_id) {
  MutexLock lock(mutex_);
  // Only raises the shared flag: the run stays active until finish_run is called. An identifier of
  // an earlier run matches nothing here.
  if (active_ && active_->run_id == run_id) active_->cancel->store(true);
}

void RunRegistry::finish_run(std::string run_id, std::filesystem::path output_dir,
                             std::vector<ExtractedFile> files) {
  MutexLock lock(mutex_);
  finished_ = FinishedRun{std::move(run_id), std::move(output_dir), std::move(files)};
  active_.reset();
}

std::optional<FinishedRun> RunRegistry::finished_run() const {
  MutexLock lock(mutex_);
  // Returns a copy, which stays valid after the lock is released.
  return finished_;
}

}  // namespace zarvin
