#include "extractor/pid_discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "support/memory_sources.h"
#include "support/ts_builder.h"

namespace zarvin {
namespace {

using namespace ts_test;
namespace fs = std::filesystem;

Bytes unit_packets(uint16_t pid, const Bytes& data) {
  uint8_t cc = 0;
  return pes_unit_packets(pid, cc, data);
}

// Record bytes with one marker in the middle, as PES packets on `pid`.
Bytes marker_packets(uint16_t pid) {
  return unit_packets(pid, cat({Bytes(300, 0x00), kMarker, Bytes(300, 0x00)}));
}

// A PES unit whose marker is cut by the packet boundary: CA FE C0 end the
// first packet, DE F0 0D begin the second.
Bytes split_marker_first(uint16_t pid, unsigned cc) {
  return packet(Ts().pid(pid).cc(cc).start().payload(
      cat({pes_header(), kFrameHeader, Bytes(165, 0x00), {0xCA, 0xFE, 0xC0}})));
}
Bytes split_marker_second(uint16_t pid, unsigned cc) {
  return packet(Ts().pid(pid).cc(cc).payload(cat({{0xDE, 0xF0, 0x0D}, Bytes(181, 0x00)})));
}

class PidDiscoveryTest : public ::testing::Test {
 protected:
  // Recordings in memory, by name; each search reads the ones it is given.
  fs::path write(const std::string& name, Bytes bytes) {
    shelf[name] = Shelved{std::move(bytes), 0, 0};
    return name;
  }
  fs::path missing(const std::string& name) {
    shelf[name] = Shelved{{}, ENOENT, 0};
    return name;
  }
  fs::path unreadable(const std::string& name) {
    shelf[name] = Shelved{{}, 0, EISDIR};
    return name;
  }
  testing::MemorySources sources_of(const std::vector<fs::path>& names) {
    testing::MemorySources sources;
    for (const fs::path& name : names) {
      const Shelved& s = shelf.at(name.string());
      if (s.open_error != 0) {
        sources.add_unopenable(name.string(), s.open_error);
      } else if (s.read_error != 0) {
        sources.add_failing(name.string(), s.bytes, s.read_error);
      } else {
        sources.add(name.string(), s.bytes);
      }
    }
    return sources;
  }

  DiscoveryResult discover(const std::vector<fs::path>& names, std::optional<uint64_t> budget,
                           std::span<const uint16_t> candidates = kDataPidCandidates,
                           bool stop_once_decided = false) {
    testing::MemorySources sources = sources_of(names);
    return discover_pid(
        sources, candidates, budget, cancel,
        [this](const ExtractionEvent& e) { events.push_back(e); }, stop_once_decided);
  }

  struct Shelved {
    Bytes bytes;
    int open_error;
    int read_error;
  };
  std::map<std::string, Shelved> shelf;
  std::atomic<bool> cancel{false};
  EventList events;
};

struct ChoiceCase {
  const char* name;
  Bytes stream;
  std::vector<uint16_t> candidates;
  bool found;
  uint16_t pid;
};

class PidChoice : public PidDiscoveryTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(PidChoice, FirstCandidateWithAMarkerWins) {
  const ChoiceCase& c = GetParam();
  const auto result = discover({write("rec.ts", c.stream)}, kHeadScanPackets, c.candidates);
  EXPECT_EQ(result.found, c.found);
  if (c.found) {
    EXPECT_EQ(result.pid, c.pid);
  }
  EXPECT_FALSE(result.head_limited);
}

const std::vector<uint16_t> kRunOrder(std::begin(kDataPidCandidates), std::end(kDataPidCandidates));

INSTANTIATE_TEST_SUITE_P(
    Cases, PidChoice,
    ::testing::Values(
        ChoiceCase{"both_carry_markers",
                   cat({marker_packets(kPidB), null_packets(5), marker_packets(kPidA)}), kRunOrder,
                   true, kPidA},
        ChoiceCase{"only_258", cat({null_packets(5), marker_packets(kPidB), null_packets(5)}),
                   kRunOrder, true, kPidB},
        ChoiceCase{"order_of_candidates_decides",
                   cat({marker_packets(kPidA), marker_packets(kPidB)}),
                   {kPidB, kPidA},
                   true,
                   kPidB},
        ChoiceCase{"marker_on_another_pid", cat({marker_packets(0x0100), null_packets(5)}),
                   kRunOrder, false, 0},
        ChoiceCase{"no_marker", cat({unit_packets(kPidA, Bytes(500, 0xCA)), null_packets(5)}),
                   kRunOrder, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
  const char* name;
  Bytes between;
  unsigned second_cc;
  bool counted;
};

class SplitMarker : public PidDiscoveryTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitMarker, CountedOnlyWithoutLostDataBetweenItsHalves) {
  const SplitCase& c = GetParam();
  const Bytes stream = cat({split_marker_first(kPidA, 0), c.between,
                            split_marker_second(kPidA, c.second_cc), null_packets(3)});
  const auto result = discover({write("rec.ts", stream)}, std::nullopt);
  EXPECT_EQ(result.found, c.counted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitMarker,
    ::testing::Values(SplitCase{"contiguous", {}, 1, true},
                      SplitCase{"other_pid_between", null_packets(2), 1, true},
                      SplitCase{"duplicate_between", split_marker_first(kPidA, 0), 1, true},
                      SplitCase{"no_payload_between", packet(Ts().cc(5).afc(2)), 1, true},
                      SplitCase{"transport_error_between",
                                packet(Ts().cc(1).tei().payload(Bytes(184, 0))), 1, false},
                      SplitCase{"counter_jump", {}, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PidDiscoveryTest, SmallRecordingsAreReadWholeAsOneStream) {
  // Budget 100 packets, so each file may hold 100 x 188 bytes; these hold 60
  // packets each, 180 in all, and the marker spans the first two files.
  const std::vector<fs::path> sources = {
      write("a.ts", cat({null_packets(59), split_marker_first(kPidA, 0)})),
      write("b.ts", cat({split_marker_second(kPidA, 1), null_packets(59)})),
      write("c.ts", null_packets(60)),
  };
  const auto result = discover(sources, 100);
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.pid, kPidA);
  EXPECT_FALSE(result.head_limited);
}

TEST_F(PidDiscoveryTest, AFileOfExactlyTheBudgetIsStillSmall) {
  const std::vector<fs::path> sources = {
      write("a.ts", cat({null_packets(99), split_marker_first(kPidA, 0)})),
      write("b.ts", cat({split_marker_second(kPidA, 1), null_packets(5)})),
  };
  const auto result = discover(sources, 100);
  EXPECT_TRUE(result.found);
  EXPECT_FALSE(result.head_limited);
}

TEST_F(PidDiscoveryTest, LargeRecordingsAreReadUpToTheirBudgetEach) {
  // 150 packets exceed the budget of 100: each file is its own group.
  const auto late_marker = write("a.ts", cat({null_packets(110), marker_packets(kPidA)}));
  const auto early_marker = write("b.ts", cat({marker_packets(kPidB), null_packets(5)}));

  auto result = discover({late_marker}, 100);
  EXPECT_FALSE(result.found);
  EXPECT_TRUE(result.head_limited);

  result = discover({late_marker, early_marker}, 100);
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.pid, kPidB);
  EXPECT_TRUE(result.head_limited);

  // Without a budget everything is read.
  result = discover({late_marker}, std::nullopt);
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.pid, kPidA);
  EXPECT_FALSE(result.head_limited);
}

TEST_F(PidDiscoveryTest, AMarkerDoesNotSpanTwoGroups) {
  // An unreadable source splits the scan into one group per file, each
  // starting with an empty window; discovery itself does not fail.
  const std::vector<fs::path> halves = {
      write("a.ts", cat({null_packets(5), split_marker_first(kPidA, 0)})),
      write("b.ts", cat({split_marker_second(kPidA, 1), null_packets(5)})),
  };
  EXPECT_TRUE(discover(halves, 100).found);
  const auto result = discover({halves[0], halves[1], missing("missing.ts")}, 100);
  EXPECT_FALSE(result.found);
  EXPECT_FALSE(result.head_limited);
}

struct LimitCase {
  size_t packets;
  bool limited;
};

class GroupLimit : public PidDiscoveryTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(GroupLimit, AGroupThatReadsItsWholeBudgetCountsAsLimited) {
  // The first file is large by size (garbage) but short in packets, so the
  // files are grouped singly and only the second can reach the limit.
  const Bytes garbage(20'000, 0x01);
  const std::vector<fs::path> sources = {write("a.ts", cat({null_packets(10), garbage})),
                                         write("b.ts", null_packets(GetParam().packets))};
  EXPECT_EQ(discover(sources, 100).head_limited, GetParam().limited);
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupLimit,
                         ::testing::Values(LimitCase{99, false}, LimitCase{100, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.packets) + "_packets";
                         });

TEST(PerFilePacketBudget, IsAnEvenShareButAtLeast50000) {
  struct Case {
    uint64_t budget;
    size_t sources;
    uint64_t expected;
  };
  const Case cases[] = {
      {400'000, 0, 400'000}, {400'000, 1, 400'000}, {400'000, 2, 200'000},
      {400'000, 7, 57'142},  {400'000, 8, 50'000},  {400'000, 100, 50'000},
      {120'000, 3, 50'000},  {30'000, 3, 30'000},   {100, 5, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(per_file_packet_budget(c.budget, c.sources), c.expected)
        << c.budget << " / " << c.sources;
}

TEST_F(PidDiscoveryTest, StoppingOnceDecidedGivesTheSameAnswerSooner) {
  // Markers early in the first 4096 packets; whether the scan read on is
  // told by the scanning reports, which start at the 4096th packet.
  struct Case {
    const char* label;
    Bytes stream;
    bool stops_early;
    uint16_t pid;
  };
  const Bytes filler = null_packets(3 * 4096);
  const Case cases[] = {
      {"the first candidate decides at once", cat({marker_packets(kPidA), filler}), true, kPidA},
      {"the second candidate's marker decides nothing",
       cat({marker_packets(kPidB), filler, marker_packets(kPidA)}), false, kPidA},
      {"no marker: everything is read", filler, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto file = write("rec.ts", c.stream);
    const auto plain = discover({file}, std::nullopt);
    events.clear();
    const auto early = discover({file}, std::nullopt, kDataPidCandidates,
                                /*stop_once_decided=*/true);
    EXPECT_EQ(early.found, plain.found);
    EXPECT_EQ(early.pid, plain.pid);
    if (c.pid != 0) {
      EXPECT_EQ(early.pid, c.pid);
    }
    EXPECT_EQ(events.empty(), c.stops_early);
  }
}

TEST_F(PidDiscoveryTest, ScanningIsFirstReportedAt4096Packets) {
  const auto short_file = write("a.ts", null_packets(4095));
  discover({short_file}, std::nullopt);
  EXPECT_TRUE(events.empty());

  const auto file = write("b.ts", null_packets(3 * 4096 + 10));
  discover({file}, std::nullopt);
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0], ExtractionEvent(event::Scanning{4096 * 188, (3 * 4096 + 10) * 188}));
  // Later reports wait 250 ms, far longer than this scan may take.
  EXPECT_LE(events.size(), 3u);
}

TEST_F(PidDiscoveryTest, ScanningCountsPacketsAndBytesOverAllGroups) {
  // Budget 3000: the first file stops at 3000 packets, the 4096th packet is
  // the second file's 1096th.
  const std::vector<fs::path> sources = {write("a.ts", null_packets(3500)),
                                         write("b.ts", null_packets(2000))};
  const auto result = discover(sources, 3000);
  EXPECT_TRUE(result.head_limited);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ExtractionEvent(event::Scanning{(3000 + 1096) * 188, (3500 + 2000) * 188}));
}

TEST_F(PidDiscoveryTest, TotalBytesCountsUnreadableSourcesAsZero) {
  // The missing source puts each file in its own group, so the first one is
  // read before the second fails to open.
  const std::vector<fs::path> sources = {write("a.ts", null_packets(4100)), missing("missing.ts")};
  discover(sources, 5000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Scanning>(events[0]).total_bytes, 4100u * 188);
}

TEST_F(PidDiscoveryTest, CancelReturnsNotFoundAtOnce) {
  const auto file = write("a.ts", cat({marker_packets(kPidA), null_packets(3 * 4096)}));
  cancel = true;
  EXPECT_FALSE(discover({file}, std::nullopt).found);
  EXPECT_TRUE(events.empty());

  // Cancelled during the scan, after the marker was seen: still not found,
  // and nothing more is read.
  cancel = false;
  testing::MemorySources sources = sources_of({file});
  const auto result = discover_pid(sources, kDataPidCandidates, std::nullopt, cancel,
                                   [&](const ExtractionEvent& e) {
                                     events.push_back(e);
                                     cancel = true;
                                   });
  EXPECT_FALSE(result.found);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(PidDiscoveryTest, AReadErrorEndsTheGroupQuietly) {
  const auto folder = unreadable("folder.ts");
  // A large first file delivers its first buffer of packets before the
  // folder is reached; the markers in it count.
  const auto large = write("a.ts", cat({marker_packets(kPidA), null_packets(3000)}));
  auto result = discover({large, folder}, std::nullopt);
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.pid, kPidA);

  // Small files are all opened by the first refill, so the folder's error
  // ends the group before any packet.
  const auto small = write("b.ts", marker_packets(kPidA));
  result = discover({small, folder}, std::nullopt);
  EXPECT_FALSE(result.found);
}

TEST(MarkerWindow, CountsTheSameWhicheverWayTheBytesArrive) {
  // Markers at the start, back to back, straddling every chunk boundary, and
  // near misses; fed whole, byte by byte and in chunks of every size.
  const Bytes bytes = cat({kMarker,
                           kMarker,
                           {0xCA, 0xFE, 0xC0, 0xDE, 0xF0},
                           kMarker,
                           {0xCA, 0xCA},
                           kMarker,
                           Bytes(7, 0x00),
                           {0xFE, 0xC0, 0xDE, 0xF0, 0x0D},
                           kMarker});
  for (size_t chunk = 1; chunk <= bytes.size(); ++chunk) {
    MarkerWindow window;
    for (size_t at = 0; at < bytes.size(); at += chunk)
      window.data(std::span<const uint8_t>(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
    EXPECT_EQ(window.markers(), 5u) << "chunks of " << chunk;
  }
}

TEST(MarkerWindow, AGapEmptiesTheWindow) {
  MarkerWindow window;
  window.data(Bytes{0xCA, 0xFE, 0xC0});
  window.gap(LostBytes{});
  window.data(Bytes{0xDE, 0xF0, 0x0D});
  EXPECT_EQ(window.markers(), 0u);
  window.data(Bytes{0xCA, 0xFE, 0xC0});
  window.data(Bytes{0xDE, 0xF0, 0x0D});
  EXPECT_EQ(window.markers(), 1u);
}

}  // namespace
}  // namespace zarvin
