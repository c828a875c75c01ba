// A raw HTTP/1.1 client over loopback sockets and small file-system helpers
// for the sharing tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace zarvin::test {

namespace fs = std::filesystem;

using testing::TempDir;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A loopback address no other test process uses (127.64.0.0 and up), so
// servers in parallel tests never meet on a port.
inline std::string unique_loopback_address() {
  static std::atomic<int> counter{1};
  const int pid = ::getpid();
  const int n = counter++;
  return "127." + std::to_string(64 + (pid >> 8) % 128) + "." + std::to_string(pid & 0xff) + "." +
         std::to_string(1 + (n - 1) % 254);
}

inline UniqueFd connect_to(const std::string& address, uint16_t port,
                           const std::string& source = {}) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return {};
  return fd;
}

inline bool send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct ReadResult {
  std::string bytes;
  bool closed = false;  // the peer ended the connection (end of stream or reset)
};

// Reads until the peer closes, `limit` bytes have come, or `timeout` passes
// without any byte arriving.
inline ReadResult read_until_closed(int fd,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                    size_t limit = SIZE_MAX) {
  ReadResult result;
  char buf[65536];
  while (result.bytes.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return result;
    size_t want = std::min(sizeof buf, limit - result.bytes.size());
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n <= 0) {
      result.closed = true;
      return result;
    }
    result.bytes.append(buf, static_cast<size_t>(n));
  }
  return result;
}

// Reads up to the end of the response head.
inline std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    if (::recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  return head;
}

struct HttpResponse {
  std::string raw;
  std::string head;  // through the empty line
  std::string body;
  int status = 0;

  // The value of the first header line named `name` (exact case).
  std::optional<std::string> header(std::string_view name) const {
    std::string key = "\r\n" + std::string(name) + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

inline HttpResponse parse_response(std::string raw) {
  HttpResponse r;
  r.raw = std::move(raw);
  size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = r.raw.substr(0, end + 4);
  r.body = r.raw.substr(end + 4);
  if (r.head.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

// Connects, sends `request` whole, and reads the answer until the close.
inline HttpResponse exchange(const std::string& address, uint16_t port, std::string_view request,
                             const std::string& source = {}) {
  UniqueFd fd = connect_to(address, port, source);
  if (!fd.valid()) return {};
  send_text(fd.get(), request);
  return parse_response(read_until_closed(fd.get()).bytes);
}

inline std::string get_request(std::string_view target, std::string_view extra_lines = {},
                               std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: phone\r\n" +
         std::string(extra_lines) + "\r\n";
}

// The head of an answer without a body: status line and the fixed lines.
inline std::string empty_head(std::string_view status_line, std::string_view extra_lines = {}) {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n" +
         std::string(extra_lines) + "\r\n";
}

}  // namespace zarvin::test
