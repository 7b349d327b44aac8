#include "gif_transparency_optimizer.h"

#include <cstddef>
#include <cstdint>

namespace velmora {

namespace {

using Frames = std::vector<Magick::Image>::iterator;
using MagickCore::PixelPacket;
using MagickCore::Quantum;

struct Canvas {
  size_t width = 0;
  size_t height = 0;
};

// The picture that the frames are drawn on, when every frame is an opaque picture that lies
// within it, is kept or put back after it is shown (never cleared), and has the first frame's
// colour fuzz: the frames whose optimisation this unit knows to give ImageMagick's result.
bool FindCanvas(Frames first, Frames last, Canvas* canvas) {
  const MagickCore::Image* start = first->constImage();
  canvas->width = start->page.width != 0 ? start->page.width : start->columns;
  canvas->height = start->page.height != 0 ? start->page.height : start->rows;
  for (Frames frame = first; frame != last; ++frame) {
    const MagickCore::Image* image = frame->constImage();
    const MagickCore::RectangleInfo& page = image->page;
    if (image->matte != MagickCore::MagickFalse || image->fuzz != start->fuzz ||
        image->colorspace != start->colorspace || image->dispose == MagickCore::BackgroundDispose ||
        page.x < 0 || page.y < 0 || static_cast<size_t>(page.x) + image->columns > canvas->width ||
        static_cast<size_t>(page.y) + image->rows > canvas->height) {
      return false;
    }
  }
  return true;
}

}  // namespace

void OptimizeTransparency(Frames first, Frames last) {
  if (first == last) return;
  Canvas size;
  if (!FindCanvas(first, last, &size)) {
    Magick::optimizeTransparency(first, last);
    return;
  }
  // What the animation shows so far; transparent until a frame is drawn on it.
  PixelPacket clear{};
  clear.opacity = TransparentOpacity;
  std::vector<PixelPacket> canvas(size.width * size.height, clear);

  // A canvas pixel and a frame pixel as ImageMagick compares them: the canvas with transparency,
  // the frame as it is, each with its image's colour fuzz.
  MagickCore::MagickPixelPacket shown;
  MagickCore::GetMagickPixelPacket(first->constImage(), &shown);
  shown.matte = MagickCore::MagickTrue;
  MagickCore::MagickPixelPacket drawn;

  for (Frames frame = first; frame != last; ++frame) {
    const size_t columns = frame->columns();
    const size_t rows = frame->rows();
    const ssize_t left = frame->constImage()->page.x;
    const ssize_t top = frame->constImage()->page.y;
    if (frame != first) {
      // Pixels that show what is there already become transparent.
      MagickCore::GetMagickPixelPacket(frame->constImage(), &drawn);
      frame->modifyImage();
      MagickCore::Image* image = frame->image();
      if (MagickCore::SetImageStorageClass(image, MagickCore::DirectClass) ==
          MagickCore::MagickFalse) {
        frame->throwImageException();
        throw Magick::ErrorResourceLimit("a frame cannot be made a direct-colour image");
      }
      PixelPacket* pixels = frame->getPixels(0, 0, columns, rows);
      if (pixels == nullptr) throw Magick::ErrorResourceLimit("a frame's pixels cannot be read");
      for (size_t y = 0; y < rows; ++y) {
        const PixelPacket* under = &canvas[(static_cast<size_t>(top) + y) * size.width + left];
        PixelPacket* row = pixels + y * columns;
        for (size_t x = 0; x < columns; ++x) {
          PixelPacket& p = row[x];
          const PixelPacket& c = under[x];
          bool unchanged;
          if (c.opacity == OpaqueOpacity && c.red == p.red && c.green == p.green &&
              c.blue == p.blue) {
            unchanged = true;
          } else {
            shown.red = c.red;
            shown.green = c.green;
            shown.blue = c.blue;
            shown.opacity = c.opacity;
            drawn.red = p.red;
            drawn.green = p.green;
            drawn.blue = p.blue;
            drawn.opacity = OpaqueOpacity;
            unchanged = MagickCore::IsMagickColorSimilar(&shown, &drawn) != MagickCore::MagickFalse;
          }
          p.opacity = unchanged ? TransparentOpacity : OpaqueOpacity;
        }
      }
      image->matte = MagickCore::MagickTrue;
      frame->syncPixels();
    }
    // A frame that is put back after it is shown leaves the canvas as it was for the next.
    if (frame->constImage()->dispose == MagickCore::PreviousDispose) continue;
    const PixelPacket* pixels = frame->getConstPixels(0, 0, columns, rows);
    if (pixels == nullptr) throw Magick::ErrorResourceLimit("a frame's pixels cannot be read");
    const bool masked = frame != first;
    for (size_t y = 0; y < rows; ++y) {
      PixelPacket* under = &canvas[(static_cast<size_t>(top) + y) * size.width + left];
      const PixelPacket* row = pixels + y * columns;
      for (size_t x = 0; x < columns; ++x) {
        if (masked && row[x].opacity != OpaqueOpacity) continue;
        under[x] = row[x];
        under[x].opacity = OpaqueOpacity;
      }
    }
  }
}

}  // namespace velmora
