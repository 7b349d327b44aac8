// The GIF frame optimiser on its own: how many frames each animation length delivers, what a
// delivered frame looks like, and that input pictures do not stay in memory past their batch.
#include <cstdint>
#include <string>
#include <vector>

#include <Magick++.h>
#include <gtest/gtest.h>

#include "gif_animation_optimizer.h"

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

}  // namespace
