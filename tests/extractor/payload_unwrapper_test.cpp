/*
 * Feeds scripted packets to a PayloadUnwrapper and compares what it hands its target with one
 * expected string. A case is a list of steps; the test body turns each into on_packet,
 * set_passthrough or finish, and RecordingTarget writes the resulting calls down in order, so data
 * and gaps are checked as one sequence. Each case gets a fresh unwrapper and target, so held bytes
 * carry over only between steps of the same case.
 */
#include "extractor/payload_unwrapper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/ts_builder.h"

namespace zarvin {
namespace {

using namespace ts_test;

// Writes what the target is told as text: data bytes in hex, a gap as "G".
class RecordingTarget : public PayloadTarget {
 public:
  void data(std::span<const uint8_t> bytes) override {
    // An empty call would add no token, so comparing logs could not reveal it; it has to be caught
    // here.
    EXPECT_FALSE(bytes.empty()) << "empty data call";
    for (uint8_t b : bytes) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", b);
      append(hex);
    }
  }
  // Only the place of the gap among the bytes is recorded; the LostBytes value is ignored.
  void gap(LostBytes) override { append("G"); }
  const std::string& log() const { return log_; }

 private:
  // The log does not show how bytes were grouped: one call with AA BB and two calls with a byte
  // each both read "AA BB".
  void append(const char* token) {
    if (!log_.empty()) log_ += ' ';
    log_ += token;
  }
  std::string log_;
};

// One step fed to the unwrapper.
struct Step {
  enum Kind { Unit, More, Passthrough, Finish, FinishAfterFailure } kind;
  // Read for Unit and More only; the other kinds leave it empty.
  Bytes payload = {};
};

Step unit(Bytes b) { return {Step::Unit, std::move(b)}; }
Step more(Bytes b) { return {Step::More, std::move(b)}; }
const Step kPassthrough{Step::Passthrough};
const Step kFinish{Step::Finish};
const Step kFinishAfterFailure{Step::FinishAfterFailure};

struct UnwrapCase {
  const char* name;
  std::vector<Step> steps;
  std::string expected;
};

// These constants must stay above kUnwrapCases: objects in one file are initialised in order of
// definition, and the table copies them while it is built.
const Bytes kFH = kFrameHeader;
const Bytes kPes0 = pes_header();
// The nine fixed bytes of a PES header announcing five bytes of header data.
const Bytes kPes5Fixed = {0x00, 0x00, 0x01, 0xBD, 0x00, 0x00, 0x80, 0x00, 0x05};

// Held bytes come out once they prove not to be a header: 0B then 12 gives "0B 12", while 0B then
// 77 starts a frame header, so 1 to 5 are skipped and only AA is left. A unit cut after 00 00 01
// still yields those bytes, but once BD has followed, the cut yields "G" instead.
const UnwrapCase kUnwrapCases[] = {
    {"headers_stripped",
     {unit(cat({kPes0, kFH, {0xAA, 0xBB}})), more({0xCC, 0xDD})},
     "AA BB CC DD"},
    {"pes_header_data_skipped", {unit(cat({pes_header({0x11, 0x22, 0x33}), kFH, {0xAA}}))}, "AA"},
    {"no_frame_header", {unit(cat({kPes0, {0xAA, 0xBB}}))}, "AA BB"},
    {"frame_sync_without_77", {unit(cat({kPes0, {0x0B, 0xAA}}))}, "0B AA"},
    {"passthrough_before_any_unit", {more({0xAA, 0xBB})}, "AA BB"},
    {"non_pes_unit_passed_whole", {unit({0x12, 0x34, 0x56})}, "12 34 56"},
    {"partial_prefix_passed", {unit({0x00, 0x00, 0x02, 0xAA})}, "00 00 02 AA"},
    {"other_stream_id_passed", {unit({0x00, 0x00, 0x01, 0xC0, 0xAA})}, "00 00 01 C0 AA"},
    {"header_split_across_packets",
     {unit({0x00, 0x00, 0x01}), more(cat({{0xBD, 0x00, 0x00, 0x80, 0x00, 0x00}, kFH, {0xAA}}))},
     "AA"},
    {"header_data_split_across_packets",
     {unit(cat({kPes5Fixed, {1, 2, 3}})), more({4, 5, 0x0B}), more({0x77, 1, 2, 3, 4, 5, 0xAA})},
     "AA"},
    {"skip_spans_packets",
     {unit(cat({pes_header(), {0x0B, 0x77, 0x01}})), more({2, 3, 4, 5, 0xAA})},
     "AA"},
    {"header_ends_with_packet", {unit(kPes0), more(cat({kFH, {0xAA}}))}, "AA"},
    {"held_0B_then_77", {unit(cat({kPes0, {0x0B}})), more({0x77, 1, 2, 3, 4, 5, 0xAA})}, "AA"},
    {"held_0B_then_other", {unit(cat({kPes0, {0x0B}})), more({0x12})}, "0B 12"},
    {"held_0B_then_unit_start", {unit(cat({kPes0, {0x0B}})), unit({0x12})}, "0B 12"},
    {"held_prefix_then_unit_start",
     {unit({0x00, 0x00, 0x01}), unit({0x12, 0x34})},
     "00 00 01 12 34"},
    {"cut_after_stream_id", {unit({0x00, 0x00, 0x01, 0xBD}), unit({0x12})}, "G 12"},
    {"cut_in_pes_header", {unit({0x00, 0x00, 0x01, 0xBD, 0x00}), unit({0x12})}, "G 12"},
    {"cut_in_header_data", {unit(kPes5Fixed), more({1, 2}), unit({0x12})}, "G 12"},
    {"cut_in_frame_header", {unit(cat({kPes0, {0x0B, 0x77, 0x01}})), unit({0x12})}, "G 12"},
    {"next_unit_after_complete_one",
     {unit(cat({kPes0, kFH, {0xAA}})), unit(cat({kPes0, kFH, {0xBB}}))},
     "AA BB"},
    {"passthrough_drops_held_prefix", {unit({0x00, 0x00, 0x01}), kPassthrough, more({0xAA})}, "AA"},
    {"passthrough_drops_held_0B",
     {unit(cat({kPes0, {0x0B}})), kPassthrough, more({0x77, 0xAA})},
     "77 AA"},
    {"passthrough_until_unit_start",
     {unit(cat({kPes0, {0x0B, 0x77}})), kPassthrough, more({1, 2}),
      unit(cat({kPes0, kFH, {0xAA}}))},
     "01 02 AA"},
    {"finish_clean", {unit(cat({kPes0, kFH, {0xAA}})), kFinish}, "AA"},
    {"finish_after_failure", {unit(cat({kPes0, kFH, {0xAA}})), kFinishAfterFailure}, "AA G"},
    {"finish_hands_over_prefix", {unit({0x00, 0x00}), kFinish}, "00 00"},
    {"finish_after_failure_with_prefix",
     {unit({0x00, 0x00, 0x01}), kFinishAfterFailure},
     "G 00 00 01"},
    {"finish_in_pes_header", {unit({0x00, 0x00, 0x01, 0xBD, 0x00}), kFinish}, "G"},
    {"finish_hands_over_0B", {unit(cat({kPes0, {0x0B}})), kFinish}, "0B"},
    {"finish_in_frame_header", {unit(cat({kPes0, {0x0B, 0x77}})), kFinish}, "G"},
    {"finish_twice_hands_over_once", {unit(cat({kPes0, {0x0B}})), kFinish, kFinish}, "0B"},
};

class Unwrap : public ::testing::TestWithParam<UnwrapCase> {};

TEST_P(Unwrap, HandsOverRecordBytesAndGaps) {
  PayloadUnwrapper unwrapper;
  RecordingTarget target;
  for (const Step& step : GetParam().steps) {
    switch (step.kind) {
      case Step::Unit:
      case Step::More:
        // The comparison supplies the unit start flag: true for Unit, false for More.
        unwrapper.on_packet(step.payload, step.kind == Step::Unit, target);
        break;
      case Step::Passthrough:
        unwrapper.set_passthrough();
        break;
      case Step::Finish:
      case Step::FinishAfterFailure:
        // With true, the same input that ends in "AA" must end in "AA G".
        unwrapper.finish(target, step.kind == Step::FinishAfterFailure);
        break;
    }
  }
  // Without a Finish step, bytes the unwrapper still holds are absent from the log.
  EXPECT_EQ(target.log(), GetParam().expected);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Unwrap, ::testing::ValuesIn(kUnwrapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The record bytes themselves contain 0B 77 and 00 00 01, which must pass as data once the real
// headers are behind.
TEST(Unwrap, EveryCutOfAUnitGivesTheSameBytes) {
  // A PES unit with header data, a frame header and record bytes, cut into
  // two packets at every position: the bytes handed over never change.
  const Bytes unit_bytes =
      cat({pes_header({9, 8, 7}), kFH, {0xAA, 0xBB, 0x0B, 0x77, 0x00, 0x00, 0x01}});
  // Both ends are included: cut 0 makes the first packet empty though it carries the unit start,
  // and the last cut makes the second one empty.
  for (size_t cut = 0; cut <= unit_bytes.size(); ++cut) {
    PayloadUnwrapper unwrapper;
    RecordingTarget target;
    const std::span<const uint8_t> all(unit_bytes);
    unwrapper.on_packet(all.first(cut), true, target);
    unwrapper.on_packet(all.subspan(cut), false, target);
    // Releases anything still held at the end; a "G" here would mean some cut left the unwrapper
    // inside a header.
    unwrapper.finish(target, false);
    EXPECT_EQ(target.log(), "AA BB 0B 77 00 00 01") << "cut at " << cut;
  }
}

}  // namespace
}  // namespace zarvin
