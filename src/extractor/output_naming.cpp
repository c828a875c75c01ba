#include "extractor/output_naming.h"

#include <fcntl.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>

#include "base/path_text.h"
#include "base/utf8_text.h"
#include "logging/extraction_event.h"

namespace zarvin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Device names on Windows, which stay reserved there with an extension too. They are held in upper
// case because is_reserved() upper-cases the stem before it looks here.
constexpr std::array<std::string_view, 22> kReservedStems = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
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

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Decodes with ICU's converter `name`; every ill-formed sequence becomes one
// U+FFFD, as the WHATWG decoders do (a lone lead surrogate replaced and the
// unit after it read again, an odd final byte one more replacement).
std::u32string decode_with(const char* name, Bytes b) {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(name, &status));
  // The limit keeps b.size() + 1 within the int32_t lengths ICU takes. A converter that does not
  // open ends in the same exception as an oversized input.
  if (U_FAILURE(status) || b.size() > INT32_MAX / 2) throw std::bad_alloc();
  // These converters give at most one UTF-16 unit a byte.
  std::u16string units(b.size() + 1, u'\0');
  // The count returned leaves out the terminating NUL, for which `units` has its one extra
  // element.
  const int32_t n = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()),
                                  reinterpret_cast<const char*>(b.data()),
                                  static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) throw std::bad_alloc();
  std::u32string out;
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // Moves i on by one unit, or by two for a surrogate pair, which comes out as one code point.
    U16_NEXT(units.data(), i, n, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// The WHATWG "decode" entry point: a byte-order mark picks the encoding and is
// removed; without one the fallback is windows-1256 (ICU's table maps all
// 128 upper bytes as the WHATWG index does).
std::u32string decode_by_bom(Bytes b) {
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    return decode_utf8_lossy(b.subspan(3));
  }
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return decode_with("UTF-16LE", b.subspan(2));
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return decode_with("UTF-16BE", b.subspan(2));
  return decode_with("windows-1256", b);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::u32string trim(const std::u32string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Rates how plausible a decoding is: Arabic characters weigh 10, printable ASCII 1, U+FFFD and
// controls below 0x20 minus 20, the rest nothing. The lone byte C7 scores -20 as UTF-8 (one
// U+FFFD) but 10 as windows-1256 (U+0627).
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
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return c < 0x20;
  }
}

// The result is a view into the caller's text, which has to outlive it.
std::string_view strip_trailing_dots_and_spaces(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_reserved(std::string_view piece) {
  // The stem ends at the first dot, so "nul.tar.gz" is tested as "NUL"; without a dot the whole
  // piece is tested.
  const std::string stem = unicode_upper(piece.substr(0, piece.find('.')));
  return std::find(kReservedStems.begin(), kReservedStems.end(), stem) != kReservedStems.end();
}

// One component of the output path, or empty when nothing of it survives.
std::string sanitize_component(const std::u32string& piece) {
  std::u32string replaced = piece;
  for (char32_t& c : replaced) {
    if (is_replaced_character(c)) c = U'_';
  }
  // Trimming comes after the replacement, so a leading tab has already become "_" and stays, while
  // a leading space goes.
  const std::string trimmed = to_utf8(trim(replaced));
  const std::string_view kept = strip_trailing_dots_and_spaces(trimmed);
  // Stripping has reduced "." and ".." to nothing by now, so such a component is dropped and
  // cannot lead out of the output folder.
  if (kept.empty() || kept == "." || kept == "..") return {};
  // An over-long run of dots and spaces can be cut down to nothing here; the
  // caller drops empty components, which would name the folder itself.
  std::string name = limit_name(kept, "");
  // "con.txt" becomes "_con.txt". The added byte can push a name of 255 bytes over the limit,
  // hence the second cut.
  if (!name.empty() && is_reserved(name)) name = limit_name("_" + name, "");
  return name;
}

// Paths are compared as lowercased text; the lossy conversion matches how the
// store turns the input recordings' paths into text.
std::string path_key(const std::filesystem::path& p) { return unicode_lower(path_text(p)); }

}  // namespace

std::string decode_record_name(std::span<const uint8_t> raw) {
  // Four bytes are the mark and one UTF-16 unit; a shorter input goes on to the segment search
  // below.
  if (raw.size() >= 4 && raw[0] == 0xFF && raw[1] == 0xFE) {
    // A final odd byte is ignored here.
    const Bytes units = raw.subspan(2, (raw.size() - 2) / 2 * 2);
    std::u32string text = decode_with("UTF-16LE", units);
    while (!text.empty() && text.back() == U'\0') text.pop_back();
    return to_utf8(trim(text));
  }

  std::vector<Bytes> segments;
  size_t start = 0;
  for (size_t i = 0; i <= raw.size(); ++i) {
    // The step at i == raw.size() closes the last segment, which has no NUL after it. Empty
    // segments are left out.
    if (i == raw.size() || raw[i] == 0) {
      if (i > start) segments.push_back(raw.subspan(start, i - start));
      start = i + 1;
    }
  }
  // Empty input, or nothing but NULs, still yields one segment, so `candidates` is not empty when
  // its front is taken.
  if (segments.empty()) segments.push_back(raw);

  std::vector<std::u32string> candidates;
  for (Bytes segment : segments) {
    if (is_valid_utf8(
            std::string_view(reinterpret_cast<const char*>(segment.data()), segment.size())))
      candidates.push_back(trim(decode_utf8_lossy(segment)));
  }
  // Reached when no segment is valid UTF-8: each is then decoded both ways and the scores decide.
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
    // A tie goes to the later candidate: a later segment, or the mark/windows-1256 reading over
    // the lossy UTF-8 one of the same segment.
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
  // A leading dot starts no extension, so ".profile" is all stem.
  if (dot != std::string_view::npos && dot != 0 && name != "..") {
    const std::string_view ext = name.substr(dot + 1);
    // With extension and suffix at 250 bytes together, plus the dot, 4 bytes remain for the stem,
    // enough for one UTF-8 character of any length. A longer extension is treated as part of the
    // stem and may be cut.
    if (!ext.empty() && ext.size() + suffix.size() < 251) {
      extension = ext;
      stem = name.substr(0, dot);
    }
  }
  if (name.size() < 256 && suffix.empty()) return std::string(name);

  // For a 300-byte name ending in ".txt" and the suffix "_2", 2 + 4 = 6 bytes are reserved and the
  // stem keeps 249, which makes 255.
  const size_t reserved = suffix.size() + (extension ? extension->size() + 1 : 0);
  // The test against 255 keeps the unsigned subtraction from wrapping. k then steps back while the
  // first byte cut off is a continuation byte, so that no character is split.
  size_t k = std::min(stem.size(), reserved < 255 ? 255 - reserved : 0);
  while (k > 0 && k < stem.size() && (static_cast<uint8_t>(stem[k]) & 0xC0) == 0x80) --k;

  std::string out(stem.substr(0, k));
  out += suffix;
  if (extension) {
    out += '.';
    out += *extension;
  }
  // The cut may have landed just behind a dot or space; removing those can leave an empty name.
  out.resize(strip_trailing_dots_and_spaces(out).size());
  return out;
}

std::string display_name(const std::filesystem::path& relative) {
  return display_name(std::string_view(relative.native()));
}

void OutputNaming::configure_for_run(const std::filesystem::path& output_dir,
                                     const std::vector<std::filesystem::path>& sources,
                                     FileOps& ops) {
  std::vector<std::string> input_paths;
  for (const auto& source : sources) {
    if (auto canonical = ops.canonical(source))
      input_paths.push_back(unicode_lower(path_text(*canonical)));
  }
  configure(output_dir, ops.canonical(output_dir), std::move(input_paths), ops);
}

void OutputNaming::configure(std::filesystem::path output_dir,
                             std::optional<std::filesystem::path> canonical_output_dir,
                             std::vector<std::string> input_paths_lower, FileOps& ops) {
  // Kept as a pointer, so `ops` has to outlive the use of this object.
  ops_ = &ops;
  output_dir_ = std::move(output_dir);
  canonical_output_dir_ = std::move(canonical_output_dir);
  input_paths_lower_ = {std::make_move_iterator(input_paths_lower.begin()),
                        std::make_move_iterator(input_paths_lower.end())};
  input_names_lower_.clear();
  for (const std::string& path : input_paths_lower_) {
    // Without a slash rfind() gives npos, and npos + 1 is 0: the whole path is then the name.
    input_names_lower_.insert(path.substr(path.rfind('/') + 1));
  }
}

bool OutputNaming::names_a_recording(const std::filesystem::path& path) const {
  if (path.parent_path().empty()) return false;
  if (!input_names_lower_.contains(unicode_lower(path_text(path.filename())))) return false;
  // Links are resolved for the folder alone; the last component is compared by its own name. A
  // folder that cannot be resolved counts as no recording.
  const auto parent = ops_->canonical(path.parent_path());
  return parent && is_input_path(path_key(*parent / path.filename()));
}

bool OutputNaming::is_input_path(const std::string& lowered) const {
  return input_paths_lower_.contains(lowered);
}

bool OutputNaming::is_taken(const std::filesystem::path& relative) const {
  const std::string key = path_key(relative);
  // The key is the whole relative path, so the report's name is reserved at the top of the folder
  // but free in a subfolder.
  if (key == kReportFileName) return true;

  const std::filesystem::path joined = output_dir_ / relative;
  if (names_a_recording(joined)) return true;

  // The link itself is looked at, so a dangling link is taken too.
  struct stat st;
  if (ops_->stat_at(AT_FDCWD, joined.c_str(), &st, false) == 0) return true;

  if (assigned_lower_.contains(key) || assigned_as_is_.contains(key)) return true;

  // Compares against the folder as it resolved at the start of the run, whereas
  // names_a_recording() resolves the folder at the time of the call.
  return canonical_output_dir_ && is_input_path(path_key(*canonical_output_dir_ / relative));
}

bool OutputNaming::is_taken_in_run(const std::filesystem::path& relative) const {
  const std::string key = path_key(relative);
  if (key == kReportFileName) return true;
  if (names_a_recording(output_dir_ / relative)) return true;
  // An assigned path bars the last name unless it is that name's own. While derive_output_name()
  // is still choosing, a new name has no assignment yet, so any assigned path bars it.
  if (assigned_lower_.contains(key) || assigned_as_is_.contains(key)) {
    std::filesystem::path own = last_decoded_;
    if (!assigned_as_is_.contains(last_decoded_)) {
      const auto it = assigned_.find(last_decoded_);
      if (it == assigned_.end()) return true;
      own = it->second;
    }
    if (path_key(own) != key) return true;
  }
  return canonical_output_dir_ && is_input_path(path_key(*canonical_output_dir_ / relative));
}

void OutputNaming::reuse_existing(std::function<bool(const std::filesystem::path&)> reusable) {
  reusable_ = std::move(reusable);
}

std::filesystem::path OutputNaming::version_name(uint64_t n) const {
  if (n <= 1) return last_joined_;
  // Version 2 of "a/b.ts" is "a/b_2.ts"; a long stem is shortened to make room for the number.
  return last_joined_.parent_path() / limit_name(last_final_component_, "_" + std::to_string(n));
}

void OutputNaming::settle_version(const std::filesystem::path& relative) {
  if (relative == last_joined_) return;
  // The un-numbered name stays taken: the file on disk holds it.
  assigned_as_is_.erase(last_decoded_);
  assigned_[last_decoded_] = relative;
  assigned_lower_.insert(path_key(relative));
}

void OutputNaming::assign(const std::string& decoded, const std::filesystem::path& relative) {
  std::string lowered = path_key(relative);
  // "a/b.ts" passes unchanged and needs one entry; "A.ts", or a name altered by cleaning, needs
  // the map and its lowercased path.
  if (lowered == decoded && relative.native() == decoded) {
    assigned_as_is_.insert(std::move(lowered));
    return;
  }
  assigned_[decoded] = relative;
  assigned_lower_.insert(std::move(lowered));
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
    last_decoded_ = name.string();
    last_joined_ = name;
    last_final_component_ = name.string();
    return name;
  }

  // Every record, a repeat too, may be weighed against its versions.
  last_decoded_ = decoded;
  last_joined_ = joined;
  last_final_component_ = final_component;
  if (assigned_as_is_.contains(decoded)) return decoded;
  if (auto it = assigned_.find(decoded); it != assigned_.end()) return it->second;

  // Names only ever become taken during a run, so the search for a free
  // suffix goes on from where the last one for this very name stopped. Not
  // for a name that differs only in case: a file on disk takes its exact
  // path only, so that name's numbered candidates are other paths.
  // Update mode: a file of the folder's own under a candidate is free to
  // the record (compared with it, not written beside it), a numbered one
  // too when the name itself holds something else (a folder, a link).
  const auto free_to_record = [this](const std::filesystem::path& c) {
    return !is_taken(c) || (reusable_ && !is_taken_in_run(c) && reusable_(c));
  };
  std::filesystem::path candidate = joined;
  if (!free_to_record(candidate)) {
    uint64_t& n = next_suffix_.try_emplace(path_text(joined), 2).first->second;
    do {
      candidate = joined.parent_path() / limit_name(final_component, "_" + std::to_string(n++));
    } while (!free_to_record(candidate));
  }
  assign(decoded, candidate);
  return candidate;
}

}  // namespace zarvin
