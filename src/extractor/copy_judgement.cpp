/*
 * Both functions work on their arguments alone and keep no state; the byte vote first tries
 * whole-stretch comparison, then falls back to a tally per offset.
 */
#include "extractor/copy_judgement.h"

#include <cstring>

namespace zarvin {

CopyVerdict judge_copy(const std::optional<HeldCopy>& held, const std::optional<NewCopy>& fresh) {
  if (!held) return CopyVerdict::Write;
  if (!fresh) return held->truncated ? CopyVerdict::Write : CopyVerdict::SkipRepeat;
  // On equal sizes the held copy stays: a cut copy of 500 bytes does not displace 500 held.
  if (fresh->truncated && fresh->size <= held->size) return CopyVerdict::KeepHeld;
  return CopyVerdict::Replace;
}

size_t agreed_bytes(std::span<const CopyBytes> copies, std::span<uint8_t> out) {
  if (out.empty()) return 0;
  // Most stretches: every copy covers all of it with the same bytes.
  uint32_t total = 0;
  bool all_same = !copies.empty();
  for (const CopyBytes& c : copies) {
    total += c.weight;
    all_same = all_same && c.bytes.size() >= out.size() &&
               std::memcmp(c.bytes.data(), copies.front().bytes.data(), out.size()) == 0;
  }
  if (all_same) {
    std::memcpy(out.data(), copies.front().bytes.data(), out.size());
    // A lone copy of weight 1 matches itself, so `out` is filled yet every byte counts as
    // unsettled.
    return total >= 2 ? 0 : out.size();
  }
  size_t unsettled = 0;
  for (size_t at = 0; at < out.size(); ++at) {
    // Few copies: the values are tallied in place rather than in a table.
    uint32_t best = 0;
    bool tied = false;
    for (size_t c = 0; c < copies.size(); ++c) {
      if (at >= copies[c].bytes.size()) continue;
      const uint8_t value = copies[c].bytes[at];
      // A value counted at an earlier copy must be skipped: counted again, it could equal its own
      // `best` and look tied.
      bool seen = false;
      for (size_t e = 0; e < c && !seen; ++e)
        seen = at < copies[e].bytes.size() && copies[e].bytes[at] == value;
      if (seen) continue;
      uint32_t weight = 0;
      for (size_t o = c; o < copies.size(); ++o) {
        if (at < copies[o].bytes.size() && copies[o].bytes[at] == value) weight += copies[o].weight;
      }
      if (weight > best) {
        best = weight;
        // A heavier value ends a tie among lighter ones: weights 1, 1, 2 on three values settle on
        // the third.
        tied = false;
        out[at] = value;
      } else if (weight == best) {
        tied = true;
      }
    }
    if (best < 2 || tied) ++unsettled;
  }
  return unsettled;
}

}  // namespace zarvin
