// Memory for the large tables: zero-filled, touched only where used, and on
// large pages where the system offers them on request.
//
// The visits reach the records, the occupancy and the medium at random
// places; with 4 KB pages most of those reaches also miss the address
// translation cache.  A table of at least kLargePage bytes is therefore
// mapped on a 2 MB boundary and the system is asked (madvise) to back it
// with 2 MB pages.  The request changes nothing but speed: where it is
// refused or unsupported the table keeps ordinary pages.
#pragma once
#include <cstddef>
#include <limits>
#include <new>

namespace plasmosim {

constexpr size_t kLargePage = size_t{2} << 20;

// `bytes` of zeros (the pages are not touched here); throws std::bad_alloc.
void* map_zeroed(size_t bytes);
// Gives back what map_zeroed(bytes) returned.
void unmap_zeroed(void* p, size_t bytes) noexcept;

// A std::vector allocator over map_zeroed.
template <class T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <class U>
  ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(map_zeroed(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { unmap_zeroed(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ZeroedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace plasmosim
