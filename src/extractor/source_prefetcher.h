// Reads the recordings ahead of the packet reader, in order, on a thread of
// its own, into a ring of read buffers (4 MiB in all). Copying out of the page
// cache, or waiting for a slow stick, then overlaps the parsing instead of
// adding to it. What the packet reader sees is unchanged: it opens the sources
// one after the other and reads each to its end, and an open or read error
// comes back at exactly the place in the stream where it happened.
#pragma once

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvin {

class SourcePrefetcher {
 public:
  static constexpr size_t kSlotCount = 4;
  static constexpr size_t kSlotSize = 1024 * 1024;

  // Nothing is opened and no thread runs until the first `open`. Without a
  // thread (`threaded` false, or when none can be started) every read goes
  // straight to the file when it is asked for.
  explicit SourcePrefetcher(std::vector<std::filesystem::path> sources, bool threaded = true);
  ~SourcePrefetcher();
  SourcePrefetcher(const SourcePrefetcher&) = delete;
  SourcePrefetcher& operator=(const SourcePrefetcher&) = delete;

  // Opens the next source (the sources are opened strictly in order). false
  // with the system's text in `error` when it could not be opened.
  bool open(std::string& error);
  // Copies up to `capacity` bytes of the open source into `dst`: the count,
  // 0 at the end of the source (which closes it), or -1 with `error` set.
  ssize_t read(uint8_t* dst, size_t capacity, std::string& error);

 private:
  enum class SlotKind { Opened, Data, End, Error };
  struct Slot {
    SlotKind kind = SlotKind::Data;
    int error = 0;
    size_t length = 0;
    std::unique_ptr<uint8_t[]> data;
  };

  void start();
  // Fills the slot at the producer's position with the next item of the
  // stream; false when the stream has nothing more to give.
  bool produce(Slot& slot);
  void run_producer();
  // The consumer's front slot, waiting for (or, without a thread, making)
  // it; nullptr when the stream has ended.
  Slot* front();
  void release_front();

  std::vector<std::filesystem::path> sources_;
  bool threaded_;
  bool started_ = false;

  // Producer side, touched only by the producer.
  size_t next_source_ = 0;
  int fd_ = -1;
  bool finished_ = false;  // every source read, or an error given out

  std::array<Slot, kSlotCount> slots_;
  size_t head_ = 0;      // consumer's slot
  size_t count_ = 0;     // filled slots, the consumer's current one included
  size_t front_pos_ = 0; // bytes of the front slot already copied out
  bool stop_ = false;
  bool producer_done_ = false;
  std::mutex mutex_;
  std::condition_variable filled_cv_;
  std::condition_variable freed_cv_;
  std::thread thread_;
};

}  // namespace zarvin
