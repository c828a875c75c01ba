#include "extractor/record_parser.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/utf8_text.h"

namespace zarvin {
namespace {

uint64_t read_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool is_marker(const uint8_t* p) {
  return std::memcmp(p, kRecordMarker.data(), kRecordMarker.size()) == 0;
}

struct HeaderFields {
  uint64_t name_len;
  uint64_t payload_size;
};

HeaderFields read_header(const uint8_t* header) {
  return {read_le64(header + kRecordNameLenOffset), read_le64(header + kRecordPayloadSizeOffset)};
}

// An empty body is valid, an empty name is not. step_verify uses the same test to decide whether a
// marker inside a body starts a new record.
bool header_valid(const HeaderFields& h) {
  return h.name_len >= 1 && h.name_len <= kMaxRecordNameLen &&
         h.payload_size <= kMaxRecordPayloadSize;
}

// Expects a header that header_valid refused: when the name length is in range, the payload size
// is blamed without being checked.
std::string rejection_reason(const HeaderFields& h) {
  if (h.name_len < 1 || h.name_len > kMaxRecordNameLen)
    return "name_len out of range (" + std::to_string(h.name_len) + ")";
  return "payload_size too large (" + std::to_string(h.payload_size) + " bytes)";
}

constexpr std::string_view kGapReason = "data gap during header";

}  // namespace

RecordParser::RecordParser(RecordSink& sink) : sink_(sink) { name_.reserve(kMaxRecordNameLen); }

void RecordParser::feed(std::span<const uint8_t> bytes, EventList& out) {
  while (!bytes.empty()) {
    size_t used = 0;
    switch (state_) {
      case State::Searching:
        used = step_searching(bytes);
        break;
      case State::Header:
        used = step_header(bytes, out);
        break;
      case State::Name:
        used = step_name(bytes, out);
        break;
      case State::Body:
        used = step_body(bytes);
        break;
      case State::Verify:
        used = step_verify(bytes, out);
        break;
      case State::Trailer:
        used = step_trailer(bytes, out);
        break;
    }
    bytes = bytes.subspan(used);
  }
}

size_t RecordParser::step_searching(std::span<const uint8_t> in) {
  const uint8_t* p = in.data();
  const uint8_t* end = p + in.size();
  while (p < end) {
    if (window_match_ == 0) {
      // Nothing can start a marker before the next 0xCA.
      const void* hit = std::memchr(p, kRecordMarker[0], static_cast<size_t>(end - p));
      if (hit == nullptr) return in.size();
      p = static_cast<const uint8_t*>(hit);
    }
    const uint8_t b = *p++;
    if (b == kRecordMarker[window_match_]) {
      // The match count stays at 6 while the record is read; reset() zeroes it before the next
      // search, which would otherwise index past the marker.
      if (++window_match_ == kRecordMarker.size()) {
        ++magics_found;
        state_ = State::Header;
        second_marker_done_ = false;
        second_count_ = 0;
        header_count_ = 0;
        break;
      }
    } else {
      // The mismatching byte may itself start a marker: in CA CA FE C0 DE F0 0D the second CA
      // restarts the match at 1, and the marker is still found.
      window_match_ = (b == kRecordMarker[0]) ? 1 : 0;
    }
  }
  return static_cast<size_t>(p - in.data());
}

// A record may start with one marker or two. The six bytes after the first are collected on their
// own: a second marker is dropped and 18 header bytes follow it, while anything else is already
// the first six of the 18, leaving 12 to read.
size_t RecordParser::step_header(std::span<const uint8_t> in, EventList& out) {
  size_t used = 0;
  if (!second_marker_done_) {
    const size_t take = std::min(second_marker_.size() - second_count_, in.size());
    std::memcpy(second_marker_.data() + second_count_, in.data(), take);
    second_count_ += take;
    used = take;
    if (second_count_ < second_marker_.size()) return used;
    second_marker_done_ = true;
    if (!is_marker(second_marker_.data())) {
      // Not a doubled marker: these are the first header bytes.
      std::memcpy(header_.data(), second_marker_.data(), second_marker_.size());
      header_count_ = second_marker_.size();
    }
  }
  const size_t take = std::min(kRecordHeaderSize - header_count_, in.size() - used);
  std::memcpy(header_.data() + header_count_, in.data() + used, take);
  header_count_ += take;
  used += take;
  if (header_count_ == kRecordHeaderSize) check_header(out);
  return used;
}

void RecordParser::check_header(EventList& out) {
  const HeaderFields h = read_header(header_.data());
  if (!header_valid(h)) {
    ++rejected_headers;
    out.push_back(event::HeaderRejected{h.name_len, h.payload_size, rejection_reason(h)});
    reset();
    return;
  }
  // The length has passed header_valid, so it fits the capacity reserved in the constructor and
  // this does not reallocate.
  name_.assign(static_cast<size_t>(h.name_len), 0);
  name_count_ = 0;
  declared_payload_ = h.payload_size;
  state_ = State::Name;
}

size_t RecordParser::step_name(std::span<const uint8_t> in, EventList& out) {
  const size_t take = std::min(name_.size() - name_count_, in.size());
  std::memcpy(name_.data() + name_count_, in.data(), take);
  name_count_ += take;
  if (name_count_ == name_.size()) complete_name(out);
  return take;
}

void RecordParser::complete_name(EventList& out) {
  const size_t len = name_.size();
  const uint8_t* name = name_.data();

  // A marker inside the name means the name was cut by a new record: the
  // damaged record is dropped and the new one is parsed from its marker.
  std::optional<size_t> z;
  if (len >= kRecordMarker.size()) {
    for (size_t i = 0; i + kRecordMarker.size() <= len; ++i) {
      if (is_marker(name + i)) {
        z = i;
        break;
      }
    }
  }
  if (!z && len >= 3) {
    for (size_t k = std::min<size_t>(len, 5); k >= 3; --k) {
      if (std::memcmp(name + len - k, kRecordMarker.data(), k) == 0) {
        z = len - k;
        break;
      }
    }
  }
  if (z) {
    ++damaged_names;
    out.push_back(event::DamagedName{
        len, lossy_utf8(std::string_view(reinterpret_cast<const char*>(name), *z))});
    // The tail is copied out first: feeding it may start a new name.
    const std::vector<uint8_t> tail(name_.begin() + static_cast<std::ptrdiff_t>(*z), name_.end());
    reset();
    feed(tail, out);
    return;
  }

  const uint64_t payload_size = declared_payload_;
  const RecordSink::BeginResult begun = sink_.begin_record(name_, payload_size);
  if (begun.kind == RecordSink::BeginKind::Failed) {
    // The sink holds the error; the run stops after this packet.
    reset();
    return;
  }
  if (begun.kind == RecordSink::BeginKind::Repeat)
    out.push_back(event::SkippedRepeat{sink_.display_name(), begun.kept_size});
  out.push_back(event::FileStarted{sink_.display_name(), payload_size});
  held_ = 0;
  if (payload_size == 0) {
    body_done();
    return;
  }
  state_ = State::Body;
}

size_t RecordParser::step_body(std::span<const uint8_t> in) {
  const CurrentRecord& record = sink_.current();
  size_t i = 0;
  while (i < in.size() && state_ == State::Body) {
    const uint64_t size = record.payload_size;
    // Completion waits for the next input byte, so a body that ends in a held
    // marker prefix stays open until more data, a gap or the end of stream.
    if (record.written + held_ >= size) {
      write_held();
      body_done();
      break;
    }
    if (held_ == 0) {
      const uint64_t remaining = size - record.written;
      const size_t span = static_cast<size_t>(std::min<uint64_t>(remaining, in.size() - i));
      const void* hit = std::memchr(in.data() + i, kRecordMarker[0], span);
      const size_t run =
          hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - (in.data() + i)) : span;
      if (run > 0) {
        sink_.write(in.subspan(i, run));
        i += run;
        if (record.written >= size) {
          body_done();
          break;
        }
      }
      if (hit != nullptr) {
        held_ = 1;
        ++i;
      }
      continue;
    }
    if (in[i] == kRecordMarker[held_]) {
      ++i;
      if (++held_ == kRecordMarker.size()) {
        if (record.written + kRecordMarker.size() == size) {
          // The marker is just the last six bytes of the body.
          write_held();
          body_done();
        } else {
          marker_offset_ = record.written;
          verify_count_ = 0;
          state_ = State::Verify;
        }
      }
    } else {
      // Only a marker prefix: ordinary body data. The same byte is looked at
      // again, since it may begin a marker itself.
      write_held();
      if (record.written >= size) body_done();
    }
  }
  return i;
}

// Records follow one another without a byte between them, and the stream may
// end after any of them: a body that ends where neither a marker nor the end
// of the stream follows ran on into bytes that are not its own, so bytes
// before its end were lost although every packet's counter followed on (16
// packets, or any multiple of 16, dropped at once). Stuffing never shows
// here: the packets' adaptation fields and the PES headers carry it. A loss
// the packets did tell of (a gap) right after the body says nothing against
// the body, and neither does the end of the stream.
size_t RecordParser::step_trailer(std::span<const uint8_t> in, EventList& out) {
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != kRecordMarker[trailer_match_]) {
      ++hidden_losses;
      // Where the bytes went is not known: anywhere in the record.
      sink_.lost_somewhere(0);
      finalize(out);  // Searching; the byte is looked at again there
      return i;
    }
    ++i;
    if (++trailer_match_ == kRecordMarker.size()) {
      finalize(out);
      ++magics_found;
      state_ = State::Header;
      break;
    }
  }
  return i;
}

// Collects what follows a marker inside a body to see whether it is a valid header, which means a
// new record began before this one was complete. Nothing is written to the sink meanwhile, so the
// written count stays at the marker's offset.
size_t RecordParser::step_verify(std::span<const uint8_t> in, EventList& out) {
  size_t i = 0;
  while (i < in.size()) {
    size_t need = kRecordMarker.size();
    if (verify_count_ >= kRecordMarker.size())
      need =
          is_marker(verify_.data()) ? kRecordMarker.size() + kRecordHeaderSize : kRecordHeaderSize;
    const size_t take = std::min(need - verify_count_, in.size() - i);
    std::memcpy(verify_.data() + verify_count_, in.data() + i, take);
    verify_count_ += take;
    i += take;
    // Six bytes first, to see whether they are a doubled marker; then 18 or 24.
    if (verify_count_ < kRecordHeaderSize || verify_count_ < need) continue;

    // The header is the last 18 bytes collected: at offset 6 of 24 after a doubled marker, at
    // offset 0 of 18 otherwise.
    const uint8_t* header = verify_.data() + (need - kRecordHeaderSize);
    const HeaderFields h = read_header(header);
    if (header_valid(h))
      resync(h.name_len, h.payload_size, out);
    else
      false_positive(out);
    break;
  }
  return i;
}

void RecordParser::resync(uint64_t name_len, uint64_t payload_size, EventList& out) {
  held_ = 0;
  ++resync_count;
  const CurrentRecord& record = sink_.current();
  out.push_back(event::Resynced{sink_.display_name(), record.written, record.payload_size});
  sink_.next_record_follows();
  finalize(out);  // short, so reported truncated
  ++magics_found;
  name_.assign(static_cast<size_t>(name_len), 0);
  name_count_ = 0;
  declared_payload_ = payload_size;
  verify_count_ = 0;
  state_ = State::Name;
}

void RecordParser::false_positive(EventList& out) {
  ++false_positive_magics;
  out.push_back(event::FalsePositiveMagic{sink_.display_name(), marker_offset_});
  held_ = 0;
  state_ = State::Body;
  const std::array<uint8_t, 6 + kRecordHeaderSize> collected = verify_;
  const size_t collected_count = verify_count_;
  verify_count_ = 0;

  const CurrentRecord& record = sink_.current();
  const uint64_t remaining = record.payload_size - record.written;
  const size_t fit = static_cast<size_t>(std::min<uint64_t>(remaining, kRecordMarker.size()));
  sink_.write(std::span<const uint8_t>(kRecordMarker.data(), fit));
  if (record.written >= record.payload_size) body_done();
  if (fit < kRecordMarker.size())
    feed(std::span<const uint8_t>(kRecordMarker.data() + fit, kRecordMarker.size() - fit), out);
  feed(std::span<const uint8_t>(collected.data(), collected_count), out);
}

// Used when the header being verified can no longer be completed. With 400 of 410 bytes written, a
// held marker and 10 collected bytes, n is min(10, 16) = 10, and the last six collected bytes are
// dropped.
void RecordParser::flush_verify_and_finalize(EventList& out) {
  std::array<uint8_t, 6 + 6 + kRecordHeaderSize> pending{};
  std::memcpy(pending.data(), kRecordMarker.data(), held_);
  std::memcpy(pending.data() + held_, verify_.data(), verify_count_);
  const CurrentRecord& record = sink_.current();
  const uint64_t remaining = record.payload_size - record.written;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, held_ + verify_count_));
  if (n > 0) sink_.write(std::span<const uint8_t>(pending.data(), n));
  held_ = 0;
  verify_count_ = 0;
  finalize(out);
}

void RecordParser::on_gap(EventList& out, LostBytes lost) {
  switch (state_) {
    case State::Searching:
      window_match_ = 0;  // a marker cannot span lost data
      break;
    case State::Header:
      ++rejected_headers;
      out.push_back(event::HeaderRejected{0, 0, std::string(kGapReason)});
      reset();
      break;
    case State::Name:
      ++rejected_headers;
      out.push_back(
          event::HeaderRejected{name_.size(), declared_payload_, std::string(kGapReason)});
      reset();
      break;
    case State::Body:
      // Held marker bytes came before the loss: whether they go out as body
      // bytes or start a marker, they are counted on this side of it.
      sink_.lost_at(sink_.current().written + held_, lost);
      break;
    case State::Verify:
      sink_.mark_damaged();
      flush_verify_and_finalize(out);
      break;
    case State::Trailer:
      // The loss came after the body: it says nothing against it.
      finalize(out);
      break;
  }
}

void RecordParser::on_lost_within(EventList& out, uint64_t recent) {
  const CurrentRecord& record = sink_.current();
  switch (state_) {
    case State::Body: {
      // The loss may lie anywhere in the bytes that came since `recent`
      // bytes ago, the body's start at the earliest.
      const uint64_t got = record.written + held_;
      sink_.lost_somewhere(got > recent ? got - recent : 0);
      break;
    }
    case State::Trailer: {
      if (recent <= trailer_match_) break;  // only the bytes after the body
      const uint64_t reach = recent - trailer_match_;
      sink_.lost_somewhere(record.written > reach ? record.written - reach : 0);
      // The marker prefix seen after the body still counts.
      const size_t matched = trailer_match_;
      finalize(out);
      window_match_ = matched;
      break;
    }
    case State::Searching:
    case State::Header:
    case State::Name:
    case State::Verify:
      on_gap(out);
      break;
  }
}

void RecordParser::finish(EventList& out) {
  switch (state_) {
    case State::Body:
      write_held();
      finalize(out);
      break;
    case State::Verify:
      flush_verify_and_finalize(out);
      break;
    case State::Trailer:
      finalize(out);
      break;
    case State::Searching:
    case State::Header:
    case State::Name:
      break;
  }
}

std::string_view RecordParser::end_state() const {
  switch (state_) {
    case State::Header:
      return second_marker_done_ ? "mid-header" : "mid-magic2";
    case State::Name:
      return "mid-filename";
    case State::Searching:
    case State::Body:
    case State::Verify:
    case State::Trailer:
      break;
  }
  return "clean";
}

void RecordParser::write_held() {
  if (held_ > 0) sink_.write(std::span<const uint8_t>(kRecordMarker.data(), held_));
  held_ = 0;
}

void RecordParser::body_done() {
  trailer_match_ = 0;
  state_ = State::Trailer;
}

void RecordParser::finalize(EventList& out) {
  sink_.finalize(out);
  reset();
}

void RecordParser::reset() {
  window_match_ = 0;
  second_count_ = 0;
  header_count_ = 0;
  held_ = 0;
  verify_count_ = 0;
  trailer_match_ = 0;
  second_marker_done_ = false;
  state_ = State::Searching;
}

}  // namespace zarvin
