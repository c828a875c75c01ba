/*
 * Finds the data PID by counting record markers in the bytes of each candidate. `make_groups`
 * decides which sources are read as one stream and how many packets of each are read; a packet
 * goes to the candidate with its PID, whose channel feeds that candidate's `MarkerWindow`. The
 * first candidate in the given order with a marker wins, however many markers the others have. A
 * cancelled search gives a default result, not a partial one.
 */
#include "extractor/pid_discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "extractor/record_format.h"
#include "extractor/ts_packet_reader.h"

namespace zarvin {

namespace {

// The marker as a number, its first byte highest.
constexpr uint64_t marker_bits() {
  uint64_t bits = 0;
  for (uint8_t b : kRecordMarker) bits = (bits << 8) | b;
  return bits;
}
constexpr uint64_t kMarkerBits = marker_bits();
// 48 one bits for the six-byte marker, so older bytes drop out of the window. The fives and sixes
// in `MarkerWindow` hold for that length only.
constexpr uint64_t kWindowMask = (uint64_t{1} << (8 * kRecordMarker.size())) - 1;
constexpr uint64_t kMinPerFileBudget = 50'000;
constexpr uint64_t kScanningEveryPackets = 4096;
constexpr auto kScanningInterval = std::chrono::milliseconds(250);

struct Candidate {
  uint16_t pid = 0;
  DataPidChannel channel;  // its counts do not matter here
  MarkerWindow window;
};

// Sources [first, first + count) read as one stream.
struct Group {
  size_t first = 0;
  size_t count = 0;
  std::optional<uint64_t> packet_limit;
};

std::vector<Group> make_groups(const ByteSources& sources, std::optional<uint64_t> head_budget) {
  if (!head_budget) return {Group{0, sources.count(), std::nullopt}};
  const uint64_t per_file = per_file_packet_budget(*head_budget, sources.count());
  bool all_small = true;
  for (size_t i = 0; i < sources.count(); ++i) {
    const auto size = sources.size(i);
    uint64_t limit_bytes;
    // A budget too large to express in bytes covers any file.
    const bool covers_any = __builtin_mul_overflow(per_file, uint64_t{188}, &limit_bytes);
    // An unknown size counts as too large. At 50,000 packets per file the limit is 9,400,000
    // bytes, and a file of exactly that size is still small.
    if (!size || (!covers_any && *size > limit_bytes)) {
      all_small = false;
      break;
    }
  }
  // Small recordings are read whole, as one stream, so that a record split
  // between two of them is still seen.
  if (all_small) return {Group{0, sources.count(), std::nullopt}};
  std::vector<Group> groups;
  groups.reserve(sources.count());
  for (size_t i = 0; i < sources.count(); ++i) groups.push_back(Group{i, 1, per_file});
  return groups;
}

}  // namespace

void MarkerWindow::push(uint8_t b) {
  window_ = ((window_ << 8) | b) & kWindowMask;
  if (fill_ < 6) ++fill_;
  if (fill_ == 6 && window_ == kMarkerBits) ++markers_;
}

void MarkerWindow::data(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  // Markers that end in the first five bytes begin in the window.
  const size_t head = std::min<size_t>(n, 5);
  for (size_t i = 0; i < head; ++i) push(p[i]);
  if (n <= 5) return;
  // The rest lie wholly inside `bytes`: search for their first byte.
  const size_t last_start = n - 6;
  size_t s = 0;
  while (s <= last_start) {
    const void* hit = std::memchr(p + s, kRecordMarker[0], last_start - s + 1);
    if (!hit) break;
    s = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    if (std::memcmp(p + s, kRecordMarker.data(), kRecordMarker.size()) == 0) ++markers_;
    ++s;
  }
  // The last six bytes become the window without a comparison, as a marker there is already
  // counted. They let `push` find a marker that runs on into the next call.
  uint64_t w = 0;
  for (size_t i = n - 6; i < n; ++i) w = (w << 8) | p[i];
  window_ = w;
  fill_ = 6;
}

uint64_t per_file_packet_budget(uint64_t head_budget, size_t source_count) {
  const uint64_t share = head_budget / std::max<uint64_t>(source_count, 1);
  // A file gets fewer than 50,000 packets only when the whole budget is smaller, so the shares may
  // add up to more than the budget: 200,000 over 10 files gives 50,000 each, not 20,000.
  return std::max(share, std::min(head_budget, kMinPerFileBudget));
}

DiscoveryResult discover_pid(ByteSources& sources, std::span<const uint16_t> candidates,
                             std::optional<uint64_t> head_budget, const std::atomic<bool>& cancel,
                             const std::function<void(const ExtractionEvent&)>& scanning_sink,
                             bool stop_once_decided) {
  using Clock = std::chrono::steady_clock;
  DiscoveryResult result;

  uint64_t total_bytes = 0;
  for (size_t i = 0; i < sources.count(); ++i) total_bytes += sources.size(i).value_or(0);

  std::vector<Candidate> cands(candidates.size());
  for (size_t k = 0; k < candidates.size(); ++k) cands[k].pid = candidates[k];

  uint64_t packets_total = 0;
  uint64_t finished_bytes = 0;
  std::optional<Clock::time_point> last_scanning;
  uint8_t packet[kTsPacketSize];
  EventList opened;  // the reader's sourceOpened events are not reported here

  for (const Group& group : make_groups(sources, head_budget)) {
    TsPacketReader reader(sources, group.first, group.count, cancel, true);
    for (Candidate& c : cands) {
      c.channel.restart();
      c.window.clear();
    }
    uint64_t packets_in_group = 0;
    for (;;) {
      // Checked before the read, so a file with exactly the limit also sets `head_limited`.
      if (group.packet_limit && packets_in_group >= *group.packet_limit) {
        result.head_limited = true;
        break;
      }
      if (cancel.load(std::memory_order_relaxed)) return {};
      const auto got = reader.next_packet(packet, opened);
      opened.clear();
      if (got != TsPacketReader::Result::Packet) {
        // The reader is given `cancel` too: without this second look, a read ended by it could
        // pass for the end of the data.
        if (cancel.load(std::memory_order_relaxed)) return {};
        break;  // end of the group's data, or an error the run reports later
      }
      ++packets_in_group;
      ++packets_total;

      const TsPacketHeader header(packet);
      for (Candidate& c : cands) {
        if (c.pid != header.pid) continue;
        c.channel.on_packet(header, c.window);
        // Only the first candidate can end the search early, since a marker on a later one could
        // still be outranked by it.
        if (stop_once_decided && &c == &cands.front() && c.window.markers() > 0) {
          result.found = true;
          result.pid = c.pid;
          return result;
        }
        break;
      }

      // The clock is read once per 4096 packets, not for each one. The first report comes at
      // packet 4096, whatever time has passed.
      if (packets_total % kScanningEveryPackets == 0) {
        const auto now = Clock::now();
        if (!last_scanning || now - *last_scanning >= kScanningInterval) {
          last_scanning = now;
          scanning_sink(event::Scanning{finished_bytes + reader.consumed(), total_bytes});
        }
      }
    }
    finished_bytes += reader.consumed();
  }

  for (const Candidate& c : cands) {
    if (c.window.markers() > 0) {
      result.found = true;
      result.pid = c.pid;
      break;
    }
  }
  return result;
}

}  // namespace zarvin
