// "Download all" of a 5 GiB share over loopback, in a test program of its
// own so that the process's peak memory is the share's: the archive passes
// 4 GiB (ZIP64 records), the peak RSS stays within the share's 48 MiB target
// while it streams, and the received archive (kept sparse on disk) is read by
// unzip and Python's zipfile, the small file with its exact bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "http_test_client.h"
#include "wifi_share/share_slot.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBigSize = 5ull << 30;
constexpr uint64_t kRssTargetKib = 48 * 1024;

uint64_t status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
  }
  return 0;
}

bool all_zero(const char* p, size_t n) {
  static const char zeros[1 << 16] = {};
  return n <= sizeof zeros && std::memcmp(p, zeros, n) == 0;
}

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(ShareArchiveStream, FiveGibArchiveIsZip64AndStreamsInBoundedMemory) {
  test::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  {
    // Sparse: the test reads 5 GiB without writing them.
    int fd = ::open((out / "فیلم بزرگ.ts").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kBigSize)), 0);
    ::close(fd);
  }
  test::write_file(out / "یادداشت کوتاه.txt", "after the big one\n");
  const std::vector<ExtractedFile> files = {{"فیلم بزرگ.ts", kBigSize, false},
                                            {"یادداشت کوتاه.txt", 18, true}};

  const std::string address = test::unique_loopback_address();
  ShareOptions options;
  options.interface_addresses = [address] {
    return std::optional<std::vector<InterfaceAddress>>({*ipv4_interface_address(address, false)});
  };
  ShareSlot slot(std::move(options));
  StatusOr<WifiShareState> started = slot.start(out, files);
  ASSERT_TRUE(started.is_ok()) << started.status().message();
  const uint16_t port = *started->port;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*started->url, m, std::regex("t=([0-9a-f]{32})")));
  const std::string target = "/%3Aall.zip?t=" + m[1].str();

  // The peak from here on, when the system lets us reset it.
  std::ofstream("/proc/self/clear_refs") << "5";
  const bool peak_reset = status_kib("VmHWM:") <= status_kib("VmRSS:") + 1024;

  UniqueFd conn = test::connect_to(address, port);
  ASSERT_TRUE(conn.valid());
  ASSERT_TRUE(test::send_text(conn.get(), test::get_request(target)));
  const std::string head = test::read_head(conn.get());
  ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  std::smatch length_match;
  ASSERT_TRUE(std::regex_search(head, length_match, std::regex("Content-Length: (\\d+)")));
  const uint64_t announced = std::stoull(length_match[1].str());
  EXPECT_GT(announced, kBigSize);

  const fs::path zip_path = tmp.path() / "all.zip";
  int zip = ::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(zip, 0);
  uint64_t received = 0;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::recv(conn.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    // Zero pieces become holes, so the 5 GiB cost no disk.
    if (all_zero(buf.data(), static_cast<size_t>(n))) {
      ::lseek(zip, n, SEEK_CUR);
    } else {
      ASSERT_EQ(::write(zip, buf.data(), static_cast<size_t>(n)), n);
    }
    received += static_cast<uint64_t>(n);
  }
  ASSERT_EQ(::ftruncate(zip, static_cast<off_t>(received)), 0);
  ::close(zip);
  EXPECT_EQ(received, announced);

  const uint64_t peak_kib = status_kib("VmHWM:");
  std::printf("archive %llu bytes; peak RSS while streaming %.1f MiB%s\n",
              static_cast<unsigned long long>(received), peak_kib / 1024.0,
              peak_reset ? "" : " (peak not resettable: since process start)");
  EXPECT_LE(peak_kib, kRssTargetKib);

  if (!have("unzip") || !have("python3")) GTEST_SKIP() << "unzip or python3 missing";
  // The listing reads the ZIP64 central directory; the bytes of the small
  // file are checked below (the loopback script test runs unzip -t in full).
  EXPECT_EQ(std::system(("unzip -lq '" + zip_path.string() + "' >/dev/null").c_str()), 0);
  const std::string check =
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "i = {x.filename: x for x in z.infolist()}\n"
      "assert list(i) == [\"INCOMPLETE.txt\", \"فیلم بزرگ.ts\", \"یادداشت کوتاه.txt\"], list(i)\n"
      "assert i[\"فیلم بزرگ.ts\"].file_size == " +
      std::to_string(kBigSize) +
      "\n"
      "assert all(x.compress_type == 0 for x in i.values())\n"
      "assert all(x.flag_bits & 0x800 for n, x in i.items() if not n.isascii())\n"
      "assert z.read(\"یادداشت کوتاه.txt\") == b\"after the big one\\n\"\n"
      "assert \"یادداشت کوتاه.txt\" in z.read(\"INCOMPLETE.txt\").decode()\n"
      "' '" +
      zip_path.string() + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
}  // namespace zarvin
