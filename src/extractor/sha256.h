// SHA-256 of file contents, taken as the bytes go by (OpenSSL's libcrypto).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zarvin {

// Through libcrypto's plain SHA-256 functions rather than its EVP layer: the
// same code (with the CPU's SHA instructions where it has them), without the
// provider set-up that costs a run about 2 MiB of resident memory, and with
// no per-thread state left in the library.
class Sha256 {
 public:
  Sha256();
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
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of everything `fd` holds, read from its start; nothing when a
// read fails.
std::optional<std::string> sha256_of_file(int fd);

}  // namespace zarvin
