/*
 * Supplies tests with recordings, expected bytes and whole engine runs, and turns the events of a
 * run into comparable text. A Generated couples the generator's manifest with the record stream
 * read back from disk, and its accessors compute offsets into that stream from manifest fields.
 * Streams made by hand go from record_bytes and pattern_bytes through PacketWriter, which keeps a
 * continuity counter per PID. run_engine_events collects what the engine emits, and same_events
 * compares two such collections through describe, which zeroes the run time.
 */
#include "support/run_fixture.h"

#include <algorithm>
#include <stdexcept>

#include "extractor/extraction_run.h"
#include "support/ts_builder.h"

namespace zarvin::testing {

namespace fs = std::filesystem;

uint64_t Generated::record_offset(size_t r) const {
  return record(r).at("stream_offset").get<uint64_t>();
}

uint64_t Generated::prefix_size(size_t r) const {
  // A single marker gives 6 + 18 = 24 and a doubled one 12 + 18 = 30; the 18 are two reserved
  // bytes and two 8-byte lengths.
  return (record(r).at("double_marker").get<bool>() ? 12 : 6) + 18;
}

uint64_t Generated::body_offset(size_t r) const {
  // The name's length is counted from the bytes really sent and not from name_len, because a
  // record with a bad header states a length that differs from them.
  return name_offset(r) + from_hex(record(r).at("name_hex").get<std::string>()).size();
}

uint64_t Generated::body_size(size_t r) const { return record(r).at("body_size").get<uint64_t>(); }

Bytes Generated::name_bytes(size_t r) const {
  return from_hex(record(r).at("name_hex").get<std::string>());
}

Bytes Generated::body(size_t r) const {
  // Both ends are clamped to the stream. A body at 130 of size 50 in a stream of 150 bytes yields
  // 20 bytes, and one that would start past the end yields none.
  const uint64_t from = std::min<uint64_t>(body_offset(r), stream.size());
  const uint64_t to = std::min<uint64_t>(body_offset(r) + body_size(r), stream.size());
  return Bytes(stream.begin() + static_cast<ptrdiff_t>(from),
               stream.begin() + static_cast<ptrdiff_t>(to));
}

Generated generate(const fs::path& tsgen, const fs::path& dir, const std::vector<std::string>& args,
                   std::string_view name) {
  fs::create_directories(dir);
  std::vector<std::string> all(args);
  const fs::path stream_path = dir / "record-stream.bin";
  all.insert(all.end(), {"--record-stream", stream_path.string()});
  // In this order: the generator writes the stream file.
  Generated g{make_recording(tsgen, dir, all, name), read_bytes(stream_path)};
  fs::remove(stream_path);
  fs::remove(dir / "manifest.json");
  return g;
}

std::vector<PacketSpan> data_packet_map(const fs::path& tsgen, const fs::path& dir,
                                        const std::vector<std::string>& args) {
  fs::create_directories(dir);
  std::vector<std::string> probe_args(args);
  probe_args.insert(probe_args.end(), {"--scramble", "1"});
  const Recording probe = make_recording(tsgen, dir, probe_args, "probe.ts");
  std::vector<PacketSpan> map;
  for (const auto& fault : probe.manifest.at("faults")) {
    if (fault.at("type") != "scramble") continue;
    const uint64_t index = fault.at("data_packet").get<uint64_t>();
    if (map.size() <= index) map.resize(index + 1);
    map[index] = {fault.at("stream_offset").get<uint64_t>(),
                  fault.at("stream_bytes").get<uint64_t>(), fault.at("unit_start").get<bool>()};
  }
  for (const fs::path& f : probe.files) fs::remove(f);
  fs::remove(dir / "manifest.json");
  return map;
}

void PacketWriter::packet(uint16_t pid, std::span<const uint8_t> payload) {
  // The counter is a byte that wraps at 256, a multiple of 16, so the low four bits that cc()
  // keeps run on from 15 to 0 without a jump.
  const Bytes p = ts_test::packet(ts_test::Ts()
                                      .pid(pid)
                                      .cc(cc_[pid & 0x1FFF]++)
                                      .payload(Bytes(payload.begin(), payload.end())));
  bytes_.insert(bytes_.end(), p.begin(), p.end());
}

void PacketWriter::data(uint16_t pid, std::span<const uint8_t> bytes) {
  // 400 bytes become payloads of 184, 184 and 32. The last packet then gets an adaptation field of
  // length 151, so its payload starts at 156 and ends at 188.
  for (size_t pos = 0; pos < bytes.size(); pos += 184) {
    packet(pid, bytes.subspan(pos, std::min<size_t>(184, bytes.size() - pos)));
  }
}

void PacketWriter::nulls(uint64_t count) {
  const Bytes p = ts_test::packet(ts_test::Ts().pid(ts_test::kNullPid).payload(Bytes(184, 0xFF)));
  for (uint64_t i = 0; i < count; ++i) bytes_.insert(bytes_.end(), p.begin(), p.end());
}

Bytes record_bytes(std::string_view name, std::span<const uint8_t> body) {
  Bytes out(std::begin(kRecordMarker), std::end(kRecordMarker));
  out.push_back(0);
  out.push_back(0);
  auto le64 = [&](uint64_t v) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  le64(name.size());
  le64(body.size());
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes pattern_bytes(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after a short period.
    // Seed 0 starts from 12345 and gives 5 as its first byte.
    b = static_cast<uint8_t>(x >> 24);
    // 0xCA never appears, so no marker can either.
    if (b == 0xCA) b = 0xCB;
  }
  return out;
}

EventList run_engine_events(std::vector<fs::path> sources, const fs::path& output_dir,
                            std::atomic<bool>* cancel,
                            const std::function<void(const ExtractionEvent&)>& on_event,
                            std::optional<BatchLimits> batching, bool rebuild_from_copies,
                            bool update, std::vector<std::string>* notes) {
  std::atomic<bool> never(false);
  EventList events;
  RunOptions options;
  options.note = [&](std::string_view line) {
    if (notes) notes->emplace_back(line);
  };
  options.batching = batching;
  options.rebuild_from_copies = rebuild_from_copies;
  options.update = update;
  run_engine(
      std::move(sources), output_dir, cancel ? *cancel : never,
      [&](ExtractionEvent e) {
        // The callback must see the event before the move below empties it.
        if (on_event) on_event(e);
        events.push_back(std::move(e));
      },
      options);
  return events;
}

std::string describe(const ExtractionEvent& e) {
  if (const auto* f = std::get_if<event::Finished>(&e)) {
    event::Finished copy = *f;
    copy.counters.elapsed_ms = 0;
    return event_to_json(copy);
  }
  return event_to_json(e);
}

std::vector<std::string> describe(const EventList& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

::testing::AssertionResult same_events(const EventList& actual, const EventList& expected) {
  const std::vector<std::string> a = describe(actual), e = describe(expected);
  if (a == e) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < e.size() && a[i] == e[i]) ++i;
  auto failure = ::testing::AssertionFailure();
  failure << "the runs differ from event " << i << " on (" << a.size() << " events, " << e.size()
          << " expected)\n";
  // If five events match and two more were expected, i is 5 and positions 5 and 6 are shown with
  // "(none)" as what was got. At most six positions are printed.
  for (size_t k = i; k < std::max(a.size(), e.size()) && k < i + 6; ++k) {
    failure << "  [" << k << "] got      " << (k < a.size() ? a[k] : "(none)") << "\n";
    failure << "  [" << k << "] expected " << (k < e.size() ? e[k] : "(none)") << "\n";
  }
  return failure;
}

EventList without_reader_events(const EventList& events) {
  EventList out;
  for (const auto& e : events) {
    if (std::holds_alternative<event::SourceOpened>(e) ||
        std::holds_alternative<event::Progress>(e) || std::holds_alternative<event::Scanning>(e)) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  Bytes out;
  // Digits are taken in pairs, so an odd last one is left out: "CAF" gives the single byte CA. A
  // pair with a character that is no hex digit throws.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

std::vector<std::string> list_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overloads a missing folder does not throw: the iterator is then the end
  // iterator and the result is empty.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zarvin::testing
