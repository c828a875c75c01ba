/*
 * Walks both names in step, comparing digit runs by value and other bytes by folded letter, then
 * by exact byte. The first difference decides; if one name runs out first, it sorts first.
 */
#include "base/natural_compare.h"

#include <cstddef>
#include <string_view>

namespace zarvin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

int natural_compare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      const size_t a_start = i, b_start = j;
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      const size_t a_zeros = i - a_start, b_zeros = j - b_start;
      const size_t a_digits = i;
      const size_t b_digits = j;
      while (i < a.size() && is_digit(a[i])) ++i;
      while (j < b.size() && is_digit(b[j])) ++j;
      // Leading zeros are already skipped, so a run of zeros alone is empty here: 0 and 00 tie by
      // value.
      const std::string_view a_run = a.substr(a_digits, i - a_digits);
      const std::string_view b_run = b.substr(b_digits, j - b_digits);
      // Without leading zeros the longer run is the larger number (10 after 9), and equal lengths
      // compare as text, so no run is converted and none can overflow.
      if (a_run.size() != b_run.size()) return a_run.size() < b_run.size() ? -1 : 1;
      if (const int c = a_run.compare(b_run); c != 0) return sign(c);
      // Same value: the plainer spelling first (7 before 007).
      if (a_zeros != b_zeros) return a_zeros < b_zeros ? -1 : 1;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (fold(ca) != fold(cb)) return fold(ca) < fold(cb) ? -1 : 1;
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  const size_t a_left = a.size() - i, b_left = b.size() - j;
  if (a_left == b_left) return 0;
  return a_left < b_left ? -1 : 1;
}

}  // namespace zarvin
