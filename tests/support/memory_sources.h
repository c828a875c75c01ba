// Recordings held in memory behind the reader's byte-source seam, so that
// reader, PID search and run tests need no folder; recordings that cannot be
// opened or read stand in for the disk's failures.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "extractor/byte_source.h"

namespace zarvin::testing {

class MemorySources final : public ByteSources {
 public:
  // Each returns the recording's path, a name that exists nowhere on disk.
  std::filesystem::path add(const std::string& name, std::vector<uint8_t> bytes);
  // Opening it fails with `error` (an errno value).
  std::filesystem::path add_unopenable(const std::string& name, int error);
  // `bytes` are read, then reading fails with `error`.
  std::filesystem::path add_failing(const std::string& name, std::vector<uint8_t> bytes, int error);

  size_t count() const override { return recordings_.size(); }
  const std::filesystem::path& path(size_t index) const override { return recordings_[index].path; }
  std::optional<uint64_t> size(size_t index) const override;
  StatusOr<std::unique_ptr<ByteSource>> open(size_t index, const std::atomic<bool>& stop) override;

  // Passes started over recording `index`.
  size_t opens(size_t index) const { return recordings_[index].opens; }

 private:
  struct Recording {
    std::filesystem::path path;
    std::vector<uint8_t> bytes;
    int open_error = 0;
    int read_error = 0;  // after `bytes`; 0 for a plain end
    size_t opens = 0;
  };
  std::deque<Recording> recordings_;  // a deque: open passes refer to the bytes
};

// Damage done to a recording in memory, for the corruption tests: each
// returns the damaged copy.
std::vector<uint8_t> flip_bits(std::vector<uint8_t> bytes, size_t offset, uint8_t mask = 0xFF);
std::vector<uint8_t> shrink_by(std::vector<uint8_t> bytes, size_t count);
std::vector<uint8_t> drop_bytes(std::vector<uint8_t> bytes, size_t offset, size_t count);

}  // namespace zarvin::testing
