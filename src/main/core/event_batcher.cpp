/*
 * A push appends its event under the lock and returns how long the owner should wait before
 * calling take, which empties the queue and stamps the time later waits are measured from.
 */
#include "main/core/event_batcher.h"

namespace zarvin {

std::optional<EventBatcher::Clock::duration> EventBatcher::push(std::string_view name,
                                                                std::string payload_json,
                                                                bool ends_run,
                                                                Clock::time_point now) {
  MutexLock lock(mutex_);
  queue_.push_back({std::string(name), std::move(payload_json)});
  if (ends_run) {
    take_scheduled_ = true;
    return Clock::duration::zero();
  }
  if (take_scheduled_) return std::nullopt;
  take_scheduled_ = true;
  if (!last_delivery_ || now - *last_delivery_ >= kMinGap) return Clock::duration::zero();
  // With a delivery at 100 ms and a push at 120 ms, 100 + 50 - 120 leaves 30 ms to wait.
  return *last_delivery_ + kMinGap - now;
}

std::vector<QueuedEvent> EventBatcher::take(Clock::time_point now) {
  MutexLock lock(mutex_);
  std::vector<QueuedEvent> batch;
  batch.swap(queue_);
  // Cleared even for an empty batch, since ordinary pushes return nothing while it is set.
  take_scheduled_ = false;
  if (!batch.empty()) last_delivery_ = now;
  return batch;
}

}  // namespace zarvin
