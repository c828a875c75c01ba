/*
 * Walks text one decoder step at a time, either to repair it or to stop at the first invalid
 * sequence.
 */
#include "base/utf8_text.h"

namespace zarvin {

std::string lossy_utf8(std::string_view bytes) {
  const std::span<const uint8_t> b = utf8::bytes_of(bytes);
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    const utf8::Step step = utf8::step(b, i);
    if (step.code_point) {
      out.append(bytes.data() + i, step.length);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // The length is at least 1 even for invalid input, so the loop always advances.
    i += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const std::span<const uint8_t> b = utf8::bytes_of(bytes);
  for (size_t i = 0; i < b.size();) {
    const utf8::Step step = utf8::step(b, i);
    if (!step.code_point) return false;
    i += step.length;
  }
  return true;
}

}  // namespace zarvin
