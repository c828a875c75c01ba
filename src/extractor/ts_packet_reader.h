// Turns the recordings into one ordered stream of 188-byte transport-stream
// packets: files run together without a seam, the packet layout (188, 192 or
// 204 bytes between packet starts) is detected once, and bytes that are not at
// a confirmed packet start are stepped over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

#include "base/status.h"
#include "extractor/byte_source.h"
#include "extractor/source_prefetcher.h"
#include "extractor/ts_packet_header.h"
#include "logging/extraction_event.h"

namespace zarvin {

class TsPacketReader {
 public:
  static constexpr size_t kWorkingBufferSize = 512 * 1024;
  // Packet size detection looks for its pattern only this far into the data.
  static constexpr size_t kDetectionWindow = 64 * 1024;

  enum class Result { Packet, NoPacket, Error };

  // Reads `count` of `sources` from `first` on, in that order (already
  // sorted); nothing is opened until the first packet is asked for.
  // `prefetch` false reads each source only when its bytes are needed, on the
  // calling thread. `sources` must outlive the reader.
  TsPacketReader(ByteSources& sources, size_t first, size_t count, const std::atomic<bool>& cancel,
                 bool prefetch = true);
  // Every one of `sources`.
  TsPacketReader(ByteSources& sources, const std::atomic<bool>& cancel, bool prefetch = true)
      : TsPacketReader(sources, 0, sources.count(), cancel, prefetch) {}
  ~TsPacketReader();
  TsPacketReader(const TsPacketReader&) = delete;
  TsPacketReader& operator=(const TsPacketReader&) = delete;

  // Copies the next packet (188 bytes) into `packet`. NoPacket: all data is
  // read or the cancel flag is set. Error: opening or reading a source failed;
  // `status()` says what, naming the source. A `SourceOpened` event is
  // appended to `pending` whenever a source is opened, which happens only
  // when the working buffer needs its bytes.
  Result next_packet(uint8_t* packet, EventList& pending);
  // The same without the copy: `packet` points at the packet inside the
  // working buffer, valid until the next call.
  Result next_packet_in_place(const uint8_t*& packet, EventList& pending);
  // While reading waits for a source that sends nothing (a pipe), `idle` is
  // called on the reading thread every `every`.
  void set_idle(std::function<void()> idle, std::chrono::milliseconds every) {
    prefetcher_.set_idle(std::move(idle), every);
  }

  // Ok, or the failure that ended the reading.
  const Status& status() const { return status_; }

  // Every byte stepped over so far: delivered packets (packet_size each),
  // skipped bytes and a discarded partial packet at the end.
  uint64_t consumed() const { return consumed_; }
  uint32_t packet_size() const { return packet_size_; }

 private:
  bool refill(EventList& pending);
  bool open_next(EventList& pending);
  void detect_packet_size();

  ByteSources& sources_;
  size_t next_source_;
  const size_t end_source_;  // one past the last source read
  const std::atomic<bool>& cancel_;

  // The sources' bytes, read ahead in order; the working buffer is a window
  // of its ring.
  SourcePrefetcher prefetcher_;
  bool file_open_ = false;

  const uint8_t* buf_ = nullptr;  // the working buffer's first byte
  size_t filled_ = 0;
  size_t pos_ = 0;

  uint32_t packet_size_ = kTsPacketSize;
  bool size_detected_ = false;
  bool in_sync_ = false;
  bool at_end_ = false;
  uint64_t consumed_ = 0;
  Status status_;
};

}  // namespace zarvin
