/*
 * Callers of ParallelFor publish a job under the one mutex and wake the helpers. The caller and
 * the helpers then take indexes from the shared counter in RunPieces, releasing the lock while
 * each piece runs. The caller waits until no piece is running, then clears the job and rethrows
 * the first failure.
 */
#include "gif_worker_pool.h"

#include <omp.h>

#include <utility>

namespace velmora {

GifWorkerPool::GifWorkerPool(int helpers) {
  for (int i = 0; i < helpers; ++i) helpers_.emplace_back(&GifWorkerPool::Help, this);
}

GifWorkerPool::~GifWorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void GifWorkerPool::KeepImageMagickSerial() {
  omp_set_dynamic(1);
  omp_set_num_threads(1);
}

void GifWorkerPool::ParallelFor(size_t count, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  work_ = &work;
  count_ = count;
  next_ = 0;
  failure_ = nullptr;
  ++job_;
  // With a single piece the caller takes it itself, so the helpers are not woken.
  if (count > 1) changed_.notify_all();
  RunPieces(&lock);
  // Helpers may still be inside pieces that they took.
  changed_.wait(lock, [this] { return running_ == 0; });
  work_ = nullptr;
  std::exception_ptr failure = std::move(failure_);
  failure_ = nullptr;
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

void GifWorkerPool::RunPieces(std::unique_lock<std::mutex>* lock) {
  while (next_ < count_) {
    const size_t index = next_++;
    const std::function<void(size_t)>& work = *work_;
    ++running_;
    lock->unlock();
    std::exception_ptr failure;
    try {
      work(index);
    } catch (...) {
      failure = std::current_exception();
    }
    lock->lock();
    --running_;
    if (failure && !failure_) failure_ = failure;
  }
  // Wakes a caller waiting in ParallelFor when the last piece finishes on a helper.
  if (running_ == 0) changed_.notify_all();
}

void GifWorkerPool::Help() {
  KeepImageMagickSerial();
  size_t done_job = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A helper that already ran pieces of this job sees job_ unchanged and sleeps, so it does not
    // enter the same job twice.
    changed_.wait(lock, [&] { return stopping_ || (work_ != nullptr && job_ != done_job); });
    if (stopping_) return;
    done_job = job_;
    RunPieces(&lock);
  }
}

}  // namespace velmora
