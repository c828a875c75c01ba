// Pictures for the thumbnail tests, written and measured with libvips.
#pragma once

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <ostream>
#include <string>

namespace zarvin::test {

// A w x h picture of `bands` bands (4: with alpha) in the format of
// `suffix`, as libvips writes it: even grey, or noise (which compresses
// badly, so that cutting the file cuts its pixels).
inline std::string picture(int w, int h, int bands, const char* suffix, bool noise = false) {
  VipsImage* black = nullptr;
  if (noise) {
    VipsImage* one = nullptr;
    EXPECT_EQ(vips_gaussnoise(&one, w, h, "sigma", 60.0, nullptr), 0);
    EXPECT_EQ(vips_bandjoin_const1(one, &black, 0.0, nullptr), 0);
    g_object_unref(one);
  } else {
    EXPECT_EQ(vips_black(&black, w, h, "bands", bands, nullptr), 0);
  }
  VipsImage* grey = nullptr;
  EXPECT_EQ(vips_linear1(black, &grey, 1.0, noise ? 0.0 : 120.0, "uchar", TRUE, nullptr), 0);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(grey, suffix, &buffer, &length, nullptr), 0)
      << vips_error_buffer();
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  g_object_unref(grey);
  g_object_unref(black);
  return bytes;
}

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The size of a JPEG, or 0 x 0 when it is not one.
inline Size jpeg_size(const std::string& jpeg) {
  if (jpeg.size() < 3 || jpeg.compare(0, 3, "\xff\xd8\xff") != 0) return {};
  VipsImage* image = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
  if (image == nullptr) return {};
  Size size{vips_image_get_width(image), vips_image_get_height(image)};
  g_object_unref(image);
  return size;
}

inline std::ostream& operator<<(std::ostream& out, const Size& s) {
  return out << s.width << "x" << s.height;
}

}  // namespace zarvin::test
