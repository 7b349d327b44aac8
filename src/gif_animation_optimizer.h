// Collects the frames of an animated GIF and optimises them in batches while the animation is
// still being made, so that the end only has the last partial batch left to do. Each batch runs
// layer optimisation, reduces every new frame to a 256-colour palette without dithering and makes
// unchanged pixels transparent. Consecutive batches overlap by one frame: the last frame of a
// batch starts the next one, so the next batch's first new frame is optimised against it.
//
// One batch does not depend on the result of another, so batches may be optimised on threads of
// their own beside the caller; each batch then goes, with its number, to a sink that runs on the
// thread that optimised it, and the output is the same as one batch after the other.
//
// Owned by GifVideoWriter. Its methods are called on the editing worker's worker thread only; the
// sink is called on the optimiser's own threads when it has any.
#ifndef VELMORA_GIF_ANIMATION_OPTIMIZER_H_
#define VELMORA_GIF_ANIMATION_OPTIMIZER_H_

// Before Magick++.h, which otherwise declares the assertion machinery inside its own namespace.
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <Magick++.h>

namespace velmora {

class GifAnimationOptimizer {
 public:
  // Takes the new frames of the batch numbered `index` (0, 1, ... in animation order). May throw
  // Magick::Exception, which fails the batch.
  using BatchSink = std::function<void(size_t index, std::vector<Magick::Image>* frames)>;

  // Batches run in AddFrame as they fill, and their frames collect in the optimiser.
  GifAnimationOptimizer();
  // Every batch goes to `sink` instead. With `threads` above 0, batches are optimised on that many
  // threads of their own, and at most that many batches wait or run at once: AddFrame waits for
  // room before it hands over another. ImageMagick is then told to use no threads of its own, for
  // the whole process.
  GifAnimationOptimizer(int threads, BatchSink sink);
  // Stops the threads; batches not yet started are dropped.
  ~GifAnimationOptimizer();
  GifAnimationOptimizer(const GifAnimationOptimizer&) = delete;
  GifAnimationOptimizer& operator=(const GifAnimationOptimizer&) = delete;

  // Takes a full picture with its animation delay set; may start a batch. Throws Magick::Exception
  // when ImageMagick fails, or when a batch on a thread has failed since the last call. A failed
  // batch that runs here leaves its frames waiting for the final one.
  void AddFrame(Magick::Image frame);

  // Optimises the frames waiting in `pending_`, here and now.
  void OptimizeBatch();

  // Runs the final batch if frames are still waiting and waits until every batch has been
  // optimised and handed on. Throws Magick::Exception when ImageMagick failed in any batch.
  void Finish();

  // Finish, then hands every optimised frame collected in the optimiser over in animation order
  // and empties the optimiser.
  void GetOptimized(std::vector<Magick::Image>* optimized);

 private:
  struct Batch {
    size_t index = 0;
    std::vector<Magick::Image> frames;
    // Leading frames that an earlier batch has delivered already.
    size_t skip = 0;
  };

  // The new frames of `frames`, optimised: everything from index `skip` on. With
  // `release_frames`, `frames` is emptied as soon as the layers are made.
  static std::vector<Magick::Image> OptimizeFrames(std::vector<Magick::Image>* frames,
                                                   size_t skip, bool release_frames);
  // Makes a batch of the waiting frames, keeping the carried-over ones for the next.
  Batch TakeBatch();
  void Deliver(size_t index, std::vector<Magick::Image>* frames);
  // Queues a batch for the threads, after waiting for room.
  void Submit(Batch batch);
  // Throws what a batch on a thread threw, once.
  void RethrowFailure();
  void Work();

  // Frames waiting for the next batch; between batches, the last `overlap_` frames of the
  // previous batch as they were added.
  std::vector<Magick::Image> pending_;
  // Optimised frames, in animation order, when there is no sink.
  std::vector<Magick::Image> optimized_;
  size_t batch_size_;
  size_t overlap_;
  // A batch has been made, so the next one starts with frames already delivered.
  bool delivered_;
  size_t next_index_ = 0;
  BatchSink sink_;

  // Shared with the threads, under `mutex_`.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> queue_;
  // Batches queued or running.
  size_t in_flight_ = 0;
  size_t max_in_flight_ = 0;
  std::exception_ptr failure_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmora

#endif  // VELMORA_GIF_ANIMATION_OPTIMIZER_H_
