// Full Unicode case mapping over UTF-8 text, by ICU's language-neutral rules
// (final sigma by context; ill-formed bytes are copied through unchanged).
#include <unicode/ucasemap.h>

#include <climits>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "extractor/output_naming.h"

namespace zarvin {
namespace {

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                                 UErrorCode*);

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Opened once: the mapping functions only read it, so every thread shares it.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> opened(
        ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    if (U_FAILURE(status)) throw std::bad_alloc();
    return opened;
  }();
  return map.get();
}

std::string map_case(std::string_view text, CaseFunction function) {
  if (text.size() > INT32_MAX / 3) throw std::bad_alloc();
  const auto length = static_cast<int32_t>(text.size());
  // Case forms are at most three times as long; names rarely grow at all.
  std::string out(text.size() + text.size() / 2 + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = function(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                       length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(n));
    status = U_ZERO_ERROR;
    n = function(root_case_map(), out.data(), n, text.data(), length, &status);
  }
  if (U_FAILURE(status)) throw std::bad_alloc();  // ICU fails here only when out of memory
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }

std::string unicode_upper(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

}  // namespace zarvin
