#include "large_picture_heap.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace velmora {

namespace {

// glibc's own ceiling for the size of the blocks that its adjustment keeps in the heap.
constexpr int kLargestHeapBlock = 32 * 1024 * 1024;
// What glibc starts a process with: both thresholds at 128 KiB, and up to 8 heaps per processor.
constexpr int kDefaultHeapThreshold = 128 * 1024;
constexpr int kDefaultHeapsPerProcessor = 8;

std::mutex settings_mutex;
int threshold_holders = 0;    // guarded by settings_mutex
int shared_heap_holders = 0;  // guarded by settings_mutex

}  // namespace

LargePictureHeap::LargePictureHeap(Heaps heaps) : heaps_(heaps) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  if (heaps_ == Heaps::kShared && shared_heap_holders++ == 0) mallopt(M_ARENA_MAX, 1);
  if (threshold_holders++ > 0) return;
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  mallopt(M_TRIM_THRESHOLD, 2 * kLargestHeapBlock);
}

LargePictureHeap::~LargePictureHeap() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  if (heaps_ == Heaps::kShared && --shared_heap_holders == 0) {
    // Heaps made meanwhile stay, as glibc never removes one.
    const int processors = std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    mallopt(M_ARENA_MAX, kDefaultHeapsPerProcessor * processors);
  }
  if (--threshold_holders > 0) return;
  // glibc has no way back to its sliding threshold, which an explicit one turns off: its starting
  // value is the nearest.
  mallopt(M_MMAP_THRESHOLD, kDefaultHeapThreshold);
  mallopt(M_TRIM_THRESHOLD, kDefaultHeapThreshold);
  malloc_trim(0);
}

}  // namespace velmora
