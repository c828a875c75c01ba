#include "extractor/cut_file_map.h"

#include <charconv>
#include <cstdint>

namespace zarvin {
namespace {

// "-" stands for a loss nothing bounds.
void put_number(std::string& out, uint64_t v) {
  if (v == UINT64_MAX) {
    out += '-';
  } else {
    out += std::to_string(v);
  }
}

bool take_number(std::string_view& in, uint64_t& v) {
  if (!in.empty() && in.front() == '-') {
    v = UINT64_MAX;
    in.remove_prefix(1);
    return true;
  }
  const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), v);
  if (ec != std::errc() || end == in.data()) return false;
  in.remove_prefix(static_cast<size_t>(end - in.data()));
  return true;
}

}  // namespace

// "E" or "U" (the copy's end is the file's, or unknown), then per loss
// ";at,likely,at_most".
std::string encode_cut_file_map(const CutFileMap& map) {
  if (map.losses.size() > kMaxCutMapLosses) return {};
  std::string out = map.end == CopyRebuilder::CopyEnd::AtFileEnd ? "E" : "U";
  for (const CopyRebuilder::Loss& loss : map.losses) {
    out += ';';
    put_number(out, loss.at);
    out += ',';
    put_number(out, loss.likely);
    out += ',';
    put_number(out, loss.at_most);
  }
  return out;
}

std::optional<CutFileMap> decode_cut_file_map(std::string_view in) {
  CutFileMap map;
  if (in.empty() || (in.front() != 'E' && in.front() != 'U')) return std::nullopt;
  map.end = in.front() == 'E' ? CopyRebuilder::CopyEnd::AtFileEnd : CopyRebuilder::CopyEnd::Unknown;
  in.remove_prefix(1);
  while (!in.empty()) {
    CopyRebuilder::Loss loss;
    if (in.front() != ';') return std::nullopt;
    in.remove_prefix(1);
    if (!take_number(in, loss.at) || in.empty() || in.front() != ',') return std::nullopt;
    in.remove_prefix(1);
    if (!take_number(in, loss.likely) || in.empty() || in.front() != ',') return std::nullopt;
    in.remove_prefix(1);
    if (!take_number(in, loss.at_most)) return std::nullopt;
    map.losses.push_back(loss);
    if (map.losses.size() > kMaxCutMapLosses) return std::nullopt;
  }
  return map;
}

}  // namespace zarvin
