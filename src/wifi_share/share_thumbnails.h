// Small pictures of the shared images (JPEG, PNG, GIF, WebP) for the phone
// page: made on request, at most a few at a time, and kept in
// the output folder's hidden entry under a name made of the file's stamp, so
// that a changed file gets a new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "wifi_share/share_checksums.h"

namespace zarvin {

inline constexpr int kThumbnailSize = 256;  // pixels on the long side, at most

struct ThumbnailLimits {
  // Made at the same time by one share. libvips makes one at a time in the
  // process anyway (see the implementation); more would only wait there.
  std::size_t makers = 1;
  std::size_t waiting = 6;  // requests waiting for a maker; more are turned away at once
  std::chrono::milliseconds wait{4000};  // the longest a request waits for a maker
  uint64_t max_file_bytes = uint64_t{512} << 20;
  // Decoded pixels, as the file's header states them. JPEG shrinks while it
  // is decoded (to an eighth on each side at most), the others do not.
  uint64_t max_jpeg_pixels = uint64_t{256} << 20;
  uint64_t max_other_pixels = uint64_t{64} << 20;
};

// Whether a file of this name gets a thumbnail at all (by its extension).
bool may_have_thumbnail(std::string_view name);

// A JPEG of at most kThumbnailSize pixels on the long side made from the
// image in `bytes` (or in the open file `fd`, read from its start),
// or nothing when it is not an image of the kinds made, is damaged, or is
// beyond the limits. Only the JPEG, PNG, GIF and WebP readers are ever used,
// whatever the bytes claim to be. Thread-safe.
std::optional<std::string> thumbnail_jpeg_of_bytes(std::string_view bytes,
                                                   const ThumbnailLimits& limits = {});
std::optional<std::string> thumbnail_jpeg_of_file(int fd, const ThumbnailLimits& limits = {});

// One share's thumbnails.
class ShareThumbnails {
 public:
  enum class Outcome { Made, None, Busy, Abandoned };
  struct Result {
    Outcome outcome = Outcome::None;
    std::string jpeg;  // when made (or found made before)
  };

  // Kept in `cache_dir` (created when missing; when it cannot be, each
  // thumbnail is made again every time).
  explicit ShareThumbnails(std::filesystem::path cache_dir, ThumbnailLimits limits = {});

  // The thumbnail of the open regular file `fd` with its stamp. Waits for a
  // maker while `abandoned` says false (asked every 50 ms): Busy when none
  // became free in time or too many wait already, Abandoned when the
  // requester went away first. None is remembered too, so a damaged file is
  // not read again until it changes. A thread that makes one keeps the
  // lowest priority afterwards (see the implementation).
  Result thumbnail_of(int fd, const FileStamp& stamp, const std::function<bool()>& abandoned);

 private:
  // Outcome::Made when a maker is taken (give it back afterwards).
  Outcome take_maker(const std::function<bool()>& abandoned) EXCLUDES(mutex_);
  void give_back_maker() EXCLUDES(mutex_);
  // Whether the cache folder is there; made at the first thumbnail asked for.
  bool cache_ready();

  const std::filesystem::path cache_dir_;
  const ThumbnailLimits limits_;
  std::once_flag cache_made_;
  bool cached_ = false;  // set once under cache_made_
  Mutex mutex_;
  std::condition_variable_any freed_;
  std::size_t making_ GUARDED_BY(mutex_) = 0;
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;
};

// The cache entry names of a file with this stamp: its thumbnail, and the
// mark that none can be made.
std::string thumbnail_cache_name(const FileStamp& stamp);
std::string no_thumbnail_cache_name(const FileStamp& stamp);

}  // namespace zarvin
