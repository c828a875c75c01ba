// Arbitrary record names must always give a relative path that stays inside
// the output folder, with short, clean components.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "extractor/output_naming.h"

namespace {

const std::filesystem::path& output_dir() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/zarvin-name-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    return std::filesystem::path(made);
  }();
  return dir;
}

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> raw(data, size);
  const std::string decoded = zarvin::decode_record_name(raw);
  if (!valid_utf8(decoded)) std::abort();

  zarvin::OutputNaming naming;
  naming.configure(output_dir(), output_dir(), {});
  const std::filesystem::path rel = naming.derive_output_name(raw);
  if (rel.empty() || rel.is_absolute()) std::abort();
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == ".." || s.size() > 255) std::abort();
    if (s.find('\\') != std::string::npos || s.find('/') != std::string::npos) std::abort();
    if (!valid_utf8(s)) std::abort();
  }
  // Repeats of the same name keep their output name (generated unnamed_N
  // names are given afresh to every record that needs one).
  const bool generated = rel.string().rfind("unnamed_", 0) == 0 && rel.string() != decoded;
  if (!generated && naming.derive_output_name(raw) != rel) std::abort();

  for (size_t cut : {size_t{0}, size_t{3}, size_t{20}}) {
    const std::string limited = zarvin::limit_name(decoded, cut ? std::string(cut, 'x') : "");
    if (!decoded.empty() && !valid_utf8(limited)) std::abort();
  }
  return 0;
}
