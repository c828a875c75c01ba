// The plain SHA-256 functions are marked deprecated in OpenSSL 3 in favour of
// EVP; they remain part of its API and are what we want here (see the header).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "extractor/sha256.h"

#include <openssl/sha.h>
#include <unistd.h>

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

std::optional<std::string> sha256_of_file(int fd) {
  constexpr size_t kChunk = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  Sha256 hash;
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.get(), kChunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update({buffer.get(), static_cast<size_t>(n)});
    at += n;
  }
  return hash.hex_digest();
}

}  // namespace zarvin
