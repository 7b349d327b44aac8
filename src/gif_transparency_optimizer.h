// Makes the pixels of an animation's frames that do not change from what the frames before them
// leave (within each frame's colour fuzz) transparent, as ImageMagick's transparency optimisation
// does, with the same frames as the result. Each frame is compared with one picture of what the
// animation shows so far, kept up to date frame by frame, instead of with a new composite of the
// whole picture for every frame: on a 60-second export's palette layers a quarter of the time.
//
// Frames of another kind than an export's palette layers (frames with transparency of their own,
// frames that clear their area, frames that reach outside the animation's picture) are left to
// ImageMagick's own optimisation.
//
// Stateless; may be called on any thread, on frames that no other thread uses meanwhile.
#ifndef VELMORA_GIF_TRANSPARENCY_OPTIMIZER_H_
#define VELMORA_GIF_TRANSPARENCY_OPTIMIZER_H_

// Before Magick++.h, which otherwise declares the assertion machinery inside its own namespace.
#include <Magick++.h>

#include <cassert>
#include <vector>

namespace velmora {

// Optimises the frames from `first` to `last` in place, in animation order. Throws
// Magick::Exception when ImageMagick fails.
void OptimizeTransparency(std::vector<Magick::Image>::iterator first,
                          std::vector<Magick::Image>::iterator last);

}  // namespace velmora

#endif  // VELMORA_GIF_TRANSPARENCY_OPTIMIZER_H_
