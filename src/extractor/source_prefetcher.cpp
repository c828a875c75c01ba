#include "extractor/source_prefetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "extractor/os_error.h"

namespace zarvin {

SourcePrefetcher::SourcePrefetcher(std::vector<std::filesystem::path> sources, bool threaded)
    : sources_(std::move(sources)), threaded_(threaded) {}

SourcePrefetcher::~SourcePrefetcher() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    freed_cv_.notify_all();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

void SourcePrefetcher::start() {
  started_ = true;
  if (!threaded_) return;
  try {
    thread_ = std::thread(&SourcePrefetcher::run_producer, this);
  } catch (const std::system_error&) {
    threaded_ = false;  // reads then simply happen on demand
  }
}

bool SourcePrefetcher::produce(Slot& slot) {
  if (finished_) return false;
  if (fd_ < 0) {
    if (next_source_ >= sources_.size()) {
      finished_ = true;
      return false;
    }
    int fd;
    do {
      fd = ::open(sources_[next_source_].c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    ++next_source_;
    if (fd < 0) {
      slot.kind = SlotKind::Error;
      slot.error = errno;
      finished_ = true;
      return true;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    fd_ = fd;
    slot.kind = SlotKind::Opened;
    return true;
  }

  if (!slot.data) slot.data = std::make_unique_for_overwrite<uint8_t[]>(kSlotSize);
  ssize_t n;
  do {
    n = ::read(fd_, slot.data.get(), kSlotSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    slot.kind = SlotKind::Error;
    slot.error = errno;
    finished_ = true;
  } else if (n == 0) {
    slot.kind = SlotKind::End;
  } else {
    slot.kind = SlotKind::Data;
    slot.length = static_cast<size_t>(n);
    return true;
  }
  ::close(fd_);
  fd_ = -1;
  return true;
}

void SourcePrefetcher::run_producer() {
  for (;;) {
    size_t tail;
    {
      std::unique_lock lock(mutex_);
      freed_cv_.wait(lock, [&] { return stop_ || count_ < kSlotCount; });
      if (stop_) return;
      tail = (head_ + count_) % kSlotCount;
    }
    // The slot at the tail belongs to the producer until it is counted.
    const bool more = produce(slots_[tail]);
    {
      std::lock_guard lock(mutex_);
      if (more) {
        ++count_;
      } else {
        producer_done_ = true;
      }
    }
    filled_cv_.notify_one();
    if (!more) return;
  }
}

SourcePrefetcher::Slot* SourcePrefetcher::front() {
  if (!threaded_) {
    if (count_ == 0) {
      if (!produce(slots_[head_])) return nullptr;
      count_ = 1;
    }
    return &slots_[head_];
  }
  std::unique_lock lock(mutex_);
  filled_cv_.wait(lock, [&] { return count_ > 0 || producer_done_; });
  return count_ > 0 ? &slots_[head_] : nullptr;
}

void SourcePrefetcher::release_front() {
  {
    std::lock_guard lock(mutex_);
    head_ = (head_ + 1) % kSlotCount;
    --count_;
    front_pos_ = 0;
  }
  freed_cv_.notify_one();
}

bool SourcePrefetcher::open(std::string& error) {
  if (!started_) start();
  Slot* slot = front();
  if (slot && slot->kind == SlotKind::Opened) {
    release_front();
    return true;
  }
  // Only an error can stand where the next source's opening belongs.
  error = os_error_text(slot && slot->kind == SlotKind::Error ? slot->error : ENOENT);
  return false;
}

ssize_t SourcePrefetcher::read(uint8_t* dst, size_t capacity, std::string& error) {
  Slot* slot = front();
  if (!slot) return 0;
  switch (slot->kind) {
    case SlotKind::Data: {
      const size_t n = std::min(capacity, slot->length - front_pos_);
      std::memcpy(dst, slot->data.get() + front_pos_, n);
      front_pos_ += n;
      if (front_pos_ == slot->length) release_front();
      return static_cast<ssize_t>(n);
    }
    case SlotKind::Error:
      error = os_error_text(slot->error);
      return -1;
    case SlotKind::End:
    case SlotKind::Opened:
      release_front();
      return 0;
  }
  return 0;
}

}  // namespace zarvin
