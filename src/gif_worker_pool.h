// A few threads that share out the independent pieces of one step of a GIF batch (reducing each
// layer to a palette, encoding each frame) with the thread that asks for the step.
//
// ImageMagick starts an OpenMP team as large as its thread limit on every thread that calls it:
// the pool's threads beside each other would each start one, keep the machine far busier than
// its cores and gain nothing on pictures of this size. The pool's threads therefore keep
// ImageMagick to a team of one on themselves (KeepImageMagickSerial). ImageMagick's thread limit
// and the process-wide OpenMP settings are left alone: it sizes its per-thread buffers by them,
// and changing them while other threads use ImageMagick lets a thread index past a buffer that
// was sized for fewer threads.
//
// Owned by GifAnimationOptimizer. ParallelFor may be called on any thread, one call at a time.
#ifndef VELMORA_GIF_WORKER_POOL_H_
#define VELMORA_GIF_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

class GifWorkerPool {
 public:
  // `helpers` threads besides the caller; with 0 every piece runs on the caller.
  explicit GifWorkerPool(int helpers);
  ~GifWorkerPool();
  GifWorkerPool(const GifWorkerPool&) = delete;
  GifWorkerPool& operator=(const GifWorkerPool&) = delete;

  // Runs `work` once for each index below `count`, on the caller and the helpers, and returns
  // when all have finished. When pieces throw, the other pieces still run and the first
  // exception is thrown here.
  void ParallelFor(size_t count, const std::function<void(size_t)>& work);

  // From now on ImageMagick's parallel loops run on the calling thread alone. Only this thread's
  // own OpenMP settings change: with dynamic adjustment on, OpenMP never gives a loop more threads
  // than the thread's own setting, not even a loop that asks for more, so that a team is never
  // larger than the buffers that ImageMagick sized by its unchanged limit.
  static void KeepImageMagickSerial();

 private:
  // Takes indexes of the current job until none is left; the first exception goes to `failure_`.
  void RunPieces(std::unique_lock<std::mutex>* lock);
  void Help();

  std::mutex mutex_;
  std::condition_variable changed_;
  // The current job, under `mutex_`.
  const std::function<void(size_t)>* work_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t running_ = 0;
  // Counts jobs, so that a helper takes part in each job at most once.
  size_t job_ = 0;
  std::exception_ptr failure_;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace velmora

#endif  // VELMORA_GIF_WORKER_POOL_H_
