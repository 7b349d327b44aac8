// An allocator that takes every block straight from the system as pages of its own and gives it
// back the moment it is freed. For large buffers that live long beside short-lived allocations of
// similar size: from the shared heap, each would hold a region that the heap can then neither
// reuse for a larger block nor give back, and the heap grows around them.
//
// Stateless; may be used on any thread.
#ifndef VELMORA_PAGE_ALLOCATOR_H_
#define VELMORA_PAGE_ALLOCATOR_H_

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace velmora {

template <typename T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>& /*other*/) {}

  T* allocate(size_t count) {
    if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* pages = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }
  void deallocate(T* pages, size_t count) { munmap(pages, count * sizeof(T)); }
};

template <typename T, typename U>
bool operator==(const PageAllocator<T>& /*a*/, const PageAllocator<U>& /*b*/) {
  return true;
}
template <typename T, typename U>
bool operator!=(const PageAllocator<T>& /*a*/, const PageAllocator<U>& /*b*/) {
  return false;
}

}  // namespace velmora

#endif  // VELMORA_PAGE_ALLOCATOR_H_
