// The pool of picture copies: whole packed I420 pictures copied out, buffers reused once released
// and freed once unused, pictures that outlive their pool, and references that share a picture
// with FFmpeg.
#include "frame_pool.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/buffer.h>
}

namespace {

using velmora::FramePool;
using velmora::Size;

std::vector<uint8_t> Pattern(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  std::iota(data.begin(), data.end(), 7);
  return data;
}

TEST(FramePoolTest, CopiesWholePackedPictures) {
  const struct {
    Size size;
    size_t bytes;
  } cases[] = {
      {{640, 360}, 345600},  // 230400 + 2 x 57600
      {{641, 361}, 347603},  // 231401 + 2 x 321 x 181
      {{1, 1}, 3},
      {{2560, 1440}, 5529600},
  };
  for (const auto& c : cases) {
    FramePool pool(c.size);
    EXPECT_EQ(pool.picture_bytes(), c.bytes) << c.size.width << "x" << c.size.height;
    std::vector<uint8_t> source = Pattern(c.bytes);
    const std::shared_ptr<uint8_t> copy = pool.Copy(source.data());
    ASSERT_NE(copy, nullptr);
    const std::vector<uint8_t> expected = source;
    // The copy is the track's picture as it was: the track may reuse its frame at once.
    std::fill(source.begin(), source.end(), 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), copy.get()))
        << c.size.width << "x" << c.size.height;
  }
}

TEST(FramePoolTest, RefusesWhatCannotBeAPicture) {
  const std::vector<uint8_t> source = Pattern(64);
  const struct {
    Size size;
    const uint8_t* data;
  } cases[] = {
      {{0, 0}, source.data()},
      {{-4, 4}, source.data()},
      {{4, 4}, nullptr},
  };
  for (const auto& c : cases) {
    FramePool pool(c.size);
    EXPECT_EQ(pool.Copy(c.data), nullptr) << c.size.width << "x" << c.size.height;
  }
}

TEST(FramePoolTest, ReusesReleasedBuffersSoOnlyThePicturesAliveAtOnceAreAllocated) {
  FramePool pool({64, 48});
  const std::vector<uint8_t> source = Pattern(pool.picture_bytes());
  // A recording's pace: each new copy is made while the last two are still held.
  constexpr size_t kAlive = 3;
  std::vector<std::shared_ptr<uint8_t>> alive;
  std::set<const uint8_t*> buffers;
  for (int i = 0; i < 100; ++i) {
    alive.push_back(pool.Copy(source.data()));
    ASSERT_NE(alive.back(), nullptr);
    buffers.insert(alive.back().get());
    if (alive.size() == kAlive) alive.erase(alive.begin());
  }
  EXPECT_EQ(buffers.size(), kAlive);
}

// A burst holds many pictures at once; once it is over, the copies at a steady pace take the
// buffers released last, and those that no copy takes for a while are freed.
TEST(FramePoolTest, ABurstsBuffersAreFreedOnceNoCopyTakesThem) {
  FramePool pool({64, 48});
  const std::vector<uint8_t> source = Pattern(pool.picture_bytes());
  constexpr size_t kBurst = 20;
  std::vector<std::shared_ptr<uint8_t>> burst;
  for (size_t i = 0; i < kBurst; ++i) burst.push_back(pool.Copy(source.data()));
  burst.clear();
  EXPECT_EQ(pool.idle_buffers(), kBurst);
  // Two alive at a time, as at a steady pace.
  std::set<const uint8_t*> steady;
  std::shared_ptr<uint8_t> previous;
  for (uint64_t i = 0; i <= FramePool::kIdleCopies + 1; ++i) {
    std::shared_ptr<uint8_t> copy = pool.Copy(source.data());
    ASSERT_NE(copy, nullptr);
    steady.insert(copy.get());
    previous = std::move(copy);
  }
  EXPECT_EQ(steady.size(), 2u);
  previous.reset();
  EXPECT_EQ(pool.idle_buffers(), 2u);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), pool.Copy(source.data()).get()));
}

// Buffers made ready on the pool's own thread, small ones and ones large enough for huge pages,
// hold whole, distinct copies whether a copy takes a prepared buffer or comes before it; a pool
// that goes while it prepares waits for its thread and leaves nothing behind (the sanitizer
// builds see a leak or a race).
TEST(FramePoolTest, PreparedBuffersHoldCopiesLikeAnyOther) {
  const struct {
    Size size;
    size_t prepared;
    size_t copies;
    bool wait_for_preparation;
  } cases[] = {
      {{64, 48}, 4, 6, true},
      {{2560, 1440}, 3, 5, true},
      {{2560, 1440}, 8, 2, false},
      {{1920, 1080}, 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height) + ", " +
                 std::to_string(c.prepared) + " prepared");
    FramePool pool(c.size);
    pool.Prepare(c.prepared);
    // A copy before the pool has prepared anything takes a fresh buffer; one after takes a
    // prepared one. Both are wanted: holding the copies keeps each from the next.
    if (c.wait_for_preparation) pool.WaitForPreparation();
    std::vector<std::vector<uint8_t>> sources;
    std::vector<std::shared_ptr<uint8_t>> copies;
    std::set<const uint8_t*> buffers;
    for (size_t i = 0; i < c.copies; ++i) {
      sources.push_back(Pattern(pool.picture_bytes()));
      sources.back()[i] ^= 0xff;
      copies.push_back(pool.Copy(sources.back().data()));
      ASSERT_NE(copies.back(), nullptr) << "copy " << i;
      buffers.insert(copies.back().get());
    }
    EXPECT_EQ(buffers.size(), c.copies);
    for (size_t i = 0; i < c.copies; ++i) {
      EXPECT_TRUE(std::equal(sources[i].begin(), sources[i].end(), copies[i].get())) << i;
    }
  }
}

TEST(FramePoolTest, APictureOutlivesItsPool) {
  std::vector<uint8_t> source = Pattern(345600);
  std::shared_ptr<uint8_t> copy;
  {
    FramePool pool({640, 360});
    copy = pool.Copy(source.data());
  }
  ASSERT_NE(copy, nullptr);
  // Read after the pool is gone; the sanitizer build sees a use after free here.
  EXPECT_TRUE(std::equal(source.begin(), source.end(), copy.get()));
  copy.reset();
}

TEST(FramePoolTest, AReferenceSharesThePictureReadOnlyAndKeepsItFromReuse) {
  FramePool pool({64, 48});
  const std::vector<uint8_t> source = Pattern(pool.picture_bytes());
  std::shared_ptr<uint8_t> picture = pool.Copy(source.data());
  ASSERT_NE(picture, nullptr);
  AVBufferRef* reference = FramePool::NewReference(picture, pool.size());
  ASSERT_NE(reference, nullptr);
  EXPECT_EQ(reference->data, picture.get());
  EXPECT_EQ(reference->size, pool.picture_bytes());
  // FFmpeg copies before it writes into a buffer it may not write.
  EXPECT_FALSE(av_buffer_is_writable(reference));
  // The picture's holder lets go first: while the reference lives, no new copy lands on the bytes.
  picture.reset();
  const std::shared_ptr<uint8_t> next = pool.Copy(source.data());
  EXPECT_NE(next.get(), reference->data);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), reference->data));
  // Released on another thread, as the encoder does; the sanitizer builds see the order.
  std::thread([&reference] { av_buffer_unref(&reference); }).join();
  EXPECT_EQ(reference, nullptr);

  EXPECT_EQ(FramePool::NewReference(nullptr, pool.size()), nullptr);
  EXPECT_EQ(FramePool::NewReference(next, {0, 48}), nullptr);
}

}  // namespace
