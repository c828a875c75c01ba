/*
 * Tests thumbnails at two levels: thumbnail_jpeg_of_bytes on pictures in memory, and
 * ShareThumbnails on open files with a cache folder. The inputs are generated or read from the
 * fuzzer's seeds, and a result is judged mostly by the size of its JPEG. The fixture pairs each
 * descriptor with the stamp taken from it. Cache entries are named after that stamp, so tests can
 * look for an entry on disk or replace it. The last tests set the limits on makers and waiting to
 * force a refusal or to rule one out.
 */
#include "wifi_share/share_thumbnails.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "wifi_share/http_test_client.h"
#include "wifi_share/test_pictures.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::jpeg_size;
using test::picture;
using test::Size;

// One page of w x h points with a filled square on it.
std::string pdf_page(int w, int h) {
  // Fills a blue square of 100 by 100 points with its corner at 10, 10. The document is well
  // formed, so a refusal cannot be put down to damage.
  const std::string content = "0 0 1 rg 10 10 100 100 re f\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) +
          "] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The cross-reference table needs the byte position of each object, so it is noted just before
    // the object is appended.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Five entries: the free entry 0 that the format requires, then the four objects.
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes long, including the space before the line break: ten
    // digits, a space, five digits, a space, "n", a space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A seed of the thumbnail fuzzer.
std::string read_seed(const char* name) {
  std::ifstream in(fs::path(ZARVIN_SOURCE_DIR) / "fuzz/corpus/thumbnail_fuzz" / name,
                   std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A seed that cannot be opened gives an empty string, which would be refused as well; without
  // this check the test could pass without trying the seed.
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

TEST(ThumbnailOfBytes, ImagesShrinkToAtMost256Pixels) {
  ASSERT_TRUE(thumbnail_jpeg_of_bytes(picture(8, 8, 3, ".jpg")));  // starts libvips
  // The longer side becomes 256 and the other follows: 4000 x 3000 gives 256 x 192, and 300 x 600
  // gives 128 x 256. The 50 x 20 picture keeps its size, since nothing is enlarged.
  struct Case {
    const char* what;
    std::string bytes;
    Size expected;
  } cases[] = {
      {"a large JPEG", picture(4000, 3000, 3, ".jpg"), {256, 192}},
      {"a tall PNG with alpha", picture(300, 600, 4, ".png"), {128, 256}},
      {"a grey PNG", picture(512, 512, 1, ".png"), {256, 256}},
      {"a GIF smaller than a thumbnail", picture(50, 20, 3, ".gif"), {50, 20}},
      {"a WebP", picture(1000, 1000, 3, ".webp"), {256, 256}},
  };
  for (const Case& c : cases) {
    std::optional<std::string> jpeg = thumbnail_jpeg_of_bytes(c.bytes);
    ASSERT_TRUE(jpeg) << c.what;
    EXPECT_EQ(jpeg_size(*jpeg), c.expected) << c.what;
    EXPECT_LT(jpeg->size(), 64u * 1024) << c.what;
  }
}

TEST(ThumbnailOfBytes, DamagedForeignAndOversizedInputsGiveNone) {
  const std::string jpeg = picture(800, 600, 3, ".jpg");
  const std::string png = picture(300, 600, 3, ".png");
  // Noise hardly compresses, so cutting this file in half takes away real picture data.
  const std::string noisy_png = picture(300, 600, 2, ".png", true);
  std::string scrambled = jpeg;
  // Changes every seventh byte from one third in, and leaves the last two bytes, the JPEG end
  // marker, as they are. The file thus looks whole at both ends.
  for (std::size_t i = scrambled.size() / 3; i < scrambled.size() - 2; i += 7) scrambled[i] ^= 0x5a;
  ThumbnailLimits few_pixels;
  // One less than the 180000 pixels of `png`. The byte limit below is likewise one less than its
  // size, so each limit is tested right at its edge.
  few_pixels.max_other_pixels = 300 * 600 - 1;
  ThumbnailLimits few_bytes;
  few_bytes.max_file_bytes = png.size() - 1;
  struct Case {
    const char* what;
    std::string bytes;
    ThumbnailLimits limits;
  } cases[] = {
      {"nothing", "", {}},
      {"text", "hello, this is not a picture\n", {}},
      {"a JPEG cut in half", jpeg.substr(0, jpeg.size() / 2), {}},
      {"a JPEG with its data scrambled", scrambled, {}},
      {"a PNG cut short", noisy_png.substr(0, noisy_png.size() / 2), {}},
      // Readers that are never used, whatever the bytes are; a PDF's can be
      // kept busy for minutes by a few hundred bytes.
      {"a PDF page", pdf_page(300, 600), {}},
      {"the PDF that kept its reader busy for minutes", read_seed("slow-parse.pdf"), {}},
      {"an SVG", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>", {}},
      {"a TIFF", picture(64, 64, 3, ".tif"), {}},
      {"a PPM", "P6\n2 2\n255\n" + std::string(12, '\x7f'), {}},
      {"a PNG of more pixels than allowed", png, few_pixels},
      {"a PNG of more bytes than allowed", png, few_bytes},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(thumbnail_jpeg_of_bytes(c.bytes, c.limits)) << c.what;
  }
  // The limits are what refused them, the cut what refused the noise.
  EXPECT_TRUE(thumbnail_jpeg_of_bytes(png));
  // Uncut and under the default limits both PNGs do give a thumbnail, so their refusals above are
  // not due to the pictures themselves.
  EXPECT_TRUE(thumbnail_jpeg_of_bytes(noisy_png));
}

class ShareThumbnailsTest : public ::testing::Test {
 protected:
  // The file at `name`, opened, with its stamp.
  struct Opened {
    UniqueFd fd;
    FileStamp stamp;
  };
  Opened open(const std::string& name) {
    Opened opened{UniqueFd(::open((tmp_.path() / name).c_str(), O_RDONLY | O_CLOEXEC)), {}};
    // The stamp is taken from the descriptor and not from the name, so it belongs to the opened
    // file even if another one later takes that name.
    struct stat st;
    EXPECT_EQ(::fstat(opened.fd.get(), &st), 0);
    opened.stamp = stamp_of(st);
    return opened;
  }

  test::TempDir tmp_;
  // Built from tmp_, so it has to be declared after it.
  fs::path cache_ = tmp_.path() / ".zarvin" / "thumbs";
};

TEST_F(ShareThumbnailsTest, MadeOnceKeptAndMadeAgainWhenTheFileChanges) {
  test::write_file(tmp_.path() / "a.jpg", picture(1200, 600, 3, ".jpg"));
  ShareThumbnails thumbnails(cache_);
  EXPECT_FALSE(fs::exists(cache_)) << "nothing is made before a thumbnail is asked for";

  Opened first = open("a.jpg");
  ShareThumbnails::Result made = thumbnails.thumbnail_of(first.fd.get(), first.stamp, {});
  ASSERT_EQ(made.outcome, ShareThumbnails::Outcome::Made);
  EXPECT_EQ(jpeg_size(made.jpeg), (Size{256, 128}));
  const fs::path entry = cache_ / thumbnail_cache_name(first.stamp);
  ASSERT_TRUE(fs::is_regular_file(entry));

  // Asked again: the kept one, not a new one.
  test::write_file(entry, "\xff\xd8\xff kept");
  // The bytes put into the entry begin like a JPEG but are no picture. Getting them back unchanged
  // shows that the kept entry is returned as it is and not made anew.
  EXPECT_EQ(thumbnails.thumbnail_of(first.fd.get(), first.stamp, {}).jpeg, "\xff\xd8\xff kept");

  // The file is replaced: a new stamp, a new thumbnail of the new picture.
  test::write_file(tmp_.path() / "a.jpg", picture(300, 600, 3, ".jpg"));
  Opened second = open("a.jpg");
  // Equal stamps would lead to the entry written above, and the new picture would never be looked
  // at.
  ASSERT_NE(second.stamp, first.stamp);
  made = thumbnails.thumbnail_of(second.fd.get(), second.stamp, {});
  ASSERT_EQ(made.outcome, ShareThumbnails::Outcome::Made);
  EXPECT_EQ(jpeg_size(made.jpeg), (Size{128, 256}));
}

TEST_F(ShareThumbnailsTest, ADamagedFileIsMarkedAndNotReadAgain) {
  const std::string jpeg = picture(800, 600, 3, ".jpg");
  test::write_file(tmp_.path() / "bad.jpg", jpeg.substr(0, jpeg.size() / 2));
  ShareThumbnails thumbnails(cache_);
  Opened bad = open("bad.jpg");
  EXPECT_EQ(thumbnails.thumbnail_of(bad.fd.get(), bad.stamp, {}).outcome,
            ShareThumbnails::Outcome::None);
  // The failure is remembered under a name of its own, so no entry exists that could be taken for
  // a thumbnail. The second request gives the same answer.
  EXPECT_TRUE(fs::exists(cache_ / no_thumbnail_cache_name(bad.stamp)));
  EXPECT_FALSE(fs::exists(cache_ / thumbnail_cache_name(bad.stamp)));
  EXPECT_EQ(thumbnails.thumbnail_of(bad.fd.get(), bad.stamp, {}).outcome,
            ShareThumbnails::Outcome::None);
}

TEST_F(ShareThumbnailsTest, WithoutACacheFolderEachIsMadeAgain) {
  test::write_file(tmp_.path() / "a.png", picture(100, 100, 3, ".png"));
  // A regular file in the place of a parent folder makes creating the cache fail for every user,
  // which taking away permissions would not do for root.
  test::write_file(tmp_.path() / "blocker", "a file where the folder would be");
  ShareThumbnails thumbnails(tmp_.path() / "blocker" / "thumbs");
  Opened a = open("a.png");
  for (int i = 0; i < 2; ++i) {
    ShareThumbnails::Result made = thumbnails.thumbnail_of(a.fd.get(), a.stamp, {});
    // A thumbnail that cannot be stored is still delivered, the second time as well as the first.
    ASSERT_EQ(made.outcome, ShareThumbnails::Outcome::Made);
    EXPECT_EQ(jpeg_size(made.jpeg), (Size{100, 100}));
  }
}

TEST_F(ShareThumbnailsTest, NoMakerFreeMeansBusyOrAbandonedSoon) {
  test::write_file(tmp_.path() / "a.png", picture(100, 100, 3, ".png"));
  Opened a = open("a.png");
  ThumbnailLimits none_free;
  none_free.makers = 0;  // as if every maker were busy
  none_free.wait = 300ms;
  {
    ShareThumbnails thumbnails(cache_, none_free);
    EXPECT_EQ(thumbnails.thumbnail_of(a.fd.get(), a.stamp, {}).outcome,
              ShareThumbnails::Outcome::Busy);
    std::atomic<int> asked{0};
    // The callback is asked again and again during the wait and gives up on the third call, which
    // must come before the 300 ms are over or the outcome would be Busy. After it has returned
    // true it is not asked again.
    EXPECT_EQ(thumbnails.thumbnail_of(a.fd.get(), a.stamp, [&] { return ++asked >= 3; }).outcome,
              ShareThumbnails::Outcome::Abandoned);
    EXPECT_EQ(asked.load(), 3);
  }
  // With no room to wait the answer is Busy at once, and the callback must not run at all.
  none_free.waiting = 0;  // and the queue full
  ShareThumbnails full(cache_, none_free);
  EXPECT_EQ(full.thumbnail_of(a.fd.get(), a.stamp,
                              [] {
                                ADD_FAILURE() << "a request that cannot wait is not asked";
                                return true;
                              })
                .outcome,
            ShareThumbnails::Outcome::Busy);
}

TEST_F(ShareThumbnailsTest, ManyAtOnceAllGetTheirThumbnails) {
  for (int i = 0; i < 8; ++i) {
    test::write_file(tmp_.path() / ("p" + std::to_string(i) + ".jpg"),
                     picture(2000, 1000 + i, 3, ".jpg"));
  }
  ThumbnailLimits limits;
  // Room for all eight requests to wait, and a minute to do it in, so none is turned away however
  // few makers there are.
  limits.waiting = 8;
  limits.wait = 60s;
  ShareThumbnails thumbnails(cache_, limits);
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Opened p = open("p" + std::to_string(i) + ".jpg");
      ShareThumbnails::Result r = thumbnails.thumbnail_of(p.fd.get(), p.stamp, {});
      // Heights run from 1000 to 1007, so the thumbnails' heights may differ while the width is
      // 256 for all; only the width is checked. The counter is atomic because eight threads raise
      // it.
      if (r.outcome == ShareThumbnails::Outcome::Made && jpeg_size(r.jpeg).width == 256) ++made;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made.load(), 8);
}

}  // namespace
}  // namespace zarvin
