// Transparency optimisation of an export's palette layers gives ImageMagick's own result, pixel
// for pixel: every frame's colours, transparency, place, disposal and kind. The pictures step
// by colours on both sides of the colour fuzz and around it exactly, change in stripes, in a
// moving square and all at once, and make layer optimisation choose frames that are put back
// after they are shown as well as frames that stay.
#include "gif_transparency_optimizer.h"

#include <Magick++.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/synthetic_media.h"
#include "utils.h"

namespace {

using MagickCore::Quantum;

constexpr int kWidth = 96;
constexpr int kHeight = 64;
// The export's fuzz: 5 of 255, in 16-bit quanta.
constexpr double kFuzz = 5.0 / 255.0 * QuantumRange;

using Scene = uint32_t (*)(int index, int x, int y);

// Rows that stay between rows that change by more than the fuzz: a full palette, half of it
// unchanged.
constexpr Scene Stripes = velmora_test::StripedColor;

// Bands of one colour each that step from picture to picture by 3 to 7 of 255 in one channel, or
// by (3, 4, 0), which is 5 away: just within the fuzz, at it, and past it.
uint32_t FuzzSteps(int index, int x, int y) {
  // Each band's step in red, green and blue; the last two bands stay.
  static const int kSteps[][3] = {{3, 0, 0}, {4, 0, 0}, {0, 5, 0}, {0, 0, 6},
                                  {3, 4, 0}, {7, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  const int* steps = kSteps[x / 12];
  const int base = 60 + 10 * (y / 16);
  const int step = index % 3;
  return static_cast<uint32_t>((base + steps[0] * step) << 16 | (base + 20 + steps[1] * step) << 8 |
                               (base + 40 + steps[2] * step));
}

// A square that moves over a still background, coming back to where it started.
uint32_t MovingSquare(int index, int x, int y) {
  const int left = 8 * (index % 6);
  if (x >= left && x < left + 16 && y >= 20 && y < 36) return 0xff0000 + 0x2000 * index;
  return (x / 8 + y / 8) % 2 ? 0x202020 : 0xe0e0e0;
}

// Everything changes, with a different gradient each time.
uint32_t AllChange(int index, int x, int y) {
  return static_cast<uint32_t>(((x * 2 + index * 40) & 0xff) << 16 |
                               ((y * 3 + index * 25) & 0xff) << 8 | ((x + y + index * 60) & 0xff));
}

Magick::Image Picture(Scene scene, int index) {
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t c = scene(index, x, y);
      uint8_t* p = &rgb[(y * kWidth + x) * 3];
      p[0] = static_cast<uint8_t>(c >> 16);
      p[1] = static_cast<uint8_t>(c >> 8);
      p[2] = static_cast<uint8_t>(c);
    }
  }
  Magick::Image image;
  image.read(kWidth, kHeight, "RGB", Magick::CharPixel, rgb.data());
  image.colorFuzz(kFuzz);
  image.quantizeDither(false);
  return image;
}

// A batch's palette layers as the export makes them.
std::vector<Magick::Image> PaletteLayers(const std::vector<Scene>& scenes) {
  std::vector<Magick::Image> pictures;
  for (size_t i = 0; i < scenes.size(); ++i)
    pictures.push_back(Picture(scenes[i], static_cast<int>(i)));
  std::vector<Magick::Image> layers;
  Magick::optimizeImageLayers(&layers, pictures.begin(), pictures.end());
  for (size_t i = 0; i < layers.size(); ++i) {
    layers[i].quantizeDither(false);
    layers[i].quantizeColors(i == 0 ? 256 : 255);
    if (i > 0) layers[i].quantize();
    layers[i].type(Magick::PaletteType);
  }
  return layers;
}

std::vector<Magick::Image> DeepCopy(const std::vector<Magick::Image>& frames) {
  std::vector<Magick::Image> copies;
  for (const Magick::Image& frame : frames) {
    Magick::Image copy = frame;
    copy.modifyImage();
    copies.push_back(copy);
  }
  return copies;
}

std::vector<uint16_t> RGBA(const Magick::Image& image) {
  std::vector<uint16_t> rgba(image.columns() * image.rows() * 4);
  Magick::Image copy = image;
  copy.write(0, 0, image.columns(), image.rows(), "RGBA", Magick::ShortPixel, rgba.data());
  return rgba;
}

TEST(GifTransparencyOptimizerTest, GivesImageMagicksFrames) {
  velmora::EnsureMagickInitialized();
  struct Case {
    const char* name;
    std::vector<Scene> scenes;
  };
  const Case cases[] = {
      {"stripes", std::vector<Scene>(10, Stripes)},
      {"steps around the fuzz", std::vector<Scene>(10, FuzzSteps)},
      {"moving square", std::vector<Scene>(12, MovingSquare)},
      {"all change", std::vector<Scene>(4, AllChange)},
      {"mixed",
       {MovingSquare, MovingSquare, Stripes, Stripes, FuzzSteps, FuzzSteps, MovingSquare, AllChange,
        MovingSquare, MovingSquare}},
      {"one frame", {Stripes}},
  };
  int put_back = 0;
  int transparent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Magick::Image> layers = PaletteLayers(c.scenes);
    std::vector<Magick::Image> expected = DeepCopy(layers);
    Magick::optimizeTransparency(expected.begin(), expected.end());
    std::vector<Magick::Image> frames = DeepCopy(layers);
    velmora::OptimizeTransparency(frames.begin(), frames.end());
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const MagickCore::Image* got = frames[i].constImage();
      const MagickCore::Image* want = expected[i].constImage();
      EXPECT_EQ(std::string(frames[i].page()), std::string(expected[i].page()));
      EXPECT_EQ(got->dispose, want->dispose);
      EXPECT_EQ(got->storage_class, want->storage_class);
      EXPECT_EQ(got->matte, want->matte);
      const std::vector<uint16_t> got_pixels = RGBA(frames[i]);
      const std::vector<uint16_t> want_pixels = RGBA(expected[i]);
      ASSERT_EQ(got_pixels.size(), want_pixels.size());
      int wrong = 0;
      for (size_t p = 0; p < got_pixels.size(); p += 4) {
        if (want_pixels[p + 3] == 0) ++transparent;
        for (size_t channel = 0; channel < 4; ++channel) {
          if (got_pixels[p + channel] != want_pixels[p + channel]) {
            ++wrong;
            break;
          }
        }
      }
      EXPECT_EQ(wrong, 0);
      if (want->dispose == MagickCore::PreviousDispose) ++put_back;
    }
  }
  // The fixtures reach both kinds of disposal and make pixels transparent.
  EXPECT_GT(put_back, 0);
  EXPECT_GT(transparent, 0);
}

}  // namespace
