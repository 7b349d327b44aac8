#include "gif_animation_optimizer.h"

#include <cassert>
#include <iterator>

#include "utils.h"

namespace velmora {

namespace {

using MagickCore::Quantum;

// Colours within 5 of 255 count as equal. ImageMagick here counts in 16-bit quanta, so the
// tolerance is scaled to the same share of full scale.
constexpr double kColorFuzz = 5.0 / 255.0 * QuantumRange;
constexpr size_t kPaletteColors = 256;

}  // namespace

GifAnimationOptimizer::GifAnimationOptimizer() : batch_size_(10), overlap_(1), delivered_(false) {
  EnsureMagickInitialized();
}

void GifAnimationOptimizer::AddFrame(Magick::Image frame) {
  frame.colorFuzz(kColorFuzz);
  frame.quantizeDither(false);
  pending_.push_back(frame);
  if (pending_.size() == batch_size_) OptimizeBatch();
}

void GifAnimationOptimizer::OptimizeBatch() {
  std::vector<Magick::Image> result;
  Magick::optimizeImageLayers(&result, pending_.begin(), pending_.end());

  // Only the carried-over frames may outlive the batch: every other input picture is released
  // here, before the new layers are reduced.
  if (pending_.size() > overlap_) {
    pending_.erase(pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(overlap_));
  }

  // A later batch starts with frames that the previous batch has delivered already.
  const size_t skip = delivered_ ? overlap_ : 0;
  if (result.size() <= skip) return;
  auto first = result.begin() + static_cast<std::ptrdiff_t>(skip);

  for (auto layer = first; layer != result.end(); ++layer) {
    // The new layers are ImageMagick's own images and do not carry the settings of the frames
    // they were made from.
    layer->quantizeDither(false);
    layer->quantizeColors(kPaletteColors);
    layer->type(Magick::PaletteType);
  }
  Magick::optimizeTransparency(first, result.end());
  optimized_.insert(optimized_.end(), first, result.end());
  delivered_ = true;
}

void GifAnimationOptimizer::TakeOptimized(std::vector<Magick::Image>* optimized) {
  assert(optimized != nullptr);
  optimized->swap(optimized_);
  optimized_.clear();
}

void GifAnimationOptimizer::GetOptimized(std::vector<Magick::Image>* optimized) {
  assert(optimized != nullptr);
  if (pending_.size() > overlap_ || (!delivered_ && !pending_.empty())) OptimizeBatch();
  pending_.clear();
  *optimized = optimized_;
  optimized_.clear();
  delivered_ = false;
}

}  // namespace velmora
