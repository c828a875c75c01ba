// Which copy of a file a name keeps when a record comes again under a name
// that already holds one (a carousel repeat, a second damaged copy, a file
// an earlier run left): the rule alone, on sizes and cut marks, so that the
// output store and the tests' in-memory store follow the same one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zarvin {

// The copy the name holds now.
struct HeldCopy {
  uint64_t size = 0;
  bool truncated = true;  // cut, or not known to be whole
};

// The record's copy, once its body is written.
struct NewCopy {
  uint64_t size = 0;
  bool truncated = false;

  // A copy is cut when fewer bytes arrived than the record declares, when
  // some were lost on the way, or when the file does not hold exactly that
  // many.
  static NewCopy of(uint64_t payload_size, uint64_t written, bool damaged, uint64_t size) {
    return {size, written < payload_size || damaged || size != payload_size};
  }
};

enum class CopyVerdict {
  Write,       // nothing held: the copy goes under the name (or, before the
               // body, is written to be judged at its end)
  SkipRepeat,  // the held copy is whole: the record is not written at all
  KeepHeld,    // the held copy is at least as good: the new one is dropped
  Replace,     // the new copy takes the name
};

// Before the body is written (`fresh` empty) a whole held copy makes the
// record a repeat; after it, a cut copy replaces the held one only when it
// is larger, and a whole copy always does.
CopyVerdict judge_copy(const std::optional<HeldCopy>& held, const std::optional<NewCopy>& fresh);

// Copies of a file that differ on a byte both received show that one of them
// lost or changed bytes unseen (a loss the continuity counter missed, a bit
// error nobody flagged); which one is decided only where further copies
// agree. One copy's bytes over a stretch of the file: it covers the first
// `bytes.size()` bytes of the stretch (fewer where it lost bytes and its
// later ones cannot be placed with certainty), and `weight` copies that
// agreed with it byte for byte stand behind them.
struct CopyBytes {
  std::span<const uint8_t> bytes;
  uint32_t weight = 1;
};

// Settles each byte of the stretch `out` by the copies that cover it: the
// value the most weight stands behind, when that is at least two copies and
// no other value has as much. Never by the order of the copies. Returns how
// many bytes stay unsettled; their `out` bytes are unspecified.
size_t agreed_bytes(std::span<const CopyBytes> copies, std::span<uint8_t> out);

}  // namespace zarvin
