/*
 * Moves the sources' bytes through a ring and tells the caller what happened by a queue of items:
 * opened, data, end or error. `produce` makes one step, run either by the thread's loop or,
 * without a thread, by `front` inside the caller's own `open` or `extend`. The caller opens a
 * source, extends until nothing is added, then opens the next, and must drop bytes to let reading
 * continue. Both sides meet under `mutex_`, which is released around opening, reading and the idle
 * callback.
 */
#include "extractor/source_prefetcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/mutex.h"
#include "base/status.h"

namespace zarvin {

namespace {

// The producer waits for at least this much room before its next read.
constexpr size_t kMinRoom = 64 * 1024;

}  // namespace

SourcePrefetcher::SourcePrefetcher(ByteSources& sources, size_t first, size_t count, size_t window,
                                   bool threaded)
    : sources_(sources),
      end_source_(first + count),
      window_(std::min(window, kRingSize)),
      threaded_(threaded),
      next_source_(first) {}

SourcePrefetcher::~SourcePrefetcher() {
  // Set before the join, because the thread may be inside `sources_.open`, which is handed this
  // flag; `stop_` is looked at only between steps.
  stopping_.store(true);
  if (thread_.joinable()) {
    {
      MutexLock lock(mutex_);
      // Under the lock, so the change cannot fall between the producer's check of `stop_` and its
      // wait, which would lose the wakeup.
      stop_ = true;
    }
    freed_cv_.notify_all();
    thread_.join();
  }
  close_source();
}

void SourcePrefetcher::start() {
  started_ = true;
  ring_ = std::make_unique_for_overwrite<uint8_t[]>(kRingSize + window_);
  if (!threaded_) return;
  try {
    thread_ = std::thread(&SourcePrefetcher::run_producer, this);
  } catch (const std::system_error&) {
    threaded_ = false;  // reads then simply happen on demand
  }
}

bool SourcePrefetcher::has_room() const {
  // With 4,128,768 bytes held, exactly 65,536 are free and reading goes on; one byte more and the
  // producer waits. Opening needs no ring space.
  return !source_open() || kRingSize - (produced_ - freed_to_) >= kMinRoom;
}

bool SourcePrefetcher::produce() {
  if (finished_) return false;
  if (!source_open()) {
    if (next_source_ >= end_source_) {
      finished_ = true;
      return false;
    }
    const size_t index = next_source_++;
    StatusOr<std::unique_ptr<ByteSource>> source =
        run_unlocked(mutex_, [&] { return sources_.open(index, stopping_); });
    if (!source) {
      items_.push_back({ItemKind::Error, 0, std::move(source).status()});
      finished_ = true;
    } else {
      source_ = std::move(*source);
      items_.push_back({ItemKind::Opened});
    }
    return true;
  }

  // Into the free part of the ring, never across its end.
  const size_t room = kRingSize - static_cast<size_t>(produced_ - freed_to_);
  const size_t at = static_cast<size_t>(produced_ % kRingSize);
  // With `produced_` 4,096 bytes short of the ring's end, this read takes at most 4,096 and the
  // next starts at offset 0.
  const size_t len = std::min({room, kRingSize - at, kReadSize});
  ssize_t n = 0;
  int err = 0;
  run_unlocked(mutex_, [&] {
    n = source_->read(ring_.get() + at, len);
    // Kept at once, since taking the lock again may change errno.
    err = errno;
    // The first `window_` bytes of the ring are mirrored past its end.
    if (n > 0 && at < window_) {
      // For a 512 KiB window, 100 KiB read at offset 500 KiB copies only the 12 KiB below 512.
      // This precedes the advance of `produced_`, so the caller never gets bytes whose mirror is
      // stale.
      std::memcpy(ring_.get() + kRingSize + at, ring_.get() + at,
                  std::min(at + static_cast<size_t>(n), window_) - at);
    }
  });
  if (n > 0) {
    produced_ += static_cast<uint64_t>(n);
    if (!items_.empty() && items_.back().kind == ItemKind::Data) {
      items_.back().length += static_cast<uint64_t>(n);
    } else {
      items_.push_back({ItemKind::Data, static_cast<uint64_t>(n)});
    }
    return true;
  }
  if (n < 0) {
    items_.push_back({ItemKind::Error, 0, Status::from_errno(err)});
    finished_ = true;
  } else {
    items_.push_back({ItemKind::End});
  }
  close_source();
  return true;
}

bool SourcePrefetcher::has_ready() {
  if (!threaded_ || !started_) return true;
  MutexLock lock(mutex_);
  return item_ready();
}

void SourcePrefetcher::set_idle(std::function<void()> idle, std::chrono::milliseconds every) {
  idle_ = std::move(idle);
  idle_every_ = every;
}

void SourcePrefetcher::run_producer() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stop_ && !has_room()) freed_cv_.wait(mutex_);
    if (stop_) break;
    const bool more = produce();
    if (!more) producer_done_ = true;
    produced_cv_.notify_all();
    if (!more) break;
  }
  close_source();
}

SourcePrefetcher::Item* SourcePrefetcher::front() {
  if (!threaded_) {
    // All that was read is in the window already, so the ring has room.
    if (items_.empty() && !produce()) return nullptr;
    return &items_.front();
  }
  if (idle_) {
    // `idle_` runs once the reading thread has given nothing for a whole
    // period; a wakeup without an item waits out the rest of the period.
    auto period_end = std::chrono::steady_clock::now() + idle_every_;
    while (!item_ready()) {
      if (produced_cv_.wait_until(mutex_, period_end) == std::cv_status::timeout && !item_ready()) {
        // Unlocked, so the producer can queue items while the callback runs.
        run_unlocked(mutex_, [&] { idle_(); });
        period_end = std::chrono::steady_clock::now() + idle_every_;
      }
    }
  } else {
    while (!item_ready()) produced_cv_.wait(mutex_);
  }
  return items_.empty() ? nullptr : &items_.front();
}

Status SourcePrefetcher::open() {
  if (!started_) start();
  MutexLock lock(mutex_);
  Item* item = front();
  if (item && item->kind == ItemKind::Opened) {
    items_.pop_front();
    return Status::ok();
  }
  // Only an error can stand where the next source's opening belongs.
  return item && item->kind == ItemKind::Error ? item->error : Status::from_errno(ENOENT);
}

Status SourcePrefetcher::extend(size_t max, size_t& added) {
  added = 0;
  MutexLock lock(mutex_);
  Item* item = front();
  if (!item) return Status::ok();
  switch (item->kind) {
    case ItemKind::Data: {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(max, item->length));
      // An item larger than `max` stays in front: 300 bytes with a `max` of 100 leave 200 for
      // later calls.
      item->length -= take;
      window_end_ += take;
      if (item->length == 0) items_.pop_front();
      added = take;
      return Status::ok();
    }
    case ItemKind::Error:
      // Not popped, so later calls return the same error.
      return item->error;
    case ItemKind::End:
    case ItemKind::Opened:
      items_.pop_front();
      return Status::ok();
  }
  return Status::ok();
}

void SourcePrefetcher::drop_front(size_t count) {
  if (count == 0) return;
  window_start_ += count;
  {
    MutexLock lock(mutex_);
    // From here on the producer may overwrite these bytes, so pointers into them are dead.
    freed_to_ = window_start_;
  }
  freed_cv_.notify_one();
}

const uint8_t* SourcePrefetcher::window_data() const {
  return ring_ ? ring_.get() + window_start_ % kRingSize : nullptr;
}

}  // namespace zarvin
