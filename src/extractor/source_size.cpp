/*
 * Asks stat for the byte count in `st_size`, without opening the file itself.
 */
#include "extractor/source_size.h"

#include <sys/stat.h>

namespace zarvin {

std::optional<uint64_t> source_size(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace zarvin
