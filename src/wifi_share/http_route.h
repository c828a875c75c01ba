// The answer to one phone request, decided from what was read of it and from
// what the shared folder says of the file it names: status, header lines and
// which body follows. No socket and no clock: the connection measures the
// wait, opens through `SharedFolder` and sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/extraction_event.h"
#include "wifi_share/http_head.h"
#include "wifi_share/listing_page.h"

namespace zarvin {

inline constexpr std::chrono::seconds kHeadDeadline{5};

// How reading the request head ended.
enum class HeadReading { Complete, Malformed, TooManyFields, TooLarge, PeerClosed, TimedOut };

struct ReceivedRequest {
  HeadReading reading = HeadReading::Complete;
  RequestHead head;  // meaningful when `reading` is Complete
  // From the connection's start to the end of the head.
  std::chrono::steady_clock::duration waited{};
};

// A shared regular file, opened for sending.
struct OpenedFile {
  uint64_t size = 0;
  std::string file_name;  // its last name component on the disk
};

// "Download all", measured for sending.
struct OpenedArchive {
  uint64_t length = 0;
  std::string etag;  // quoted
};

// The output folder as the route sees it. The connection's implementation
// keeps what it opened for sending the body.
class SharedFolder {
 public:
  virtual ~SharedFolder() = default;
  // The regular file `name` resolves to under the output folder, or nothing.
  virtual std::optional<OpenedFile> open_file(std::string_view name) = 0;
  // "Download all" as it stands, or nothing when it cannot be served.
  virtual std::optional<OpenedArchive> open_archive() = 0;
};

enum class ResponseBody { None, Page, File, Archive };

struct RouteResponse {
  int status = 0;  // 0: the connection is closed without an answer
  uint64_t content_length = 0;
  std::string extra_lines;  // header lines after the fixed ones, each ending in CR LF
  ResponseBody body = ResponseBody::None;
  std::string page;         // ResponseBody::Page
  std::string name;         // ResponseBody::File: the shared name
  uint64_t first_byte = 0;  // File, Archive: where the body starts in the file or archive
  uint64_t file_size = 0;   // File, Archive: the whole length

  bool operator==(const RouteResponse&) const = default;
};

// The answer to `request` for a share of `files` under the access `token`;
// `facts`, when given, has one entry for each file, for the listing page.
// A HEAD request gets the same head and no body.
RouteResponse route_request(const ReceivedRequest& request, std::string_view token,
                            const std::vector<ExtractedFile>& files, SharedFolder& folder,
                            std::span<const ListingFacts> facts = {});

// Compares in time that depends only on the lengths, not on where the texts
// differ, so the access token cannot be guessed one character at a time.
bool tokens_equal(std::string_view provided, std::string_view expected);

std::string_view reason_phrase(int status);

// "HTTP/1.1 <code> <reason>", Content-Length, Connection, Cache-Control, the
// extra lines (each ending in CR LF), then the empty line.
std::string response_head(int status, uint64_t content_length, std::string_view extra_lines);

}  // namespace zarvin
