#include "wifi_share/share_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "wifi_share/http_head.h"
#include "wifi_share/http_route.h"
#include "wifi_share/shared_path.h"

namespace zarvin {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error, never SIGPIPE
#else
constexpr int kSendFlags = 0;  // the socket carries SO_NOSIGPIPE instead
#endif

// A peer that takes no byte for this long loses its download.
constexpr auto kSendStallLimit = std::chrono::seconds(15);

}  // namespace

Status send_all(int fd, std::string_view bytes, const std::atomic<bool>& stop) {
  auto last_progress = Clock::now();
  while (!bytes.empty()) {
    if (stop.load()) return Status::from_errno(ECONNABORTED);
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      last_progress = Clock::now();
      continue;
    }
    if (n == 0) return Status::from_errno(EIO);  // wrote nothing
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
      if (Clock::now() - last_progress >= kSendStallLimit) return Status::from_errno(e);
      continue;
    }
    return Status::from_errno(e);
  }
  return Status::ok();
}

namespace {

uint64_t next_download_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// The output folder on the disk: keeps the file it opened, or the archive's
// members it measured, for sending the body.
class DiskSharedFolder : public SharedFolder {
 public:
  explicit DiskSharedFolder(const ShareContext& share) : share_(share) {}

  std::optional<OpenedFile> open_file(std::string_view name) override {
    std::optional<std::filesystem::path> path = resolve_shared_path(share_.output_dir, name);
    if (!path) return std::nullopt;
    // O_NONBLOCK keeps a FIFO swapped in after the check from hanging the
    // open; O_NOFOLLOW refuses a link swapped in for the last component.
    file_ = UniqueFd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file_.valid()) return std::nullopt;
    struct stat st;
    if (::fstat(file_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return OpenedFile{static_cast<uint64_t>(st.st_size), path->filename().string()};
  }

  std::optional<OpenedArchive> open_archive() override {
    if (!share_.checksums) return std::nullopt;
    archive_ = ShareArchive::of(archive_members(share_.output_dir, share_.files));
    if (!archive_) return std::nullopt;
    return OpenedArchive{archive_->length(), archive_->etag()};
  }

  int file() const { return file_.get(); }
  const ShareArchive& archive() const { return *archive_; }
  const ShareChecksums& checksums() const { return *share_.checksums; }

 private:
  const ShareContext& share_;
  UniqueFd file_;
  std::optional<ShareArchive> archive_;
};

class Connection {
 public:
  explicit Connection(const ConnectionContext& ctx)
      : ctx_(ctx), fd_(ctx.socket.get()), stop_(*ctx.stop), folder_(*ctx.share) {}

  void run() {
    std::string buffer;
    ReceivedRequest request;
    if (!read_head(buffer, request)) return;  // stopped
    if (!begin_answer()) return;              // its slot went to a newer one
    const RouteResponse response =
        route_request(request, ctx_.token, ctx_.share->files, folder_, ctx_.share->facts);
    if (response.status == 0) return;
    if (response.body == ResponseBody::File &&
        ::lseek(folder_.file(), static_cast<off_t>(response.first_byte), SEEK_SET) < 0) {
      return;
    }
    if (!send_all(fd_,
                  response_head(response.status, response.content_length, response.extra_lines),
                  stop_)) {
      return;
    }
    switch (response.body) {
      case ResponseBody::None:
        break;
      case ResponseBody::Page:
        (void)send_all(fd_, response.page, stop_);
        break;
      case ResponseBody::File:
        send_file(response);
        break;
      case ResponseBody::Archive:
        send_archive(response);
        break;
    }
  }

 private:
  // Reads until the head is complete or reading it has to end; false when
  // the share stops meanwhile (its stop has shut the socket down already).
  bool read_head(std::string& buffer, ReceivedRequest& request) {
    const auto started = Clock::now();
    auto end = [&](HeadReading reading) {
      request.reading = reading;
      request.waited = Clock::now() - started;
      return true;
    };
    buffer.reserve(kHeadReadPiece);
    for (;;) {
      if (stop_.load()) return false;
      if (Clock::now() - started > kHeadDeadline) return end(HeadReading::TimedOut);
      if (buffer.size() >= kHeadBufferLimit) return end(HeadReading::TooLarge);
      std::size_t want = std::min(kHeadBufferLimit - buffer.size(), kHeadReadPiece);
      std::size_t old = buffer.size();
      buffer.resize(old + want);
      ssize_t n = ::recv(fd_, buffer.data() + old, want, 0);
      int e = errno;
      buffer.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) continue;
      if (n <= 0) return end(HeadReading::PeerClosed);
      switch (parse_request_head(buffer, request.head)) {
        case HeadParse::Complete:
          return end(HeadReading::Complete);
        case HeadParse::Incomplete:
          continue;
        case HeadParse::TooManyFields:
          return end(HeadReading::TooManyFields);
        case HeadParse::Malformed:
          return end(HeadReading::Malformed);
      }
    }
  }

  void send_file(const RouteResponse& response) {
    const DownloadObserver& observer = ctx_.share->observer;
    const uint64_t length = response.content_length;
    DownloadNotice notice;
    if (observer.started || observer.ended || observer.progress) {
      notice = {next_download_id(),
                response.name,
                peer_text(fd_),
                response.first_byte,
                length,
                response.file_size,
                {}};
      if (observer.started) observer.started(notice);
    }
    uint64_t remaining = length;
    // However the body ends, the observer hears of it once. This runs in a
    // destructor, so a throwing observer is silenced here.
    ReleaseGuard ended([&] {
      try {
        if (observer.ended) observer.ended(notice, length - remaining);
      } catch (...) {
      }
    });

    std::unique_ptr<char[]> piece(new char[kBodyPiece]);
    while (remaining > 0 && !stop_.load()) {
      std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(remaining, kBodyPiece));
      ssize_t n = ::read(folder_.file(), piece.get(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // read error, or the file ended early
      if (!send_all(fd_, std::string_view(piece.get(), static_cast<std::size_t>(n)), stop_)) return;
      remaining -= static_cast<uint64_t>(n);
      if (observer.progress) observer.progress(notice, length - remaining);
    }
  }

  // "Download all": one stored zip of every shared file that still resolves,
  // or one range of it, made as it is sent. Its length is announced, so a
  // stop, a gone peer or a file that changed under it leaves the body short.
  void send_archive(const RouteResponse& response) {
    const DownloadObserver& observer = ctx_.share->observer;
    const ShareArchive& archive = folder_.archive();
    const uint64_t length = response.content_length;
    DownloadNotice notice;
    if (observer.started || observer.ended || observer.progress) {
      notice = {next_download_id(),
                std::string(kArchiveDownloadName),
                peer_text(fd_),
                response.first_byte,
                length,
                response.file_size,
                {}};
      for (const ArchiveMember& m : archive.members()) {
        if (!m.path.empty()) notice.archive_members.push_back(m.name);
      }
      if (observer.started) observer.started(notice);
    }
    uint64_t sent = 0;
    ReleaseGuard ended([&] {
      try {
        if (observer.ended) observer.ended(notice, sent);
      } catch (...) {
      }
    });
    ArchiveSink sink = [&](std::string_view bytes) {
      // Never more than announced, whatever the writer does.
      if (bytes.size() > length - sent) return false;
      if (!send_all(fd_, bytes, stop_)) return false;
      sent += bytes.size();
      if (observer.progress) observer.progress(notice, sent);
      return true;
    };
    (void)write_share_archive(archive, response.first_byte, length,
                              checksums_from(folder_.checksums(), stop_), sink, stop_);
  }

  // False when the connection lost its slot while it waited: it closes
  // unanswered.
  bool begin_answer() { return !ctx_.begin_answer || ctx_.begin_answer(); }

  // The peer's IP address as text, for observers.
  static std::string peer_text(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (address.ss_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    } else if (address.ss_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    } else {
      return {};
    }
    if (::inet_ntop(address.ss_family, bytes, text, sizeof text) == nullptr) return {};
    return text;
  }

  const ConnectionContext& ctx_;
  const int fd_;
  const std::atomic<bool>& stop_;
  DiskSharedFolder folder_;
};

}  // namespace

void handle_connection(ConnectionContext ctx) {
  try {
    if (ctx.share && ctx.stop) Connection(ctx).run();
  } catch (...) {
    // Out of memory or the like: the connection is simply closed.
  }
  ctx.socket.reset();
  ctx.release.release();
}

}  // namespace zarvin
