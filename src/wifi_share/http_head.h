// Reading a phone's request head: the request line and header fields, the
// access token and the name in the target, and the Range value. Text in,
// values out; nothing here touches a socket or the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvin {

inline constexpr std::size_t kHeadBufferLimit = 16384;
inline constexpr std::size_t kHeadReadPiece = 2048;
inline constexpr std::size_t kMaxHeaderFields = 64;

struct HeaderField {
  std::string_view name;
  std::string_view value;  // raw bytes, surrounding blanks and tabs removed

  // Field names match in any letter case.
  bool is(std::string_view field_name) const;
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;
  std::vector<HeaderField> fields;
  std::size_t length = 0;  // bytes of the head, the final empty line included
};

enum class HeadParse { Complete, Incomplete, TooManyFields, Malformed };

// Parses an HTTP/1.0 or HTTP/1.1 request head at the start of `buffer`.
// Lines end in CR LF or LF. The views in `out` point into `buffer`.
HeadParse parse_request_head(std::string_view buffer, RequestHead& out);

// The value of the first field called `name` (in any letter case), or nothing.
std::optional<std::string_view> header_value(const RequestHead& head, std::string_view name);

// The percent-decoded value of the first query key `key` (a piece without
// "=" has an empty value), or nothing.
std::optional<std::string> query_value(std::string_view target, std::string_view key);

// The percent-decoded value of the first query key "t", or nothing.
std::optional<std::string> token_from_target(std::string_view target);

// The requested name: the path before "?", leading "/" removed, decoded.
std::string requested_name(std::string_view target);

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

// The single byte range a Range value asks for within a file of `size` bytes,
// or nothing when the value is to be ignored (the whole file is sent).
std::optional<ByteRange> parse_byte_range(std::string_view range_text, uint64_t size);

}  // namespace zarvin
