// The output store kept in memory: names as the store derives them, and its
// judgement of a copy against the one its name holds (repeats of a complete
// file skipped, a better copy promoted over a damaged one). The record
// parser's tests run against it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extractor/copy_judgement.h"
#include "extractor/output_naming.h"
#include "extractor/record_sink.h"

namespace zarvin::testing {

class MemoryRecordStore final : public RecordSink {
 public:
  MemoryRecordStore();

  BeginResult begin_record(std::span<const uint8_t> name, uint64_t payload_size) override;
  void write(std::span<const uint8_t> bytes) override;
  void mark_damaged() override;
  void finalize(EventList& out) override;
  const CurrentRecord& current() const override { return current_; }
  const std::string& display_name() const override { return display_; }

  // Every file under its final name with its contents.
  std::map<std::string, std::string> files() const;
  // A record was begun and not yet finalized (its part file would be left).
  bool record_open() const { return state_ != State::None; }

  uint64_t skipped_repeats = 0;
  uint64_t promotions = 0;

  // Every begin fails, as in a store that cannot create files: no record is
  // open afterwards. The names refused are kept as the events would show them.
  bool refuse_begins = false;
  std::vector<std::string> refused;
  // Writes and damage marks that came while no record was open: a parser that
  // went on with a refused record shows here.
  uint64_t calls_without_record = 0;

 private:
  enum class State { None, Open, Skipping };
  struct File {
    std::string bytes;
    bool truncated = false;
  };

  std::optional<HeldCopy> held_copy(const std::string& display) const;

  OutputNaming naming_;
  std::map<std::string, File> files_;
  State state_ = State::None;
  CurrentRecord current_;
  std::string display_;
  std::string part_;  // the open record's bytes
};

}  // namespace zarvin::testing
