#include "extractor/recording_sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "support/recording.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;

std::string read_pass(ByteSources& sources, size_t index) {
  std::atomic<bool> stop{false};
  const StatusOr<std::unique_ptr<ByteSource>> source = sources.open(index, stop);
  EXPECT_TRUE(source.is_ok()) << source.status().message();
  if (!source) return "";
  std::string out;
  uint8_t buf[4];
  for (ssize_t n; (n = (*source)->read(buf, sizeof buf)) > 0;) out.append(buf, buf + n);
  return out;
}

// A recording's size is asked for on every pass but read from its metadata
// only once, so the passes of one run agree even on a growing file.
TEST(RecordingSources, SizeIsFoundOnceAndEveryPassStartsAtTheFirstByte) {
  testing::TempDir dir;
  const fs::path file = dir / "a.ts";
  testing::write_bytes(file, std::vector<uint8_t>(10, 'a'));
  RecordingSources sources({file, dir / "missing.ts"});
  EXPECT_EQ(sources.size(0), 10u);
  testing::write_bytes(file, std::vector<uint8_t>(20, 'b'));
  EXPECT_EQ(sources.size(0), 10u);
  EXPECT_EQ(RecordingSources({file}).size(0), 20u);

  EXPECT_EQ(read_pass(sources, 0), std::string(20, 'b'));
  EXPECT_EQ(read_pass(sources, 0), std::string(20, 'b'));

  EXPECT_EQ(sources.size(1), std::nullopt);
  std::atomic<bool> stop{false};
  EXPECT_EQ(sources.open(1, stop).status(), Status::from_errno(ENOENT));
}

}  // namespace
}  // namespace zarvin
