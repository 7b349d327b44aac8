#include "gif_animation_optimizer.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <mutex>
#include <utility>

#include "gif_transparency_optimizer.h"
#include "utils.h"

namespace velmora {

namespace {

using MagickCore::Quantum;

// Colours within 5 of 255 count as equal. ImageMagick here counts in 16-bit quanta, so the
// tolerance is scaled to the same share of full scale.
constexpr double kColorFuzz = 5.0 / 255.0 * QuantumRange;
constexpr size_t kPaletteColors = 256;

}  // namespace

GifAnimationOptimizer::GifAnimationOptimizer()
    : batch_size_(10), overlap_(1), delivered_(false), pool_(0) {
  EnsureMagickInitialized();
}

GifAnimationOptimizer::GifAnimationOptimizer(int threads, BatchSink sink)
    : batch_size_(10),
      overlap_(1),
      delivered_(false),
      sink_(std::move(sink)),
      pool_(threads > 1 ? threads - 1 : 0) {
  EnsureMagickInitialized();
  if (threads <= 0) return;
  // Each thread that allocates would otherwise get a heap of its own, and what ImageMagick frees
  // there stays with that thread: with a batch's pixel caches spread over several heaps, a
  // 640x360 export's peak memory was some 40 MB higher, and fresh pages cost more time than the
  // shared heap's lock. Every batch needs some tens of MB of pictures for a moment: handed back
  // to the system after each batch and taken again page by page for the next, those page faults
  // took four times as long as layer optimisation itself.
  heap_.emplace(LargePictureHeap::Heaps::kShared);
  thread_ = std::make_unique<std::thread>(&GifAnimationOptimizer::Work, this);
}

GifAnimationOptimizer::~GifAnimationOptimizer() {
  if (!thread_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_->join();
  // What the batches kept of the heap goes back to the system now that they are over.
  heap_.reset();
}

void GifAnimationOptimizer::AddFrame(Magick::Image frame) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  RethrowFailure();
  frame.colorFuzz(kColorFuzz);
  frame.quantizeDither(false);
  Frame waiting;
  waiting.image = std::make_unique<Magick::Image>(std::move(frame));
  Add(std::move(waiting));
}

void GifAnimationOptimizer::AddFrame(Pixels rgb, size_t width, size_t height, size_t delay) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  RethrowFailure();
  Frame waiting;
  waiting.rgb = std::move(rgb);
  waiting.width = width;
  waiting.height = height;
  waiting.delay = delay;
  Add(std::move(waiting));
}

void GifAnimationOptimizer::Add(Frame frame) {
  pending_.reserve(batch_size_);
  pending_.push_back(std::move(frame));
  if (pending_.size() != batch_size_) return;
  if (thread_) {
    Submit();
  } else {
    OptimizeBatch();
  }
}

std::vector<Magick::Image> GifAnimationOptimizer::OptimizeFrames(std::vector<Frame>* frames,
                                                                 size_t skip, bool release_frames) {
  std::vector<Magick::Image> images;
  images.reserve(frames->size());
  for (const Frame& frame : *frames) {
    if (frame.image) {
      images.push_back(*frame.image);
      continue;
    }
    Magick::Image image;
    image.read(frame.width, frame.height, "RGB", Magick::CharPixel, frame.rgb.data());
    image.animationDelay(frame.delay);
    image.colorFuzz(kColorFuzz);
    image.quantizeDither(false);
    images.push_back(std::move(image));
  }
  if (release_frames) frames->clear();
  std::vector<Magick::Image> result;
  Magick::optimizeImageLayers(&result, images.begin(), images.end());
  images.clear();
  if (result.size() <= skip) return {};
  result.erase(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(skip));
  // Each layer is an image of its own: they are reduced at once.
  pool_.ParallelFor(result.size(), [&result](size_t i) {
    Magick::Image& layer = result[i];
    // The new layers are ImageMagick's own images and do not carry the settings of the frames
    // they were made from.
    layer.quantizeDither(false);
    if (i == 0) {
      layer.quantizeColors(kPaletteColors);
    } else {
      // Transparency optimisation makes pixels of every layer but the first transparent, and
      // in a GIF colour table transparency takes an entry of its own. With one colour fewer the
      // frame keeps exactly its colours in the file; with a full palette the GIF coder would
      // have to reduce it once more, which merged colours by up to a quarter of full scale.
      layer.quantizeColors(kPaletteColors - 1);
      layer.quantize();
    }
    layer.type(Magick::PaletteType);
  });
  OptimizeTransparency(result.begin(), result.end());
  return result;
}

void GifAnimationOptimizer::OptimizeBatch() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  // The layers are made before anything changes, so that a batch that throws leaves its frames
  // waiting.
  std::vector<Magick::Image> layers = OptimizeFrames(&pending_, delivered_ ? overlap_ : 0, false);
  // Only the carried-over frames may outlive the batch: every other input picture is released
  // here, before the layers go on.
  if (pending_.size() > overlap_) {
    pending_.erase(pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(overlap_));
  }
  delivered_ = true;
  Deliver(&layers);
}

void GifAnimationOptimizer::Deliver(std::vector<Magick::Image>* frames) {
  if (frames->empty()) return;
  if (sink_) {
    sink_(frames, &pool_);
  } else {
    optimized_.insert(optimized_.end(), frames->begin(), frames->end());
  }
}

void GifAnimationOptimizer::Submit() {
  std::unique_lock<std::mutex> lock(mutex_);
  // One batch at a time beside the caller: the frames in memory stay those of the batch that
  // runs and of the one being collected.
  changed_.wait(lock, [this] { return !busy_; });
  if (failure_) {
    lock.unlock();
    RethrowFailure();
  }
  busy_ = true;
  batch_ = std::move(pending_);
  batch_skip_ = delivered_ ? overlap_ : 0;
  // The caller keeps what it needs of the batch, the carried-over frames, under the lock, so that
  // it is done with every picture of the batch before the batch thread may release it. The
  // carried-over images stay shared with the batch thread, which only reads them, until the next
  // batch or Finish waits for it; packed pixels are copied.
  pending_.clear();
  const size_t carried_count = std::min(overlap_, batch_.size());
  for (auto frame = batch_.end() - static_cast<std::ptrdiff_t>(carried_count);
       frame != batch_.end(); ++frame) {
    Frame carried;
    if (frame->image) carried.image = std::make_unique<Magick::Image>(*frame->image);
    carried.rgb = frame->rgb;
    carried.width = frame->width;
    carried.height = frame->height;
    carried.delay = frame->delay;
    pending_.push_back(std::move(carried));
  }
  delivered_ = true;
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
  GifWorkerPool::KeepImageMagickSerial();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !batch_.empty(); });
    if (stopping_) return;
    std::vector<Frame> frames = std::move(batch_);
    batch_.clear();
    const size_t skip = batch_skip_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      std::vector<Magick::Image> layers = OptimizeFrames(&frames, skip, true);
      Deliver(&layers);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    busy_ = false;
    changed_.notify_all();
  }
}

void GifAnimationOptimizer::TakeOptimized(std::vector<Magick::Image>* optimized) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  assert(optimized != nullptr);
  optimized->swap(optimized_);
  optimized_.clear();
}

void GifAnimationOptimizer::Finish() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  RethrowFailure();
  if (pending_.size() > overlap_ || (!delivered_ && !pending_.empty())) {
    if (thread_) {
      Submit();
    } else {
      OptimizeBatch();
    }
  }
  if (thread_) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
  }
  // Only now: the batch thread may still have been reading the carried-over frames.
  pending_.clear();
  delivered_ = false;
  RethrowFailure();
}

void GifAnimationOptimizer::GetOptimized(std::vector<Magick::Image>* optimized) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  assert(optimized != nullptr);
  Finish();
  *optimized = optimized_;
  optimized_.clear();
}

}  // namespace velmora
