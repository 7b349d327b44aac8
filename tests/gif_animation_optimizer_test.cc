// The GIF frame optimiser on its own: how many frames each animation length delivers, what a
// delivered frame looks like, that pictures handed over as packed pixels come out as the same
// pictures handed over as images do, and that input pictures do not stay in memory past their
// batch.

#include <cstdint>
#include <string>
#include <vector>

#include <Magick++.h>
#include <gtest/gtest.h>

#include "gif_animation_optimizer.h"
#include "support/heap_probe.h"

namespace {

using velmora::GifAnimationOptimizer;

// A picture of `width` x `height` in which every pixel differs from picture index - 1, so that
// layer optimisation cannot shrink any frame.
Magick::Image MovingPicture(int index, int width, int height) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>((x + index * 16) & 0xff);
      p[1] = static_cast<uint8_t>((y * 4 + index * 32) & 0xff);
      p[2] = static_cast<uint8_t>(index * 40);
    }
  }
  Magick::Image image;
  image.read(width, height, "RGB", Magick::CharPixel, rgb.data());
  image.animationDelay(12);
  return image;
}

int64_t MagickMemoryInUse() {
  return static_cast<int64_t>(MagickCore::GetMagickResource(MagickCore::MemoryResource));
}

// A square that moves over a gradient which drifts every third picture: layers of several sizes,
// more colours than a palette holds and unchanged pixels for transparency.
std::vector<uint8_t> PartlyMovingPixels(int index, int width, int height) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  const int left = (5 * index) % (width - 12);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      const bool square = x >= left && x < left + 12 && y >= 8 && y < 20;
      const int drift = index / 3;
      p[0] = static_cast<uint8_t>(square ? 250 : (x * 3 + drift) & 0xff);
      p[1] = static_cast<uint8_t>(square ? 20 * index : (y * 5 + drift) & 0xff);
      p[2] = static_cast<uint8_t>(square ? 30 : (x * y) & 0xff);
    }
  }
  return rgb;
}

std::vector<uint8_t> RGBA(const Magick::Image& image) {
  const size_t width = image.columns();
  const size_t height = image.rows();
  std::vector<uint8_t> rgba(width * height * 4);
  Magick::Image copy = image;
  copy.write(0, 0, width, height, "RGBA", Magick::CharPixel, rgba.data());
  return rgba;
}

TEST(GifAnimationOptimizerTest, PackedPicturesComeOutAsTheSamePicturesAsImages) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  // Three batches, the last one partial. Alternating, the carried-over frame is of either kind.
  constexpr int kPictures = 25;
  enum class Kind { kImages, kPacked, kAlternating };
  struct Case {
    const char* name;
    Kind kind;
    int threads;
  };
  const Case cases[] = {{"images, in the caller", Kind::kImages, 0},
                        {"packed, in the caller", Kind::kPacked, 0},
                        {"alternating, in the caller", Kind::kAlternating, 0},
                        {"packed, beside the caller", Kind::kPacked, 3},
                        {"alternating, beside the caller", Kind::kAlternating, 2}};
  std::vector<Magick::Image> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Magick::Image> frames;
    {
      GifAnimationOptimizer optimizer(
          c.threads, [&frames](std::vector<Magick::Image>* batch, velmora::GifWorkerPool*) {
            frames.insert(frames.end(), batch->begin(), batch->end());
          });
      for (int i = 0; i < kPictures; ++i) {
        const size_t delay = 10 + i % 4;
        std::vector<uint8_t> rgb = PartlyMovingPixels(i, kWidth, kHeight);
        if (c.kind == Kind::kImages || (c.kind == Kind::kAlternating && i % 2 == 0)) {
          Magick::Image image;
          image.read(kWidth, kHeight, "RGB", Magick::CharPixel, rgb.data());
          image.animationDelay(delay);
          optimizer.AddFrame(image);
        } else {
          optimizer.AddFrame(GifAnimationOptimizer::Pixels(rgb.begin(), rgb.end()), kWidth, kHeight,
                             delay);
        }
      }
      optimizer.Finish();
    }
    ASSERT_EQ(frames.size(), static_cast<size_t>(kPictures));
    if (expected.empty()) {
      expected = frames;
      continue;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(frames[i].animationDelay(), expected[i].animationDelay());
      EXPECT_EQ(std::string(frames[i].page()), std::string(expected[i].page()));
      EXPECT_EQ(frames[i].gifDisposeMethod(), expected[i].gifDisposeMethod());
      EXPECT_TRUE(RGBA(frames[i]) == RGBA(expected[i])) << "the pixels differ";
    }
  }
}

TEST(GifAnimationOptimizerTest, DeliversEveryFrameOnceWhateverTheBatchesAre) {
  // Around the batch edges: one frame, a partial first batch, exactly one batch, one frame into
  // the second batch, exactly two batches (nothing left for the final one), and three batches.
  // Frames taken as the batches finish and those handed over at the end add up to the same.
  for (bool take_as_they_come : {false, true}) {
    for (int count : {1, 9, 10, 11, 19, 20, 25}) {
      SCOPED_TRACE(std::to_string(count) + (take_as_they_come ? " taken as they come" : ""));
      GifAnimationOptimizer optimizer;
      std::vector<Magick::Image> frames;
      for (int i = 0; i < count; ++i) {
        optimizer.AddFrame(MovingPicture(i, 16, 8));
        if (!take_as_they_come) continue;
        std::vector<Magick::Image> taken;
        optimizer.TakeOptimized(&taken);
        // Only a finished batch delivers: the first after 10 frames, then every 9.
        const bool batch_done = i + 1 == 10 || (i + 1 > 10 && (i + 1 - 10) % 9 == 0);
        EXPECT_EQ(taken.size(), batch_done ? (i + 1 == 10 ? 10u : 9u) : 0u) << "after " << i + 1;
        frames.insert(frames.end(), taken.begin(), taken.end());
      }
      std::vector<Magick::Image> rest;
      optimizer.GetOptimized(&rest);
      frames.insert(frames.end(), rest.begin(), rest.end());
      ASSERT_EQ(frames.size(), static_cast<size_t>(count));
      for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].animationDelay(), 12u) << "frame " << i;
        EXPECT_LE(frames[i].totalColors(), 256u) << "frame " << i;
      }

      // Handed over: the optimiser starts again empty.
      std::vector<Magick::Image> again(3);
      optimizer.GetOptimized(&again);
      EXPECT_TRUE(again.empty());
    }
  }
}

// More than 256 colours are reduced to a palette by nearest colour: with dithering, rows of the
// same colours would come out different.
TEST(GifAnimationOptimizerTest, ReducesToAPaletteWithoutDithering) {
  constexpr int kWidth = 512;
  constexpr int kHeight = 8;
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgb[(y * kWidth + x) * 3];
      p[0] = static_cast<uint8_t>(x / 2);
      p[1] = static_cast<uint8_t>(255 - x / 2);
      p[2] = static_cast<uint8_t>((x * 37) & 0xff);
    }
  }
  Magick::Image picture;
  picture.read(kWidth, kHeight, "RGB", Magick::CharPixel, rgb.data());
  ASSERT_GT(picture.totalColors(), 256u);

  GifAnimationOptimizer optimizer;
  optimizer.AddFrame(picture);
  std::vector<Magick::Image> frames;
  optimizer.GetOptimized(&frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_LE(frames[0].totalColors(), 256u);

  std::vector<uint8_t> out(kWidth * kHeight * 3);
  frames[0].write(0, 0, kWidth, kHeight, "RGB", Magick::CharPixel, out.data());
  for (int y = 1; y < kHeight; ++y) {
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + kWidth * 3, out.begin() + y * kWidth * 3))
        << "row " << y << " differs from row 0";
  }
}

// Between batches only the optimised frames and the one carried-over picture stay in memory.
TEST(GifAnimationOptimizerTest, InputPicturesDoNotOutliveTheirBatch) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  // ImageMagick's 16-bit build: 8 bytes a pixel, and 2 more for a palette image's indexes
  // (transparency optimisation turns most frames back into direct colour).
  constexpr int64_t kDirectBytes = int64_t{kWidth} * kHeight * 8;
  constexpr int64_t kPaletteBytes = int64_t{kWidth} * kHeight * 10;

  GifAnimationOptimizer optimizer;
  const int64_t before = MagickMemoryInUse();
  for (int i = 0; i < 19; ++i) optimizer.AddFrame(MovingPicture(i, kWidth, kHeight));
  // Two batches have run: 19 optimised frames and the 19th picture as it was added. Keeping the
  // input pictures as well would hold about twice as much.
  const int64_t held = MagickMemoryInUse() - before;
  EXPECT_LE(held, 20 * kPaletteBytes) << "held " << held;
  EXPECT_GE(held, 19 * kDirectBytes) << "held " << held;

  std::vector<Magick::Image> frames;
  optimizer.GetOptimized(&frames);
  EXPECT_EQ(frames.size(), 19u);
  EXPECT_LE(MagickMemoryInUse() - before, 19 * kPaletteBytes);
}

// The heap settings for the batches are the process's: they hold while an optimiser with a batch
// thread exists, for every thread, and not after the last one is gone.
TEST(GifAnimationOptimizerTest, TheBatchesHeapSettingsEndWithTheLastOptimiser) {
  if (!velmora_test::kHeapSettingsTakeEffect) {
    GTEST_SKIP() << "the sanitizer's allocator takes no heap settings";
  }
  const auto mapped_for_block = velmora_test::LargeBlockIsMappedOnItsOwn;
  const GifAnimationOptimizer::BatchSink sink = [](std::vector<Magick::Image>*,
                                                   velmora::GifWorkerPool*) {};
  {
    GifAnimationOptimizer first(2, sink);
    EXPECT_FALSE(mapped_for_block());
    { GifAnimationOptimizer second(2, sink); }
    // The first still runs.
    EXPECT_FALSE(mapped_for_block());
  }
  EXPECT_TRUE(mapped_for_block());
}

}  // namespace
