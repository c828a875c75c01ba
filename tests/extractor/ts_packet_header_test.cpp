#include "extractor/ts_packet_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "support/ts_builder.h"

namespace zarvin {
namespace {

using namespace ts_test;

TEST(PayloadOffset, FollowsTheAdaptationFieldControl) {
  struct Case {
    uint8_t byte3, byte4;
    std::optional<size_t> expected;
  };
  const Case cases[] = {
      {0x10, 0x00, 4},  // payload only
      {0x1F, 0xB7, 4},  // byte 4 is payload then
      {0xD5, 0x00, 4},  // scrambling bits and counter do not matter
      {0x30, 0x00, 5},  // empty adaptation field
      {0x30, 0x07, 12},
      {0x30, 182, 187},           // one payload byte left
      {0x30, 183, std::nullopt},  // no room for payload
      {0x30, 0xFF, std::nullopt},
      {0x20, 0x00, std::nullopt},  // adaptation field only
      {0x00, 0x00, std::nullopt},  // reserved
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload_offset(c.byte3, c.byte4), c.expected)
        << std::hex << int(c.byte3) << " " << int(c.byte4);
  }
}

// The decoded fields, payload as its offset and size, in one comparable row:
// sync, error, unit start, PID, scrambling, adaptation control, counter,
// discontinuity, payload offset, payload size.
using Fields = std::tuple<bool, bool, bool, int, int, int, int, bool, long, size_t>;

Fields fields_of(const Bytes& p) {
  const TsPacketHeader h(p.data());
  const long offset = h.payload.empty() ? -1 : h.payload.data() - p.data();
  return {h.sync,
          h.transport_error,
          h.unit_start,
          h.pid,
          h.scrambling,
          h.adaptation_field_control,
          h.continuity_counter,
          h.discontinuity,
          offset,
          h.payload.size()};
}

// Every field comes from its own bits, whatever the others hold.
TEST(TsPacketHeader, DecodesEachField) {
  EXPECT_EQ(fields_of(packet(Ts().pid(0x1ABC).cc(9).start().payload(Bytes(184, 0x22)))),
            (Fields{true, false, true, 0x1ABC, 0, 1, 9, false, 4, 184}));
  Bytes flagged =
      packet(Ts().pid(0x0101).cc(15).tei().scrambling(3).discontinuity().payload(Bytes(10, 0x22)));
  EXPECT_EQ(fields_of(flagged), (Fields{true, true, false, 0x0101, 3, 3, 15, true, 178, 10}));
  flagged[0] = 0x48;
  EXPECT_FALSE(std::get<0>(fields_of(flagged)));
  EXPECT_EQ(fields_of(packet(Ts().cc(1).afc(2))),
            (Fields{true, false, false, 6530, 0, 2, 1, false, -1, 0}));
}

}  // namespace
}  // namespace zarvin
