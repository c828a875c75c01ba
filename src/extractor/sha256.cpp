// The plain SHA-256 functions are marked deprecated in OpenSSL 3 in favour of
// EVP; they remain part of its API and are what we want here (see the header).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "extractor/sha256.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace zarvin {

struct Sha256::State {
  SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { reset(); }

Sha256::~Sha256() = default;

void Sha256::reset() { SHA256_Init(&state_->ctx); }

void Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) SHA256_Update(&state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &state_->ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (const unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  reset();
  return out;
}

Sha256Digest sha256_of(std::span<const uint8_t> bytes) {
  // Not the one-call SHA256(): in OpenSSL 3 it looks the algorithm up and
  // allocates a context each time, under locks, which for the many small
  // files of a recording costs more than the hashing.
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  Sha256Digest digest;
  SHA256_Final(digest.data(), &ctx);
  return digest;
}

void PieceDigest::add_pieces(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kDigestPiece);
    add(sha256_of(bytes.first(n)));
    bytes = bytes.subspan(n);
  }
}

std::optional<std::string> piece_digest_of_file(int fd) {
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kDigestPiece);
  PieceDigest digest;
  off_t at = 0;
  for (;;) {
    // A whole piece at a time: a short read is continued.
    size_t got = 0;
    while (got < kDigestPiece) {
      const ssize_t n =
          ::pread(fd, buffer.get() + got, kDigestPiece - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == 0) break;
    digest.add(sha256_of({buffer.get(), got}));
    at += static_cast<off_t>(got);
    if (got < kDigestPiece) break;
  }
  return digest.hex_digest();
}

}  // namespace zarvin
