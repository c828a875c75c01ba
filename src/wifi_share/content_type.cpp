/*
 * Decides from a file's name alone how it is served: its media type, and whether the browser shows
 * or downloads it. The lower-cased extension is cut from the name and looked up in three fixed
 * tables in turn, and the first table that holds it decides. A name without an extension, or with
 * one that no table lists, becomes a binary download. The returned views point at string literals,
 * so they stay valid for the whole run.
 */
#include "wifi_share/content_type.h"

#include <algorithm>
#include <array>
#include <string>

namespace zarvin {

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";

// Extensions stand here in lower case and without the dot, because they are compared byte for byte
// with what extension_of returns.
struct Kind {
  std::string_view extension;
  std::string_view content_type;
};

// Media, documents and images that browsers show themselves. Sorted by
// extension.
constexpr std::array kViewable = {
    Kind{"aac", "audio/aac"},        Kind{"avif", "image/avif"},     Kind{"bmp", "image/bmp"},
    Kind{"flac", "audio/flac"},      Kind{"gif", "image/gif"},       Kind{"jpeg", "image/jpeg"},
    Kind{"jpg", "image/jpeg"},       Kind{"m4a", "audio/mp4"},       Kind{"m4v", "video/mp4"},
    Kind{"mkv", "video/x-matroska"}, Kind{"mov", "video/quicktime"}, Kind{"mp3", "audio/mpeg"},
    Kind{"mp4", "video/mp4"},        Kind{"oga", "audio/ogg"},       Kind{"ogg", "audio/ogg"},
    Kind{"ogv", "video/ogg"},        Kind{"opus", "audio/ogg"},      Kind{"pdf", "application/pdf"},
    Kind{"png", "image/png"},        Kind{"wav", "audio/wav"},       Kind{"weba", "audio/webm"},
    Kind{"webm", "video/webm"},      Kind{"webp", "image/webp"},
};

// Shown as plain text: text itself, and every kind a browser would run or
// render with scripts (its source is shown instead).
constexpr std::array kAsText = {
    std::string_view("css"),  std::string_view("csv"),   std::string_view("htm"),
    std::string_view("html"), std::string_view("ini"),   std::string_view("js"),
    std::string_view("json"), std::string_view("log"),   std::string_view("md"),
    std::string_view("mjs"),  std::string_view("shtml"), std::string_view("srt"),
    std::string_view("svg"),  std::string_view("svgz"),  std::string_view("txt"),
    std::string_view("vtt"),  std::string_view("xht"),   std::string_view("xhtml"),
    std::string_view("xml"),
};

// Not shown, but named properly for the phone's download manager.
constexpr std::array kDownloaded = {
    Kind{"7z", "application/x-7z-compressed"},
    Kind{"apk", "application/vnd.android.package-archive"},
    Kind{"doc", "application/msword"},
    Kind{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    Kind{"epub", "application/epub+zip"},
    Kind{"gz", "application/gzip"},
    Kind{"rar", "application/vnd.rar"},
    Kind{"tar", "application/x-tar"},
    Kind{"ts", "video/mp2t"},
    Kind{"xls", "application/vnd.ms-excel"},
    Kind{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    Kind{"zip", "application/zip"},
};

// "photos/IMG.tar.GZ" gives "gz". The folders are cut off first, or "v1.2/readme" would give
// "2/readme".
std::string extension_of(std::string_view name) {
  std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.find_last_of('.');
  // A dot in first place starts a hidden name, not an extension, so ".png" gives nothing. "a."
  // passes this test but still ends up with an empty extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string extension(name.substr(dot + 1));
  // Only A to Z change, so the bytes of UTF-8 letters pass through untouched and the locale plays
  // no part.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return extension;
}

}  // namespace

ViewType view_type_of(std::string_view name) {
  const std::string extension = extension_of(name);
  if (extension.empty()) return {"application/octet-stream", false};
  for (const Kind& kind : kViewable) {
    if (kind.extension == extension) return {kind.content_type, true};
  }
  // Active kinds such as "html" and "svg" get their plain text type here. An entry for one of them
  // in kViewable would win over this, since that table is searched first.
  if (std::find(kAsText.begin(), kAsText.end(), extension) != kAsText.end()) return {kText, true};
  for (const Kind& kind : kDownloaded) {
    if (kind.extension == extension) return {kind.content_type, false};
  }
  return {"application/octet-stream", false};
}

}  // namespace zarvin
