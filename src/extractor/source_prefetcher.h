// Reads the recordings ahead of the packet reader, in order, on a thread of
// its own, into a 4 MiB ring. The packet reader works on a window of that
// ring (its working buffer) instead of a copy, so copying out of the page
// cache, or waiting for a slow stick, overlaps the parsing, and the bytes are
// touched once less on the parsing thread.
//
// What the packet reader sees is unchanged: it opens the sources one after the
// other and extends its window through each to the source's end, and an open
// or read error comes back at exactly the place in the stream where it
// happened. The window is always contiguous in memory: the ring keeps a copy of
// its first `window` bytes just past its end, so a window that runs over the
// end of the ring carries on into that copy.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "extractor/byte_source.h"

namespace zarvin {

class SourcePrefetcher {
 public:
  static constexpr size_t kRingSize = 4 * 1024 * 1024;
  // The most one read asks for.
  static constexpr size_t kReadSize = 1024 * 1024;

  // Reads `count` of `sources` from `first` on; `sources` must outlive the
  // prefetcher. `window` is the largest window the caller will hold (at most
  // the ring size). Nothing is opened and no thread runs until the first
  // `open`. Without a thread (`threaded` false, or when none can be started)
  // every read happens when its bytes are asked for.
  SourcePrefetcher(ByteSources& sources, size_t first, size_t count, size_t window,
                   bool threaded = true);
  ~SourcePrefetcher();
  SourcePrefetcher(const SourcePrefetcher&) = delete;
  SourcePrefetcher& operator=(const SourcePrefetcher&) = delete;

  // Opens the next source (the sources are opened strictly in order); the
  // system's error when it could not be opened.
  Status open();
  // Adds up to `max` bytes of the open source to the end of the window and
  // sets `added` to their count, 0 at the end of the source (which closes
  // it); the system's error when the read failed. The window must stay
  // within `window` bytes.
  Status extend(size_t max, size_t& added);
  // Drops the first `count` bytes of the window.
  void drop_front(size_t count);
  // Whether `extend` or `open` would answer now, without waiting for a read.
  bool has_ready();
  // While a call waits for the reading thread (a pipe that sends nothing for
  // a while), `idle` is called on the waiting thread every `every`.
  void set_idle(std::function<void()> idle, std::chrono::milliseconds every);
  // The window's first byte; the window's bytes stay in place until they are
  // dropped.
  const uint8_t* window_data() const;
  size_t window_size() const { return static_cast<size_t>(window_end_ - window_start_); }

 private:
  enum class ItemKind { Opened, Data, End, Error };
  struct Item {
    ItemKind kind;
    uint64_t length = 0;  // Data: bytes in the ring not yet in the window
    Status error{};       // Error: what failed
  };

  void start();
  // Reads the next piece of the stream into the ring (or opens or closes a
  // source) and queues what happened. Releases the lock around the system
  // calls. false when the stream has nothing more to give.
  bool produce() REQUIRES(mutex_);
  void run_producer();
  // Whether the producer may read on: no source is open, or the ring has
  // room for a read worth making.
  bool has_room() const REQUIRES(mutex_);
  bool item_ready() const REQUIRES(mutex_) { return !items_.empty() || producer_done_; }
  // Waits for (or, without a thread, makes) the front item; nullptr when the
  // stream has ended.
  Item* front() REQUIRES(mutex_);

  ByteSources& sources_;
  const size_t end_source_;  // one past the last source read
  const size_t window_;
  bool threaded_;
  bool started_ = false;
  std::unique_ptr<uint8_t[]> ring_;  // kRingSize + window_ bytes

  bool source_open() const { return source_ != nullptr; }
  void close_source() { source_.reset(); }

  // Producer side, touched only by the producer.
  size_t next_source_;
  std::unique_ptr<ByteSource> source_;
  bool finished_ = false;

  // Consumer side, touched only by the caller: stream offsets, the window is
  // [window_start_, window_end_).
  uint64_t window_start_ = 0;
  uint64_t window_end_ = 0;
  std::function<void()> idle_;
  std::chrono::milliseconds idle_every_{0};

  // Shared: the ring holds [freed_to_, produced_); freed_to_ is window_start_
  // as the producer sees it.
  mutable Mutex mutex_;
  uint64_t freed_to_ GUARDED_BY(mutex_) = 0;
  uint64_t produced_ GUARDED_BY(mutex_) = 0;
  std::deque<Item> items_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  bool producer_done_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> stopping_{false};  // ends a wait for a one-pass source's data
  std::condition_variable_any produced_cv_;
  std::condition_variable_any freed_cv_;
  std::thread thread_;
};

}  // namespace zarvin
