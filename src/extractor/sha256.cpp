#include "extractor/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

namespace zarvin {

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::start() {
  if (ctx_ == nullptr && (ctx_ = EVP_MD_CTX_new()) == nullptr) throw std::bad_alloc();
  if (!started_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  started_ = true;
}

void Sha256::reset() { started_ = false; }

void Sha256::update(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  start();
  EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  start();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  started_ = false;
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
