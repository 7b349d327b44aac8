#include "pipeline_thread.h"

#include <cassert>
#include <utility>

namespace velmora {

PipelineThread::PipelineThread(const pp::InstanceHandle& instance, int capacity)
    : capacity_(capacity), thread_(instance), callback_factory_(this) {
  assert(capacity_ > 0);
}

PipelineThread::~PipelineThread() {
  HoldMediaForTesting(false);
  WaitIdle();
  // A quit drops the loop's work still waiting; there is none once the queue is empty.
  thread_.Join();
}

bool PipelineThread::Start() { return thread_.Start(); }

bool PipelineThread::HasRoomLocked() const {
  return static_cast<int>(tasks_.size()) + (running_ ? 1 : 0) < capacity_;
}

bool PipelineThread::HasRoom(std::function<void()> notice) {
  VELMORA_DCHECK_THREAD(poster_thread_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (HasRoomLocked()) return true;
  room_notice_ = std::move(notice);
  return false;
}

void PipelineThread::Post(std::function<void()> task) {
  VELMORA_DCHECK_THREAD(poster_thread_);
  Queue({std::move(task), true}, true);
}

void PipelineThread::PostUnbounded(std::function<void()> task) {
  Queue({std::move(task), false}, false);
}

void PipelineThread::Queue(Task task, bool wait_for_room) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait_for_room) changed_.wait(lock, [this] { return HasRoomLocked(); });
    tasks_.push_back(std::move(task));
  }
  // One run per task, each taking the oldest: the loop keeps them in posting order.
  thread_.message_loop().PostWork(callback_factory_.NewCallback(&PipelineThread::RunNext), 0);
}

int PipelineThread::DropMedia() {
  VELMORA_DCHECK_THREAD(poster_thread_);
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->media) {
        dropped.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // What the dropped tasks held goes outside the lock; the room they leave is posters' to take.
  const int count = static_cast<int>(dropped.size());
  dropped.clear();
  changed_.notify_all();
  // A task that waited behind a held one may begin now.
  thread_.message_loop().PostWork(callback_factory_.NewCallback(&PipelineThread::RunNext), 0);
  return count;
}

void PipelineThread::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return IdleLocked(); });
}

bool PipelineThread::WaitIdleFor(std::chrono::milliseconds limit) {
  VELMORA_DCHECK_THREAD(poster_thread_);
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return IdleLocked(); });
}

void PipelineThread::HoldMediaForTesting(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = hold;
  }
  if (!hold) {
    thread_.message_loop().PostWork(callback_factory_.NewCallback(&PipelineThread::RunNext), 0);
  }
}

void PipelineThread::RunNext(int32_t) {
  // A run may find its task dropped, or begun by an earlier run once a hold ended: each run takes
  // what may begin, until the queue is empty or held.
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty() || running_ || (held_ && tasks_.front().media)) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      running_ = true;
    }
    task.run();
    // What the task held goes before the poster hears that it is done.
    task.run = nullptr;
    std::function<void()> notice;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      // A task's end always leaves room: while one runs, Post keeps the queue below the bound.
      notice = std::move(room_notice_);
      room_notice_ = nullptr;
      // The thread is not idle until the notice has run: whoever waits for idle may then destroy
      // what the notice uses.
      notifying_ = static_cast<bool>(notice);
    }
    changed_.notify_all();
    if (notice) {
      notice();
      notice = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        notifying_ = false;
      }
      changed_.notify_all();
    }
  }
}

}  // namespace velmora
