// Where the record parser puts the files it finds: the output store in a run,
// a store in memory in the parser's tests. The sink owns the current record's
// state; the parser only reads it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "extractor/payload_target.h"
#include "logging/extraction_event.h"

namespace zarvin {

// The record being written, from its begin_record to the next.
struct CurrentRecord {
  uint64_t payload_size = 0;  // as declared in its header
  uint64_t written = 0;       // body bytes handed over so far
  bool damaged = false;       // bytes were lost or could not be stored
  // A valid record began right after the last body byte handed over: that
  // byte is the body's last one, whatever was lost before it.
  bool next_record_follows = false;
};

class RecordSink {
 public:
  enum class BeginKind { Opened, Repeat, Failed };
  struct BeginResult {
    BeginKind kind = BeginKind::Failed;
    uint64_t kept_size = 0;  // for Repeat: size of the complete copy kept
  };

  virtual ~RecordSink() = default;

  // Starts a record with the raw `name` bytes and a body of `payload_size`
  // bytes. Repeat: a complete copy is kept, the body is only counted. Failed:
  // no record is open and the sink holds the error.
  virtual BeginResult begin_record(std::span<const uint8_t> name, uint64_t payload_size) = 0;
  // Appends body bytes to the record (or only counts them).
  virtual void write(std::span<const uint8_t> bytes) = 0;
  // Bytes of the record were lost.
  virtual void mark_damaged() = 0;
  // Bytes of the record were lost after its first `at` body bytes: the
  // bytes written from then on come after the loss.
  virtual void lost_at(uint64_t at, LostBytes lost) {
    (void)at;
    (void)lost;
    mark_damaged();
  }
  // Bytes of the record were lost at a place the stream does not tell, after
  // its first `from` body bytes at the earliest: none of the bytes from there
  // on is known to sit where it belongs.
  virtual void lost_somewhere(uint64_t from) {
    (void)from;
    mark_damaged();
  }
  // A new record begins where this one's body was still running; the
  // record is finalized next.
  virtual void next_record_follows() {}
  // Ends the record; appends "promoted" and/or "fileCompleted".
  virtual void finalize(EventList& out) = 0;

  virtual const CurrentRecord& current() const = 0;
  // The record's name as the events show it.
  virtual const std::string& display_name() const = 0;
};

}  // namespace zarvin
