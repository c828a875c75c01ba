/*
 * Serves byte vectors as recordings and damages copies of them for corruption tests. Adding a
 * recording stores its bytes with optional open and read errors and returns a made-up path.
 * Opening one starts a pass with its own position over the shared bytes, so several passes can run
 * side by side.
 */
#include "support/memory_sources.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zarvin::testing {

namespace {

class MemorySource final : public ByteSource {
 public:
  // The bytes are referenced, not copied, so the recording must outlive the pass.
  MemorySource(const std::vector<uint8_t>& bytes, int read_error)
      : bytes_(bytes), read_error_(read_error) {}
  ssize_t read(uint8_t* into, size_t max) override {
    // Ten bytes read with max 4 come back as 4, 4 and 2; the next call gives 0, or -1 with errno
    // set if a read error was given.
    const size_t take = std::min(max, bytes_.size() - at_);
    if (take == 0 && read_error_ != 0) {
      errno = read_error_;
      return -1;
    }
    if (take > 0) std::memcpy(into, bytes_.data() + at_, take);
    at_ += take;
    return static_cast<ssize_t>(take);
  }

 private:
  const std::vector<uint8_t>& bytes_;
  const int read_error_;
  size_t at_ = 0;
};

}  // namespace

std::filesystem::path MemorySources::add(const std::string& name, std::vector<uint8_t> bytes) {
  recordings_.push_back({"memory:" + name, std::move(bytes)});
  return recordings_.back().path;
}

std::filesystem::path MemorySources::add_unopenable(const std::string& name, int error) {
  recordings_.push_back({"memory:" + name, {}, error});
  return recordings_.back().path;
}

std::filesystem::path MemorySources::add_failing(const std::string& name,
                                                 std::vector<uint8_t> bytes, int error) {
  // The 0 is the open error, so opening succeeds and the failure shows only once the bytes run
  // out.
  recordings_.push_back({"memory:" + name, std::move(bytes), 0, error});
  return recordings_.back().path;
}

std::optional<uint64_t> MemorySources::size(size_t index) const {
  const Recording& r = recordings_[index];
  // An unopenable recording has no size, which differs from an empty one with size 0.
  if (r.open_error != 0) return std::nullopt;
  return r.bytes.size();
}

StatusOr<std::unique_ptr<ByteSource>> MemorySources::open(size_t index, const std::atomic<bool>&) {
  Recording& r = recordings_[index];
  // Counted before the error check, so failed opens are included.
  ++r.opens;
  if (r.open_error != 0) return Status::from_errno(r.open_error);
  return std::make_unique<MemorySource>(r.bytes, r.read_error);
}

std::vector<uint8_t> flip_bits(std::vector<uint8_t> bytes, size_t offset, uint8_t mask) {
  // An offset equal to the size is refused too, since no byte lies there.
  if (offset >= bytes.size()) throw std::out_of_range("flip_bits past the end");
  bytes[offset] ^= mask;
  return bytes;
}

std::vector<uint8_t> shrink_by(std::vector<uint8_t> bytes, size_t count) {
  // A count beyond the size leaves an empty vector: 3 bytes shrunk by 5 give 0, where plain
  // subtraction would wrap around.
  bytes.resize(bytes.size() - std::min(count, bytes.size()));
  return bytes;
}

std::vector<uint8_t> drop_bytes(std::vector<uint8_t> bytes, size_t offset, size_t count) {
  // A range that ends exactly at the end is allowed: offset 6 and count 4 of 10 bytes leave the
  // first 6.
  if (offset + count > bytes.size()) throw std::out_of_range("drop_bytes past the end");
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
              bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
  return bytes;
}

}  // namespace zarvin::testing
