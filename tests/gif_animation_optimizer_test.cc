// The GIF frame optimiser on its own: how many frames each animation length delivers, what a
// delivered frame looks like, and that input pictures do not stay in memory past their batch.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

// How the optimiser is run: batches collected in it, handed to a sink as they fill, or handed
// to a sink from threads of its own.
enum class Mode { kCollected, kSinkHere, kSinkFromThreads };

TEST(GifAnimationOptimizerTest, DeliversEveryFrameOnceWhateverTheBatchesAre) {
  // Around the batch edges: one frame, a partial first batch, exactly one batch, one frame into
  // the second batch, exactly two batches (nothing left for the final one), and three batches.
  // Only a finished batch delivers: the first 10 frames, then 9 new ones each; the final batch
  // the rest.
  const struct {
    Mode mode;
    const char* name;
  } modes[] = {{Mode::kCollected, "collected"},
               {Mode::kSinkHere, "sink as batches fill"},
               {Mode::kSinkFromThreads, "sink from three threads"}};
  for (const auto& mode : modes) {
  for (int count : {1, 9, 10, 11, 19, 20, 25}) {
    SCOPED_TRACE(std::to_string(count) + " frames, " + mode.name);
    std::mutex mutex;
    std::map<size_t, std::vector<Magick::Image>> batches;
    auto sink = [&](size_t index, std::vector<Magick::Image>* frames) {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(batches.count(index), 0u) << "batch " << index << " twice";
      batches[index] = *frames;
    };
    std::unique_ptr<GifAnimationOptimizer> optimizer;
    if (mode.mode == Mode::kCollected) {
      optimizer = std::make_unique<GifAnimationOptimizer>();
    } else {
      optimizer = std::make_unique<GifAnimationOptimizer>(
          mode.mode == Mode::kSinkHere ? 0 : 3, sink);
    }
    for (int i = 0; i < count; ++i) {
      optimizer->AddFrame(MovingPicture(i, 16, 8));
      if (mode.mode != Mode::kSinkHere) continue;
      const int added = i + 1;
      EXPECT_EQ(batches.size(), added < 10 ? 0u : 1u + (added - 10) / 9) << "after " << added;
    }
    std::vector<Magick::Image> frames;
    optimizer->GetOptimized(&frames);
    if (mode.mode != Mode::kCollected) {
      EXPECT_TRUE(frames.empty());
      size_t expected_index = 0;
      for (const auto& [index, batch] : batches) {
        EXPECT_EQ(index, expected_index++);
        const size_t full = index == 0 ? 10u : 9u;
        if (index + 1 < batches.size()) {
          EXPECT_EQ(batch.size(), full);
        }
        frames.insert(frames.end(), batch.begin(), batch.end());
      }
    }
    ASSERT_EQ(frames.size(), static_cast<size_t>(count));
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].animationDelay(), 12u) << "frame " << i;
      EXPECT_LE(frames[i].totalColors(), 256u) << "frame " << i;
    }

    // Handed over: the optimiser starts again empty.
    std::vector<Magick::Image> again(3);
    optimizer->GetOptimized(&again);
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
