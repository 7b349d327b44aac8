// Which heap settings hold in this process, seen from outside: whether glibc maps a block of 4 MiB
// on its own (its default) or serves it from the heap (while a LargePictureHeap holds).
#ifndef VELMORA_TESTS_SUPPORT_HEAP_PROBE_H_
#define VELMORA_TESTS_SUPPORT_HEAP_PROBE_H_

#include <malloc.h>

#include <cstddef>
#include <cstdlib>

namespace velmora_test {

// The sanitizers' allocators take no heap settings: tests of them skip there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapSettingsTakeEffect = false;
#else
constexpr bool kHeapSettingsTakeEffect = true;
#endif

inline bool LargeBlockIsMappedOnItsOwn() {
  constexpr size_t kBlock = 4 * 1024 * 1024;
  const size_t before = mallinfo2().hblkhd;
  void* block = malloc(kBlock);
  // Written to, so that the allocation is not left out.
  static_cast<volatile char*>(block)[0] = 1;
  const bool mapped = mallinfo2().hblkhd >= before + kBlock;
  free(block);
  return mapped;
}

}  // namespace velmora_test

#endif  // VELMORA_TESTS_SUPPORT_HEAP_PROBE_H_
