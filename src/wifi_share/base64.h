// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), for data
// URLs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zarvin {

std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace zarvin
