/*
 * Takes the files' CRC-32s on a background thread and hands them to requests through one slot per
 * file. ChecksumPass calls checksum_file() in list order and settles each slot, while wait_for()
 * blocks a request until its slot is settled. A slot is settled once and then stays as it is. The
 * thread ends with give_up(), so no waiter is left hanging after a stop or an exception.
 */
#include "wifi_share/share_checksums.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/unique_fd.h"
#include "wifi_share/listing_page.h"
#include "wifi_share/share_listener.h"
#include "wifi_share/shared_path.h"

namespace zarvin {

namespace {

// Large enough that the checksum, not the calls, sets the pace.
constexpr std::size_t kChecksumPiece = 256 * 1024;
// How often a waiting request looks at its stop flag.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

// Widened before multiplying, so the product is computed in 64 bits whatever the width of time_t.
int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Chaining gives the checksum of the joined bytes: "ab" from 0, then "c" from that result, equals
// "abc" in one call.
uint32_t crc32_of(std::string_view bytes, uint32_t crc) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

ShareChecksums::ShareChecksums(std::size_t count) : slots_(count) {}

std::optional<TakenChecksum> ShareChecksums::wait_for(std::size_t i,
                                                      const std::atomic<bool>& stop) const {
  MutexLock lock(mutex_);
  if (i >= slots_.size()) return std::nullopt;
  // The slot is looked at before the flag, so a checksum already settled is returned even during a
  // stop.
  while (!slots_[i].settled) {
    if (stop.load()) return std::nullopt;
    // Releases the mutex while waiting, so settle() can get in. The timeout is needed because
    // setting the atomic flag does not itself wake a waiter.
    settled_.wait_for(mutex_, kStopCheck);
  }
  return slots_[i].checksum;
}

void ShareChecksums::settle(std::size_t i, std::optional<TakenChecksum> checksum) {
  {
    MutexLock lock(mutex_);
    // The first result stands; a later one for the same file is ignored.
    if (i >= slots_.size() || slots_[i].settled) return;
    slots_[i] = {true, checksum};
  }
  // Wakes all, since waiters for different files share this one condition.
  settled_.notify_all();
}

void ShareChecksums::give_up() {
  {
    MutexLock lock(mutex_);
    // Slots settled here keep an empty checksum, which wait_for() returns as nothing; finished
    // ones keep theirs.
    for (Slot& slot : slots_) slot.settled = true;
  }
  settled_.notify_all();
}

std::optional<TakenChecksum> checksum_file(const std::filesystem::path& path,
                                           const std::atomic<bool>& stop) {
  // As for a download: a link or a FIFO swapped in is refused, never followed
  // or waited on.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat before;
  if (!file.valid() || ::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode))
    return std::nullopt;
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> piece(new char[kChecksumPiece]);
  uint32_t crc = 0;
  uint64_t total = 0;
  for (;;) {
    // Checked once per piece, so a stop need not wait for the rest of a large file.
    if (stop.load()) return std::nullopt;
    ssize_t n = ::read(file.get(), piece.get(), kChecksumPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    crc = crc32_of(std::string_view(piece.get(), static_cast<std::size_t>(n)), crc);
    total += static_cast<uint64_t>(n);
  }
  struct stat after;
  if (::fstat(file.get(), &after) != 0) return std::nullopt;
  const FileStamp stamp = stamp_of(before);
  // The byte count must match too: 120 bytes read from a file first measured at 100 are refused.
  if (stamp_of(after) != stamp || total != stamp.size) return std::nullopt;  // written to meanwhile
  return TakenChecksum{stamp, crc};
}

ChecksumPass::ChecksumPass(std::filesystem::path output_dir, std::vector<ExtractedFile> files,
                           std::shared_ptr<ShareChecksums> checksums) {
  // Started in the body, when stop_ is already initialised. The thread shares ownership of the
  // checksums, but uses `this` for stop_, so it has to be joined before the object goes.
  thread_ = std::thread([this, output_dir = std::move(output_dir), files = std::move(files),
                         checksums = std::move(checksums)] {
    set_current_thread_name(kChecksumThreadName);
    try {
      for (std::size_t i = 0; i < files.size() && !stop_.load(); ++i) {
        // The same name and path steps as in archive_members(), so slot i describes the file that
        // member reads.
        std::optional<std::filesystem::path> path =
            resolve_shared_path(output_dir, display_name(files[i].name));
        checksums->settle(i, path ? checksum_file(*path, stop_) : std::nullopt);
      }
    } catch (...) {
      // Out of memory: the files left are settled as unreadable below.
    }
    checksums->give_up();
  });
}

ChecksumPass::~ChecksumPass() { stop(); }

// The flag goes first, or the join would last for the whole pass. A second call, as from the
// destructor, finds nothing to join.
void ChecksumPass::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace zarvin
