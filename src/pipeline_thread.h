// The thread on which a recording's graph and encoder run, so that the track callbacks on the
// worker thread only copy their media out and hand it over. Tasks run one at a time in the order
// they were posted. The queue is short and bounded: Post waits while `capacity` tasks are queued
// or running, so what waits for the encoder (and the memory it holds) never grows past that. A
// poster that must not wait asks for room first and hears when there is some. The media tasks
// (Post) may be dropped before they begin, when a recording has to end by a deadline; the small
// tasks of PostUnbounded (sound, the close) never wait for room and are never dropped.
//
// Owned by RecorderPipeline. Posted to and waited for from one thread at a time (the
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
#include "thread_checker.h"

namespace velmora {

class PipelineThread {
 public:
  PipelineThread(const pp::InstanceHandle& instance, int capacity);
  // Runs what is still queued, then joins.
  ~PipelineThread();
  PipelineThread(const PipelineThread&) = delete;
  PipelineThread& operator=(const PipelineThread&) = delete;

  bool Start();
  // True when a Post would not wait now. Otherwise `notice` is kept (in place of one kept
  // before) and called once, on the pipeline thread, as soon as a task has ended and left room.
  bool HasRoom(std::function<void()> notice);
  // Queues the media `task` behind the earlier ones; waits first while `capacity` tasks are
  // queued or running.
  void Post(std::function<void()> task);
  // Queues a task that must run, at once, whatever the queue holds.
  void PostUnbounded(std::function<void()> task);
  // Drops the media tasks that have not begun; the number dropped.
  int DropMedia();
  // Waits until every task posted so far has run.
  void WaitIdle();
  // The same for at most `limit`; false when tasks are still queued or running then.
  bool WaitIdleFor(std::chrono::milliseconds limit);

  // While held, no media task begins (an encoder that makes no headway): a test's way to keep the
  // pipeline behind.
  void HoldMediaForTesting(bool hold);

 private:
  struct Task {
    std::function<void()> run;
    bool media = true;
  };
  void Queue(Task task, bool wait_for_room);
  void RunNext(int32_t result);

  // With mutex_ held.
  bool HasRoomLocked() const;
  bool IdleLocked() const { return tasks_.empty() && !running_ && !notifying_; }

  const int capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: the tasks not yet begun, whether one is running, and who waits for room
  // without waiting.
  std::deque<Task> tasks_;
  bool running_ = false;
  // A room notice is being called, outside the lock.
  bool notifying_ = false;
  bool held_ = false;
  std::function<void()> room_notice_;
  pp::SimpleThread thread_;
  pp::CompletionCallbackFactory<PipelineThread, pp::ThreadSafeThreadTraits> callback_factory_;
  // The posting side's one thread. PostUnbounded and WaitIdle go unchecked: the recorder's hook
  // that waits for the encoder uses them from a test's thread while the worker thread is idle.
  ThreadChecker poster_thread_;
};

}  // namespace velmora

#endif  // VELMORA_PIPELINE_THREAD_H_
