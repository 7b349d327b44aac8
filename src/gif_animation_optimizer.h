// Collects the frames of an animated GIF and optimises them in batches while the animation is
// still being made, so that the end only has the last partial batch left to do. Each batch runs
// layer optimisation, reduces every new frame to a palette without dithering and makes unchanged
// pixels transparent. The palette has 256 colours, or 255 in a frame that gets transparent pixels,
// so that every frame fits a GIF colour table with its transparency. Consecutive batches overlap
// by one frame: the last frame of a batch starts the next one, so the next batch's first new
// frame is optimised against it.
//
// One batch does not need the result of another, so batches may be optimised on a thread of
// their own beside the caller, one after the other in animation order, with a few more threads
// reducing the layers of a batch at once; each batch then goes to a sink on that thread. The
// frames are the same as with every batch optimised in the caller.
//
// Owned by GifVideoWriter. Its methods are called on the editing worker's worker thread only; the
// sink runs on the optimiser's batch thread when it has one.
#ifndef VELMORA_GIF_ANIMATION_OPTIMIZER_H_
#define VELMORA_GIF_ANIMATION_OPTIMIZER_H_

// Before Magick++.h, which otherwise declares the assertion machinery inside its own namespace.
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <Magick++.h>

#include "gif_worker_pool.h"
#include "large_picture_heap.h"
#include "page_allocator.h"
#include "thread_checker.h"

namespace velmora {

class GifAnimationOptimizer {
 public:
  // Takes the new frames of each batch in animation order, and the pool to share work out on.
  // May throw Magick::Exception, which fails the batch.
  using BatchSink = std::function<void(std::vector<Magick::Image>* frames, GifWorkerPool* pool)>;
  // Packed pixels of a waiting picture, in pages of their own: they outlive many of the batches'
  // short-lived images, among which they would fragment the heap.
  using Pixels = std::vector<uint8_t, PageAllocator<uint8_t>>;

  // Batches run in AddFrame as they fill, and their frames collect in the optimiser.
  GifAnimationOptimizer();
  // Every batch goes to `sink` instead. With `threads` 0 batches run in AddFrame as they fill;
  // with more, on a thread of their own with `threads` - 1 helpers, and AddFrame waits only when
  // a full batch finds the previous one still running. While any optimiser with a batch thread
  // exists, the process's heap keeps large blocks and freed memory for the batches; once the last
  // one is gone, glibc's default settings hold again.
  GifAnimationOptimizer(int threads, BatchSink sink);
  // Stops the threads after the batch that is running; a batch that waits is dropped.
  ~GifAnimationOptimizer();
  GifAnimationOptimizer(const GifAnimationOptimizer&) = delete;
  GifAnimationOptimizer& operator=(const GifAnimationOptimizer&) = delete;

  // Takes a full picture with its animation delay set; may start a batch. Throws Magick::Exception
  // when ImageMagick fails, or when a batch on the batch thread has failed since the last call. A
  // failed batch that runs here leaves its frames waiting for the final one.
  void AddFrame(Magick::Image frame);
  // The same for a picture of packed 8-bit RGB rows without padding (`width` x `height` x 3
  // bytes) that shows for `delay` hundredths of a second. It waits for its batch as it is, in
  // less than half the memory of ImageMagick's 16-bit pixels, and becomes an image when its
  // batch starts.
  void AddFrame(Pixels rgb, size_t width, size_t height, size_t delay);

  // Optimises the frames waiting in `pending_`, here and now.
  void OptimizeBatch();

  // Hands over the frames optimised since the last hand-over, in animation order, and keeps
  // collecting: the carried-over frame stays for the next batch. Lets the owner encode finished
  // frames as it goes instead of holding every frame's pixels until the end.
  void TakeOptimized(std::vector<Magick::Image>* optimized);

  // Runs the final batch if frames are still waiting and waits until every batch has been
  // optimised and handed on. Throws Magick::Exception when ImageMagick failed in any batch.
  void Finish();

  // Finish, then hands every optimised frame not yet taken over in animation order and empties
  // the optimiser.
  void GetOptimized(std::vector<Magick::Image>* optimized);

  // Frames that start a batch.
  size_t batch_size() const { return batch_size_; }

 private:
  // A frame waiting for its batch: an image, or the packed pixels of one. Moved, never copied,
  // when the list grows.
  struct Frame {
    std::unique_ptr<Magick::Image> image;
    Pixels rgb;
    size_t width = 0;
    size_t height = 0;
    size_t delay = 0;
  };

  // Appends a frame; starts a batch when it fills one.
  void Add(Frame frame);
  // The new frames of `frames` (from index `skip` on), optimised. With `release_frames`, `frames`
  // is emptied as soon as the layers are made.
  std::vector<Magick::Image> OptimizeFrames(std::vector<Frame>* frames, size_t skip,
                                            bool release_frames);
  void Deliver(std::vector<Magick::Image>* frames);
  // Hands the waiting frames to the batch thread, after the previous batch is done; keeps the
  // carried-over frames.
  void Submit();
  // Throws what a batch on the batch thread threw, once.
  void RethrowFailure();
  void Work();

  // Frames waiting for the next batch; between batches, the last `overlap_` frames of the
  // previous batch as they were added.
  std::vector<Frame> pending_;
  // Optimised frames, in animation order, when there is no sink.
  std::vector<Magick::Image> optimized_;
  size_t batch_size_;
  size_t overlap_;
  // A batch has been made, so the next one starts with frames already delivered.
  bool delivered_;
  BatchSink sink_;
  GifWorkerPool pool_;

  // Shared with the batch thread, under `mutex_`: the batch handed over and not yet finished.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  std::vector<Frame> batch_;
  size_t batch_skip_ = 0;
  std::exception_ptr failure_;
  bool stopping_ = false;
  // The heap settings for the batches, while the batch thread runs.
  std::optional<LargePictureHeap> heap_;
  // Last, so that it starts once everything it uses is there.
  std::unique_ptr<std::thread> thread_;
  // The caller's side: the worker thread.
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_GIF_ANIMATION_OPTIMIZER_H_
