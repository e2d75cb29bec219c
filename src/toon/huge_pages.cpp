// Transparent huge pages for large buffers, where the system has them.
#include "toon/huge_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvane::toon {

// Rounds a buffer inward to 2 MiB boundaries and hands that range to madvise, whose result is
// ignored.
void adviseHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  // A buffer from 1 MiB to 6 MiB shrinks to 2..6 MiB, exactly two pages, and is still advised.
  if (end < begin + 2 * kHugePage) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace orvane::toon
