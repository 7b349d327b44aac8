// Collects the frames of an animated GIF and optimises them in batches while the animation is
// still being made, so that Close only has the last partial batch left to do. Each batch runs
// layer optimisation, reduces every new frame to a 256-colour palette without dithering and makes
// unchanged pixels transparent. Consecutive batches overlap by one frame: the last frame of a
// batch starts the next one, so the next batch's first new frame is optimised against it.
//
// Owned by GifVideoWriter; used on the editing worker's worker thread only.
#ifndef VELMORA_GIF_ANIMATION_OPTIMIZER_H_
#define VELMORA_GIF_ANIMATION_OPTIMIZER_H_

// Before Magick++.h, which otherwise declares the assertion machinery inside its own namespace.
#include <cassert>
#include <cstddef>
#include <vector>

#include <Magick++.h>

namespace velmora {

class GifAnimationOptimizer {
 public:
  GifAnimationOptimizer();

  // Takes a full picture with its animation delay set; may run a batch. Throws Magick::Exception
  // when ImageMagick fails; a failed batch leaves its frames waiting for the final one.
  void AddFrame(Magick::Image frame);

  // Optimises the frames waiting in `pending_` and appends the new ones to `optimized_`.
  void OptimizeBatch();

  // Hands over the frames optimised since the last hand-over, in animation order, and keeps
  // collecting: the carried-over frame stays for the next batch. Lets the owner encode finished
  // frames as it goes instead of holding every frame's pixels until the end.
  void TakeOptimized(std::vector<Magick::Image>* optimized);

  // Runs the final batch if frames are still waiting, then hands every optimised frame not yet
  // taken over in animation order and empties the optimiser. Throws Magick::Exception when
  // ImageMagick fails.
  void GetOptimized(std::vector<Magick::Image>* optimized);

 private:
  // Frames waiting for the next batch; between batches, the last `overlap_` frames of the
  // previous batch as they were added.
  std::vector<Magick::Image> pending_;
  // Optimised frames, in animation order.
  std::vector<Magick::Image> optimized_;
  size_t batch_size_;
  size_t overlap_;
  // A batch has delivered frames, so the next one starts with frames already delivered.
  bool delivered_;
};

}  // namespace velmora

#endif  // VELMORA_GIF_ANIMATION_OPTIMIZER_H_
