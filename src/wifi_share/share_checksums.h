// The CRC-32 of every shared file, taken by one pass over the files when a
// share starts, in the shared order, so that "download all" can fill in its
// local headers without reading a file twice on the request's path. A request
// that needs a checksum the pass has not reached yet waits for that one only.
// Each checksum keeps the file's stamp from when it was taken: a file whose
// stamp differs later has changed since, and its checksum no longer holds.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "logging/extraction_event.h"

namespace zarvin {

// What tells one version of a file from another: a write changes its change
// time, a replacement its inode.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st);

// The CRC-32 (as zip uses it) of `bytes`, continuing from `crc`.
uint32_t crc32_of(std::string_view bytes, uint32_t crc = 0);

struct TakenChecksum {
  FileStamp stamp;
  uint32_t crc = 0;
};

class ShareChecksums {
 public:
  explicit ShareChecksums(std::size_t count);

  // The checksum of shared file i, or nothing when the pass could not read
  // it; waits while the pass has not got to it. Nothing as well when `stop`
  // is set meanwhile.
  std::optional<TakenChecksum> wait_for(std::size_t i, const std::atomic<bool>& stop) const
      EXCLUDES(mutex_);

  // Settles file i (nothing: unreadable) and wakes its waiters.
  void settle(std::size_t i, std::optional<TakenChecksum> checksum) EXCLUDES(mutex_);
  // Settles every file not settled yet as unreadable.
  void give_up() EXCLUDES(mutex_);

 private:
  struct Slot {
    bool settled = false;
    std::optional<TakenChecksum> checksum;
  };
  mutable Mutex mutex_;
  mutable std::condition_variable_any settled_;
  std::vector<Slot> slots_ GUARDED_BY(mutex_);
};

// The CRC-32 of the regular file at `path` with its stamp; nothing when it cannot be opened or
// read, is no regular file, or changed while it was read; also nothing once `stop` is set.
std::optional<TakenChecksum> checksum_file(const std::filesystem::path& path,
                                           const std::atomic<bool>& stop);

// The pass over a share's files: a thread of its own, started at once,
// settling `checksums` in the files' order; stopped and joined when it is
// destroyed (or by stop()).
class ChecksumPass {
 public:
  ChecksumPass(std::filesystem::path output_dir, std::vector<ExtractedFile> files,
               std::shared_ptr<ShareChecksums> checksums);
  ~ChecksumPass();
  ChecksumPass(const ChecksumPass&) = delete;
  ChecksumPass& operator=(const ChecksumPass&) = delete;

  void stop();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline constexpr const char* kChecksumThreadName = "zarvin-share-crc";

}  // namespace zarvin
