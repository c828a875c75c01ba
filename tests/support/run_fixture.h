// Whole runs of the engine in tests: generated recordings with their record
// stream, hand-made packet streams, a run that collects every event, and a
// readable form of events for comparisons.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "extractor/batch_limits.h"
#include "logging/extraction_event.h"
#include "support/recording.h"

namespace zarvin::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kRecordMarker[6] = {0xCA, 0xFE, 0xC0, 0xDE, 0xF0, 0x0D};

// A generated recording together with the record stream its data PID carries
// (the generator's --record-stream, every byte as sent before packet faults).
struct Generated {
  Recording recording;
  Bytes stream;

  const nlohmann::json& manifest() const { return recording.manifest; }
  const nlohmann::json& record(size_t r) const { return manifest().at("records").at(r); }
  size_t record_count() const { return manifest().at("records").size(); }
  uint64_t record_offset(size_t r) const;
  // Marker(s) plus the 18 header bytes.
  uint64_t prefix_size(size_t r) const;
  uint64_t name_offset(size_t r) const { return record_offset(r) + prefix_size(r); }
  uint64_t body_offset(size_t r) const;
  uint64_t body_size(size_t r) const;
  Bytes name_bytes(size_t r) const;
  // The body as the stream carries it (planted markers included), cut where
  // the stream ends.
  Bytes body(size_t r) const;
  uint64_t total_bytes() const { return manifest().at("total_bytes").get<uint64_t>(); }
};

// Runs the generator `tsgen` with `args` plus the recording path, the
// manifest and the record stream, all under `dir`.
Generated generate(const std::filesystem::path& tsgen, const std::filesystem::path& dir,
                   const std::vector<std::string>& args, std::string_view name = "recording.ts");

// Where each payload packet of the data PID lies in the record stream, by its
// index among the data packets as generated. Found by generating the same
// recording once more (under `dir`) with every packet scrambled, which marks
// every packet in the manifest without moving any.
struct PacketSpan {
  uint64_t stream_offset = 0;
  uint64_t stream_bytes = 0;
  bool unit_start = false;
};
std::vector<PacketSpan> data_packet_map(const std::filesystem::path& tsgen,
                                        const std::filesystem::path& dir,
                                        const std::vector<std::string>& args);

// Builds transport-stream packets by hand.
class PacketWriter {
 public:
  // Record bytes as plain payload packets on `pid` (no PES wrapping, so they
  // reach the parser unchanged), with a running continuity counter. The last
  // packet is padded with an adaptation field.
  void data(uint16_t pid, std::span<const uint8_t> bytes);
  // `count` null packets.
  void nulls(uint64_t count);
  const Bytes& bytes() const { return bytes_; }
  uint64_t packets() const { return bytes_.size() / 188; }

 private:
  void packet(uint16_t pid, std::span<const uint8_t> payload);
  Bytes bytes_;
  uint8_t cc_[8192] = {};
};

// One record: marker, reserved bytes, lengths, name, body.
Bytes record_bytes(std::string_view name, std::span<const uint8_t> body);
// Seeded bytes that never hold the record marker.
Bytes pattern_bytes(size_t size, uint32_t seed);

// Runs the engine over `sources` into `output_dir` on this thread. `on_event`
// sees each event as it is emitted (it may set `cancel`). The expectations
// the tests write out are those of keeping the best single copy, so the
// rebuild from damaged copies is off unless asked for. `update` runs in
// update mode, and `notes` (when given) collects the session-log notes.
EventList run_engine_events(std::vector<std::filesystem::path> sources,
                            const std::filesystem::path& output_dir,
                            std::atomic<bool>* cancel = nullptr,
                            const std::function<void(const ExtractionEvent&)>& on_event = {},
                            std::optional<BatchLimits> batching = BatchLimits{},
                            bool rebuild_from_copies = false, bool update = false,
                            std::vector<std::string>* notes = nullptr);

// The event's JSON with the run time zeroed, so whole runs compare exactly.
std::string describe(const ExtractionEvent& e);
std::vector<std::string> describe(const EventList& events);

// Compares two runs event by event (run time ignored) and shows where they
// part.
::testing::AssertionResult same_events(const EventList& actual, const EventList& expected);

// Events of the given tag.
template <class T>
std::vector<T> events_of(const EventList& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const T* v = std::get_if<T>(&e)) out.push_back(*v);
  }
  return out;
}

// The events with sourceOpened, progress and scanning left out.
EventList without_reader_events(const EventList& events);

Bytes from_hex(std::string_view hex);

// Everything under `dir` (regular files, relative names with "/").
std::vector<std::string> list_files(const std::filesystem::path& dir);

}  // namespace zarvin::testing
