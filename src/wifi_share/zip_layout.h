// The byte layout of a .zip of stored entries, found by arithmetic from the
// entries' names and sizes alone: where every header and every entry's data
// lies, and the exact length, before a byte of data is read. The header
// bytes themselves are made here too, each on its own, so that any byte range
// of the archive can be produced without the bytes before it.
//
// What the archive holds, in order:
//   for every entry: a local header (CRC-32 and both sizes filled in, no data
//   descriptor, flag bit 11: the name is UTF-8), then the entry's bytes as
//   they are (method 0, stored);
//   the central directory: one record for each entry;
//   a ZIP64 end of central directory record and its locator, when the entries
//   reach 65,535 or the directory's offset or size reaches 4 GiB - 1;
//   the end of central directory record (no comment).
// An entry whose size reaches 4 GiB - 1 writes 0xFFFFFFFF in both size fields
// of its headers and carries a ZIP64 extra field (0x0001): in its local
// header with both sizes, in its central record with both sizes and, when the
// local header's offset reaches 4 GiB - 1 as well, that offset. Values equal
// to the 0xFFFF or 0xFFFFFFFF markers count as reaching the limit, so a field
// never holds a marker that means a real value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarvin {

struct ZipEntry {
  std::string name;  // UTF-8, "/" between folders
  uint64_t size = 0;
  uint32_t dos_time = 0;  // MS-DOS date in the high half, time in the low half
};

// The MS-DOS date and time of `mtime` (seconds since the epoch) in local
// time, held to the years the format can say (1980 to 2107).
uint32_t dos_date_time(int64_t mtime);

class ZipLayout {
 public:
  // The layout of `entries` in this order, or nothing when a name is longer
  // than the 65,535 bytes a header can hold.
  static std::optional<ZipLayout> of(std::vector<ZipEntry> entries);

  uint64_t length() const { return length_; }
  std::size_t entry_count() const { return entries_.size(); }
  const ZipEntry& entry(std::size_t i) const { return entries_[i]; }
  uint64_t header_offset(std::size_t i) const { return header_offsets_[i]; }
  uint64_t data_offset(std::size_t i) const;
  uint64_t central_directory_offset() const { return central_offset_; }
  uint64_t end_records_offset() const { return end_offset_; }

  // A stretch of the archive that is made in one piece: an entry's local
  // header, its data, its central record, or the end records.
  enum class PartKind { LocalHeader, Data, CentralRecord, EndRecords };
  struct Part {
    PartKind kind = PartKind::EndRecords;
    std::size_t entry = 0;  // for every kind but EndRecords
    uint64_t offset = 0;    // where it starts in the archive
    uint64_t length = 0;
    bool operator==(const Part&) const = default;
  };
  // The part that holds byte `at` (below length()). An empty entry's data
  // part holds no byte and is never returned.
  Part part_at(uint64_t at) const;

  // The bytes of entry i's local header and of its central record, with the
  // CRC-32 of its data.
  std::string local_header(std::size_t i, uint32_t crc) const;
  std::string central_record(std::size_t i, uint32_t crc) const;
  // The ZIP64 end records when needed, then the end of central directory.
  std::string end_records() const;

 private:
  ZipLayout() = default;
  uint64_t local_header_length(std::size_t i) const;
  bool zip64_end() const;

  std::vector<ZipEntry> entries_;
  std::vector<uint64_t> header_offsets_;
  std::vector<uint64_t> central_offsets_;  // each entry's central record
  uint64_t central_offset_ = 0;
  uint64_t end_offset_ = 0;
  uint64_t length_ = 0;
};

}  // namespace zarvin
