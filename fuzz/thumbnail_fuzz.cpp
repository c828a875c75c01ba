// Feeds arbitrary bytes to the thumbnail maker as the content of a shared
// file, and checks that whatever comes back is a JPEG of at most 256 pixels
// on its long side (or nothing). Only the readers a share allows are ever
// reached (the seeds hold a PDF that must stay unread); the limits are
// lowered so that each input stays quick.
#include <vips/vips.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wifi_share/share_thumbnails.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarvin::ThumbnailLimits limits;
  limits.max_file_bytes = 1 << 20;
  limits.max_jpeg_pixels = 16 << 20;
  limits.max_other_pixels = 4 << 20;
  const std::optional<std::string> jpeg = zarvin::thumbnail_jpeg_of_bytes(
      std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (!jpeg) return 0;
  if (jpeg->size() < 3 || jpeg->compare(0, 3, "\xff\xd8\xff") != 0) std::abort();
  VipsImage* image = vips_image_new_from_buffer(jpeg->data(), jpeg->size(), "", nullptr);
  if (image == nullptr) std::abort();
  const int long_side = std::max(vips_image_get_width(image), vips_image_get_height(image));
  g_object_unref(image);
  if (long_side < 1 || long_side > zarvin::kThumbnailSize) std::abort();
  return 0;
}
