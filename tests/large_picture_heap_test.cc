#include "large_picture_heap.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/heap_probe.h"

namespace {

using velmora::LargePictureHeap;
using velmora_test::LargeBlockIsMappedOnItsOwn;

// The settings are the process's: holders of either kind, made and dropped on any thread in any
// order, keep them until the last is gone, and then glibc's default holds again.
TEST(LargePictureHeapTest, TheSettingsHoldWhileAnyHolderLives) {
  if (!velmora_test::kHeapSettingsTakeEffect) {
    GTEST_SKIP() << "the sanitizer's allocator takes no heap settings";
  }
  EXPECT_TRUE(LargeBlockIsMappedOnItsOwn());
  auto per_thread = std::make_unique<LargePictureHeap>();
  EXPECT_FALSE(LargeBlockIsMappedOnItsOwn());
  std::unique_ptr<LargePictureHeap> shared;
  std::thread([&shared] {
    shared = std::make_unique<LargePictureHeap>(LargePictureHeap::Heaps::kShared);
  }).join();
  // The first holder goes before the second.
  per_thread.reset();
  EXPECT_FALSE(LargeBlockIsMappedOnItsOwn());
  std::thread([&shared] { EXPECT_FALSE(LargeBlockIsMappedOnItsOwn()); }).join();
  shared.reset();
  EXPECT_TRUE(LargeBlockIsMappedOnItsOwn());
}

}  // namespace
