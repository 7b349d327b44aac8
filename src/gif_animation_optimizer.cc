#include "gif_animation_optimizer.h"

#include <cassert>
#include <iterator>
#include <utility>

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

GifAnimationOptimizer::GifAnimationOptimizer(int threads, BatchSink sink)
    : GifAnimationOptimizer() {
  sink_ = std::move(sink);
  max_in_flight_ = threads > 0 ? static_cast<size_t>(threads) : 0;
  // ImageMagick would otherwise start a team of its own threads inside every batch, as many as
  // there are cores, and the teams of several batches would compete for the same cores.
  if (threads > 0) Magick::ResourceLimits::thread(1);
  for (int i = 0; i < threads; ++i) threads_.emplace_back(&GifAnimationOptimizer::Work, this);
}

GifAnimationOptimizer::~GifAnimationOptimizer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void GifAnimationOptimizer::AddFrame(Magick::Image frame) {
  RethrowFailure();
  frame.colorFuzz(kColorFuzz);
  frame.quantizeDither(false);
  pending_.push_back(frame);
  if (pending_.size() != batch_size_) return;
  if (threads_.empty()) {
    OptimizeBatch();
  } else {
    Submit(TakeBatch());
  }
}

std::vector<Magick::Image> GifAnimationOptimizer::OptimizeFrames(
    std::vector<Magick::Image>* frames, size_t skip, bool release_frames) {
  std::vector<Magick::Image> result;
  Magick::optimizeImageLayers(&result, frames->begin(), frames->end());
  if (release_frames) frames->clear();
  if (result.size() <= skip) return {};
  result.erase(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(skip));
  for (Magick::Image& layer : result) {
    // The new layers are ImageMagick's own images and do not carry the settings of the frames
    // they were made from.
    layer.quantizeDither(false);
    layer.quantizeColors(kPaletteColors);
    layer.type(Magick::PaletteType);
  }
  Magick::optimizeTransparency(result.begin(), result.end());
  return result;
}

GifAnimationOptimizer::Batch GifAnimationOptimizer::TakeBatch() {
  Batch batch;
  batch.index = next_index_++;
  batch.skip = delivered_ ? overlap_ : 0;
  batch.frames = pending_;
  // Only the carried-over frames stay here; the batch holds the others until it is done.
  if (pending_.size() > overlap_) {
    pending_.erase(pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(overlap_));
  }
  delivered_ = true;
  return batch;
}

void GifAnimationOptimizer::OptimizeBatch() {
  // The layers are made before anything changes, so that a batch that throws leaves its frames
  // waiting.
  std::vector<Magick::Image> layers = OptimizeFrames(&pending_, delivered_ ? overlap_ : 0, false);
  Batch batch = TakeBatch();
  // Every input picture but the carried-over ones is released here, before the layers go on.
  batch.frames.clear();
  Deliver(batch.index, &layers);
}

void GifAnimationOptimizer::Deliver(size_t index, std::vector<Magick::Image>* frames) {
  if (sink_) {
    sink_(index, frames);
  } else {
    optimized_.insert(optimized_.end(), frames->begin(), frames->end());
  }
}

void GifAnimationOptimizer::Submit(Batch batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return in_flight_ < max_in_flight_ || failure_; });
  if (failure_) {
    lock.unlock();
    RethrowFailure();
  }
  ++in_flight_;
  queue_.push_back(std::move(batch));
  lock.unlock();
  changed_.notify_all();
}

void GifAnimationOptimizer::RethrowFailure() {
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure = std::move(failure_);
    failure_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void GifAnimationOptimizer::Work() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    std::exception_ptr failure;
    try {
      std::vector<Magick::Image> layers = OptimizeFrames(&batch.frames, batch.skip, true);
      Deliver(batch.index, &layers);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure && !failure_) failure_ = failure;
      --in_flight_;
    }
    changed_.notify_all();
  }
}

void GifAnimationOptimizer::Finish() {
  RethrowFailure();
  if (pending_.size() > overlap_ || (!delivered_ && !pending_.empty())) {
    if (threads_.empty()) {
      OptimizeBatch();
    } else {
      Submit(TakeBatch());
    }
  }
  pending_.clear();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return in_flight_ == 0; });
  }
  delivered_ = false;
  next_index_ = 0;
  RethrowFailure();
}

void GifAnimationOptimizer::GetOptimized(std::vector<Magick::Image>* optimized) {
  assert(optimized != nullptr);
  Finish();
  *optimized = optimized_;
  optimized_.clear();
}

}  // namespace velmora
