// Writes the files the record parser finds: temporary part file, full sync,
// rename; repeats, promotions and the guards against links and recordings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "extractor/output_naming.h"
#include "logging/extraction_event.h"

namespace zarvin {

class OutputStore {
 public:
  enum class BeginKind { Opened, Repeat, Failed };
  struct BeginResult {
    BeginKind kind = BeginKind::Failed;
    uint64_t kept_size = 0;  // for Repeat: size of the complete copy kept
  };

  explicit OutputStore(std::filesystem::path output_dir);
  ~OutputStore();
  OutputStore(const OutputStore&) = delete;
  OutputStore& operator=(const OutputStore&) = delete;

  // Once per run, before streaming: creates the output folder and resolves it
  // and the recordings.
  void prepare(const std::vector<std::filesystem::path>& sources);

  // Starts a record; sets payload_size, written = 0, skipping and damaged.
  BeginResult begin_record(std::span<const uint8_t> name, uint64_t payload_size);

  // Appends body bytes (or only counts them when no file is open).
  void write(std::span<const uint8_t> bytes);

  // Ends the current record; appends "promoted" and/or "fileCompleted".
  void finalize(EventList& out);

  // Returns and clears the first fatal output error.
  std::optional<std::string> take_pending_error();

  const std::vector<ExtractedFile>& files() const { return files_; }
  const std::string& display_name() const { return display_; }

  // Current record, read and set by the record parser.
  uint64_t payload_size = 0;
  uint64_t written = 0;
  bool skipping = false;
  bool damaged = false;

  // Run counters.
  uint64_t skipped_repeats = 0;
  uint64_t promotions = 0;

 private:
  struct Impl;
  Impl* impl_ = nullptr;  // file writer and other private state (see .cpp)

  std::filesystem::path output_dir_;
  std::optional<std::filesystem::path> canonical_output_dir_;
  std::vector<std::string> input_paths_;
  OutputNaming naming_;
  std::vector<ExtractedFile> files_;
  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;
  std::string display_;
  std::optional<std::string> pending_error_;
};

}  // namespace zarvin
