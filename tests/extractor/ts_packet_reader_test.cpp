#include "extractor/ts_packet_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/path_text.h"
#include "extractor/recording_sources.h"
#include "support/memory_sources.h"
#include "support/ts_builder.h"

namespace zarvin {
namespace {

using namespace ts_test;
namespace fs = std::filesystem;
using Result = TsPacketReader::Result;

// A packet whose counter and payload tell it apart; no 0x47 outside byte 0.
Bytes numbered_packet(size_t i) {
  Bytes payload(184);
  for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>((i * 7 + k) % 0x40);
  return packet(Ts().pid(static_cast<uint16_t>(0x100 + i % 0x40))
                    .cc(static_cast<unsigned>(i))
                    .payload(payload));
}

std::vector<Bytes> numbered_packets(size_t n) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) out.push_back(numbered_packet(i));
  return out;
}

Bytes join(const std::vector<Bytes>& packets, size_t from = 0, size_t to = SIZE_MAX) {
  Bytes out;
  for (size_t i = from; i < std::min(to, packets.size()); ++i)
    out.insert(out.end(), packets[i].begin(), packets[i].end());
  return out;
}

// Reads everything, failing the test on an error.
struct Drained {
  std::vector<Bytes> packets;
  EventList events;
};

Drained drain(TsPacketReader& reader) {
  Drained d;
  std::array<uint8_t, 188> buf;
  for (;;) {
    const Result r = reader.next_packet(buf.data(), d.events);
    if (r == Result::Error) {
      ADD_FAILURE() << "read error: " << reader.status().message();
      break;
    }
    if (r == Result::NoPacket) break;
    d.packets.emplace_back(buf.begin(), buf.end());
  }
  return d;
}

class TsPacketReaderTest : public ::testing::Test {
 protected:
  testing::MemorySources sources;
  std::atomic<bool> cancel{false};
};

struct LayoutCase {
  uint32_t unit_size;
  size_t leading_garbage;
};

class PacketLayout : public TsPacketReaderTest, public ::testing::WithParamInterface<LayoutCase> {};

// Units of 192 bytes carry 4 bytes in front of the packet, units of 204
// bytes 16 behind it. The recording starts with the tail of a cut unit.
TEST_P(PacketLayout, DetectsTheUnitSizeAndDeliversEveryPacket) {
  const auto [unit_size, garbage] = GetParam();
  // Enough units to pass through the working buffer more than once.
  const auto packets = numbered_packets(3000);
  Bytes file;
  for (size_t i = 0; i < garbage; ++i) file.push_back(static_cast<uint8_t>(0x10 + i % 0x30));
  for (const auto& p : packets) {
    if (unit_size == 192) file.insert(file.end(), {0x00, 0x11, 0x22, 0x33});
    file.insert(file.end(), p.begin(), p.end());
    if (unit_size == 204) file.insert(file.end(), 16, 0xAA);
  }
  sources.add("rec.ts", file);
  TsPacketReader reader(sources, cancel);
  const Drained d = drain(reader);

  EXPECT_EQ(reader.packet_size(), unit_size);
  ASSERT_EQ(d.packets.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(d.packets[i], packets[i]) << "packet " << i;
  EXPECT_EQ(reader.consumed(), file.size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, PacketLayout,
                         ::testing::Values(LayoutCase{188, 0}, LayoutCase{188, 101},
                                           LayoutCase{192, 0}, LayoutCase{192, 77},
                                           LayoutCase{204, 0}, LayoutCase{204, 150}),
                         [](const auto& info) {
                           return std::to_string(info.param.unit_size) + "_garbage" +
                                  std::to_string(info.param.leading_garbage);
                         });

TEST_F(TsPacketReaderTest, TooFewPacketsToDetectKeeps188AndTakesOnlyTheUnconfirmableLastStart) {
  // Three 192-byte units cannot show four more sync bytes: the size stays
  // 188, every start is refuted by the prefix one packet later, except the
  // last, which has nothing behind it to refute it.
  const auto packets = numbered_packets(3);
  Bytes file;
  for (const auto& p : packets) {
    file.insert(file.end(), {0x00, 0x11, 0x22, 0x33});
    file.insert(file.end(), p.begin(), p.end());
  }
  sources.add("rec.ts", file);
  TsPacketReader reader(sources, cancel);
  const Drained d = drain(reader);
  EXPECT_EQ(reader.packet_size(), 188u);
  ASSERT_EQ(d.packets.size(), 1u);
  EXPECT_EQ(d.packets[0], packets[2]);
  EXPECT_EQ(reader.consumed(), file.size());
}

TEST_F(TsPacketReaderTest, APacketCutBetweenTwoRecordingsIsJoined) {
  const auto packets = numbered_packets(6);
  const Bytes all = join(packets);
  const size_t cut = 3 * 188 + 100;
  sources.add("rec1.ts", Bytes(all.begin(), all.begin() + cut));
  sources.add("rec2.ts", Bytes(all.begin() + cut, all.end()));
  TsPacketReader reader(sources, cancel);
  const Drained d = drain(reader);
  EXPECT_EQ(d.packets, packets);
  EXPECT_EQ(reader.consumed(), all.size());
}

class StraySync : public TsPacketReaderTest, public ::testing::WithParamInterface<bool> {};

// Five packets, 300 bytes of garbage with a 0x47 at offset 10, ten packets.
TEST_P(StraySync, AStrayStartCountsOnlyWhenConfirmedOnePacketLater) {
  const bool confirmed = GetParam();
  const auto packets = numbered_packets(15);
  Bytes garbage(300, 0x01);
  garbage[10] = 0x47;
  if (confirmed) garbage[10 + 188] = 0x47;
  const Bytes file = cat({join(packets, 0, 5), garbage, join(packets, 5)});
  sources.add("rec.ts", file);
  TsPacketReader reader(sources, cancel);
  const Drained d = drain(reader);

  if (!confirmed) {
    EXPECT_EQ(d.packets, packets);
  } else {
    // Confirmed, the stray start is taken, and in sync so is the 0x47 one
    // packet later; the step after that lands inside packet 5, which is lost.
    std::vector<Bytes> expected(packets.begin(), packets.begin() + 5);
    expected.emplace_back(garbage.begin() + 10, garbage.begin() + 198);
    expected.push_back(cat({Bytes(garbage.begin() + 198, garbage.end()),
                            Bytes(packets[5].begin(), packets[5].begin() + 86)}));
    expected.insert(expected.end(), packets.begin() + 6, packets.end());
    EXPECT_EQ(d.packets, expected);
  }
  EXPECT_EQ(reader.consumed(), file.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, StraySync, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "confirmed" : "refuted");
});

TEST_F(TsPacketReaderTest, ConsumedCountsADiscardedPartialPacketAtTheEnd) {
  const auto packets = numbered_packets(11);
  const Bytes tail(packets[10].begin(), packets[10].begin() + 100);  // starts with 0x47
  const Bytes file = cat({join(packets, 0, 10), tail});
  sources.add("rec.ts", file);
  TsPacketReader reader(sources, cancel);
  const Drained d = drain(reader);
  EXPECT_EQ(d.packets.size(), 10u);
  EXPECT_EQ(reader.consumed(), file.size());
}

TEST_F(TsPacketReaderTest, SmallRecordingsAreAllOpenedByTheFirstRefill) {
  const Bytes ten = join(numbered_packets(10));
  const std::vector<fs::path> paths = {sources.add("a.ts", ten), sources.add("b.ts", Bytes{}),
                                       sources.add("c.ts", ten)};
  TsPacketReader reader(sources, cancel);
  std::array<uint8_t, 188> buf;
  EventList events;
  ASSERT_EQ(reader.next_packet(buf.data(), events), Result::Packet);
  const EventList expected = {
      event::SourceOpened{path_text(paths[0]), 0, 3, 1880},
      event::SourceOpened{path_text(paths[1]), 1, 3, 0},
      event::SourceOpened{path_text(paths[2]), 2, 3, 1880},
  };
  EXPECT_EQ(events, expected);
  const Drained rest = drain(reader);
  EXPECT_TRUE(rest.events.empty());
  EXPECT_EQ(rest.packets.size(), 19u);
}

// The working buffer holds 524,288 bytes. Call 2787 (0-based) is the first to
// find fewer than two packets unread (524,288 - 188 * 2787 = 332 < 376), so it
// refills, reaches the end of the first recording and opens the next.
constexpr size_t kFirstRefillCall = 2787;

TEST_F(TsPacketReaderTest, ALaterRecordingIsOpenedWhenTheBufferNeedsItsBytes) {
  const auto big = sources.add("a.ts", join(numbered_packets(3000)));
  const auto small = sources.add("b.ts", join(numbered_packets(10)));
  TsPacketReader reader(sources, cancel);
  std::array<uint8_t, 188> buf;
  for (size_t call = 0; call < 3010; ++call) {
    EventList events;
    ASSERT_EQ(reader.next_packet(buf.data(), events), Result::Packet) << call;
    if (call == 0) {
      EXPECT_EQ(events, EventList{(event::SourceOpened{path_text(big), 0, 2, 3000 * 188})});
    } else if (call == kFirstRefillCall) {
      EXPECT_EQ(events, EventList{(event::SourceOpened{path_text(small), 1, 2, 1880})});
    } else {
      EXPECT_TRUE(events.empty()) << call;
    }
  }
  EventList events;
  EXPECT_EQ(reader.next_packet(buf.data(), events), Result::NoPacket);
  EXPECT_EQ(reader.consumed(), 3010u * 188);
}

TEST_F(TsPacketReaderTest, AnOpenErrorSurfacesAtTheRefillThatReachesTheSource) {
  const Bytes ten = join(numbered_packets(10));
  sources.add("a.ts", ten);
  sources.add("b.ts", ten);
  const auto missing = sources.add_unopenable("c.ts", ENOENT);
  TsPacketReader reader(sources, cancel);
  std::array<uint8_t, 188> buf;
  EventList events;
  // Before any packet is judged: the third source is opened by the first refill.
  EXPECT_EQ(reader.next_packet(buf.data(), events), Result::Error);
  EXPECT_EQ(reader.status().message(), "Could not open recording \"" + path_text(missing) +
                                           "\": No such file or directory (os error 2)");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], ExtractionEvent(event::SourceOpened{path_text(missing), 2, 3, 0}));
}

TEST_F(TsPacketReaderTest, AnOpenErrorAfterALargeRecordingComesAfterItsBufferedPackets) {
  sources.add("a.ts", join(numbered_packets(3000)));
  const auto missing = sources.add_unopenable("b.ts", ENOENT);
  TsPacketReader reader(sources, cancel);
  std::array<uint8_t, 188> buf;
  EventList events;
  for (size_t call = 0; call < kFirstRefillCall; ++call)
    ASSERT_EQ(reader.next_packet(buf.data(), events), Result::Packet) << call;
  EXPECT_EQ(reader.next_packet(buf.data(), events), Result::Error);
  EXPECT_EQ(reader.status().message(), "Could not open recording \"" + path_text(missing) +
                                           "\": No such file or directory (os error 2)");
  EXPECT_EQ(events.size(), 2u);
}

// The one recording of `sources` fails on its first read with `text`.
void expect_read_error(ByteSources& sources, const std::string& text) {
  std::atomic<bool> cancel{false};
  TsPacketReader reader(sources, cancel);
  std::array<uint8_t, 188> buf;
  EventList events;
  EXPECT_EQ(reader.next_packet(buf.data(), events), Result::Error);
  EXPECT_EQ(reader.status().message(),
            "Could not read recording \"" + path_text(sources.path(0)) + "\": " + text);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(TsPacketReaderTest, AReadErrorIsReturnedWithItsText) {
  sources.add_failing("a.ts", {}, EIO);
  expect_read_error(sources, "Input/output error (os error 5)");
}

// The file source on disk: a folder opens for reading but cannot be read.
TEST(TsPacketReaderOnDisk, AReadErrorIsReturnedWithItsText) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder.ts");
  RecordingSources recordings({dir.path() / "folder.ts"});
  expect_read_error(recordings, "Is a directory (os error 21)");
}

TEST_F(TsPacketReaderTest, CancelStopsBeforeAnythingIsOpened) {
  cancel = true;
  sources.add("a.ts", join(numbered_packets(10)));
  TsPacketReader reader(sources, cancel);
  std::array<uint8_t, 188> buf;
  EventList events;
  EXPECT_EQ(reader.next_packet(buf.data(), events), Result::NoPacket);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(reader.consumed(), 0u);
}

TEST_F(TsPacketReaderTest, NoSourcesOrOnlyEmptyOnesGiveNoPacket) {
  TsPacketReader none(sources, cancel);
  EXPECT_TRUE(drain(none).packets.empty());
  sources.add("a.ts", {});
  sources.add("b.ts", {});
  TsPacketReader empty(sources, cancel);
  const Drained d = drain(empty);
  EXPECT_TRUE(d.packets.empty());
  EXPECT_EQ(d.events.size(), 2u);
  EXPECT_EQ(empty.consumed(), 0u);
}

// Damage to a recording of twenty packets: the packets the damage touches are
// lost (or, when a cut packet is taken whole, joined with its neighbour), the
// reader finds the packet starts again, and every byte is accounted for.
TEST_F(TsPacketReaderTest, DamagedRecordingsLoseOnlyTheDamagedPackets) {
  const auto packets = numbered_packets(20);
  const Bytes whole = join(packets);
  auto all_but = [&](std::initializer_list<size_t> lost) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (std::find(lost.begin(), lost.end(), i) == lost.end()) out.push_back(packets[i]);
    }
    return out;
  };
  struct Case {
    const char* label;
    Bytes recording;
    std::vector<Bytes> expected;
  };
  const Bytes dropped = testing::drop_bytes(whole, 7 * 188 + 50, 60);
  std::vector<Bytes> joined = all_but({8});
  // Packet 7 lacks 60 bytes: taken whole, it ends with the start of packet 8,
  // whose rest is stepped over.
  joined[7] = Bytes(dropped.begin() + 7 * 188, dropped.begin() + 8 * 188);
  const Case cases[] = {
      {"sync byte flipped", testing::flip_bits(whole, 5 * 188), all_but({5})},
      {"sync bytes of two neighbours flipped",
       testing::flip_bits(testing::flip_bits(whole, 5 * 188, 0x01), 6 * 188, 0x01),
       all_but({5, 6})},
      {"payload byte flipped", testing::flip_bits(whole, 5 * 188 + 100),
       [&] {
         auto e = packets;
         e[5][100] ^= 0xFF;
         return e;
       }()},
      {"bytes dropped inside a packet", dropped, joined},
      {"whole packet dropped", testing::drop_bytes(whole, 3 * 188, 188), all_but({3})},
      {"end cut off inside the last packet", testing::shrink_by(whole, 100), all_but({19})},
      {"end cut off after the first byte of a packet", testing::shrink_by(whole, 187),
       all_but({19})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::MemorySources recording;
    recording.add("rec.ts", c.recording);
    TsPacketReader reader(recording, cancel);
    const Drained d = drain(reader);
    EXPECT_EQ(d.packets, c.expected);
    EXPECT_EQ(reader.consumed(), c.recording.size());
  }
}

}  // namespace
}  // namespace zarvin
