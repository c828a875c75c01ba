/*
 * Looks first at the held copy, then at the new one; equal sizes keep the held copy when the new
 * one is cut.
 */
#include "extractor/copy_judgement.h"

namespace zarvin {

CopyVerdict judge_copy(const std::optional<HeldCopy>& held, const std::optional<NewCopy>& fresh) {
  if (!held) return CopyVerdict::Write;
  if (!fresh) return held->truncated ? CopyVerdict::Write : CopyVerdict::SkipRepeat;
  if (fresh->truncated && fresh->size <= held->size) return CopyVerdict::KeepHeld;
  return CopyVerdict::Replace;
}

}  // namespace zarvin
