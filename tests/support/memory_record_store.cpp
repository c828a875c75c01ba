/*
 * Takes records one at a time and keeps the chosen copy of each name in a map. Beginning a record
 * derives its name and sets the state, which decides whether later bytes are stored or just
 * counted. Finalizing closes the record, weighs it against the held copy and reports the result as
 * events. The verdicts come from the shared copy judgement, not from rules of its own.
 */
#include "support/memory_record_store.h"

#include <optional>
#include <utility>

#include "extractor/copy_judgement.h"

namespace zarvin::testing {

MemoryRecordStore::MemoryRecordStore() {
  // Names are derived against a folder that does not exist, so that nothing
  // on disk is in their way.
  naming_.configure("/nonexistent/zarvin-memory-store", std::nullopt, {});
}

RecordSink::BeginResult MemoryRecordStore::begin_record(std::span<const uint8_t> name,
                                                        uint64_t payload_size) {
  // These are set before any return, so current() and display_name() describe a refused or skipped
  // record too.
  current_ = CurrentRecord{.payload_size = payload_size};
  part_.clear();
  display_ = zarvin::display_name(naming_.derive_output_name(name));
  if (refuse_begins) {
    refused.push_back(display_);
    state_ = State::None;
    return {BeginKind::Failed, 0};
  }
  // No new copy is passed, as none of its bytes have arrived; the held one alone decides whether
  // to skip.
  if (const auto held = held_copy(display_);
      judge_copy(held, std::nullopt) == CopyVerdict::SkipRepeat) {
    ++skipped_repeats;
    state_ = State::Skipping;
    return {BeginKind::Repeat, held->size};
  }
  state_ = State::Open;
  return {BeginKind::Opened, 0};
}

void MemoryRecordStore::mark_damaged() {
  if (state_ == State::None) ++calls_without_record;
  current_.damaged = true;
}

void MemoryRecordStore::write(std::span<const uint8_t> bytes) {
  if (state_ == State::None) ++calls_without_record;
  // Bytes of a skipped record still count as written, though they aren't stored.
  current_.written += bytes.size();
  if (state_ == State::Open)
    part_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void MemoryRecordStore::finalize(EventList& out) {
  // The state is cleared first, so every path leaves the record closed and a second finalize adds
  // no events.
  const State state = std::exchange(state_, State::None);
  if (state == State::None) return;
  const auto old = files_.find(display_);
  if (state == State::Skipping) {
    // Skipping is entered only when the name is held, and nothing erases from files_, so old needs
    // no check here.
    out.push_back(
        event::FileCompleted{display_, old->second.bytes.size(), current_.payload_size, false});
    return;
  }
  const uint64_t new_size = part_.size();
  bool truncated =
      NewCopy::of(current_.payload_size, current_.written, current_.damaged, new_size).truncated;
  uint64_t size = new_size;
  if (judge_copy(held_copy(display_), NewCopy{new_size, truncated}) == CopyVerdict::KeepHeld) {
    // The event then gives the held copy's size and truncation, but the payload size of the record
    // just ended.
    size = old->second.bytes.size();
    truncated = old->second.truncated;
  } else {
    if (old != files_.end()) {
      ++promotions;
      // This must come before the assignment below, which overwrites the old bytes whose size is
      // reported.
      out.push_back(event::Promoted{display_, old->second.bytes.size(), new_size, truncated});
    }
    files_[display_] = File{std::move(part_), truncated};
  }
  part_.clear();
  out.push_back(event::FileCompleted{display_, size, current_.payload_size, truncated});
}

std::optional<HeldCopy> MemoryRecordStore::held_copy(const std::string& display) const {
  const auto held = files_.find(display);
  if (held == files_.end()) return std::nullopt;
  return HeldCopy{held->second.bytes.size(), held->second.truncated};
}

std::map<std::string, std::string> MemoryRecordStore::files() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, file] : files_) out[name] = file.bytes;
  return out;
}

}  // namespace zarvin::testing
