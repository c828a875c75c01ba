/*
 * Feeds hand-built transport packets to TsCounters and checks which are accepted, which counters
 * move and which losses are reported. For each packet, accept() gives the verdict and may report a
 * loss to the target and move the unwrapper out of a half-read header. After an accepted packet
 * the caller calls mark_unwrapped(), which makes it the reference for judging the next one.
 * Table-driven cases cover verdicts and counts, while separate tests cover repeated counters and
 * bytes the unwrapper was still holding when a loss came.
 */
#include "extractor/ts_counters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ts_builder.h"

namespace zarvin {
namespace {

using namespace ts_test;

// Totals the payload bytes and counts the gap reports, ignoring how large each loss is said to be.
// Both start at zero, so every test needs a fresh target.
class CountingTarget : public PayloadTarget {
 public:
  void data(std::span<const uint8_t> bytes) override { data_bytes += bytes.size(); }
  void gap(LostBytes) override { ++gaps; }
  size_t data_bytes = 0;
  int gaps = 0;
};

// Stands in the offsets table for a refused packet. It cannot clash with a real offset, since
// payload starts at byte 4 at the earliest.
constexpr int kDropped = -1;

// The tables fill this by position, so reordering fields would silently change what every case
// expects. Gaps are separate from discontinuities because a transport error reports a gap without
// counting a discontinuity.
struct Expected {
  uint64_t matched, tei, scrambled, duplicates, discontinuities;
  int gaps;
};

struct JudgeCase {
  const char* name;
  std::vector<Ts> packets;
  std::vector<int> offsets;  // per packet: the payload offset, or kDropped
  Expected counters;
};

// 184 payload bytes and the 4-byte header fill the 188-byte packet, so there is no adaptation
// field and the payload offset is 4.
Ts pk(unsigned cc) { return Ts().cc(cc).payload(Bytes(184, 0x11)); }
// With the discontinuity indicator in a 1-byte adaptation field: payload at 6.
Ts pk_resync(unsigned cc) { return Ts().cc(cc).discontinuity().payload(Bytes(182, 0x11)); }

// Example: counters 3, 5, 6 give one discontinuity and one gap, because 4 was expected after 3; 6
// then follows 5 normally. After a transport error any counter is taken, so 3, 4 (error), 9 has
// one gap and no discontinuity. A 100-byte payload starts at 188 - 100 = 88. An errored packet is
// not counted as scrambled, but a scrambled one without payload is.
const JudgeCase kJudgeCases[] = {
    {"in_order_with_wrap", {pk(14), pk(15), pk(0), pk(1)}, {4, 4, 4, 4}, {4, 0, 0, 0, 0, 0}},
    {"first_packet_takes_any_counter", {pk(9), pk(10)}, {4, 4}, {2, 0, 0, 0, 0, 0}},
    {"duplicate_dropped", {pk(3), pk(3), pk(4)}, {4, kDropped, 4}, {3, 0, 0, 1, 0, 0}},
    {"jump_accepted_with_gap", {pk(3), pk(5), pk(6)}, {4, 4, 4}, {3, 0, 0, 0, 1, 1}},
    {"backwards_is_a_jump", {pk(3), pk(2)}, {4, 4}, {2, 0, 0, 0, 1, 1}},
    {"transport_error_dropped_and_resets_counter",
     {pk(3), pk(4).tei(), pk(9), pk(10)},
     {4, kDropped, 4, 4},
     {4, 1, 0, 0, 0, 1}},
    {"transport_error_first", {pk(4).tei()}, {kDropped}, {1, 1, 0, 0, 0, 1}},
    {"scrambled_still_accepted",
     {pk(0).scrambling(2), pk(1).scrambling(3), pk(2)},
     {4, 4, 4},
     {3, 0, 2, 0, 0, 0}},
    {"scrambled_transport_error_not_counted_scrambled",
     {pk(0).scrambling(2).tei()},
     {kDropped},
     {1, 1, 0, 0, 0, 1}},
    {"adaptation_only_leaves_counter",
     {pk(3), pk(7).afc(2), pk(4)},
     {4, kDropped, 4},
     {3, 0, 0, 0, 0, 0}},
    {"reserved_control_scrambled",
     {pk(3), pk(9).afc(0).scrambling(1), pk(4)},
     {4, kDropped, 4},
     {3, 0, 1, 0, 0, 0}},
    {"no_payload_does_not_validate_counter",
     {pk(5).afc(2), pk(9)},
     {kDropped, 4},
     {2, 0, 0, 0, 0, 0}},
    {"adaptation_field_offset", {Ts().cc(0).payload(Bytes(100, 0x11))}, {88}, {1, 0, 0, 0, 0, 0}},
    {"adaptation_field_filling_packet",
     {pk(1), Ts().cc(5).afc(3)},
     {4, kDropped},
     {2, 0, 0, 0, 0, 0}},
    {"discontinuity_indicator_resyncs",
     {pk(3), pk_resync(9), pk(10)},
     {4, 6, 4},
     {3, 0, 0, 0, 0, 0}},
    {"discontinuity_indicator_beats_duplicate", {pk(3), pk_resync(3)}, {4, 6}, {2, 0, 0, 0, 0, 0}},
    // A zero-length adaptation field has no flags: the payload byte 0x80
    // behind it is not an indicator.
    {"empty_adaptation_field_has_no_indicator",
     {pk(3), Ts().cc(9).payload(Bytes(183, 0x80))},
     {4, 5},
     {2, 0, 0, 0, 1, 1}},
};

class Judge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, AcceptsDropsAndCounts) {
  const JudgeCase& c = GetParam();
  ASSERT_EQ(c.packets.size(), c.offsets.size());
  TsCounters counters;
  PayloadUnwrapper unwrapper;
  CountingTarget target;
  for (size_t i = 0; i < c.packets.size(); ++i) {
    // Must stay alive as long as the header, whose payload points into these bytes; the offset
    // below is the distance between the two pointers.
    const Bytes p = packet(c.packets[i]);
    const TsPacketHeader header(p.data());
    const bool accepted = counters.accept(header, unwrapper, target);
    EXPECT_EQ(accepted ? static_cast<int>(header.payload.data() - p.data()) : kDropped,
              c.offsets[i])
        << "packet " << i;
    // Skipped for refused packets, so a packet without payload leaves the reference alone: with 3,
    // 7 (no payload), 4, the 4 is still judged against 3.
    if (accepted) counters.mark_unwrapped();
  }
  EXPECT_EQ(counters.matched_pid_packets, c.counters.matched);
  EXPECT_EQ(counters.tei_packets, c.counters.tei);
  EXPECT_EQ(counters.scrambled_packets, c.counters.scrambled);
  EXPECT_EQ(counters.duplicate_packets_skipped, c.counters.duplicates);
  EXPECT_EQ(counters.cc_discontinuities, c.counters.discontinuities);
  EXPECT_EQ(target.gaps, c.counters.gaps);
  // The unwrapper is never given a payload here, so any byte arriving would mean accept() had
  // forwarded data itself.
  EXPECT_EQ(target.data_bytes, 0u);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Judge, ::testing::ValuesIn(kJudgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The continuity state moves only once the caller has unwrapped the payload.
TEST(Judge, CounterIsCheckedOnlyAfterAnUnwrappedPacket) {
  TsCounters counters;
  PayloadUnwrapper unwrapper;
  CountingTarget target;
  const Bytes first = packet(pk(3));
  const Bytes again = packet(pk(3));
  ASSERT_TRUE(counters.accept(TsPacketHeader(first.data()), unwrapper, target));
  EXPECT_TRUE(counters.accept(TsPacketHeader(again.data()), unwrapper, target))
      << "not yet a duplicate";
  counters.mark_unwrapped();
  EXPECT_FALSE(counters.accept(TsPacketHeader(again.data()), unwrapper, target));
  EXPECT_EQ(counters.duplicate_packets_skipped, 1u);
}

// Keeps each reported loss, so that its size estimate can be checked as well as the count.
class LossTarget : public PayloadTarget {
 public:
  void data(std::span<const uint8_t> bytes) override { data_bytes += bytes.size(); }
  void gap(LostBytes lost) override { gaps.push_back(lost); }
  size_t data_bytes = 0;
  std::vector<LostBytes> gaps;
};

// A repeated counter drops the packet only when it is the same packet again;
// other bytes under it mean the counter went round: 15 packets (or a further
// multiple of 16) were lost before it.
TEST(Judge, RepeatedCounterIsADuplicateOnlyWithTheSameBytes) {
  struct Case {
    const char* name;
    Ts again;
    bool duplicate;
  };
  // Every variant repeats counter 3. The last has the same payload as the first packet and differs
  // only in its header, so comparing payloads alone would not be enough.
  const Case cases[] = {
      {"same_bytes", pk(3), true},
      {"other_payload", Ts().cc(3).payload(Bytes(184, 0x22)), false},
      {"one_byte_differs", Ts().cc(3).payload(cat({Bytes(183, 0x11), Bytes{0x12}})), false},
      {"shorter_payload", Ts().cc(3).payload(Bytes(150, 0x11)), false},
      {"unit_start_differs", pk(3).start(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TsCounters counters;
    PayloadUnwrapper unwrapper;
    LossTarget target;
    const Bytes first = packet(pk(3));
    ASSERT_TRUE(counters.accept(TsPacketHeader(first.data()), unwrapper, target));
    counters.mark_unwrapped();
    const Bytes again = packet(c.again);
    EXPECT_EQ(counters.accept(TsPacketHeader(again.data()), unwrapper, target), !c.duplicate);
    EXPECT_EQ(counters.duplicate_packets_skipped, c.duplicate ? 1u : 0u);
    // A full round of the counter is tallied here and not as a discontinuity, since the counter
    // itself shows no jump.
    EXPECT_EQ(counters.hidden_losses, c.duplicate ? 0u : 1u);
    EXPECT_EQ(counters.cc_discontinuities, 0u);
    if (c.duplicate) {
      EXPECT_TRUE(target.gaps.empty());
    } else {
      ASSERT_EQ(target.gaps.size(), 1u);
      // From 3 back to 3, the values 4 to 15 and 0 to 2 are missing: 12 + 3 = 15 packets.
      EXPECT_EQ(target.gaps[0].likely, 15 * kPacketPayloadBytes);
      // The upper bound must leave room for at least two more full rounds: 15 + 2 * 16 = 47
      // packets.
      EXPECT_GE(target.gaps[0].at_most, 47 * kPacketPayloadBytes);
    }
    // The packet after it is judged against the one that was kept.
    counters.mark_unwrapped();
    const Bytes next = packet(pk(4));
    EXPECT_TRUE(counters.accept(TsPacketHeader(next.data()), unwrapper, target));
    EXPECT_EQ(counters.cc_discontinuities, 0u);
  }
}

struct LossCase {
  const char* name;
  Ts lossy;  // follows a packet with counter 3 that left a PES prefix held
  bool loses_held_bytes;
};

class LossSwitchesToPassthrough : public ::testing::TestWithParam<LossCase> {};

// Bytes held from before a loss must not be joined to what comes after it, as together they could
// pass for a header that was never sent.
TEST_P(LossSwitchesToPassthrough, HeldHeaderBytesAreDroppedOnLoss) {
  TsCounters counters;
  PayloadUnwrapper unwrapper;
  CountingTarget target;
  // The first packet ends in 00 00 01: held, as it may begin a PES header.
  const Bytes first = packet(Ts().cc(3).start().payload(Bytes{0x00, 0x00, 0x01}));
  const TsPacketHeader header(first.data());
  ASSERT_TRUE(counters.accept(header, unwrapper, target));
  unwrapper.on_packet(header.payload, true, target);
  counters.mark_unwrapped();
  ASSERT_EQ(unwrapper.state(), PayloadUnwrapper::State::PesHeader);

  const Bytes second = packet(GetParam().lossy);
  // The verdict is ignored because it differs between cases that lose data: the counter jump is
  // accepted, the transport error refused. What counts is the effect on the unwrapper and target.
  counters.accept(TsPacketHeader(second.data()), unwrapper, target);
  const bool lost = GetParam().loses_held_bytes;
  EXPECT_EQ(unwrapper.state(),
            lost ? PayloadUnwrapper::State::Passthrough : PayloadUnwrapper::State::PesHeader);
  EXPECT_EQ(target.gaps, lost ? 1 : 0);
  // Ending the stream releases whatever is still held, which tells the outcomes apart: the 3
  // prefix bytes come out as data if nothing was lost, and none do after a loss.
  unwrapper.finish(target, false);
  EXPECT_EQ(target.data_bytes, lost ? 0u : 3u);
}

// The duplicate has to rebuild the first packet byte for byte; pk(3) shares only its counter and
// so counts as a loss. Counter 8 after 3 is no loss in the last case, because a packet without
// payload is not checked for continuity.
INSTANTIATE_TEST_SUITE_P(
    Cases, LossSwitchesToPassthrough,
    ::testing::Values(LossCase{"transport_error", pk(4).tei(), true},
                      LossCase{"counter_jump", pk(6), true},
                      LossCase{"duplicate", Ts().cc(3).start().payload(Bytes{0x00, 0x00, 0x01}),
                               false},
                      LossCase{"repeated_counter_other_bytes", pk(3), true},
                      LossCase{"no_payload", pk(8).afc(2), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarvin
