// One phone connection of a running share: read one request head, check it
// and the access token, answer with the listing page, one shared file (whole
// or one byte range) or an error status, then close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "logging/extraction_event.h"
#include "wifi_share/share_archive.h"
#include "base/unique_fd.h"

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
  DownloadObserver observer;
  // The length of "download all", measured once per share; made on first use
  // when the share did not bring one.
  std::shared_ptr<ArchiveLengthCache> archive_lengths = std::make_shared<ArchiveLengthCache>();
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
};

// Serves one request on ctx.socket, then closes it and releases the guard.
// Never throws.
void handle_connection(ConnectionContext ctx);

// --- The pieces of the handler, exposed for tests and the fuzz target. ---

inline constexpr std::size_t kHeadBufferLimit = 16384;
inline constexpr std::size_t kHeadReadPiece = 2048;
inline constexpr std::size_t kMaxHeaderFields = 64;
inline constexpr std::chrono::seconds kHeadDeadline{5};
inline constexpr std::size_t kBodyPiece = 65536;

struct HeaderField {
  std::string_view name;
  std::string_view value;  // raw bytes, surrounding blanks and tabs removed
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;
  std::vector<HeaderField> fields;
  std::size_t length = 0;  // bytes of the head, the final empty line included
};

enum class HeadParse { Complete, Incomplete, TooManyFields, Malformed };

// Parses an HTTP/1.0 or HTTP/1.1 request head at the start of `buffer`.
// Lines end in CR LF or LF. The views in `out` point into `buffer`.
HeadParse parse_request_head(std::string_view buffer, RequestHead& out);

// The percent-decoded value of the first query key "t", or nothing.
std::optional<std::string> token_from_target(std::string_view target);

// Compares in time that depends only on the lengths, not on where the texts
// differ, so the access token cannot be guessed one character at a time.
bool tokens_equal(std::string_view provided, std::string_view expected);

// The requested name: the path before "?", leading "/" removed, decoded.
std::string requested_name(std::string_view target);

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

// The single byte range a Range value asks for within a file of `size` bytes,
// or nothing when the value is to be ignored (the whole file is sent).
std::optional<ByteRange> parse_byte_range(std::string_view range_text, uint64_t size);

// The canonical path of `relative` under `base`, or nothing when the name
// leaves the base, starts with "/" or ".", or passes through a symbolic link.
std::optional<std::filesystem::path> resolve_shared_path(const std::filesystem::path& base,
                                                         std::string_view relative);

std::string_view reason_phrase(int status);

// "HTTP/1.1 <code> <reason>", Content-Length, Connection, Cache-Control, the
// extra lines (each ending in CR LF), then the empty line.
std::string response_head(int status, uint64_t content_length, std::string_view extra_lines);

// Sends every byte, retrying time-outs until 15 s pass without progress.
// Fails at once (connection aborted) when `stop` is set.
std::error_code send_all(int fd, std::string_view bytes, const std::atomic<bool>& stop);

std::error_code write_response_head(int fd, int status, uint64_t content_length,
                                    std::string_view extra_lines, const std::atomic<bool>& stop);

}  // namespace zarvin
