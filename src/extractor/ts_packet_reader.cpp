#include "extractor/ts_packet_reader.h"

#include <algorithm>
#include <cstring>

#include "base/path_text.h"
#include "base/text_pattern.h"
#include "extractor/recording_failure_texts.h"

namespace zarvin {

TsPacketReader::TsPacketReader(ByteSources& sources, size_t first, size_t count,
                               const std::atomic<bool>& cancel, bool prefetch)
    : sources_(sources),
      next_source_(first),
      end_source_(first + count),
      cancel_(cancel),
      prefetcher_(sources, first, count, kWorkingBufferSize, prefetch) {}

namespace {

// "Could not read recording "PATH": ", put before the system's text so that
// the message says which of the recordings it is about.
std::string recording_prefix(std::string_view verb, const std::filesystem::path& path) {
  return fill_pattern(failure_text::kRecording, {verb, path_text(path)});
}

}  // namespace

TsPacketReader::~TsPacketReader() = default;

bool TsPacketReader::open_next(EventList& pending) {
  const auto& path = sources_.path(next_source_);
  pending.push_back(event::SourceOpened{path_text(path), static_cast<uint32_t>(next_source_),
                                        static_cast<uint32_t>(sources_.count()),
                                        sources_.size(next_source_).value_or(0)});
  ++next_source_;
  if (Status opened = prefetcher_.open(); !opened) {
    status_ = opened.with_prefix(recording_prefix(failure_text::kOpen, path));
    return false;
  }
  file_open_ = true;
  return true;
}

bool TsPacketReader::refill(EventList& pending) {
  // The unread bytes become the start of the working buffer; they stay where
  // they are in the ring.
  prefetcher_.drop_front(pos_);
  buf_ = prefetcher_.window_data();
  filled_ -= pos_;
  pos_ = 0;
  bool ended = false;
  while (filled_ < kWorkingBufferSize) {
    if (!file_open_) {
      if (next_source_ >= end_source_) {
        ended = true;
        break;
      }
      // Opened only now, when its bytes are needed: its event lands among the
      // events of the packets before it, and its error surfaces here.
      if (!open_next(pending)) return false;
    }
    // A source without a size (a pipe, which may send slowly) is parsed as
    // it comes once the packet size is known: what is there is worked on
    // rather than waited with until the buffer is full. A file is always
    // read to a full buffer, so that where its events land never depends on
    // how fast it is read.
    if (size_detected_ && filled_ > 2 * size_t{packet_size_} && !sources_.size(next_source_ - 1) &&
        !prefetcher_.has_ready()) {
      break;
    }
    size_t n = 0;
    if (Status read = prefetcher_.extend(kWorkingBufferSize - filled_, n); !read) {
      status_ =
          read.with_prefix(recording_prefix(failure_text::kRead, sources_.path(next_source_ - 1)));
      return false;
    }
    // The next file's bytes follow directly, so a packet may span two files.
    if (n == 0) file_open_ = false;
    filled_ += n;
  }
  buf_ = prefetcher_.window_data();
  if (ended) at_end_ = true;
  return true;
}

void TsPacketReader::detect_packet_size() {
  size_detected_ = true;
  const uint8_t* data = buf_;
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

TsPacketReader::Result TsPacketReader::next_packet(uint8_t* packet, EventList& pending) {
  const uint8_t* in_place = nullptr;
  const Result r = next_packet_in_place(in_place, pending);
  if (r == Result::Packet) std::memcpy(packet, in_place, kTsPacketSize);
  return r;
}

TsPacketReader::Result TsPacketReader::next_packet_in_place(const uint8_t*& packet,
                                                            EventList& pending) {
  for (;;) {
    if (cancel_.load(std::memory_order_relaxed)) return Result::NoPacket;
    if (!at_end_ && filled_ - pos_ < 2 * size_t{packet_size_}) {
      if (!refill(pending)) return Result::Error;
    }
    if (!size_detected_ && filled_ > 0) detect_packet_size();

    const size_t unread = filled_ - pos_;
    if (unread < kTsPacketSize) {
      // Only at the end of all data: a partial packet is dropped.
      consumed_ += unread;
      pos_ = filled_;
      return Result::NoPacket;
    }

    const uint8_t* data = buf_;
    if (data[pos_] == kTsSyncByte) {
      // After a loss of sync a 0x47 counts only when the next packet start
      // confirms it; near the very end there is nothing left to confirm with.
      if (!in_sync_ && pos_ + packet_size_ < filled_ && data[pos_ + packet_size_] != kTsSyncByte) {
        ++pos_;
        ++consumed_;
        continue;
      }
      in_sync_ = true;
      packet = data + pos_;
      const size_t step = std::min<size_t>(packet_size_, unread);
      pos_ += step;
      consumed_ += step;
      return Result::Packet;
    }

    in_sync_ = false;
    const void* hit = std::memchr(data + pos_, kTsSyncByte, unread);
    const size_t next =
        hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - data) : filled_;
    consumed_ += next - pos_;
    pos_ = next;
  }
}

}  // namespace zarvin
