// SHA-256 of file contents, taken as the bytes go by (OpenSSL's libcrypto).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace zarvin {

// The library is touched only once bytes are hashed: a writer that never
// hashes (outside update mode) leaves libcrypto and its per-thread state
// alone.
class Sha256 {
 public:
  Sha256() = default;
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Starts over with no bytes seen.
  void reset();
  void update(std::span<const uint8_t> bytes);
  // The digest of the bytes seen since the last reset, as 64 lowercase hex
  // digits; the hash then starts over.
  std::string hex_digest();

 private:
  void start();

  evp_md_ctx_st* ctx_ = nullptr;
  bool started_ = false;
};

// The digest of everything `fd` holds, read from its start; nothing when a
// read fails.
std::optional<std::string> sha256_of_file(int fd);

}  // namespace zarvin
