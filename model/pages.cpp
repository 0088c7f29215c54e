#include "model/pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace plasmosim {

void* map_zeroed(size_t bytes) {
  if (bytes < kLargePage) {
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  // Mapped one large page longer, then trimmed to a 2 MB boundary at the start.
  if (bytes > std::numeric_limits<size_t>::max() - 2 * kLargePage) throw std::bad_alloc();
  const size_t len = (bytes + kLargePage - 1) / kLargePage * kLargePage;
  void* raw = mmap(nullptr, len + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto a = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (a + kLargePage - 1) / kLargePage * kLargePage;
  if (start > a) munmap(raw, start - a);
  // The pieces are addressed from `raw` itself, not from the integers.
  char* const p = static_cast<char*>(raw) + (start - a);
  if (start + len < a + len + kLargePage) munmap(p + len, a + kLargePage - start);
#ifdef MADV_HUGEPAGE
  (void)madvise(p, len, MADV_HUGEPAGE);
#endif
  return p;
}

void unmap_zeroed(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kLargePage) {
    std::free(p);
    return;
  }
  munmap(p, (bytes + kLargePage - 1) / kLargePage * kLargePage);
}

}  // namespace plasmosim
