#include "extractor/ts_packet_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "extractor/ts_builder.h"

namespace zarvin {
namespace {

using namespace ts_test;
namespace fs = std::filesystem;
using Result = TsPacketReader::Result;

// A packet whose counter and payload tell it apart; no 0x47 outside byte 0.
Bytes numbered_packet(size_t i) {
  Bytes payload(184);
  for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>((i * 7 + k) % 0x40);
  return packet(Ts().pid(static_cast<uint16_t>(0x100 + i % 0x40)).cc(static_cast<unsigned>(i)).payload(payload));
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
  std::string error;
  for (;;) {
    const Result r = reader.next_packet(buf.data(), d.events, error);
    if (r == Result::Error) {
      ADD_FAILURE() << "read error: " << error;
      break;
    }
    if (r == Result::NoPacket) break;
    d.packets.emplace_back(buf.begin(), buf.end());
  }
  return d;
}

class TsPacketReaderTest : public ::testing::Test {
 protected:
  TempDir dir;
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
  TsPacketReader reader({dir.write("rec.ts", file)}, cancel);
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
  TsPacketReader reader({dir.write("rec.ts", file)}, cancel);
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
  const auto first = dir.write("rec1.ts", Bytes(all.begin(), all.begin() + cut));
  const auto second = dir.write("rec2.ts", Bytes(all.begin() + cut, all.end()));
  TsPacketReader reader({first, second}, cancel);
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
  TsPacketReader reader({dir.write("rec.ts", file)}, cancel);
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
  TsPacketReader reader({dir.write("rec.ts", file)}, cancel);
  const Drained d = drain(reader);
  EXPECT_EQ(d.packets.size(), 10u);
  EXPECT_EQ(reader.consumed(), file.size());
}

TEST_F(TsPacketReaderTest, SmallRecordingsAreAllOpenedByTheFirstRefill) {
  const Bytes ten = join(numbered_packets(10));
  const std::vector<fs::path> sources = {dir.write("a.ts", ten), dir.write("b.ts", Bytes{}),
                                         dir.write("c.ts", ten)};
  TsPacketReader reader(sources, cancel);
  std::array<uint8_t, 188> buf;
  EventList events;
  std::string error;
  ASSERT_EQ(reader.next_packet(buf.data(), events, error), Result::Packet);
  const EventList expected = {
      event::SourceOpened{path_text(sources[0]), 0, 3, 1880},
      event::SourceOpened{path_text(sources[1]), 1, 3, 0},
      event::SourceOpened{path_text(sources[2]), 2, 3, 1880},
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
  const auto big = dir.write("a.ts", join(numbered_packets(3000)));
  const auto small = dir.write("b.ts", join(numbered_packets(10)));
  TsPacketReader reader({big, small}, cancel);
  std::array<uint8_t, 188> buf;
  std::string error;
  for (size_t call = 0; call < 3010; ++call) {
    EventList events;
    ASSERT_EQ(reader.next_packet(buf.data(), events, error), Result::Packet) << call;
    if (call == 0) {
      EXPECT_EQ(events, EventList{(event::SourceOpened{path_text(big), 0, 2, 3000 * 188})});
    } else if (call == kFirstRefillCall) {
      EXPECT_EQ(events, EventList{(event::SourceOpened{path_text(small), 1, 2, 1880})});
    } else {
      EXPECT_TRUE(events.empty()) << call;
    }
  }
  EventList events;
  EXPECT_EQ(reader.next_packet(buf.data(), events, error), Result::NoPacket);
  EXPECT_EQ(reader.consumed(), 3010u * 188);
}

TEST_F(TsPacketReaderTest, AnOpenErrorSurfacesAtTheRefillThatReachesTheSource) {
  const Bytes ten = join(numbered_packets(10));
  const auto missing = dir.path() / "c.ts";
  TsPacketReader reader({dir.write("a.ts", ten), dir.write("b.ts", ten), missing}, cancel);
  std::array<uint8_t, 188> buf;
  EventList events;
  std::string error;
  // Before any packet is judged: the third source is opened by the first refill.
  EXPECT_EQ(reader.next_packet(buf.data(), events, error), Result::Error);
  EXPECT_EQ(error, "Could not open recording \"" + path_text(missing) +
                       "\": No such file or directory (os error 2)");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], ExtractionEvent(event::SourceOpened{path_text(missing), 2, 3, 0}));
}

TEST_F(TsPacketReaderTest, AnOpenErrorAfterALargeRecordingComesAfterItsBufferedPackets) {
  const auto missing = dir.path() / "b.ts";
  TsPacketReader reader({dir.write("a.ts", join(numbered_packets(3000))), missing}, cancel);
  std::array<uint8_t, 188> buf;
  EventList events;
  std::string error;
  for (size_t call = 0; call < kFirstRefillCall; ++call)
    ASSERT_EQ(reader.next_packet(buf.data(), events, error), Result::Packet) << call;
  EXPECT_EQ(reader.next_packet(buf.data(), events, error), Result::Error);
  EXPECT_EQ(error, "Could not open recording \"" + path_text(missing) +
                       "\": No such file or directory (os error 2)");
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(TsPacketReaderTest, AReadErrorIsReturnedWithItsText) {
  // A folder opens for reading but cannot be read.
  fs::create_directory(dir.path() / "folder.ts");
  TsPacketReader reader({dir.path() / "folder.ts"}, cancel);
  std::array<uint8_t, 188> buf;
  EventList events;
  std::string error;
  EXPECT_EQ(reader.next_packet(buf.data(), events, error), Result::Error);
  EXPECT_EQ(error, "Could not read recording \"" + path_text(dir.path() / "folder.ts") +
                       "\": Is a directory (os error 21)");
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(TsPacketReaderTest, CancelStopsBeforeAnythingIsOpened) {
  cancel = true;
  TsPacketReader reader({dir.write("a.ts", join(numbered_packets(10)))}, cancel);
  std::array<uint8_t, 188> buf;
  EventList events;
  std::string error;
  EXPECT_EQ(reader.next_packet(buf.data(), events, error), Result::NoPacket);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(reader.consumed(), 0u);
}

TEST_F(TsPacketReaderTest, NoSourcesOrOnlyEmptyOnesGiveNoPacket) {
  TsPacketReader none({}, cancel);
  EXPECT_TRUE(drain(none).packets.empty());
  TsPacketReader empty({dir.write("a.ts", {}), dir.write("b.ts", {})}, cancel);
  const Drained d = drain(empty);
  EXPECT_TRUE(d.packets.empty());
  EXPECT_EQ(d.events.size(), 2u);
  EXPECT_EQ(empty.consumed(), 0u);
}

}  // namespace
}  // namespace zarvin
