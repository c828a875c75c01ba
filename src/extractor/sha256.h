// SHA-256 of file contents, taken as the bytes go by (OpenSSL's libcrypto).
#pragma once

#include <array>
#include <cstddef>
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

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest sha256_of(std::span<const uint8_t> bytes);

// The digest the folder's index keeps of a file: SHA-256 over the SHA-256
// digests of its consecutive pieces of kDigestPiece bytes (the last one
// shorter), in order. It is as strong as SHA-256, and the pieces of one file
// can be hashed on several threads at once: a single thread's SHA-256 is
// slower than a run writes a big file.
inline constexpr size_t kDigestPiece = 512 * 1024;

class PieceDigest {
 public:
  // The next piece, by its SHA-256.
  void add(const Sha256Digest& piece) { outer_.update(piece); }
  // Hashes `bytes` as pieces, from the start of one.
  void add_pieces(std::span<const uint8_t> bytes);
  // The digest of the pieces added since the last call, as 64 lowercase hex
  // digits; it then starts over.
  std::string hex_digest() { return outer_.hex_digest(); }
  void reset() { outer_.reset(); }

 private:
  Sha256 outer_;
};

// The piece digest of everything `fd` holds, read from its start; nothing
// when a read fails.
std::optional<std::string> piece_digest_of_file(int fd);

}  // namespace zarvin
