#include "wifi_share/share_thumbnails.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace zarvin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAbandonedCheck = std::chrono::milliseconds(50);
constexpr int kJpegQuality = 75;
// A thumbnail in the cache larger than this is not one of ours.
constexpr std::size_t kMaxCachedBytes = 1 << 20;

// The readers a thumbnail may use; every other reader libvips has (SVG,
// TIFF, PDF, the ImageMagick bridge, its own formats...) is blocked, so bytes
// that claim to be one of those are refused before they are parsed. PDF is
// among the blocked: a PDF of a few hundred bytes can keep its reader busy
// for minutes, and nothing in the process can interrupt it.
constexpr std::array kAllowedLoaders = {"VipsForeignLoadJpeg", "VipsForeignLoadPng",
                                        "VipsForeignLoadNsgif", "VipsForeignLoadWebp"};

// Set by libvips's warnings (a PNG cut short, say, warns and still gives a
// picture); read and cleared under vips_turn().
std::atomic<bool> vips_warned{false};

void note_vips_warning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {
  vips_warned.store(true);
}

// libvips, set up once for the process: no operation cache, one worker
// thread per image, and only the allowed readers.
bool vips_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    if (VIPS_INIT("zarvin") != 0) return;
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(1);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader : kAllowedLoaders) vips_operation_block_set(loader, FALSE);
    // A damaged file is an expected input here: its warnings are not
    // printed, they only mark the thumbnail as not to be taken.
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      note_vips_warning, nullptr);
    ready = true;
  });
  return ready;
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using SourcePtr = std::unique_ptr<VipsSource, Unref>;
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

bool loader_allowed(const char* loader) {
  if (loader == nullptr) return false;
  const std::string_view name(loader);
  return std::any_of(kAllowedLoaders.begin(), kAllowedLoaders.end(),
                     [&](const char* allowed) { return name.starts_with(allowed); });
}

// Some damage libvips reports only in its process-wide error buffer (a JPEG
// cut short) or as a warning (a PNG cut short) while it still makes a
// picture: thumbnails are made one at a time in the process, and one that
// left a message in either is not taken.
Mutex& vips_turn() {
  static Mutex turn;
  return turn;
}

std::optional<std::string> thumbnail_of_source(VipsSource* source, const ThumbnailLimits& limits)
    REQUIRES(vips_turn());

std::optional<std::string> checked_thumbnail_of_source(VipsSource* source,
                                                       const ThumbnailLimits& limits) {
  MutexLock turn(vips_turn());
  vips_error_clear();
  vips_warned.store(false);
  std::optional<std::string> jpeg = thumbnail_of_source(source, limits);
  const bool damaged = vips_error_buffer()[0] != '\0' || vips_warned.load();
  vips_error_clear();
  if (damaged) return std::nullopt;
  return jpeg;
}

std::optional<std::string> thumbnail_of_source(VipsSource* source, const ThumbnailLimits& limits) {
  const char* loader = vips_foreign_find_load_source(source);
  if (!loader_allowed(loader)) {
    vips_error_clear();
    return std::nullopt;
  }
  const bool jpeg = std::string_view(loader).starts_with("VipsForeignLoadJpeg");
  {
    // The header alone: refuse what would take too many pixels to decode.
    VipsImage* header = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                   "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    if (header == nullptr) {
      vips_error_clear();
      return std::nullopt;
    }
    ImagePtr owned(header);
    const uint64_t pixels = static_cast<uint64_t>(vips_image_get_width(header)) *
                            static_cast<uint64_t>(vips_image_get_height(header));
    if (pixels == 0 || pixels > (jpeg ? limits.max_jpeg_pixels : limits.max_other_pixels))
      return std::nullopt;
  }
  if (vips_source_rewind(source) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  VipsImage* made = nullptr;
  // fail_on: a truncated or corrupt image fails instead of giving a grey
  // or half-drawn picture; the page shows its icon instead. A small image
  // stays as small as it is.
  if (vips_thumbnail_source(source, &made, kThumbnailSize, "height", kThumbnailSize, "size",
                            VIPS_SIZE_DOWN, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  ImagePtr thumbnail(made);
  if (vips_image_hasalpha(thumbnail.get())) {
    VipsImage* flat = nullptr;
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const int failed = vips_flatten(thumbnail.get(), &flat, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (failed != 0) {
      vips_error_clear();
      return std::nullopt;
    }
    thumbnail.reset(flat);
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_jpegsave_buffer(thumbnail.get(), &buffer, &length, "Q", kJpegQuality, "strip", TRUE,
                           nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  std::string jpeg_bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return jpeg_bytes;
}

std::string hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string stamp_text(const FileStamp& s) {
  return hex(s.device) + "-" + hex(s.inode) + "-" + hex(s.size) + "-" +
         hex(static_cast<uint64_t>(s.mtime_ns)) + "-" + hex(static_cast<uint64_t>(s.ctime_ns));
}

// The whole small file at `path`, or nothing (missing, a link, too large).
std::optional<std::string> read_cached(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= kMaxCachedBytes) {
    std::string read(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < read.size()) {
      const ssize_t n = ::read(fd, read.data() + got, read.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == read.size()) bytes = std::move(read);
  }
  ::close(fd);
  return bytes;
}

// Writes `bytes` as `path` through a new file beside it; a failure leaves
// no entry (the thumbnail is then made again next time).
void write_cached(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<uint64_t> next{0};
  const std::filesystem::path part =
      path.string() + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  bool written = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) {
      written = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(part.c_str(), path.c_str()) != 0) ::unlink(part.c_str());
}

// Thumbnails give way to everything else, downloads first: the calling
// thread (a connection's, which ends with its one request) and the threads
// libvips starts from it run at the lowest priority from here on.
void lower_this_thread_priority() {
#ifdef __linux__
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
#endif
}

bool make_cache_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool may_have_thumbnail(std::string_view name) {
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  static constexpr std::array kExtensions = {"jpg", "jpeg", "jpe", "png", "gif", "webp"};
  return std::any_of(kExtensions.begin(), kExtensions.end(),
                     [&](const char* e) { return extension == e; });
}

std::optional<std::string> thumbnail_jpeg_of_bytes(std::string_view bytes,
                                                   const ThumbnailLimits& limits) {
  if (!vips_ready() || bytes.empty() || bytes.size() > limits.max_file_bytes) return std::nullopt;
  SourcePtr source(vips_source_new_from_memory(bytes.data(), bytes.size()));
  if (!source) {
    vips_error_clear();
    return std::nullopt;
  }
  return checked_thumbnail_of_source(source.get(), limits);
}

std::optional<std::string> thumbnail_jpeg_of_file(int fd, const ThumbnailLimits& limits) {
  struct stat st;
  if (!vips_ready() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      static_cast<uint64_t>(st.st_size) > limits.max_file_bytes) {
    return std::nullopt;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  // libvips reads through a handle of its own.
  SourcePtr source(vips_source_new_from_descriptor(fd));
  if (!source) {
    vips_error_clear();
    return std::nullopt;
  }
  return checked_thumbnail_of_source(source.get(), limits);
}

std::string thumbnail_cache_name(const FileStamp& stamp) { return stamp_text(stamp) + ".jpg"; }
std::string no_thumbnail_cache_name(const FileStamp& stamp) { return stamp_text(stamp) + ".none"; }

ShareThumbnails::ShareThumbnails(std::filesystem::path cache_dir, ThumbnailLimits limits)
    : cache_dir_(std::move(cache_dir)), limits_(limits) {}

bool ShareThumbnails::cache_ready() {
  std::call_once(cache_made_, [this] { cached_ = make_cache_dir(cache_dir_); });
  return cached_;
}

ShareThumbnails::Outcome ShareThumbnails::take_maker(const std::function<bool()>& abandoned) {
  const auto deadline = Clock::now() + limits_.wait;
  MutexLock lock(mutex_);
  if (making_ < limits_.makers) {
    ++making_;
    return Outcome::Made;
  }
  if (waiting_ >= limits_.waiting) return Outcome::Busy;
  ++waiting_;
  Outcome outcome = Outcome::Busy;
  while (Clock::now() < deadline) {
    if (making_ < limits_.makers) {
      ++making_;
      outcome = Outcome::Made;
      break;
    }
    if (abandoned && run_unlocked(mutex_, [&] { return abandoned(); })) {
      outcome = Outcome::Abandoned;
      break;
    }
    freed_.wait_for(mutex_, kAbandonedCheck);
  }
  --waiting_;
  return outcome;
}

void ShareThumbnails::give_back_maker() {
  {
    MutexLock lock(mutex_);
    --making_;
  }
  freed_.notify_one();
}

ShareThumbnails::Result ShareThumbnails::thumbnail_of(int fd, const FileStamp& stamp,
                                                      const std::function<bool()>& abandoned) {
  const std::filesystem::path made_path = cache_dir_ / thumbnail_cache_name(stamp);
  const std::filesystem::path none_path = cache_dir_ / no_thumbnail_cache_name(stamp);
  const bool cache = cache_ready();
  auto cached = [&]() -> std::optional<Result> {
    if (!cache) return std::nullopt;
    if (std::optional<std::string> jpeg = read_cached(made_path)) {
      if (!jpeg->empty()) return Result{Outcome::Made, std::move(*jpeg)};
    }
    if (read_cached(none_path)) return Result{Outcome::None, {}};
    return std::nullopt;
  };
  if (std::optional<Result> found = cached()) return std::move(*found);

  const Outcome taken = take_maker(abandoned);
  if (taken != Outcome::Made) return {taken, {}};
  struct GiveBack {
    ShareThumbnails& self;
    ~GiveBack() { self.give_back_maker(); }
  } give_back{*this};
  // Another request may have made it while this one waited.
  if (std::optional<Result> found = cached()) return std::move(*found);
  lower_this_thread_priority();

  std::optional<std::string> jpeg = thumbnail_jpeg_of_file(fd, limits_);
  if (cache) write_cached(jpeg ? made_path : none_path, jpeg ? *jpeg : std::string());
  if (!jpeg) return {Outcome::None, {}};
  return {Outcome::Made, std::move(*jpeg)};
}

}  // namespace zarvin
