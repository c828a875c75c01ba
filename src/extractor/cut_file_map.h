// What a cut file in the folder lacks, kept beside it in the folder's index
// so that a later run's copies can fill its holes: where its bytes lost
// some (counted in the bytes it holds), what the packets told of each loss,
// and whether its last byte is the file's last. Ranges only, never bytes,
// and at most `kMaxCutMapLosses` of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/copy_rebuilder.h"

namespace zarvin {

inline constexpr size_t kMaxCutMapLosses = 4096;

struct CutFileMap {
  std::vector<CopyRebuilder::Loss> losses;
  CopyRebuilder::CopyEnd end = CopyRebuilder::CopyEnd::Unknown;
};

// The map as text (empty when it would be too long to keep).
std::string encode_cut_file_map(const CutFileMap& map);
// Nothing when `text` is no map.
std::optional<CutFileMap> decode_cut_file_map(std::string_view text);

}  // namespace zarvin
