/*
 * Advises Linux to back the whole 2 MiB pages inside a buffer of at least 8 MiB with large pages;
 * a refusal is ignored, since this is only a hint.
 */
#include "quarvelline/base/large_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qv {

void advise_large_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;  // the large page of x86-64 and arm64
  if (data == nullptr || bytes < 4 * kLarge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end down, to stay inside the buffer: 5 to 15 MiB becomes 6 to 14
  // MiB.
  const std::uintptr_t first = (start + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t last = (start + bytes) & ~(kLarge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace qv
