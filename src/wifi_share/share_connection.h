// One phone connection of a running share: read one request head, let the
// route decide the answer, send it (the listing page, one shared file whole
// or one byte range, the archive, or an error status), then close.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"
#include "logging/extraction_event.h"
#include "wifi_share/listing_page.h"
#include "wifi_share/share_archive.h"

namespace zarvin {

// One file download, as an observer of the share sees it.
struct DownloadNotice {
  uint64_t id = 0;          // tells this download from the others of the process
  std::string name;         // the shared name, "/" between folders
  std::string peer;         // the phone's address, "" when unknown
  uint64_t first_byte = 0;  // where the body starts in the file (a range's start)
  uint64_t length = 0;      // body bytes announced in the response head
  uint64_t size = 0;        // the whole file's size
  // For "download all": the names of the files the archive holds, in order
  // (`name` is then the archive's download name); empty for a single file.
  std::vector<std::string> archive_members;
};

// Told when a file body starts to go out (GET only, after the head was sent)
// and when it has ended, with the bytes sent; `sent` == `length` means the
// download completed. Called on the download threads, several at once, so
// both must be thread-safe and quick: a slow observer holds the download.
struct DownloadObserver {
  std::function<void(const DownloadNotice&)> started;
  std::function<void(const DownloadNotice&, uint64_t sent)> ended;
  // After every piece of the body sent, with the bytes sent so far.
  std::function<void(const DownloadNotice&, uint64_t sent)> progress;
};

// What a running share serves; fixed for the share's lifetime and read by the
// listener and every download thread.
struct ShareContext {
  std::filesystem::path output_dir;
  std::vector<ExtractedFile> files;
  // One for each of `files`: what the listing page tells of it.
  std::vector<ListingFacts> facts;
  DownloadObserver observer;
  // The CRC-32 of every file in `files`, as the share's checksum pass takes
  // them; a share without them serves no "download all".
  std::shared_ptr<const ShareChecksums> checksums;
};

// Runs its action once, when released or destroyed, whichever comes first.
class ReleaseGuard {
 public:
  ReleaseGuard() = default;
  explicit ReleaseGuard(std::function<void()> action) : action_(std::move(action)) {}
  ~ReleaseGuard() { release(); }
  ReleaseGuard(ReleaseGuard&& other) noexcept : action_(std::move(other.action_)) {
    other.action_ = nullptr;
  }
  ReleaseGuard& operator=(ReleaseGuard&& other) noexcept {
    if (this != &other) {
      release();
      action_ = std::move(other.action_);
      other.action_ = nullptr;
    }
    return *this;
  }
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;

  void release() {
    if (action_) {
      auto action = std::move(action_);
      action_ = nullptr;
      action();
    }
  }

 private:
  std::function<void()> action_;
};

// Everything one download thread needs. The socket is blocking with 250 ms
// receive and send time-outs. Declaration order matters: the socket is
// closed before the guard is released when the context is destroyed.
struct ConnectionContext {
  ReleaseGuard release;
  UniqueFd socket;
  std::string token;
  std::shared_ptr<const ShareContext> share;
  std::shared_ptr<const std::atomic<bool>> stop;
  // Called once the head is read (or reading it has ended): false when the
  // connection lost its slot while it waited, and must close unanswered.
  // Empty: the connection always answers.
  std::function<bool()> begin_answer;
};

// Serves one request on ctx.socket, then closes it and releases the guard.
// Never throws.
void handle_connection(ConnectionContext ctx);

inline constexpr std::size_t kBodyPiece = 65536;

// Sends every byte, retrying time-outs until 15 s pass without progress.
// Fails at once (connection aborted) when `stop` is set.
Status send_all(int fd, std::string_view bytes, const std::atomic<bool>& stop);

}  // namespace zarvin
