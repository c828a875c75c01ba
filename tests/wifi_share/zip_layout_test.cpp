#include "wifi_share/zip_layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/temp_dir.h"
#include "zip_readers.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using Kind = ZipLayout::PartKind;

uint64_t le(const std::string& s, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | static_cast<uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += digits[static_cast<uint8_t>(c) >> 4];
    out += digits[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

// 2026-12-16 02:30:10 as MS-DOS date and time.
constexpr uint32_t kDosTime = ((46u << 9 | 12u << 5 | 16u) << 16) | (2u << 11 | 30u << 5 | 5u);

TEST(ZipLayout, OneStoredEntryByteForByte) {
  const std::optional<ZipLayout> layout = ZipLayout::of({{"a/b.txt", 3, kDosTime}});
  ASSERT_TRUE(layout);
  const uint32_t crc = libdeflate_crc32(0, "hi\n", 3);
  const std::string zip = layout->local_header(0, crc) + "hi\n" + layout->central_record(0, crc) +
                          layout->end_records();
  EXPECT_EQ(zip.size(), layout->length());
  EXPECT_EQ(hex(zip),
            // local header: signature, version 2.0, flags: UTF-8 name (no data
            // descriptor), stored, time, date, CRC, sizes, name and extra
            // lengths, the name; then the data
            "504b0304"
            "1400"
            "0008"
            "0000"
            "c513"
            "905d"
            "7a7a6fed"
            "03000000"
            "03000000"
            "0700"
            "0000"
            "612f622e747874"
            "68690a"
            // central record: made by Unix 4.5, version 2.0, flags, stored,
            // time, date, CRC, sizes, name, extra and comment lengths, disk,
            // internal and external attributes (mode 0644), header offset
            "504b0102"
            "2d03"
            "1400"
            "0008"
            "0000"
            "c513"
            "905d"
            "7a7a6fed"
            "03000000"
            "03000000"
            "0700"
            "0000"
            "0000"
            "0000"
            "0000"
            "0000a481"
            "00000000"
            "612f622e747874"
            // end of central directory: disks, entries, directory size and offset
            "504b0506"
            "0000"
            "0000"
            "0100"
            "0100"
            "35000000"
            "28000000"
            "0000");
  EXPECT_EQ(layout->header_offset(0), 0u);
  EXPECT_EQ(layout->data_offset(0), 37u);
  EXPECT_EQ(layout->central_directory_offset(), 40u);
}

TEST(ZipLayout, Zip64FieldsFromTheMarkerValuesOn) {
  struct Case {
    uint64_t size;
    bool zip64;
  } cases[] = {{0xFFFFFFFEull, false}, {0xFFFFFFFFull, true}, {5ull << 30, true}};
  for (const Case& c : cases) {
    // The entry after the large one starts past 4 GiB - 1 in every case.
    const std::optional<ZipLayout> layout =
        ZipLayout::of({{"big", c.size, kDosTime}, {"x", 1, kDosTime}});
    ASSERT_TRUE(layout);
    const std::string local = layout->local_header(0, 7);
    EXPECT_EQ(le(local, 4, 2), c.zip64 ? 45u : 20u) << c.size;
    EXPECT_EQ(le(local, 18, 4), c.zip64 ? 0xFFFFFFFFu : c.size) << c.size;
    EXPECT_EQ(le(local, 22, 4), c.zip64 ? 0xFFFFFFFFu : c.size) << c.size;
    EXPECT_EQ(le(local, 28, 2), c.zip64 ? 20u : 0u) << c.size;
    if (c.zip64) {
      EXPECT_EQ(le(local, 33, 2), 1u);   // the ZIP64 extra field
      EXPECT_EQ(le(local, 35, 2), 16u);  // both sizes
      EXPECT_EQ(le(local, 37, 8), c.size);
      EXPECT_EQ(le(local, 45, 8), c.size);
    }
    EXPECT_EQ(layout->data_offset(0), local.size());
    EXPECT_EQ(layout->header_offset(1), local.size() + c.size);

    const std::string big = layout->central_record(0, 7);
    EXPECT_EQ(le(big, 30, 2), c.zip64 ? 20u : 0u) << c.size;
    const std::string after = layout->central_record(1, 7);
    EXPECT_EQ(le(after, 6, 2), 45u);
    EXPECT_EQ(le(after, 42, 4), 0xFFFFFFFFu);  // the offset is in the extra field
    EXPECT_EQ(le(after, 30, 2), 12u);
    EXPECT_EQ(le(after, 47 + 4, 8), layout->header_offset(1));
    // The directory starts past 4 GiB - 1: ZIP64 end records.
    const std::string end = layout->end_records();
    EXPECT_EQ(end.size(), 56u + 20u + 22u);
    EXPECT_EQ(le(end, 0, 4), 0x06064b50u);
    EXPECT_EQ(le(end, 48, 8), layout->central_directory_offset());
    EXPECT_EQ(le(end, 56 + 8, 8), layout->end_records_offset());
  }
}

TEST(ZipLayout, EntryCountsFrom65535OnGetZip64EndRecords) {
  for (std::size_t count : {65534u, 65535u, 65536u}) {
    const std::optional<ZipLayout> layout =
        ZipLayout::of(std::vector<ZipEntry>(count, {"e", 0, kDosTime}));
    ASSERT_TRUE(layout);
    const std::string end = layout->end_records();
    const bool zip64 = count >= 65535;
    EXPECT_EQ(end.size(), zip64 ? 98u : 22u) << count;
    EXPECT_EQ(le(end, end.size() - 22 + 10, 2), zip64 ? 0xFFFFu : count) << count;
    if (zip64) {
      EXPECT_EQ(le(end, 32, 8), count);
    }
  }
}

TEST(ZipLayout, PartsTileTheArchiveAndMatchTheirBytes) {
  std::mt19937_64 random(23);
  for (int round = 0; round < 200; ++round) {
    std::vector<ZipEntry> entries(random() % 6);
    for (ZipEntry& e : entries) {
      e.name = std::string(1 + random() % 40, 'n');
      const uint64_t sizes[] = {0, 1, random() % 100000, 0xFFFFFFFEull + random() % 3,
                                (1ull << 32) + random() % (1ull << 34)};
      e.size = sizes[random() % 5];
    }
    const std::optional<ZipLayout> layout = ZipLayout::of(entries);
    ASSERT_TRUE(layout);
    uint64_t at = 0;
    std::vector<ZipLayout::Part> parts;
    while (at < layout->length()) {
      const ZipLayout::Part part = layout->part_at(at);
      ASSERT_EQ(part.offset, at);
      ASSERT_GT(part.length, 0u);
      // A byte inside the part finds the same part.
      EXPECT_EQ(layout->part_at(at + random() % part.length), part);
      switch (part.kind) {
        case Kind::LocalHeader:
          EXPECT_EQ(layout->local_header(part.entry, 1).size(), part.length);
          break;
        case Kind::Data:
          EXPECT_EQ(entries[part.entry].size, part.length);
          break;
        case Kind::CentralRecord:
          EXPECT_EQ(layout->central_record(part.entry, 1).size(), part.length);
          break;
        case Kind::EndRecords:
          EXPECT_EQ(layout->end_records().size(), part.length);
          break;
      }
      parts.push_back(part);
      at += part.length;
    }
    EXPECT_EQ(at, layout->length());
    // Headers and data alternate in entry order, then the records, then the end.
    std::size_t p = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ASSERT_LT(p, parts.size());
      EXPECT_EQ(parts[p].kind, Kind::LocalHeader);
      EXPECT_EQ(parts[p++].entry, i);
      if (entries[i].size > 0) {
        EXPECT_EQ(parts[p++].kind, Kind::Data);
      }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ASSERT_LT(p, parts.size());
      EXPECT_EQ(parts[p].kind, Kind::CentralRecord);
      EXPECT_EQ(parts[p++].entry, i);
    }
    ASSERT_EQ(p + 1, parts.size());
    EXPECT_EQ(parts[p].kind, Kind::EndRecords);
  }
}

TEST(ZipLayout, ANameTooLongForAHeaderHasNoLayout) {
  EXPECT_TRUE(ZipLayout::of({{std::string(65535, 'n'), 0, 0}}));
  EXPECT_FALSE(ZipLayout::of({{"ok", 0, 0}, {std::string(65536, 'n'), 0, 0}}));
}

TEST(ZipLayout, DosTimeIsHeldToTheYearsTheFormatCanSay) {
  EXPECT_EQ(dos_date_time(0) >> 16, 0u << 9 | 1u << 5 | 1u);  // 1970: 1980-01-01
  EXPECT_EQ(dos_date_time(int64_t{1} << 40) >> 16, 127u << 9 | 12u << 5 | 31u);
  const uint32_t y2026 = dos_date_time(1797000000);  // in 2026 in every time zone
  EXPECT_EQ(y2026 >> 25, 46u);
}

// Writes the archive of `layout` to `path` with every entry's data either
// given or left a hole (zeros, taking no disk).
void write_sparse_archive(const fs::path& path, const ZipLayout& layout,
                          const std::vector<std::string>& data, const std::vector<uint32_t>& crcs) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  auto put = [&](const std::string& bytes, uint64_t at) {
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
  };
  for (std::size_t i = 0; i < layout.entry_count(); ++i) {
    put(layout.local_header(i, crcs[i]), layout.header_offset(i));
    if (i < data.size()) put(data[i], layout.data_offset(i));
  }
  uint64_t at = layout.central_directory_offset();
  for (std::size_t i = 0; i < layout.entry_count(); ++i) {
    const std::string record = layout.central_record(i, crcs[i]);
    put(record, at);
    at += record.size();
  }
  put(layout.end_records(), at);
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(layout.length())), 0);
}

uint32_t crc_of_zeros(uint64_t n) {
  static const std::string zeros(1 << 20, '\0');
  uint32_t crc = 0;
  for (; n > 0; n -= std::min<uint64_t>(n, zeros.size())) {
    crc = libdeflate_crc32(crc, zeros.data(), std::min<uint64_t>(n, zeros.size()));
  }
  return crc;
}

// The layout's length and offsets as the readers find them: each reads the
// archive written part by part at the computed offsets. Java's stream reader
// sees only the local headers and the data, so it reads the cases where they
// differ; the others read the central directory and the end records, and
// check every entry's bytes where they are few.
TEST(ZipLayoutReaders, ReadTheComputedLayoutFromOneEntryTo65536AndPast4Gib) {
  testing::TempDir tmp;
  struct Case {
    const char* label;
    std::vector<ZipEntry> entries;
    std::vector<std::string> data;  // the rest are zeros
    bool stream;                    // read by Java's stream reader too
    bool read_data;                 // every entry's bytes read back and checked
  };
  auto empties = [](std::size_t n) {
    std::vector<ZipEntry> entries(n);
    for (std::size_t i = 0; i < n; ++i)
      entries[i] = {"پوشه/" + std::to_string(i) + " x.bin", 0, kDosTime};
    return entries;
  };
  std::vector<Case> cases;
  cases.push_back({"one entry", {{"تنها فایل.txt", 6, kDosTime}}, {"alone\n"}, true, true});
  cases.push_back({"65,535 entries", empties(65535), {}, false, false});
  cases.push_back({"65,536 entries", empties(65536), {}, false, false});
  // Just over 4 GiB, between two small files: ZIP64 sizes in its headers and
  // a ZIP64 offset for the file after it.
  cases.push_back({"a file over 4 GiB",
                   {{"اول.txt", 6, kDosTime},
                    {"فیلم بزرگ.ts", (4ull << 30) + 3, kDosTime},
                    {"after big.txt", 5, kDosTime}},
                   {"first\n", "", "last\n"},
                   true,
                   false});

  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<ZipLayout> layout = ZipLayout::of(c.entries);
    ASSERT_TRUE(layout);
    std::vector<uint32_t> crcs;
    std::string expected;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const std::string& d = i < c.data.size() ? c.data[i] : std::string();
      crcs.push_back(d.empty() ? crc_of_zeros(c.entries[i].size)
                               : libdeflate_crc32(0, d.data(), d.size()));
      char crc[16];
      std::snprintf(crc, sizeof crc, "%08x", crcs.back());
      expected += c.entries[i].name + "\t" + std::to_string(c.entries[i].size) + "\t" + crc + "\n";
    }
    const fs::path zip = tmp.path() / "layout.zip";
    write_sparse_archive(zip, *layout, c.data, crcs);
    ASSERT_EQ(fs::file_size(zip), layout->length());

    if (c.stream) {
      const test::CommandResult java = test::java_stream_list(zip, tmp.path() / "classes");
      EXPECT_EQ(java.status, 0) << java.out.substr(0, 2000);
      EXPECT_TRUE(java.out == expected) << java.out.substr(0, 2000);
    }
    const test::CommandResult python = test::python_list(zip, c.read_data);
    EXPECT_EQ(python.status, 0) << python.out.substr(0, 2000);
    EXPECT_TRUE(python.out == expected) << python.out.substr(0, 2000);
    const test::CommandResult unzip =
        test::run_command("unzip -" + std::string(c.read_data ? "tq " : "Z1 ") + test::quoted(zip) +
                          (c.read_data ? "" : " | wc -l"));
    EXPECT_EQ(unzip.status, 0) << unzip.out.substr(0, 2000);
    if (!c.read_data) {
      EXPECT_EQ(std::stoul(unzip.out), c.entries.size());
    }
    const test::CommandResult seven = test::run_command(
        "7z " + std::string(c.read_data ? "t" : "l") + " -bd " + test::quoted(zip));
    EXPECT_EQ(seven.status, 0) << seven.out.substr(0, 2000);
    const std::string files =
        c.entries.size() == 1 ? "1 files" : std::to_string(c.entries.size()) + " files";
    EXPECT_NE(seven.out.find(c.read_data ? "Everything is Ok" : files), std::string::npos)
        << seven.out.substr(0, 2000);
  }
}

}  // namespace
}  // namespace zarvin
