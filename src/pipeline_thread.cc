#include "pipeline_thread.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace velmora {

PipelineThread::PipelineThread(const pp::InstanceHandle& instance, int capacity)
    : base_capacity_(capacity), capacity_(capacity), thread_(instance), callback_factory_(this) {
  assert(capacity_ > 0);
}

PipelineThread::~PipelineThread() {
  WaitIdle();
  // A quit drops the loop's work still waiting; there is none once the queue is empty.
  thread_.Join();
}

bool PipelineThread::Start() { return thread_.Start(); }

void PipelineThread::Widen(int capacity) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = std::max(capacity_, capacity);
  }
  changed_.notify_all();
}

void PipelineThread::Post(std::function<void()> task) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto has_room = [this] {
      return static_cast<int>(tasks_.size()) + (running_ ? 1 : 0) < capacity_;
    };
    if (!has_room()) {
      ++waiting_posters_;
      changed_.wait(lock, has_room);
      --waiting_posters_;
    }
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    if (capacity_ > base_capacity_) {
      if (waiting_posters_ > 0) --capacity_;
      const int queued = static_cast<int>(tasks_.size());
      capacity_ = std::max(base_capacity_, std::min(capacity_, queued + base_capacity_));
    }
  }
  changed_.notify_all();
}

}  // namespace velmora
