// Feeds arbitrary bytes as one phone request to the share's request handler
// over a socket pair, and checks that whatever comes back is an HTTP/1.1
// answer. The handler runs on the calling thread; the input is followed by
// the end of the stream, so an unfinished head is answered at once instead
// of after the 5 s deadline.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "wifi_share/http_head.h"
#include "wifi_share/share_connection.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// Above the handler's 16384-byte head limit, below a socket pair's buffer,
// so writing the input never blocks.
constexpr size_t kMaxInput = 65536;

std::shared_ptr<const zarvin::ShareContext> make_share() {
  const fs::path dir =
      fs::temp_directory_path() / ("zarvin-http-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  auto write = [](const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  };
  write(dir / "ten.bin", "0123456789");
  write(dir / "two words.txt", "spaces");
  write(dir / "sub" / "inner.txt", "inner");
  write(dir / "secret.txt", "not shared");
  std::error_code ec;
  fs::create_symlink("ten.bin", dir / "link.bin", ec);

  auto share = std::make_shared<zarvin::ShareContext>();
  share->output_dir = dir;
  share->files = {{"ten.bin", 10, false},
                  {"two words.txt", 6, false},
                  {"sub\\inner.txt", 5, true},
                  {"link.bin", 10, false},
                  {"../outside", 1, false}};
  return share;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const zarvin::ShareContext> share = make_share();
  static const auto stop = std::make_shared<std::atomic<bool>>(false);
  if (size > kMaxInput) return 0;

  // The parser alone, on the raw bytes.
  zarvin::RequestHead head;
  (void)zarvin::parse_request_head(std::string_view(reinterpret_cast<const char*>(data), size),
                                   head);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  zarvin::UniqueFd phone(fds[0]);
  zarvin::UniqueFd served(fds[1]);
  timeval timeout{0, 250000};
  ::setsockopt(served.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(served.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int buffer = 1 << 20;
  ::setsockopt(phone.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(served.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(phone.get(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(phone.get(), SHUT_WR);

  bool released = false;
  zarvin::ConnectionContext ctx;
  ctx.release = zarvin::ReleaseGuard([&released] { released = true; });
  ctx.socket = std::move(served);
  ctx.token = kToken;
  ctx.share = share;
  ctx.stop = stop;
  zarvin::handle_connection(std::move(ctx));
  if (!released) std::abort();

  std::string answer;
  char piece[4096];
  ssize_t n;
  while ((n = ::recv(phone.get(), piece, sizeof piece, 0)) > 0)
    answer.append(piece, static_cast<size_t>(n));
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.find("\r\n\r\n") == std::string::npos)
    std::abort();
  return 0;
}
