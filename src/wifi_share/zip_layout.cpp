/*
 * Works out where the pieces of a stored-only ZIP archive lie and builds the header bytes for
 * them. `ZipLayout::of` places the local headers and data in one pass and the central records in a
 * second, and the other methods read the offsets it kept. A caller can ask `part_at` which piece
 * holds a byte and then build that piece with `local_header`, `central_record` or `end_records`;
 * entry data is only located here, not produced. The offsets are fixed before a header is built,
 * so the lengths counted here must equal the bytes the builders append.
 */
#include "wifi_share/zip_layout.h"

#include <algorithm>
#include <ctime>

namespace zarvin {

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralRecordSignature = 0x02014b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEndSignature = 0x06054b50;

// These lengths leave out names and extra fields. They must match the put calls in the builders: a
// field added there without a change here shifts every later offset.
constexpr uint64_t kLocalHeaderFixed = 30;
constexpr uint64_t kCentralRecordFixed = 46;
constexpr uint64_t kZip64EndLength = 56;
constexpr uint64_t kZip64LocatorLength = 20;
constexpr uint64_t kEndLength = 22;

constexpr uint64_t kMax16 = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFF;

constexpr uint16_t kUtf8NameFlag = 0x0800;
constexpr uint16_t kVersionPlain = 20;  // 2.0
constexpr uint16_t kVersionZip64 = 45;  // 4.5: ZIP64 extra fields
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint32_t kRegularFileMode = 0100644u << 16;  // external attributes, Unix mode
constexpr uint16_t kZip64ExtraTag = 0x0001;

bool big(uint64_t value) { return value >= kMax32; }

// Shifting writes the low byte first whatever the host's byte order. Bits above the 16th are
// dropped silently, so the caller has to keep the value in range.
void put16(std::string& out, uint64_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, uint64_t v) {
  put16(out, v & 0xffff);
  put16(out, (v >> 16) & 0xffff);
}
void put64(std::string& out, uint64_t v) {
  put32(out, v & 0xffffffff);
  put32(out, v >> 32);
}

// The 32-bit field for `value`, or the marker that sends the reader to the
// ZIP64 extra field.
uint64_t field32(uint64_t value) { return big(value) ? kMax32 : value; }

// Four bytes of tag and length, then eight for each value. A large size counts twice, as
// compressed and uncompressed size: a large offset alone gives 12 bytes, a large size alone 20,
// both 28.
uint64_t central_extra_length(const ZipEntry& e, uint64_t header_offset) {
  const uint64_t fields = (big(e.size) ? 2 : 0) + (big(header_offset) ? 1 : 0);
  return fields == 0 ? 0 : 4 + 8 * fields;
}

}  // namespace

uint32_t dos_date_time(int64_t mtime) {
  const std::time_t t = static_cast<std::time_t>(mtime);
  std::tm tm{};
  // `tm_year` counts from 1900, so 80 is 1980. Earlier or unconvertible times become 1 January
  // 1980, since month and day start at 1 and cannot be left zero.
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80)
    return (0u << 25) | (1u << 21) | (1u << 16);
  // Later years would overflow the seven year bits. The result is 31 December 2107, 23:59:58, the
  // seconds being stored halved.
  if (tm.tm_year > 207)
    return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  // Year since 1980 from bit 9, month from bit 5, day below: 5 March 2024 gives 44 << 9 | 3 << 5 |
  // 5 = 0x5865.
  const uint32_t date =
      static_cast<uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  const uint32_t time =
      static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return date << 16 | time;
}

std::optional<ZipLayout> ZipLayout::of(std::vector<ZipEntry> entries) {
  ZipLayout layout;
  layout.entries_ = std::move(entries);
  const std::size_t n = layout.entries_.size();
  layout.header_offsets_.resize(n);
  layout.central_offsets_.resize(n);
  uint64_t at = 0;
  // With "a" of 5 bytes first, its header takes bytes 0 to 30, its data 31 to 35, and the next
  // header starts at 36.
  for (std::size_t i = 0; i < n; ++i) {
    if (layout.entries_[i].name.size() > kMax16) return std::nullopt;
    layout.header_offsets_[i] = at;
    at += layout.local_header_length(i) + layout.entries_[i].size;
  }
  layout.central_offset_ = at;
  // This needs the first pass finished, because a large header offset lengthens that entry's
  // central record.
  for (std::size_t i = 0; i < n; ++i) {
    const ZipEntry& e = layout.entries_[i];
    layout.central_offsets_[i] = at;
    at += kCentralRecordFixed + e.name.size() + central_extra_length(e, layout.header_offsets_[i]);
  }
  // Must be set before `zip64_end()` is called below, which takes the directory's size from it.
  layout.end_offset_ = at;
  layout.length_ =
      at + (layout.zip64_end() ? kZip64EndLength + kZip64LocatorLength : 0) + kEndLength;
  return layout;
}

uint64_t ZipLayout::local_header_length(std::size_t i) const {
  const ZipEntry& e = entries_[i];
  // The 20 bytes are tag, length and two 8-byte sizes. The header's own offset plays no part here,
  // unlike in the central record.
  return kLocalHeaderFixed + e.name.size() + (big(e.size) ? 20 : 0);
}

uint64_t ZipLayout::data_offset(std::size_t i) const {
  return header_offsets_[i] + local_header_length(i);
}

bool ZipLayout::zip64_end() const {
  return entries_.size() >= kMax16 || big(central_offset_) || big(end_offset_ - central_offset_);
}

ZipLayout::Part ZipLayout::part_at(uint64_t at) const {
  // Finds the last offset at or before `at`. Subtracting 1 cannot wrap: each list starts at or
  // before any `at` that reaches its branch, and with no entries both branches are skipped.
  auto last_not_after = [at](const std::vector<uint64_t>& offsets) {
    return static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), at) -
                                    offsets.begin()) -
           1;
  };
  if (at < central_offset_) {
    const std::size_t i = last_not_after(header_offsets_);
    const uint64_t data = data_offset(i);
    // For an empty entry `data` equals the next part's start, so a byte there is already found in
    // that next part.
    if (at < data) return {PartKind::LocalHeader, i, header_offsets_[i], data - header_offsets_[i]};
    return {PartKind::Data, i, data, entries_[i].size};
  }
  if (at < end_offset_) {
    const std::size_t i = last_not_after(central_offsets_);
    const uint64_t next = i + 1 < central_offsets_.size() ? central_offsets_[i + 1] : end_offset_;
    return {PartKind::CentralRecord, i, central_offsets_[i], next - central_offsets_[i]};
  }
  return {PartKind::EndRecords, 0, end_offset_, length_ - end_offset_};
}

std::string ZipLayout::local_header(std::size_t i, uint32_t crc) const {
  const ZipEntry& e = entries_[i];
  const bool zip64 = big(e.size);
  std::string out;
  out.reserve(local_header_length(i));
  put32(out, kLocalHeaderSignature);
  // A large offset raises the version here although this header has no field for it, which keeps
  // the version equal to the one in the central record.
  put16(out, zip64 || big(header_offsets_[i]) ? kVersionZip64 : kVersionPlain);
  put16(out, kUtf8NameFlag);
  put16(out, 0);  // stored
  // The low half, the time, goes first, then the date.
  put16(out, e.dos_time & 0xffff);
  put16(out, e.dos_time >> 16);
  put32(out, crc);
  put32(out, field32(e.size));  // compressed size
  put32(out, field32(e.size));
  put16(out, e.name.size());
  put16(out, zip64 ? 20 : 0);
  out += e.name;
  if (zip64) {
    put16(out, kZip64ExtraTag);
    put16(out, 16);
    put64(out, e.size);
    put64(out, e.size);
  }
  return out;
}

std::string ZipLayout::central_record(std::size_t i, uint32_t crc) const {
  const ZipEntry& e = entries_[i];
  const uint64_t offset = header_offsets_[i];
  const uint64_t extra = central_extra_length(e, offset);
  std::string out;
  out.reserve(kCentralRecordFixed + e.name.size() + extra);
  put32(out, kCentralRecordSignature);
  put16(out, kMadeByUnix | kVersionZip64);
  put16(out, big(e.size) || big(offset) ? kVersionZip64 : kVersionPlain);
  put16(out, kUtf8NameFlag);
  put16(out, 0);  // stored
  put16(out, e.dos_time & 0xffff);
  put16(out, e.dos_time >> 16);
  put32(out, crc);
  put32(out, field32(e.size));
  put32(out, field32(e.size));
  put16(out, e.name.size());
  put16(out, extra);
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, kRegularFileMode);
  put32(out, field32(offset));
  out += e.name;
  if (extra != 0) {
    put16(out, kZip64ExtraTag);
    // The length stored in the extra field leaves out its own four bytes of tag and length.
    put16(out, extra - 4);
    // Sizes come before the offset and absent values leave no gap: readers tell which values are
    // there from the 32-bit fields that hold the marker.
    if (big(e.size)) {
      put64(out, e.size);
      put64(out, e.size);
    }
    if (big(offset)) put64(out, offset);
  }
  return out;
}

std::string ZipLayout::end_records() const {
  const uint64_t count = entries_.size();
  const uint64_t size = end_offset_ - central_offset_;
  std::string out;
  if (zip64_end()) {
    put32(out, kZip64EndSignature);
    put64(out, kZip64EndLength - 12);  // the record's size after this field
    put16(out, kMadeByUnix | kVersionZip64);
    put16(out, kVersionZip64);
    put32(out, 0);  // this disk
    put32(out, 0);  // the directory's disk
    put64(out, count);
    put64(out, count);
    put64(out, size);
    put64(out, central_offset_);
    put32(out, kZip64LocatorSignature);
    put32(out, 0);  // the ZIP64 end record's disk
    // The ZIP64 end record starts right where the directory ends, so `end_offset_` is its
    // position.
    put64(out, end_offset_);
    put32(out, 1);  // disks in all
  }
  const bool zip64 = zip64_end();
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  // Once one limit is reached, all of these fields take their markers, even those whose value
  // would fit.
  put16(out, zip64 ? kMax16 : count);
  put16(out, zip64 ? kMax16 : count);
  put32(out, zip64 ? kMax32 : size);
  put32(out, zip64 ? kMax32 : central_offset_);
  put16(out, 0);  // comment
  return out;
}

}  // namespace zarvin
