#include "extractor/output_naming.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>

#include "base/path_text.h"
#include "base/utf8_text.h"
#include "logging/extraction_event.h"

namespace zarvin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// windows-1256 as the WHATWG Encoding Standard indexes it: bytes 0x80 to 0xFF
// (every one of them is mapped, unlike some older vendor tables).
constexpr std::array<char16_t, 128> kWindows1256 = {
    0x20AC, 0x067E, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0679, 0x2039, 0x0152, 0x0686, 0x0698, 0x0688,
    0x06AF, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x06A9, 0x2122, 0x0691, 0x203A, 0x0153, 0x200C, 0x200D, 0x06BA,
    0x00A0, 0x060C, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x06BE, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x061B, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x061F,
    0x06C1, 0x0621, 0x0622, 0x0623, 0x0624, 0x0625, 0x0626, 0x0627,
    0x0628, 0x0629, 0x062A, 0x062B, 0x062C, 0x062D, 0x062E, 0x062F,
    0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635, 0x0636, 0x00D7,
    0x0637, 0x0638, 0x0639, 0x063A, 0x0640, 0x0641, 0x0642, 0x0643,
    0x00E0, 0x0644, 0x00E2, 0x0645, 0x0646, 0x0647, 0x0648, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x0649, 0x064A, 0x00EE, 0x00EF,
    0x064B, 0x064C, 0x064D, 0x064E, 0x00F4, 0x064F, 0x0650, 0x00F7,
    0x0651, 0x00F9, 0x0652, 0x00FB, 0x00FC, 0x200E, 0x200F, 0x06D2,
};

constexpr std::array<std::string_view, 22> kReservedStems = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

using Bytes = std::span<const uint8_t>;

std::string to_utf8(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) utf8::append(out, c);
  return out;
}

std::u32string decode_utf8_lossy(Bytes b) {
  std::u32string out;
  for (size_t i = 0; i < b.size();) {
    const utf8::Step step = utf8::step(b, i);
    out.push_back(step.code_point.value_or(kReplacement));
    i += step.length;
  }
  return out;
}


bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-16 as the WHATWG decoder reads it: an unpaired surrogate becomes U+FFFD
// and the unit after a lone lead surrogate is read again on its own. With
// `odd_byte_is_error`, a final odd byte (or a lead surrogate left open at the
// end) gives one U+FFFD; otherwise the odd byte is ignored.
std::u32string decode_utf16(Bytes b, bool big_endian, bool odd_byte_is_error) {
  std::u32string out;
  std::optional<char32_t> lead;
  const size_t units = b.size() / 2;
  for (size_t u = 0; u < units; ++u) {
    const uint8_t first = b[2 * u];
    const uint8_t second = b[2 * u + 1];
    const char32_t unit = big_endian ? (char32_t{first} << 8 | second)
                                     : (char32_t{second} << 8 | first);
    if (lead) {
      if (is_low_surrogate(unit)) {
        out.push_back(0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      out.push_back(kReplacement);
      lead.reset();
    }
    if (is_high_surrogate(unit)) {
      lead = unit;
    } else if (is_low_surrogate(unit)) {
      out.push_back(kReplacement);
    } else {
      out.push_back(unit);
    }
  }
  const bool odd_byte = b.size() % 2 != 0;
  if (odd_byte_is_error) {
    if (lead || odd_byte) out.push_back(kReplacement);
  } else if (lead) {
    out.push_back(kReplacement);
  }
  return out;
}

std::u32string decode_windows_1256(Bytes b) {
  std::u32string out;
  out.reserve(b.size());
  for (uint8_t byte : b) {
    out.push_back(byte < 0x80 ? char32_t{byte} : char32_t{kWindows1256[byte - 0x80]});
  }
  return out;
}

// The WHATWG "decode" entry point: a byte-order mark picks the encoding and is
// removed; without one the fallback is windows-1256.
std::u32string decode_by_bom(Bytes b) {
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    return decode_utf8_lossy(b.subspan(3));
  }
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    return decode_utf16(b.subspan(2), false, true);
  }
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    return decode_utf16(b.subspan(2), true, true);
  }
  return decode_windows_1256(b);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string trim(const std::u32string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

int64_t score(const std::u32string& text) {
  int64_t total = 0;
  for (char32_t c : text) {
    if ((c >= 0x0600 && c <= 0x06FF) || (c >= 0xFB50 && c <= 0xFDFF)) {
      total += 10;
    } else if (c >= 0x20 && c <= 0x7E) {
      total += 1;
    } else if (c == kReplacement || c < 0x20) {
      total -= 20;
    }
  }
  return total;
}

bool is_replaced_character(char32_t c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?':
    case '"': case '<': case '>': case '|':
      return true;
    default:
      return c < 0x20;
  }
}

std::string_view strip_trailing_dots_and_spaces(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_reserved(std::string_view piece) {
  const std::string stem = unicode_upper(piece.substr(0, piece.find('.')));
  return std::find(kReservedStems.begin(), kReservedStems.end(), stem) !=
         kReservedStems.end();
}

// One component of the output path, or empty when nothing of it survives.
std::string sanitize_component(const std::u32string& piece) {
  std::u32string replaced = piece;
  for (char32_t& c : replaced) {
    if (is_replaced_character(c)) c = U'_';
  }
  const std::string trimmed = to_utf8(trim(replaced));
  const std::string_view kept = strip_trailing_dots_and_spaces(trimmed);
  if (kept.empty() || kept == "." || kept == "..") return {};
  // An over-long run of dots and spaces can be cut down to nothing here; the
  // caller drops empty components, which would name the folder itself.
  std::string name = limit_name(kept, "");
  if (!name.empty() && is_reserved(name)) name = limit_name("_" + name, "");
  return name;
}

// Paths are compared as lowercased text; the lossy conversion matches how the
// store turns the input recordings' paths into text.
std::string path_key(const std::filesystem::path& p) { return unicode_lower(path_text(p)); }

}  // namespace

std::string decode_record_name(std::span<const uint8_t> raw) {
  if (raw.size() >= 4 && raw[0] == 0xFF && raw[1] == 0xFE) {
    std::u32string text = decode_utf16(raw.subspan(2), false, false);
    while (!text.empty() && text.back() == U'\0') text.pop_back();
    return to_utf8(trim(text));
  }

  std::vector<Bytes> segments;
  size_t start = 0;
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == 0) {
      if (i > start) segments.push_back(raw.subspan(start, i - start));
      start = i + 1;
    }
  }
  if (segments.empty()) segments.push_back(raw);

  std::vector<std::u32string> candidates;
  for (Bytes segment : segments) {
    if (is_valid_utf8(std::string_view(reinterpret_cast<const char*>(segment.data()), segment.size()))) candidates.push_back(trim(decode_utf8_lossy(segment)));
  }
  if (candidates.empty()) {
    for (Bytes segment : segments) {
      candidates.push_back(decode_utf8_lossy(segment));
      candidates.push_back(decode_by_bom(segment));
    }
  }

  const std::u32string* best = &candidates.front();
  int64_t best_score = score(*best);
  for (size_t i = 1; i < candidates.size(); ++i) {
    const int64_t s = score(candidates[i]);
    if (s >= best_score) {
      best = &candidates[i];
      best_score = s;
    }
  }
  return to_utf8(*best);
}

std::string limit_name(std::string_view name, std::string_view suffix) {
  std::string_view stem = name;
  std::optional<std::string_view> extension;
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name != "..") {
    const std::string_view ext = name.substr(dot + 1);
    if (!ext.empty() && ext.size() + suffix.size() < 251) {
      extension = ext;
      stem = name.substr(0, dot);
    }
  }
  if (name.size() < 256 && suffix.empty()) return std::string(name);

  const size_t reserved = suffix.size() + (extension ? extension->size() + 1 : 0);
  size_t k = std::min(stem.size(), reserved < 255 ? 255 - reserved : 0);
  while (k > 0 && k < stem.size() && (static_cast<uint8_t>(stem[k]) & 0xC0) == 0x80) --k;

  std::string out(stem.substr(0, k));
  out += suffix;
  if (extension) {
    out += '.';
    out += *extension;
  }
  out.resize(strip_trailing_dots_and_spaces(out).size());
  return out;
}

std::string display_name(const std::filesystem::path& relative) {
  std::string text = relative.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

void OutputNaming::configure(std::filesystem::path output_dir,
                             std::optional<std::filesystem::path> canonical_output_dir,
                             std::vector<std::string> input_paths_lower, FileOps& ops) {
  ops_ = &ops;
  output_dir_ = std::move(output_dir);
  canonical_output_dir_ = std::move(canonical_output_dir);
  input_paths_lower_ = {std::make_move_iterator(input_paths_lower.begin()),
                        std::make_move_iterator(input_paths_lower.end())};
}

bool OutputNaming::is_input_path(const std::string& lowered) const {
  return input_paths_lower_.contains(lowered);
}

bool OutputNaming::is_taken(const std::filesystem::path& relative) const {
  const std::string key = path_key(relative);
  if (key == kReportFileName) return true;

  const std::filesystem::path joined = output_dir_ / relative;
  const auto parent = joined.parent_path().empty() ? std::nullopt : ops_->canonical(joined.parent_path());
  if (parent && is_input_path(path_key(*parent / joined.filename()))) return true;

  // The link itself is looked at, so a dangling link is taken too.
  struct stat st;
  if (ops_->stat_at(AT_FDCWD, joined.c_str(), &st, false) == 0) return true;

  if (assigned_lower_.contains(key)) return true;

  return canonical_output_dir_ && is_input_path(path_key(*canonical_output_dir_ / relative));
}

void OutputNaming::assign(const std::string& decoded, const std::filesystem::path& relative) {
  assigned_[decoded] = relative;
  assigned_lower_.insert(path_key(relative));
}

std::filesystem::path OutputNaming::derive_output_name(std::span<const uint8_t> raw) {
  const std::string decoded = decode_record_name(raw);

  std::filesystem::path joined;
  std::string final_component;
  {
    const std::u32string text = decode_utf8_lossy(utf8::bytes_of(decoded));
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == U'/' || text[i] == U'\\') {
        std::string component = sanitize_component(text.substr(start, i - start));
        if (!component.empty()) {
          joined /= component;
          final_component = std::move(component);
        }
        start = i + 1;
      }
    }
  }

  if (final_component.empty()) {
    std::filesystem::path name;
    do {
      ++unnamed_counter_;
      name = "unnamed_" + std::to_string(unnamed_counter_);
    } while (is_taken(name));
    assign(name.string(), name);
    return name;
  }

  if (auto it = assigned_.find(decoded); it != assigned_.end()) return it->second;

  // Names only ever become taken during a run, so the search for a free
  // suffix goes on from where the last one for this name stopped.
  std::filesystem::path candidate = joined;
  if (is_taken(candidate)) {
    uint64_t& n = next_suffix_.try_emplace(path_key(joined), 2).first->second;
    do {
      candidate = joined.parent_path() / limit_name(final_component, "_" + std::to_string(n++));
    } while (is_taken(candidate));
  }
  assign(decoded, candidate);
  return candidate;
}

}  // namespace zarvin
