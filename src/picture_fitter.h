// Fits packed I420 pictures of any size into one fixed size: scaled with their aspect kept,
// centred, the rest black. A recording's graph inputs are opened with one picture size, while a
// screen can change its size mid-recording and a replacement track is often another window.
//
// Owned by VideoRecorder, one per graph input. Used from one thread at a time; no lock.
#ifndef VELMORA_PICTURE_FITTER_H_
#define VELMORA_PICTURE_FITTER_H_

#include <cstdint>
#include <vector>

#include "media_types.h"

struct SwsContext;

namespace velmora {

class PictureFitter {
 public:
  explicit PictureFitter(Size target);
  ~PictureFitter();
  PictureFitter(const PictureFitter&) = delete;
  PictureFitter& operator=(const PictureFitter&) = delete;

  // `data` is one packed I420 picture of `size`. Returns the fitted picture of the target size,
  // valid until the next call, or null when the picture cannot be scaled.
  const uint8_t* Fit(const uint8_t* data, Size size);

 private:
  Size target_;
  // The source size the scaler and the black borders are set up for.
  Size source_;
  SwsContext* scaler_ = nullptr;
  std::vector<uint8_t> picture_;
  // Where the scaled picture lies inside the target, in luma pixels (even, so chroma aligns).
  int x_ = 0;
  int y_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace velmora

#endif  // VELMORA_PICTURE_FITTER_H_
