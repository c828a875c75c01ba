// Turns the unwrapped data stream into file records: finds the record marker,
// checks headers and names, hands bodies to a record sink, and recovers
// from markers that turn up inside names and bodies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "extractor/payload_target.h"
#include "extractor/record_format.h"
#include "extractor/record_sink.h"
#include "logging/extraction_event.h"

namespace zarvin {

class RecordParser {
 public:
  explicit RecordParser(RecordSink& sink);
  RecordParser(const RecordParser&) = delete;
  RecordParser& operator=(const RecordParser&) = delete;

  // Consumes every byte; appends the events produced, in order.
  void feed(std::span<const uint8_t> bytes, EventList& out);
  // Bytes were lost just before the next byte.
  void on_gap(EventList& out, LostBytes lost = {});
  // Bytes were lost somewhere among the last `recent` bytes fed (or just
  // before them); where is not known.
  void on_lost_within(EventList& out, uint64_t recent);
  // End of stream: an open body is written out and finalized.
  void finish(EventList& out);
  // "clean", "mid-magic2", "mid-header" or "mid-filename".
  std::string_view end_state() const;

  uint64_t magics_found = 0, rejected_headers = 0, resync_count = 0, false_positive_magics = 0,
           damaged_names = 0;
  // Bodies that ended where no marker followed: the record lost bytes that
  // no packet told of.
  uint64_t hidden_losses = 0;

 private:
  // Trailer: the body is complete by its length, and the bytes after it are
  // checked for the next record's marker before the file is called whole.
  enum class State : uint8_t {
    Searching = 0,
    Header = 1,
    Name = 2,
    Body = 3,
    Verify = 4,
    Trailer = 5
  };

  // Each step consumes a prefix of the input and may change state; it only
  // returns without consuming anything when it has changed state.
  size_t step_searching(std::span<const uint8_t> in);
  size_t step_header(std::span<const uint8_t> in, EventList& out);
  size_t step_name(std::span<const uint8_t> in, EventList& out);
  size_t step_body(std::span<const uint8_t> in);
  size_t step_verify(std::span<const uint8_t> in, EventList& out);
  size_t step_trailer(std::span<const uint8_t> in, EventList& out);

  void check_header(EventList& out);
  void complete_name(EventList& out);
  void resync(uint64_t name_len, uint64_t payload_size, EventList& out);
  void false_positive(EventList& out);
  // Writes the held marker bytes and then the verify buffer as body data, no
  // further than the declared body length, and finalizes.
  void flush_verify_and_finalize(EventList& out);
  void write_held();
  // The body holds its declared length: the file is finalized once the
  // bytes after it show how it ended.
  void body_done();
  void finalize(EventList& out);
  void reset();

  RecordSink& sink_;
  State state_ = State::Searching;

  // The marker has no byte that repeats its first one, so the number of
  // trailing window bytes that match the start of the marker tells all that
  // the last six bytes would: a marker is seen exactly when it reaches 6.
  size_t window_match_ = 0;

  bool second_marker_done_ = false;
  std::array<uint8_t, 6> second_marker_{};
  size_t second_count_ = 0;

  std::array<uint8_t, kRecordHeaderSize> header_{};
  size_t header_count_ = 0;

  // The record being read (Name): its declared lengths.
  std::vector<uint8_t> name_;
  size_t name_count_ = 0;
  uint64_t declared_payload_ = 0;

  size_t held_ = 0;
  std::array<uint8_t, 6 + kRecordHeaderSize> verify_{};
  size_t verify_count_ = 0;
  uint64_t marker_offset_ = 0;

  // Trailer: how many bytes after the body matched the marker so far.
  size_t trailer_match_ = 0;
};

// Feeds a parser from a payload source, collecting its events.
class RecordParserTarget : public PayloadTarget {
 public:
  RecordParserTarget(RecordParser& parser, EventList& out) : parser_(parser), out_(out) {}
  void data(std::span<const uint8_t> bytes) override { parser_.feed(bytes, out_); }
  void gap(LostBytes lost) override { parser_.on_gap(out_, lost); }
  void lost_within(uint64_t recent) override { parser_.on_lost_within(out_, recent); }

 private:
  RecordParser& parser_;
  EventList& out_;
};

}  // namespace zarvin
