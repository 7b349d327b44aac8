// The thread on which a recording's graph and encoder run, so that the track callbacks on the
// worker thread only copy their media out and hand it over. Tasks run one at a time in the order
// they were posted. The queue is short and bounded: Post waits while `capacity` tasks are queued
// or running, so what waits for the encoder (and the memory it holds) never grows past that. The
// bound may instead follow the tasks' pace: as many as are worked off within a given time, between
// a floor and a ceiling, so that a pipeline that keeps up queues deeper through the encoder's
// uneven moments while a slow one (a loaded machine, an instrumented build) still finishes what
// it holds within about that time.
//
// Owned by the recording instance. Posted to and waited for from one thread at a time (the
// worker thread, or the instance's destruction once that thread is gone); the tasks run on the
// pipeline's own thread and must not post to it or wait for it. A task's data travels with the
// task: tasks and posters share nothing else.
#ifndef VELMORA_PIPELINE_THREAD_H_
#define VELMORA_PIPELINE_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "ppapi/cpp/instance_handle.h"
#include "ppapi/utility/completion_callback_factory.h"
#include "ppapi/utility/threading/simple_thread.h"
#include "work_off_bound.h"

namespace velmora {

class PipelineThread {
 public:
  PipelineThread(const pp::InstanceHandle& instance, int capacity);
  // The bound is the number of tasks of the last ones' typical duration that `work_off` holds,
  // between `capacity` and `max_capacity`; `capacity` until a task has run.
  PipelineThread(const pp::InstanceHandle& instance, int capacity, int max_capacity,
                 std::chrono::microseconds work_off);
  // Runs what is still queued, then joins.
  ~PipelineThread();
  PipelineThread(const PipelineThread&) = delete;
  PipelineThread& operator=(const PipelineThread&) = delete;

  bool Start();
  // Makes room for a burst: Post waits only while `capacity` tasks are queued or running, until
  // the queue has drained back to the ordinary bound. The bound follows the queue down, keeping
  // the ordinary bound's room above it, and falls by one for each task that ends while a poster
  // waits, so that a burst the thread cannot work off does not stay queued.
  void Widen(int capacity);
  // Sets the ceiling of a bound that follows the tasks' pace (not below its floor).
  void LimitCapacity(int max_capacity);
  // Queues `task` behind the earlier ones; waits first while `capacity` tasks are queued or
  // running.
  void Post(std::function<void()> task);
  // Waits until every task posted so far has run.
  void WaitIdle();

 private:
  void RunNext(int32_t result);

  // Guarded by mutex_.
  int Capacity() const { return std::max(bound_.depth(), widened_); }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: the ordinary bound, a burst's wider one (0 without a burst), the tasks not
  // yet begun, whether one is running, and how many posters wait for room.
  WorkOffBound bound_;
  int widened_ = 0;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  int waiting_posters_ = 0;
  pp::SimpleThread thread_;
  pp::CompletionCallbackFactory<PipelineThread, pp::ThreadSafeThreadTraits> callback_factory_;
};

}  // namespace velmora

#endif  // VELMORA_PIPELINE_THREAD_H_
