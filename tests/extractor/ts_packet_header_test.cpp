#include "extractor/ts_packet_header.h"

#include <gtest/gtest.h>

#include <optional>

#include "extractor/ts_builder.h"

namespace zarvin {
namespace {

using namespace ts_test;

TEST(PayloadOffset, FollowsTheAdaptationFieldControl) {
  struct Case {
    uint8_t byte3, byte4;
    std::optional<size_t> expected;
  };
  const Case cases[] = {
      {0x10, 0x00, 4},             // payload only
      {0x1F, 0xB7, 4},             // byte 4 is payload then
      {0xD5, 0x00, 4},             // scrambling bits and counter do not matter
      {0x30, 0x00, 5},             // empty adaptation field
      {0x30, 0x07, 12},
      {0x30, 182, 187},            // one payload byte left
      {0x30, 183, std::nullopt},   // no room for payload
      {0x30, 0xFF, std::nullopt},
      {0x20, 0x00, std::nullopt},  // adaptation field only
      {0x00, 0x00, std::nullopt},  // reserved
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload_offset(c.byte3, c.byte4), c.expected)
        << std::hex << int(c.byte3) << " " << int(c.byte4);
  }
}

// Every field comes from its own bits, whatever the others hold.
TEST(TsPacketHeader, DecodesEachField) {
  const Bytes plain = packet(Ts().pid(0x1ABC).cc(9).start().payload(Bytes(184, 0x22)));
  const TsPacketHeader a(plain.data());
  EXPECT_TRUE(a.sync);
  EXPECT_FALSE(a.transport_error);
  EXPECT_TRUE(a.unit_start);
  EXPECT_EQ(a.pid, 0x1ABC);
  EXPECT_EQ(a.scrambling, 0);
  EXPECT_EQ(a.adaptation_field_control, 1);
  EXPECT_EQ(a.continuity_counter, 9);
  EXPECT_FALSE(a.discontinuity);
  EXPECT_EQ(a.payload.data(), plain.data() + 4);
  EXPECT_EQ(a.payload.size(), 184u);

  Bytes flagged = packet(Ts().pid(0x0101).cc(15).tei().scrambling(3).discontinuity().payload(Bytes(10, 0x22)));
  const TsPacketHeader b(flagged.data());
  EXPECT_TRUE(b.transport_error);
  EXPECT_FALSE(b.unit_start);
  EXPECT_EQ(b.pid, 0x0101);
  EXPECT_EQ(b.scrambling, 3);
  EXPECT_EQ(b.adaptation_field_control, 3);
  EXPECT_EQ(b.continuity_counter, 15);
  EXPECT_TRUE(b.discontinuity);
  EXPECT_EQ(b.payload.size(), 10u);
  EXPECT_EQ(b.payload.data() + b.payload.size(), flagged.data() + 188);

  flagged[0] = 0x48;
  EXPECT_FALSE(TsPacketHeader(flagged.data()).sync);
  const Bytes no_payload = packet(Ts().cc(1).afc(2));
  EXPECT_TRUE(TsPacketHeader(no_payload.data()).payload.empty());
}

}  // namespace
}  // namespace zarvin
