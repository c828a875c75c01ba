// The seam under the packet reader: the recordings of a run as byte sources.
// Files and pipes in a run; recordings held in memory in tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/status.h"

namespace zarvin {

// One pass over one recording, from its first byte.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Like read(2): the count, 0 at the end, or -1 with errno set.
  virtual ssize_t read(uint8_t* into, size_t max) = 0;
};

// The recordings of a run, in reading order.
class ByteSources {
 public:
  virtual ~ByteSources() = default;
  virtual size_t count() const = 0;
  // As the events and messages show it.
  virtual const std::filesystem::path& path(size_t index) const = 0;
  // Nothing when it cannot be told; asked for on each pass, found out once.
  virtual std::optional<uint64_t> size(size_t index) const = 0;
  // Starts a pass over recording `index`; the system's error when it cannot
  // be opened. A wait for data ends once `stop` is set.
  virtual StatusOr<std::unique_ptr<ByteSource>> open(size_t index,
                                                     const std::atomic<bool>& stop) = 0;
};

}  // namespace zarvin
