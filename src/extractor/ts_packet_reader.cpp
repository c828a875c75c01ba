#include "extractor/ts_packet_reader.h"
#include "extractor/source_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "extractor/os_error.h"

namespace zarvin {

TsPacketReader::TsPacketReader(std::vector<std::filesystem::path> sources,
                               const std::atomic<bool>& cancel)
    : sources_(std::move(sources)),
      cancel_(cancel),
      buf_(std::make_unique<uint8_t[]>(kWorkingBufferSize)) {}

TsPacketReader::~TsPacketReader() { close_current(); }

void TsPacketReader::close_current() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  read_pos_ = read_len_ = 0;
}

bool TsPacketReader::open_next(EventList& pending, std::string& error) {
  const auto& path = sources_[next_source_];
  pending.push_back(event::SourceOpened{path_text(path), static_cast<uint32_t>(next_source_),
                                        static_cast<uint32_t>(sources_.size()),
                                        source_size(path).value_or(0)});
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = os_error_text(errno);
    return false;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = fd;
  if (!read_buf_) read_buf_ = std::make_unique_for_overwrite<uint8_t[]>(kReadBufferSize);
  read_pos_ = read_len_ = 0;
  ++next_source_;
  return true;
}

ssize_t TsPacketReader::read_some(uint8_t* dst, size_t capacity, std::string& error) {
  if (read_pos_ == read_len_) {
    ssize_t n;
    do {
      n = ::read(fd_, read_buf_.get(), kReadBufferSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = os_error_text(errno);
      return -1;
    }
    read_pos_ = 0;
    read_len_ = static_cast<size_t>(n);
    if (n == 0) return 0;
  }
  const size_t n = std::min(capacity, read_len_ - read_pos_);
  std::memcpy(dst, read_buf_.get() + read_pos_, n);
  read_pos_ += n;
  return static_cast<ssize_t>(n);
}

bool TsPacketReader::refill(EventList& pending, std::string& error) {
  const size_t unread = filled_ - pos_;
  if (unread != 0 && pos_ != 0) std::memmove(buf_.get(), buf_.get() + pos_, unread);
  filled_ = unread;
  pos_ = 0;
  while (filled_ < kWorkingBufferSize) {
    if (fd_ < 0) {
      if (next_source_ >= sources_.size()) break;
      // Opened only now, when its bytes are needed: its event lands among the
      // events of the packets before it, and its error surfaces here.
      if (!open_next(pending, error)) return false;
    }
    const ssize_t n = read_some(buf_.get() + filled_, kWorkingBufferSize - filled_, error);
    if (n < 0) return false;
    // The next file's bytes follow directly, so a packet may span two files.
    if (n == 0) close_current();
    filled_ += static_cast<size_t>(n);
  }
  if (filled_ < kWorkingBufferSize) at_end_ = true;
  return true;
}

void TsPacketReader::detect_packet_size() {
  size_detected_ = true;
  const uint8_t* data = buf_.get();
  const size_t limit = std::min(filled_, kDetectionWindow);
  static constexpr uint32_t kSizes[] = {188, 192, 204};
  size_t p = 0;
  while (p < limit) {
    const void* hit = std::memchr(data + p, kTsSyncByte, limit - p);
    if (!hit) return;
    p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
    for (uint32_t s : kSizes) {
      if (p + 4 * size_t{s} >= filled_) continue;
      if (data[p + s] == kTsSyncByte && data[p + 2 * s] == kTsSyncByte &&
          data[p + 3 * s] == kTsSyncByte && data[p + 4 * s] == kTsSyncByte) {
        packet_size_ = s;
        return;
      }
    }
    ++p;
  }
}

TsPacketReader::Result TsPacketReader::next_packet(uint8_t* packet, EventList& pending,
                                                   std::string& error) {
  for (;;) {
    if (cancel_.load(std::memory_order_relaxed)) return Result::NoPacket;
    if (!at_end_ && filled_ - pos_ < 2 * size_t{packet_size_}) {
      if (!refill(pending, error)) return Result::Error;
    }
    if (!size_detected_ && filled_ > 0) detect_packet_size();

    const size_t unread = filled_ - pos_;
    if (unread < kTsPacketSize) {
      // Only at the end of all data: a partial packet is dropped.
      consumed_ += unread;
      pos_ = filled_;
      return Result::NoPacket;
    }

    const uint8_t* data = buf_.get();
    if (data[pos_] == kTsSyncByte) {
      // After a loss of sync a 0x47 counts only when the next packet start
      // confirms it; near the very end there is nothing left to confirm with.
      if (!in_sync_ && pos_ + packet_size_ < filled_ && data[pos_ + packet_size_] != kTsSyncByte) {
        ++pos_;
        ++consumed_;
        continue;
      }
      in_sync_ = true;
      std::memcpy(packet, data + pos_, kTsPacketSize);
      const size_t step = std::min<size_t>(packet_size_, unread);
      pos_ += step;
      consumed_ += step;
      return Result::Packet;
    }

    in_sync_ = false;
    const void* hit = std::memchr(data + pos_, kTsSyncByte, unread);
    const size_t next = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - data) : filled_;
    consumed_ += next - pos_;
    pos_ = next;
  }
}

}  // namespace zarvin
