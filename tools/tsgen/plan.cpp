// The plan of a recording: which files are sent, under which name bytes, in
// which records, and where the record stream is cut. Everything is decided
// here from the seed, so that the packet writer only has to follow it.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tsgen.h"

namespace tsgen {

namespace {

// windows-1256 (WHATWG index), code points of bytes 0x80..0xFF.
constexpr char16_t kCp1256High[128] = {
    0x20AC, 0x067E, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0679, 0x2039,
    0x0152, 0x0686, 0x0698, 0x0688, 0x06AF, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x06A9, 0x2122, 0x0691, 0x203A, 0x0153, 0x200C, 0x200D, 0x06BA, 0x00A0, 0x060C, 0x00A2, 0x00A3,
    0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x06BE, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x061B, 0x00BB,
    0x00BC, 0x00BD, 0x00BE, 0x061F, 0x06C1, 0x0621, 0x0622, 0x0623, 0x0624, 0x0625, 0x0626, 0x0627,
    0x0628, 0x0629, 0x062A, 0x062B, 0x062C, 0x062D, 0x062E, 0x062F, 0x0630, 0x0631, 0x0632, 0x0633,
    0x0634, 0x0635, 0x0636, 0x00D7, 0x0637, 0x0638, 0x0639, 0x063A, 0x0640, 0x0641, 0x0642, 0x0643,
    0x00E0, 0x0644, 0x00E2, 0x0645, 0x0646, 0x0647, 0x0648, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
    0x0649, 0x064A, 0x00EE, 0x00EF, 0x064B, 0x064C, 0x064D, 0x064E, 0x00F4, 0x064F, 0x0650, 0x00F7,
    0x0651, 0x00F9, 0x0652, 0x00FB, 0x00FC, 0x200E, 0x200F, 0x06D2};

// Malformed input does not fail: a bad lead byte, a missing continuation byte or a sequence that
// runs past the end gives one U+FFFD, and decoding resumes one byte later. A file name in some
// other encoding therefore still gets through the planner.
std::u32string utf8_decode(const std::string& text) {
  std::u32string out;
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  while (i < text.size()) {
    uint8_t b = byte(i);
    // The lead byte's top bits give the sequence length, 0 meaning that no sequence can start
    // here. For D8 A7 the length is 2, the lead leaves 0x18, and the next byte makes it (0x18 <<
    // 6) | 0x27 = U+0627.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    // The length test comes first and stops the loop below before it can index past the end of the
    // text.
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (byte(i + k) & 0xC0) == 0x80;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string utf8_encode(const std::u32string& text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// An encoding other than the two tested for here is written as UTF-8 without a byte order mark.
// UTF-16 output starts with FF FE, so even an empty text takes two bytes; lengthen() has to allow
// for that.
std::vector<uint8_t> encode(const std::u32string& text, const std::string& encoding) {
  std::vector<uint8_t> out;
  if (encoding == "utf-16le") {
    out = {0xFF, 0xFE};
    for (char32_t cp : text) {
      auto unit = [&](uint32_t u) {
        out.push_back(u & 0xFF);
        out.push_back(u >> 8);
      };
      if (cp >= 0x10000) {
        // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600 after
        // the subtraction, which gives D83D and then DE00.
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(cp);
      }
    }
  } else if (encoding == "windows-1256") {
    for (char32_t cp : text) {
      if (cp == 0x06CC) cp = 0x064A;  // Persian yeh is sent as Arabic yeh
      if (cp < 0x80) {
        out.push_back(static_cast<uint8_t>(cp));
        continue;
      }
      // The position in the table plus 0x80 is the byte: U+0627 stands at index 71, so it is sent
      // as 0xC7. A character the table lacks, U+FFFD included, turns into a question mark, which
      // makes this encoding lossy.
      const char16_t* hit = std::find(std::begin(kCp1256High), std::end(kCp1256High), cp);
      out.push_back(
          hit == std::end(kCp1256High) ? '?' : static_cast<uint8_t>(0x80 + (hit - kCp1256High)));
    }
  } else {
    std::string bytes = utf8_encode(text);
    out.assign(bytes.begin(), bytes.end());
  }
  return out;
}

// Turns name bytes back into the UTF-8 text a reader of windows-1256 would see, after the
// substitutions made by encode().
std::string decode_cp1256(const std::vector<uint8_t>& bytes) {
  std::u32string text;
  for (uint8_t b : bytes) text.push_back(b < 0x80 ? b : kCp1256High[b - 0x80]);
  return utf8_encode(text);
}

// Names are built from these so that windows-1256 can carry every one of them.
const char* const kWords[] = {"file", "report", "data", "گزارش", "تصوير", "سند", "فهرست", "آموزش"};
const char* const kExtensions[] = {".bin", ".txt", ".pdf", ".jpg", ".zip", ".mp4"};
const char* const kPathPrefixes[] = {"docs/2024/", "../",      "../../etc/",  "/tmp/",
                                     "a\\b\\",     "./sub/./", "C:\\Users\\", "dir//x/"};
const char* const kReservedStems[] = {"CON",  "PRN",  "AUX", "NUL", "COM1", "COM9",
                                      "LPT1", "LPT9", "con", "nul", "Com3", "lPt2"};
const char* const kBadHeaders[] = {"name_len 0", "name_len 1024", "payload_size 4294967297"};

template <size_t N>
const char* pick(const char* const (&list)[N], Rng& rng) {
  // The range is inclusive, hence N - 1. Adding, removing or reordering entries of a list changes
  // what an existing seed produces.
  return list[rng.range(0, N - 1)];
}

// Only explicit positions are checked, since a rate cannot point past the end. Positions count
// from 0, so with 5 items position 4 passes and 5 throws; testing the largest one covers the rest.
void check_positions(const Selector& selector, uint64_t count, const char* option) {
  if (selector.exact && !selector.at.empty() && *selector.at.rbegin() >= count) {
    throw Error{std::string("position ") + std::to_string(*selector.at.rbegin()) + " of " + option +
                " is out of range (there are " + std::to_string(count) + ")"};
  }
}

struct Source {
  // make_plan() tests this for emptiness to choose between a made-up name and size and those of a
  // real file.
  std::string path;  // empty for synthesised files
  std::string name;
};

// Inputs keep the order in which they were given, and a directory contributes its regular files
// without descending into subdirectories. The resulting order fixes each file's index, which the
// position options refer to.
std::vector<Source> collect_sources(const Config& config) {
  std::vector<Source> sources;
  namespace fs = std::filesystem;
  for (const std::string& input : config.inputs) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) {
      std::vector<fs::path> entries;
      for (const auto& entry : fs::directory_iterator(input, ec)) {
        if (entry.is_regular_file()) entries.push_back(entry.path());
      }
      if (ec) throw Error{"cannot list " + input + ": " + ec.message()};
      // Directory iteration has no defined order. Without the sort the same seed could give
      // different plans for the same directory.
      std::sort(entries.begin(), entries.end());
      for (const auto& path : entries) sources.push_back({path.string(), path.filename().string()});
    } else if (fs::is_regular_file(input, ec)) {
      sources.push_back({input, fs::path(input).filename().string()});
    } else {
      throw Error{"input " + input + " is not a file or directory"};
    }
  }
  return sources;
}

// The index makes each synthetic name distinct within a plan, whatever word is drawn: index 7 may
// give "report_0007.pdf". Indexes above 9999 simply take more digits, and the buffer has room for
// the largest 64-bit value.
std::string synthetic_name(uint64_t index, Rng& rng) {
  char number[24];
  std::snprintf(number, sizeof number, "_%04llu", static_cast<unsigned long long>(index));
  std::string word = pick(kWords, rng);
  return word + number + pick(kExtensions, rng);
}

// Splits "stem.ext" at the last dot that is not the first character.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  // The dot stays with the extension, so joining both parts gives the name back: "a.tar.gz" splits
  // into "a.tar" and ".gz", while ".profile" is all stem.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Grows the stem with its own characters until the encoded name reaches
// `target` bytes (so multi-byte characters sit at the cut points).
std::u32string lengthen(const std::u32string& stem, const std::u32string& rest,
                        const std::string& encoding, uint64_t target) {
  std::u32string grown = stem.empty() ? U"x" : stem;
  // The size counts the extension too, because the target applies to the whole encoded name. If it
  // is already reached, the loop does nothing and the stem comes back unchanged.
  uint64_t size = encode(grown + rest, encoding).size();
  for (size_t k = 0; size < target; ++k) {
    char32_t cp = stem.empty() ? U'x' : stem[k % stem.size()];
    // Each call of encode() adds a byte order mark in UTF-16. It is already in the size once, so
    // it must not be counted again for every character.
    uint64_t width =
        encode(std::u32string(1, cp), encoding).size() - (encoding == "utf-16le" ? 2 : 0);
    // A character is never split to hit the target, so the name may end short of it. At 256 bytes
    // with a target of 257, a two-byte character would make 258, and growth stops at 256.
    if (size + width > target) break;
    grown.push_back(cp);
    size += width;
  }
  return grown;
}

}  // namespace

// Finds the first whole marker in a name or, failing that, a tail equal to the marker's first 3 to
// 5 bytes, which could run into the body. A 20-byte name ending in the first 4 marker bytes gives
// 16. Shorter tails are not reported.
std::optional<uint64_t> name_damage_at(const std::vector<uint8_t>& name) {
  if (name.size() >= 6) {
    auto it = std::search(name.begin(), name.end(), std::begin(kMarker), std::end(kMarker));
    if (it != name.end()) return it - name.begin();
  }
  if (name.size() >= 3) {
    // The size test above keeps the start at 3 or more, so the unsigned counter stops at 2 and
    // cannot wrap below zero.
    for (size_t k = std::min<size_t>(name.size(), 5); k >= 3; --k) {
      if (std::equal(kMarker, kMarker + k, name.end() - k)) return name.size() - k;
    }
  }
  return std::nullopt;
}

// Works in three steps that depend on each other: files are settled first, then the records that
// send them on each pass, then the cut, which needs the offsets of the finished records. Bad
// options and unreadable inputs are reported by throwing Error.
Plan make_plan(const Config& config) {
  Plan plan;
  std::vector<Source> sources = collect_sources(config);
  // Synthetic files come after the real ones, so asking for more of them leaves the indexes of the
  // real files as they were.
  for (uint64_t i = 0; i < config.random_files; ++i) sources.push_back({"", ""});
  if (sources.empty()) throw Error{"no input files (give files, a directory or --random-files)"};

  const uint64_t file_count = sources.size();
  check_positions(config.empty_bodies, file_count, "--empty-bodies");
  check_positions(config.plant_markers, file_count, "--plant-markers");
  check_positions(config.utf16_names, file_count, "--utf16-names");
  check_positions(config.cp1256_names, file_count, "--cp1256-names");
  check_positions(config.nul_pad_names, file_count, "--nul-pad-names");
  check_positions(config.path_names, file_count, "--path-names");
  check_positions(config.reserved_names, file_count, "--reserved-names");
  check_positions(config.long_names, file_count, "--long-names");

  Rng rng(config.seed, kStreamPlan);
  // Each fault option has a generator of its own, so its draws are not taken from the sequence
  // that supplies synthetic names, sizes and content seeds. The numbers added to the base must
  // stay distinct and unchanged, or existing seeds give other recordings.
  Rng r_empty(config.seed, kStreamFaultBase + 1), r_plant(config.seed, kStreamFaultBase + 2),
      r_utf16(config.seed, kStreamFaultBase + 3), r_cp1256(config.seed, kStreamFaultBase + 4),
      r_nul(config.seed, kStreamFaultBase + 5), r_path(config.seed, kStreamFaultBase + 6),
      r_reserved(config.seed, kStreamFaultBase + 7), r_long(config.seed, kStreamFaultBase + 8);

  // The order of the steps matters: a reserved stem replaces the name, a path prefix goes in front
  // of the result, and only then is the text encoded, lengthened and padded. A file may collect
  // several of these traits.
  for (uint64_t i = 0; i < file_count; ++i) {
    FileEntry file;
    file.source = sources[i].path;
    std::string name = file.source.empty() ? synthetic_name(i, rng) : sources[i].name;
    if (file.source.empty()) {
      file.size = rng.range(config.min_size, config.max_size);
    } else {
      struct stat st;
      if (::stat(file.source.c_str(), &st) != 0) throw Error{"cannot stat " + file.source};
      file.size = static_cast<uint64_t>(st.st_size);
    }
    // Stored with the file instead of with a record, so each pass sends the same random body
    // again.
    file.content_seed = rng.next();

    // This applies to real files as well: with size 0 the input is not opened for its body.
    if (config.empty_bodies.hits(i, r_empty)) {
      file.size = 0;
      file.traits.emplace_back("empty");
    }
    if (config.reserved_names.hits(i, r_reserved)) {
      std::string stem = pick(kReservedStems, r_reserved);
      // Half of the draws keep the old extension, so "report_0003.pdf" becomes either "NUL.pdf" or
      // "NUL".
      name = r_reserved.range(0, 1) ? stem + split_extension(name).second : stem;
      file.traits.emplace_back("reserved");
    }
    if (config.path_names.hits(i, r_path)) {
      name = pick(kPathPrefixes, r_path) + name;
      file.traits.emplace_back("path");
    }
    // UTF-16 wins when both options choose a file, and in that case the second selector is not
    // asked, so it takes no draw.
    file.encoding = config.utf16_names.hits(i, r_utf16)     ? "utf-16le"
                    : config.cp1256_names.hits(i, r_cp1256) ? "windows-1256"
                                                            : "utf-8";
    std::u32string text = utf8_decode(name);
    if (config.long_names.hits(i, r_long)) {
      auto [stem, ext] = split_extension(name);
      std::u32string rest = utf8_decode(ext);
      // Only the stem grows and the extension stays at the end. The encoding must be chosen before
      // this point because the target is in encoded bytes.
      text = lengthen(utf8_decode(stem), rest, file.encoding, r_long.range(256, 990)) + rest;
      file.traits.emplace_back("long");
    }
    file.name = encode(text, file.encoding);
    // windows-1256 is decoded back from the bytes because encode() may have replaced characters.
    // This is done before the padding, so the readable name holds no added NULs.
    file.name_text = file.encoding == "windows-1256" ? decode_cp1256(file.name) : utf8_encode(text);
    if (config.nul_pad_names.hits(i, r_nul)) {
      uint32_t pad = static_cast<uint32_t>(r_nul.range(1, 8));
      // UTF-16 units are two bytes wide, so a draw of 3 becomes 6 zero bytes and the name keeps an
      // even length.
      if (file.encoding == "utf-16le") pad *= 2;
      file.nul_padding = pad;
      file.name.insert(file.name.end(), pad, 0);
    }
    // Checked last so that prefix, lengthening and padding all count towards the limit.
    if (file.name.size() > kMaxNameLen) {
      throw Error{"the name of " + file.source + " is longer than " + std::to_string(kMaxNameLen) +
                  " bytes"};
    }

    // 24 bytes is a marker with its header: 6 + 2 + 8 + 8. The size test also keeps the
    // subtraction below from wrapping. The selector is asked first, so a small file still uses up
    // its draw and later files are chosen as before.
    if (config.plant_markers.hits(i, r_plant) && file.size >= 24) {
      uint64_t want = r_plant.range(1, 3);
      // The number of tries is bounded because a small body may not have room. In a body of
      // exactly 24 bytes only position 0 exists, so one marker is planted even if three were
      // wanted.
      for (int attempt = 0; attempt < 16 && file.planted.size() < want; ++attempt) {
        uint64_t at = r_plant.range(0, file.size - 24);
        bool clear = std::all_of(file.planted.begin(), file.planted.end(), [&](uint64_t other) {
          // Planted spans must not overlap. Next to one at 100, positions up to 76 and from 124 on
          // are accepted.
          return at >= other + 24 || other >= at + 24;
        });
        if (clear) file.planted.push_back(at);
      }
      std::sort(file.planted.begin(), file.planted.end());
    }
    // The checksum of no bytes is 0. It is set here because the record stream opens no body for an
    // empty file and so would not supply it.
    if (file.size == 0) file.crc32 = 0;
    plan.files.push_back(std::move(file));
  }

  const uint64_t record_count = file_count * config.passes;
  // These options select records, not files, so with several passes a position can name one
  // particular sending of a file.
  check_positions(config.damaged_names, record_count, "--damaged-names");
  check_positions(config.double_markers, record_count, "--double-markers");
  check_positions(config.bad_headers, record_count, "--bad-headers");

  Rng r_record(config.seed, kStreamRecord), r_damage(config.seed, kStreamFaultBase + 9),
      r_double(config.seed, kStreamFaultBase + 10), r_bad(config.seed, kStreamFaultBase + 11);
  uint64_t offset = 0;
  for (uint64_t r = 0; r < record_count; ++r) {
    RecordEntry record;
    // Each pass sends the files in the same order. With 3 files, record 7 is file 1 in pass 2.
    record.file = static_cast<uint32_t>(r % file_count);
    record.pass = static_cast<uint32_t>(r / file_count);
    const FileEntry& file = plan.files[record.file];
    record.reserved[0] = static_cast<uint8_t>(r_record.next());
    record.reserved[1] = static_cast<uint8_t>(r_record.next());
    record.double_marker = config.double_markers.hits(r, r_double);
    // The name is copied so that damage stays in this record, while other passes still send the
    // undamaged one.
    record.name = file.name;
    if (config.damaged_names.hits(r, r_damage)) {
      // Variants 0 to 2 append the marker's first 3 to 5 bytes, and variant 3 inserts the whole
      // marker.
      uint64_t variant = r_damage.range(0, 3);
      // Room for 5 bytes is required whichever prefix was drawn, since the length may still change
      // below. A name too long for the damage is sent as it is, with no damage kind set here.
      if (variant < 3 && record.name.size() + 5 <= kMaxNameLen) {
        // The prefix must not be completed by the body's first bytes, or the
        // name would hold no damage but a real marker: take the next length.
        uint64_t k = 3 + variant;
        std::vector<uint8_t> head = body_head(file, 6 - k);
        // With k = 5 and a body that starts with the marker's last byte, k becomes 3. The new
        // prefix cannot be completed as well, because the marker's bytes all differ and the body
        // would have to start with another one.
        if (head.size() == 6 - k && std::equal(head.begin(), head.end(), kMarker + k))
          k = k == 5 ? 3 : k + 1;
        record.name.insert(record.name.end(), kMarker, kMarker + k);
        record.damage_kind = "prefix" + std::to_string(k);
      } else if (record.name.size() + 6 <= kMaxNameLen) {
        uint64_t at = r_damage.range(0, record.name.size());
        record.name.insert(record.name.begin() + at, std::begin(kMarker), std::end(kMarker));
        record.damage_kind = "marker";
      }
    }
    // Every record is searched, not just those damaged on purpose, as an input's own name may
    // contain such bytes. The position comes from the search, so it is that of the first hit even
    // when the inserted bytes lie elsewhere.
    if (auto at = name_damage_at(record.name)) {
      record.damage_at = *at;
      if (record.damage_kind.empty()) record.damage_kind = "accidental";
    }
    record.body_size = file.size;
    record.name_len_field = record.name.size();
    record.payload_field = record.body_size;
    // Only the header fields are falsified. The name and body_size keep their real lengths, so the
    // full name and body still follow the wrong header.
    if (config.bad_headers.hits(r, r_bad)) {
      record.bad_header = pick(kBadHeaders, r_bad);
      // The comparisons rely on the exact text in kBadHeaders; a label changed in one place only
      // would leave the header correct.
      if (record.bad_header == "name_len 0") record.name_len_field = 0;
      if (record.bad_header == "name_len 1024") record.name_len_field = 1024;
      if (record.bad_header == "payload_size 4294967297") record.payload_field = 4294967297ULL;
    }
    // Offsets are running sums of the full record sizes, so the records follow each other without
    // gaps.
    record.stream_offset = offset;
    offset += record.total_size();
    plan.records.push_back(std::move(record));
  }
  plan.stream_size = offset;

  // The cut falls in the last record, so all earlier ones remain whole. Below, start is where the
  // field begins within the record, and lo to hi are the allowed offsets from there, both
  // inclusive.
  if (config.cut.field != CutField::None) {
    const RecordEntry& last = plan.records.back();
    Cut cut;
    cut.record = plan.records.size() - 1;
    uint64_t start = 0, lo = 0, hi = 0;
    switch (config.cut.field) {
      case CutField::Magic2:
        cut.field = "magic2", cut.end_state = "mid-magic2", start = 6, lo = 0, hi = 5;
        break;
      case CutField::Header:
        // Without a doubled marker the first 6 header bytes still count as the
        // look for a second marker; the header proper is reached after them.
        cut.field = "header", cut.end_state = "mid-header";
        // The header after the marker has 2 + 8 + 8 = 18 bytes, so an upper limit of 17 leaves at
        // least one of them unsent.
        start = last.double_marker ? 12 : 6, lo = last.double_marker ? 0 : 6, hi = 17;
        break;
      case CutField::Name:
        cut.field = "name", cut.end_state = "mid-filename";
        // The limit is one less than the length, so at least the name's last byte is missing.
        start = last.prefix_size(), lo = 0, hi = last.name.size() - 1;
        break;
      case CutField::Body:
        if (last.body_size == 0) throw Error{"--cut body: the last record has an empty body"};
        cut.field = "body", cut.end_state = "clean";
        start = last.prefix_size() + last.name.size(), lo = 0, hi = last.body_size - 1;
        break;
      case CutField::None:
        break;
    }
    Rng r_cut(config.seed, kStreamFaultBase + 12);
    // A given offset and a drawn one go through the same range check, though only the given one
    // can fail it here.
    cut.field_offset = config.cut.offset ? *config.cut.offset : r_cut.range(lo, hi);
    if (cut.field_offset < lo || cut.field_offset > hi) {
      throw Error{"--cut " + cut.field + ":" + std::to_string(cut.field_offset) + " is outside " +
                  std::to_string(lo) + ".." + std::to_string(hi)};
    }
    // The offset is the number of bytes kept. If the last record starts at 5000 with a single
    // marker, header offset 10 gives 5000 + 6 + 10 = 5016.
    cut.stream_offset = last.stream_offset + start + cut.field_offset;
    // Only the stream's length shrinks. The last record keeps its full size, which is how
    // RecordStream can tell that its body does not go by whole.
    plan.stream_size = cut.stream_offset;
    plan.cut = cut;
  }
  return plan;
}

}  // namespace tsgen
