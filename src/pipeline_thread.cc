#include "pipeline_thread.h"

#include <cassert>
#include <utility>

namespace velmora {

PipelineThread::PipelineThread(const pp::InstanceHandle& instance, int capacity)
    : capacity_(capacity), thread_(instance), callback_factory_(this) {
  assert(capacity_ > 0);
}

PipelineThread::~PipelineThread() {
  WaitIdle();
  // A quit drops the loop's work still waiting; there is none once the queue is empty.
  thread_.Join();
}

bool PipelineThread::Start() { return thread_.Start(); }

bool PipelineThread::HasRoomLocked() const {
  return static_cast<int>(tasks_.size()) + (running_ ? 1 : 0) < capacity_;
}

bool PipelineThread::HasRoom(std::function<void()> notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (HasRoomLocked()) return true;
  room_notice_ = std::move(notice);
  return false;
}

void PipelineThread::Post(std::function<void()> task) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return HasRoomLocked(); });
    tasks_.push_back(std::move(task));
  }
  // One run per task, each taking the oldest: the loop keeps them in posting order.
  thread_.message_loop().PostWork(callback_factory_.NewCallback(&PipelineThread::RunNext), 0);
}

void PipelineThread::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return tasks_.empty() && !running_; });
}

void PipelineThread::RunNext(int32_t) {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) return;
    task = std::move(tasks_.front());
    tasks_.pop_front();
    running_ = true;
  }
  task();
  // What the task held goes before the poster hears that it is done.
  task = nullptr;
  std::function<void()> notice;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    // A task's end always leaves room: while one runs, Post keeps the queue below the bound.
    notice = std::move(room_notice_);
    room_notice_ = nullptr;
  }
  changed_.notify_all();
  if (notice) notice();
}

}  // namespace velmora
