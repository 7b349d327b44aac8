/*
 * Fit scales one packed I420 picture into the fixed target size, keeping its aspect, centred on
 * black, and returns a buffer owned by the fitter that the next call overwrites. The scaler, the
 * placement and the black borders are rebuilt only when the source size changes; later pictures of
 * that size reuse them.
 */
#include "picture_fitter.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace velmora {

namespace {

// Limited-range black.
constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kNeutralChroma = 128;

// Rounds a non-negative value down to even, e.g. 7 becomes 6.
int Even(int value) { return value - value % 2; }

}  // namespace

PictureFitter::PictureFitter(Size target) : target_(target) {
  picture_.resize(PackedI420Bytes(target));
}

PictureFitter::~PictureFitter() { sws_freeContext(scaler_); }

const uint8_t* PictureFitter::Fit(const uint8_t* data, Size size) {
  if (size.width <= 0 || size.height <= 0 || target_.width <= 0 || target_.height <= 0) {
    return nullptr;
  }
  // Example: 1280x720 into 640x480 gives wide 614400 and tall 460800, so width 640, height 360, x
  // 0 and y 60.
  if (size.width != source_.width || size.height != source_.height || !scaler_) {
    // The largest size of the source's aspect that fits, in whole chroma pixels.
    const int64_t wide = static_cast<int64_t>(size.width) * target_.height;
    const int64_t tall = static_cast<int64_t>(size.height) * target_.width;
    if (wide >= tall) {
      width_ = target_.width;
      height_ = static_cast<int>(static_cast<int64_t>(target_.width) * size.height / size.width);
    } else {
      height_ = target_.height;
      width_ = static_cast<int>(static_cast<int64_t>(target_.height) * size.width / size.height);
    }
    // An odd size is rounded up to even, then kept within the target and at least 2.
    width_ = std::max(2, std::min(target_.width, width_ + width_ % 2));
    height_ = std::max(2, std::min(target_.height, height_ + height_ % 2));
    x_ = Even((target_.width - width_) / 2);
    y_ = Even((target_.height - height_) / 2);
    scaler_ =
        sws_getCachedContext(scaler_, size.width, size.height, AV_PIX_FMT_YUV420P, width_, height_,
                             AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) return nullptr;
    source_ = size;
    const size_t luma = static_cast<size_t>(target_.width) * target_.height;
    // Borders are painted only here: later pictures overwrite just the inner rectangle, so the
    // borders stay black.
    std::fill(picture_.begin(), picture_.begin() + luma, kBlackLuma);
    std::fill(picture_.begin() + luma, picture_.end(), kNeutralChroma);
  }

  // Packed planes, alignment 1.
  const uint8_t* source_planes[4] = {};
  int source_strides[4] = {};
  if (av_image_fill_arrays(const_cast<uint8_t**>(source_planes), source_strides, data,
                           AV_PIX_FMT_YUV420P, size.width, size.height, 1) < 0) {
    return nullptr;
  }
  uint8_t* planes[4] = {};
  int strides[4] = {};
  if (av_image_fill_arrays(planes, strides, picture_.data(), AV_PIX_FMT_YUV420P, target_.width,
                           target_.height, 1) < 0) {
    return nullptr;
  }
  // Moves the destination to the inner rectangle; the chroma offsets are halved, exact because x_
  // and y_ are even.
  planes[0] += static_cast<ptrdiff_t>(y_) * strides[0] + x_;
  planes[1] += static_cast<ptrdiff_t>(y_ / 2) * strides[1] + x_ / 2;
  planes[2] += static_cast<ptrdiff_t>(y_ / 2) * strides[2] + x_ / 2;
  if (sws_scale(scaler_, source_planes, source_strides, 0, size.height, planes, strides) <= 0) {
    return nullptr;
  }
  return picture_.data();
}

}  // namespace velmora
