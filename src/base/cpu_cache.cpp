#include "base/cpu_cache.h"

#include <cstddef>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zarvin {

#if defined(__x86_64__)

namespace {

// Every x86-64 processor has lines of at least 64 bytes; stepping by 64
// reaches each line of the span whatever the real size.
constexpr uintptr_t kStep = 64;

bool has_clflushopt() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 23)) != 0;
}

__attribute__((target("clflushopt"))) void drop_unordered(uintptr_t first, uintptr_t end) {
  for (uintptr_t line = first; line < end; line += kStep)
    _mm_clflushopt(reinterpret_cast<void*>(line));
  _mm_sfence();
}

// CLFLUSH is part of SSE2, so of every x86-64 processor; it is slower, since
// each one waits for the one before.
void drop_ordered(uintptr_t first, uintptr_t end) {
  for (uintptr_t line = first; line < end; line += kStep)
    _mm_clflush(reinterpret_cast<const void*>(line));
}

}  // namespace

void drop_from_cpu_caches(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  static const bool unordered = has_clflushopt();
  const auto begin = reinterpret_cast<uintptr_t>(bytes.data());
  const uintptr_t first = begin & ~(kStep - 1);
  const uintptr_t end = begin + bytes.size();
  if (unordered)
    drop_unordered(first, end);
  else
    drop_ordered(first, end);
}

#else

void drop_from_cpu_caches(std::span<const uint8_t>) {}

#endif

}  // namespace zarvin
