/*
 * Rounds a buffer inwards to whole 2 MiB blocks and marks only those for huge pages.
 */
#include "render/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace corvane {

void advise_huge_pages(const void* begin, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto first = reinterpret_cast<uintptr_t>(begin);
  // Begin at 1 MiB with 5 MiB gives from 2 MiB and to 6 MiB, so 4 MiB is advised.
  const uintptr_t from = (first + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (first + bytes) & ~(kHuge - 1);
  if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace corvane
