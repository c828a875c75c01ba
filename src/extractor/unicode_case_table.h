// Data tables for full Unicode case mapping (generated, see
// tools/gen_unicode_case.py). Each table is sorted by code point.
#pragma once

#include <cstddef>

namespace zarvin::unicode_case {

// A character whose case form differs from it; unused slots of `mapped` are 0
// (a full mapping can give up to three characters, e.g. U+00DF -> "SS").
struct CaseMapping {
  char32_t code_point;
  char32_t mapped[3];
};

struct CodePointRange {
  char32_t first;
  char32_t last;
};

extern const CaseMapping kLowerMappings[];
extern const size_t kLowerMappings_size;
extern const CaseMapping kUpperMappings[];
extern const size_t kUpperMappings_size;
// Cased letters that are not also case-ignorable: those are skipped first.
extern const CodePointRange kCasedRanges[];
extern const size_t kCasedRanges_size;
extern const CodePointRange kCaseIgnorableRanges[];
extern const size_t kCaseIgnorableRanges_size;

}  // namespace zarvin::unicode_case
