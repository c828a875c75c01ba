// Hands a run's events to the page in batches. A run of many small files
// sends thousands of events a second; evaluating a script for each would keep
// the page busy with nothing but deliveries. All events share one queue, so
// their order across kinds is unchanged: the first after a quiet spell goes
// out at once, later ones wait until a gap has passed since the last
// delivery, and the event that ends a run flushes everything before it at
// once. Thread-safe: any thread pushes, the owner's loop takes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zarvin {

struct QueuedEvent {
  std::string name;
  std::string payload_json;
};

class EventBatcher {
 public:
  using Clock = std::chrono::steady_clock;
  // At most about 20 deliveries a second.
  static constexpr Clock::duration kMinGap = std::chrono::milliseconds(50);

  // Queues one event. When the owner must schedule a take, returns how long
  // to wait first; nothing when a take already scheduled will carry it.
  // `ends_run` asks for a take at once even then.
  std::optional<Clock::duration> push(std::string_view name, std::string payload_json,
                                      bool ends_run, Clock::time_point now);

  // Everything queued, in order. An empty take (a scheduled take that an
  // earlier one already emptied) does not count as a delivery.
  std::vector<QueuedEvent> take(Clock::time_point now);

 private:
  Mutex mutex_;
  std::vector<QueuedEvent> queue_ GUARDED_BY(mutex_);
  bool take_scheduled_ GUARDED_BY(mutex_) = false;
  std::optional<Clock::time_point> last_delivery_ GUARDED_BY(mutex_);
};

}  // namespace zarvin
