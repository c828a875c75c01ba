// Full Unicode case mapping over UTF-8 text, on the generated tables.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/output_naming.h"
#include "extractor/unicode_case_table.h"
#include "base/utf8_text.h"

namespace zarvin {
namespace {

using unicode_case::CaseMapping;
using unicode_case::CodePointRange;

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;

// A piece of the input: a code point, or one byte that is not valid UTF-8 and
// is copied through unchanged.
struct Unit {
  char32_t code_point;
  bool valid;
  uint8_t raw;
};

std::vector<Unit> units_of(std::string_view text) {
  const auto bytes = utf8::bytes_of(text);
  std::vector<Unit> units;
  units.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const utf8::Step s = utf8::step(bytes, i);
    if (s.code_point) {
      units.push_back({*s.code_point, true, 0});
      i += s.length;
    } else {
      units.push_back({0, false, bytes[i]});
      i += 1;
    }
  }
  return units;
}

const CaseMapping* find_mapping(const CaseMapping* table, size_t size, char32_t c) {
  const CaseMapping* end = table + size;
  const CaseMapping* it = std::lower_bound(
      table, end, c, [](const CaseMapping& m, char32_t v) { return m.code_point < v; });
  return it != end && it->code_point == c ? it : nullptr;
}

bool in_ranges(const CodePointRange* table, size_t size, char32_t c) {
  const CodePointRange* end = table + size;
  const CodePointRange* it = std::lower_bound(
      table, end, c, [](const CodePointRange& r, char32_t v) { return r.last < v; });
  return it != end && it->first <= c;
}

bool is_case_ignorable(const Unit& u) {
  return u.valid && in_ranges(unicode_case::kCaseIgnorableRanges,
                              unicode_case::kCaseIgnorableRanges_size, u.code_point);
}

bool is_cased(const Unit& u) {
  return u.valid &&
         in_ranges(unicode_case::kCasedRanges, unicode_case::kCasedRanges_size, u.code_point);
}

// The Final_Sigma condition: a cased letter before the sigma and none after
// it, with case-ignorable characters (apostrophes, marks) skipped both ways.
bool is_final_sigma(const std::vector<Unit>& units, size_t at) {
  size_t j = at;
  while (j > 0 && is_case_ignorable(units[j - 1])) --j;
  if (j == 0 || !is_cased(units[j - 1])) return false;
  j = at + 1;
  while (j < units.size() && is_case_ignorable(units[j])) ++j;
  return j == units.size() || !is_cased(units[j]);
}

void append_mapped(std::string& out, const CaseMapping* table, size_t size, char32_t c) {
  if (const CaseMapping* m = find_mapping(table, size, c)) {
    for (char32_t mapped : m->mapped) {
      if (mapped == 0) break;
      utf8::append(out, mapped);
    }
  } else {
    utf8::append(out, c);
  }
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  const std::vector<Unit> units = units_of(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (!u.valid) {
      out.push_back(static_cast<char>(u.raw));
    } else if (u.code_point == kCapitalSigma && is_final_sigma(units, i)) {
      utf8::append(out, kFinalSigma);
    } else {
      append_mapped(out, unicode_case::kLowerMappings, unicode_case::kLowerMappings_size,
                    u.code_point);
    }
  }
  return out;
}

std::string unicode_upper(std::string_view text) {
  const std::vector<Unit> units = units_of(text);
  std::string out;
  out.reserve(text.size());
  for (const Unit& u : units) {
    if (!u.valid) {
      out.push_back(static_cast<char>(u.raw));
    } else {
      append_mapped(out, unicode_case::kUpperMappings, unicode_case::kUpperMappings_size,
                    u.code_point);
    }
  }
  return out;
}

}  // namespace zarvin
