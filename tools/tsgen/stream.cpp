// The record byte stream: headers and names from the plan, bodies from the
// input files or from seeded random content, produced in order on demand so
// that recordings of any size need only small buffers.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "tsgen.h"

namespace tsgen {

namespace {

// Used only to spread a seed over the generator's state. The additions and multiplications are
// meant to wrap at 64 bits.
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// k must lie in 1..63, as a shift by 64 would be undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

struct CrcTables {
  uint32_t ieee[8][256];
  uint32_t mpeg[256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // This table works on the lowest bit first and the one for crc32_mpeg() on the highest bit
      // first, so they cannot stand in for each other.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      ieee[0][i] = c;
      uint32_t m = i << 24;
      for (int k = 0; k < 8; ++k) m = (m & 0x80000000u) ? (m << 1) ^ 0x04C11DB7u : m << 1;
      mpeg[i] = m;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      // Table t holds the effect of a byte followed by t zero bytes, which lets crc32_ieee() take
      // eight bytes in one step.
      for (int t = 1; t < 8; ++t)
        ieee[t][i] = (ieee[t - 1][i] >> 8) ^ ieee[0][ieee[t - 1][i] & 0xFF];
    }
  }
};

const CrcTables& crc_tables() {
  // Built on the first call; the language makes this initialisation happen once even with several
  // threads.
  static const CrcTables tables;
  return tables;
}

// Content must not contain the marker by accident: whenever random bytes
// complete one, its last byte is flipped. `matched` carries a partial match
// across calls, so the result does not depend on how the body is sliced.
void break_markers(uint8_t* p, size_t n, unsigned& matched) {
  size_t i = 0;
  while (i < n) {
    if (matched == 0) {
      // Most random bytes cannot start a marker, so the search jumps straight to the next possible
      // first byte.
      const void* hit = std::memchr(p + i, 0xCA, n - i);
      if (!hit) return;
      i = static_cast<const uint8_t*>(hit) - p + 1;
      matched = 1;
      continue;
    }
    // No shorter partial match has to be considered here, because the marker's first byte does not
    // occur again inside it.
    if (p[i] != kMarker[matched]) {
      matched = 0;  // p[i] is looked at again: it may start a marker
      continue;
    }
    if (++matched == 6) {
      // The last byte is the one to change because it is certain to be in this buffer; the earlier
      // ones may have been handed out by a previous call.
      p[i] ^= 0x01;
      matched = 0;
    }
    ++i;
  }
}

// The first 16 bytes of a planted marker: the marker and a header whose
// name length (all FF) no reader can accept.
constexpr std::array<uint8_t, 16> kPlanted = {0xCA, 0xFE, 0xC0, 0xDE, 0xF0, 0x0D, 0x00, 0x00,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

Rng::Rng(uint64_t seed, uint64_t stream) {
  // The multiplier is odd, so different stream numbers always give different starting values for
  // the same seed.
  uint64_t x = seed ^ (stream * 0xD1B54A32D192ED03ULL);
  for (uint64_t& s : s_) s = splitmix(x);
}

// One step of xoshiro256**. The result and t must be taken from the old state before the updates,
// whose order is part of the algorithm.
uint64_t Rng::next() {
  uint64_t result = rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Both ends are included: range(1, 3) adds 0, 1 or 2 to 1. An empty or single-value range returns
// lo without using a draw. The span wraps to 0 only for the full 64-bit range, where any value
// will do.
uint64_t Rng::range(uint64_t lo, uint64_t hi) {
  if (hi <= lo) return lo;
  uint64_t span = hi - lo + 1;
  return span == 0 ? next() : lo + next() % span;
}

// The top 53 bits fill a double exactly and give a value from 0 up to but not including 1, so a
// rate of 1 always hits.
double Rng::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// Unused bytes of the last word are kept for the next call, so slicing does not change the
// sequence. Asking for 3 bytes and then 13 uses the same two words as asking for 16.
void Rng::fill(uint8_t* out, size_t n) {
  while (n > 0 && spare_bytes_ > 0) {
    *out++ = static_cast<uint8_t>(spare_);
    spare_ >>= 8;
    --spare_bytes_;
    --n;
  }
  while (n >= 8) {
    uint64_t v = next();
    std::memcpy(out, &v, 8);
    out += 8;
    n -= 8;
  }
  if (n > 0) {
    spare_ = next();
    spare_bytes_ = 8;
    // Recurses once at most: fewer than 8 bytes are wanted and 8 are now spare.
    fill(out, n);
  }
}

// Explicit positions and a rate of 0 take no draw. With a positive rate each call takes one, so
// the order of calls decides which items are hit.
bool Selector::hits(uint64_t index, Rng& rng) const {
  if (exact) return at.count(index) != 0;
  return rate > 0 && rng.unit() < rate;
}

// Takes and returns a finished checksum, starting from 0, so a body can be fed in pieces: the
// inversion at the end is undone by the one at the start of the next call.
uint32_t crc32_ieee(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = crc_tables().ieee;
  crc = ~crc;
  while (n >= 8) {
    uint32_t lo =
        (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) ^ crc;
    uint32_t hi =
        uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    // The first byte uses table 7 because seven more bytes follow it in the block, and the last
    // uses table 0.
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Starts from all ones and is not inverted at the end, so unlike crc32_ieee() it cannot be
// continued from a previous result by the caller.
uint32_t crc32_mpeg(const uint8_t* p, size_t n) {
  const auto& t = crc_tables().mpeg;
  uint32_t crc = 0xFFFFFFFFu;
  while (n-- > 0) crc = (crc << 8) ^ t[((crc >> 24) ^ *p++) & 0xFF];
  return crc;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// One file's body, read from its start.
class RecordStream::Body {
 public:
  // Without content nothing is opened and reads only count bytes. The generator restarts from the
  // file's own seed, so each Body for a file yields the same random bytes.
  Body(const FileEntry& file, bool content)
      : file_(file), content_(content), rng_(file.content_seed, kStreamContent) {
    if (content_ && !file_.source.empty() && file_.size > 0) {
      fp_ = std::fopen(file_.source.c_str(), "rb");
      if (!fp_) throw Error{"cannot open " + file_.source + ": " + std::strerror(errno)};
      std::setvbuf(fp_, nullptr, _IOFBF, 1 << 20);
    }
  }
  ~Body() {
    if (fp_) std::fclose(fp_);
  }
  // Copies are ruled out because the destructor closes the file handle.
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  void read(uint8_t* out, size_t n) {
    if (content_) {
      if (fp_) {
        // The size was fixed when the plan was made, so a shortfall has to stop the run. Bytes
        // added to the file since then are not read.
        if (std::fread(out, 1, n, fp_) != n)
          throw Error{"input " + file_.source + " became shorter while reading"};
      } else {
        rng_.fill(out, n);
        break_markers(out, n, matched_);
      }
      // Planted markers are laid over the content after break_markers(), which would otherwise
      // spoil them in random bodies.
      for (uint64_t at : file_.planted) {
        // Only the part inside this slice is written. For a marker at 100 and a read of 15 bytes
        // from 90, out[10] to out[14] get its first five bytes, and the next read continues with
        // the sixth.
        uint64_t lo = std::max(at, pos_), hi = std::min(at + kPlanted.size(), pos_ + n);
        for (uint64_t k = lo; k < hi; ++k) out[k - pos_] = kPlanted[k - at];
      }
    }
    pos_ += n;
  }

 private:
  const FileEntry& file_;
  bool content_;
  Rng rng_;
  std::FILE* fp_ = nullptr;
  uint64_t pos_ = 0;
  unsigned matched_ = 0;
};

// Reads through a Body of its own, so the planner sees exactly the bytes that will be sent,
// planted markers included. A shorter body gives a shorter result.
std::vector<uint8_t> body_head(const FileEntry& file, size_t n) {
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(n, file.size)));
  RecordStream::Body(file, true).read(head.data(), head.size());
  return head;
}

// The plan is held by reference and must outlive the stream, which also writes checksums back into
// it.
RecordStream::RecordStream(Plan& plan, bool content) : plan_(plan), content_(content) {}
RecordStream::~RecordStream() = default;

void RecordStream::open_body() {
  const RecordEntry& record = plan_.records[record_];
  FileEntry& file = plan_.files[record.file];
  body_ = std::make_unique<Body>(file, content_);
  // A body that goes by whole gives its file's checksum for free.
  crc_active_ =
      content_ && !file.crc32 && record.stream_offset + record.total_size() <= plan_.stream_size;
  crc_ = 0;
}

// Returns less than n only at the end of the stream, and 0 from then on. Calls may stop anywhere
// in a record, since the position within it is kept between them.
size_t RecordStream::read(uint8_t* out, size_t n) {
  size_t produced = 0;
  while (produced < n && pos_ < plan_.stream_size) {
    const RecordEntry& record = plan_.records[record_];
    if (in_record_ == 0) {
      // The buffer holds everything before the body, the name included. Lengths go out low byte
      // first, so 300 is sent as 2C 01 and six zeros.
      prefix_.assign(kMarker, kMarker + 6);
      if (record.double_marker) prefix_.insert(prefix_.end(), kMarker, kMarker + 6);
      prefix_.push_back(record.reserved[0]);
      prefix_.push_back(record.reserved[1]);
      for (int k = 0; k < 8; ++k)
        prefix_.push_back(static_cast<uint8_t>(record.name_len_field >> (8 * k)));
      for (int k = 0; k < 8; ++k)
        prefix_.push_back(static_cast<uint8_t>(record.payload_field >> (8 * k)));
      prefix_.insert(prefix_.end(), record.name.begin(), record.name.end());
    }
    // One step stays within the caller's buffer, the possibly cut stream and the current record.
    uint64_t want = std::min<uint64_t>(
        {n - produced, plan_.stream_size - pos_, record.total_size() - in_record_});
    size_t take;
    if (in_record_ < prefix_.size()) {
      take = static_cast<size_t>(std::min<uint64_t>(want, prefix_.size() - in_record_));
      if (content_) std::memcpy(out + produced, prefix_.data() + in_record_, take);
    } else {
      // The body is opened when its first byte is due. An empty one is never opened, because its
      // record ends together with the name.
      if (in_record_ == prefix_.size()) open_body();
      take = static_cast<size_t>(want);
      body_->read(out + produced, take);
      if (crc_active_) crc_ = crc32_ieee(crc_, out + produced, take);
    }
    produced += take;
    pos_ += take;
    in_record_ += take;
    if (in_record_ == record.total_size()) {
      // Reached only by a complete record, so a checksum of part of a body is never stored.
      if (crc_active_) plan_.files[record.file].crc32 = crc_;
      crc_active_ = false;
      body_.reset();
      ++record_;
      in_record_ = 0;
    }
  }
  return produced;
}

// Covers files whose body was not streamed whole, through a cut or because content was off, by
// reading them again from the start.
void RecordStream::finish_checksums() {
  std::vector<uint8_t> buffer(1 << 20);
  for (FileEntry& file : plan_.files) {
    // This asks whether a checksum is present, not whether it is nonzero, so the 0 of an empty
    // file counts as known.
    if (file.crc32) continue;
    Body body(file, true);
    uint32_t crc = 0;
    for (uint64_t left = file.size; left > 0;) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      body.read(buffer.data(), take);
      crc = crc32_ieee(crc, buffer.data(), take);
      left -= take;
    }
    file.crc32 = crc;
  }
}

}  // namespace tsgen
