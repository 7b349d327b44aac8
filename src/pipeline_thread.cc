#include "pipeline_thread.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace velmora {

PipelineThread::PipelineThread(const pp::InstanceHandle& instance, int capacity)
    : PipelineThread(instance, capacity, capacity, std::chrono::microseconds(0)) {}

PipelineThread::PipelineThread(const pp::InstanceHandle& instance, int capacity, int max_capacity,
                               std::chrono::microseconds work_off)
    : bound_(capacity, max_capacity, work_off.count()),
      thread_(instance),
      callback_factory_(this) {
  assert(capacity > 0);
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
    widened_ = std::max(widened_, capacity);
  }
  changed_.notify_all();
}

void PipelineThread::LimitCapacity(int max_capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  bound_.LimitCeiling(max_capacity);
}

void PipelineThread::Post(std::function<void()> task) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto has_room = [this] {
      return static_cast<int>(tasks_.size()) + (running_ ? 1 : 0) < Capacity();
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
  const auto started = std::chrono::steady_clock::now();
  task();
  // What the task held goes before the poster hears that it is done.
  task = nullptr;
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    bound_.TaskRan(took.count());
    const int base = bound_.depth();
    if (widened_ > base) {
      if (waiting_posters_ > 0) --widened_;
      const int queued = static_cast<int>(tasks_.size());
      widened_ = std::min(widened_, queued + base);
    }
    if (widened_ <= base) widened_ = 0;
  }
  changed_.notify_all();
}

}  // namespace velmora
