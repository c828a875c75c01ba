/*
 * Reads a browser's Accept-Encoding value and packs text as gzip with libdeflate. The two
 * functions share no state, and the compressor lives for a single call.
 */
#include "wifi_share/gzip_text.h"

#include <libdeflate.h>

#include <charconv>
#include <memory>

namespace zarvin {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ascii_ci(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

// An entry for gzip itself outweighs "*" wherever it stands: "*, gzip;q=0" sets `any` to true and
// `gzip` to false, and the answer is false. An empty value matches nothing and gives false. Of
// repeated entries the last one counts.
bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  std::size_t pos = 0;
  while (pos <= accept_encoding.size()) {
    std::size_t end = accept_encoding.find(',', pos);
    if (end == std::string_view::npos) end = accept_encoding.size();
    std::string_view item = accept_encoding.substr(pos, end - pos);
    pos = end + 1;
    bool wanted = true;
    if (const std::size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view param = trimmed(item.substr(semi + 1));
      item = item.substr(0, semi);
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        double q = 0;
        const auto [ptr, ec] = std::from_chars(param.data() + 2, param.data() + param.size(), q);
        // A weight that does not parse counts as a refusal, like "q=0.000"; an item without a
        // weight stays wanted.
        wanted = ec == std::errc{} && q > 0;
      }
    }
    item = trimmed(item);
    if (equals_ascii_ci(item, "gzip") || equals_ascii_ci(item, "x-gzip")) gzip = wanted;
    if (item == "*") any = wanted;
  }
  return gzip.value_or(any.value_or(false));
}

std::optional<std::string> gzip_text(std::string_view text) {
  const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(6), &libdeflate_free_compressor);
  if (!compressor) return std::nullopt;
  // The bound is the worst case for this input length, so the result fits; the string is cut to
  // the real size afterwards.
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), text.size()), '\0');
  const std::size_t size =
      libdeflate_gzip_compress(compressor.get(), text.data(), text.size(), out.data(), out.size());
  if (size == 0) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace zarvin
