/*
 * Decides the answer to one request without sending anything: it turns the reading result, the
 * head and the token into a RouteResponse with a status, header lines and the kind of body.
 * route_request makes its checks in a fixed order and then hands over to the listing, the archive
 * or a single file. The latter two share apply_range, which narrows a whole answer to a partial
 * one. response_head later turns status, length and extra lines into the text of the head.
 */
#include "wifi_share/http_route.h"

#include <algorithm>

#include "base/utf8_text.h"
#include "wifi_share/gzip_text.h"
#include "wifi_share/listing_page.h"
#include "wifi_share/percent_encoding.h"
#include "wifi_share/share_archive.h"

namespace zarvin {

namespace {

// Each entry in `extra_lines` must end in CR LF, because response_head appends the text as it is.
RouteResponse refusal(int status, std::string extra_lines = {}) {
  RouteResponse r;
  r.status = status;
  r.extra_lines = std::move(extra_lines);
  return r;
}

int head_reading_status(HeadReading reading) {
  switch (reading) {
    case HeadReading::Complete:
      return 200;
    case HeadReading::TooManyFields:
    case HeadReading::TooLarge:
      return 431;
    case HeadReading::TimedOut:
      return 408;
    case HeadReading::Malformed:
    case HeadReading::PeerClosed:
      break;
  }
  return 400;
}

// The facts and the language shape the page; the token is handed to the page builder as well.
RouteResponse listing(std::string_view token, const std::vector<ExtractedFile>& files,
                      std::span<const ListingFacts> facts, const RequestHead& head) {
  RouteResponse r;
  r.status = 200;
  ListingOptions options;
  options.language = page_language(header_value(head, "Accept-Language").value_or(""));
  options.facts = facts;
  r.page = build_listing_page(files, token, options);
  // The body depends on both request fields named in Vary, so a cache must not give one browser's
  // page to another.
  r.extra_lines = "Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: " +
                  listing_page_policy() + "\r\nVary: Accept-Language, Accept-Encoding\r\n";
  if (accepts_gzip(header_value(head, "Accept-Encoding").value_or(""))) {
    // If packing fails, the plain page goes out, and without the Content-Encoding line, which is
    // added only once the body has really been replaced.
    if (std::optional<std::string> packed = gzip_text(r.page)) {
      r.page = std::move(*packed);
      r.extra_lines += "Content-Encoding: gzip\r\n";
    }
  }
  // Must come after the compression, since the length announced is that of the bytes sent.
  r.content_length = r.page.size();
  r.body = ResponseBody::Page;
  return r;
}

// Narrows `r` (whole, 200) to the range `range_text` asks for within `size`
// bytes, if it asks for one that can be served: 206 and its Content-Range line.
std::string apply_range(RouteResponse& r, std::optional<std::string_view> range_text,
                        uint64_t size) {
  // Without a usable range `r` stays a whole 200 answer and the text is empty. "bytes=100-199" of
  // 1000 bytes gives first_byte 100, content_length 100 and "Content-Range: bytes 100-199/1000".
  // The line is returned rather than added to `r`, because both callers assign extra_lines
  // afterwards and would overwrite it.
  if (!range_text) return {};
  std::optional<ByteRange> range = parse_byte_range(*range_text, size);
  if (!range) return {};
  r.status = 206;
  r.first_byte = range->start;
  r.content_length = range->end - range->start + 1;
  return "Content-Range: bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) +
         "/" + std::to_string(size) + "\r\n";
}

// The archive whole or one range of it. With If-Range the range holds only
// when the validator is this archive's entity tag: a date, a weak tag or the
// tag of an archive that has changed since gets the whole archive.
RouteResponse archive(SharedFolder& folder, std::optional<std::string_view> range_text,
                      std::optional<std::string_view> if_range) {
  std::optional<OpenedArchive> opened = folder.open_archive();
  if (!opened) return {};  // the archive cannot be made: no answer
  RouteResponse r;
  r.status = 200;
  r.body = ResponseBody::Archive;
  r.file_size = opened->length;
  r.content_length = opened->length;
  // Must run before apply_range: dropping the range here is what makes the answer a whole 200.
  if (if_range && *if_range != opened->etag) range_text.reset();
  const std::string content_range = apply_range(r, range_text, opened->length);
  r.extra_lines =
      "Content-Type: application/zip\r\nContent-Disposition: attachment; filename*=UTF-8''";
  r.extra_lines += percent_encode(kArchiveDownloadName);
  r.extra_lines += "\r\nAccept-Ranges: bytes\r\nETag: " + opened->etag + "\r\n";
  r.extra_lines += content_range;
  return r;
}

RouteResponse file(const std::string& name, std::optional<std::string_view> range_text,
                   const std::vector<ExtractedFile>& files, SharedFolder& folder) {
  // Only names on the share's list get as far as the folder. Listed names may hold backslashes, so
  // "a\b.txt" is matched by a request for "a/b.txt".
  auto shared = std::find_if(files.begin(), files.end(), [&](const ExtractedFile& f) {
    std::string display = f.name;
    std::replace(display.begin(), display.end(), '\\', '/');
    return display == name;
  });
  if (shared == files.end()) return refusal(404);
  std::optional<OpenedFile> opened = folder.open_file(name);
  // A listed file that cannot be opened gets the same answer as a name that is not listed.
  if (!opened) return refusal(404);

  RouteResponse r;
  r.status = 200;
  r.body = ResponseBody::File;
  r.name = name;
  r.file_size = opened->size;
  r.content_length = opened->size;
  const std::string content_range = apply_range(r, range_text, opened->size);
  // The header line declares the name as UTF-8, so a name in other bytes is replaced by a neutral
  // one.
  const std::string download_name = is_valid_utf8(opened->file_name) ? opened->file_name : "file";
  r.extra_lines = "Content-Type: application/octet-stream\r\n";
  r.extra_lines += "Content-Disposition: attachment; filename*=UTF-8''";
  r.extra_lines += percent_encode(download_name);
  r.extra_lines += "\r\nAccept-Ranges: bytes\r\n";
  r.extra_lines += content_range;
  return r;
}

}  // namespace

// The order of the checks matters: reading result, body fields, target, method, token, and only
// then the name. A wrong token therefore gets 403 whether or not the file exists. The views in the
// head must stay valid throughout the call.
RouteResponse route_request(const ReceivedRequest& request, std::string_view token,
                            const std::vector<ExtractedFile>& files, SharedFolder& folder,
                            std::span<const ListingFacts> facts) {
  // A head that arrived whole but late is still too late.
  if (request.reading == HeadReading::Complete && request.waited > kHeadDeadline)
    return refusal(408);
  if (request.reading != HeadReading::Complete)
    return refusal(head_reading_status(request.reading));

  const RequestHead& head = request.head;
  for (const HeaderField& f : head.fields) {
    // Requests with a body are refused: any Transfer-Encoding, and any Content-Length other than
    // exactly "0".
    if (f.is("Transfer-Encoding") || (f.is("Content-Length") && f.value != "0")) {
      return refusal(400);
    }
  }
  if (head.target.empty() || head.target.front() != '/') return refusal(400);
  if (head.method != "GET" && head.method != "HEAD") return refusal(405, "Allow: GET, HEAD\r\n");

  std::optional<std::string> provided = token_from_target(head.target);
  if (!provided || !tokens_equal(*provided, token)) return refusal(403);

  // Only the first Range field counts, and only when it is text.
  std::optional<std::string_view> range_text = header_value(head, "Range");
  // parse_byte_range trims white space on the assumption of valid UTF-8, so other bytes are
  // dropped here and the whole file is served.
  if (range_text && !is_valid_utf8(*range_text)) range_text.reset();

  const std::string name = requested_name(head.target);
  // "/?t=..." leaves an empty name and gets the listing. The archive's route is tested before the
  // files, so it hides a shared file of the same name.
  RouteResponse r = name.empty() ? listing(token, files, facts, head)
                    : name == kArchiveRoute
                        ? archive(folder, range_text, header_value(head, "If-Range"))
                        : file(name, range_text, files, folder);
  // HEAD takes the same path as GET, so status, length and header lines agree; only the body is
  // dropped, and content_length keeps its value.
  if (head.method == "HEAD") {
    r.body = ResponseBody::None;
    r.page.clear();
  }
  return r;
}

bool tokens_equal(std::string_view provided, std::string_view expected) {
  if (provided.size() != expected.size()) return false;
  // Differences are gathered with OR and judged after the last byte; volatile makes the compiler
  // carry out each step instead of leaving the loop early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff = diff | static_cast<unsigned char>(provided[i] ^ expected[i]);
  }
  return diff == 0;
}

// Covers each status that route_request and its helpers set; any other number gives an empty
// phrase.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "";
  }
}

std::string response_head(int status, uint64_t content_length, std::string_view extra_lines) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason_phrase(status);
  head += "\r\nContent-Length: ";
  head += std::to_string(content_length);
  head += "\r\nConnection: close\r\nCache-Control: no-store\r\n";
  head += extra_lines;
  // The empty line that ends the head; the body must follow directly after it.
  head += "\r\n";
  return head;
}

}  // namespace zarvin
