/*
 * Runs a per-thread task loop whose pending work sits in a map keyed by due time and then posting
 * sequence, so the earliest-due task runs first and ties run in posting order. MessageLoop handles
 * reach one shared MessageLoopImpl through Resource. A thread must attach a loop before Run, and
 * Run refuses any other thread. PostWork and PostQuit may come from any thread and wake the runner
 * through the condition variable. The impl is also a clock client: it reports its next due time
 * and whether it is idle, and wakes when the clock moves.
 */
#include "ppapi/cpp/message_loop.h"

#include <chrono>
#include <memory>

#include "message_loop_impl.h"
#include "ppapi/c/pp_errors.h"
#include "stand_in/clock.h"

namespace pp {
namespace internal {
namespace {

// The loop attached to this thread, or a null handle when none is; AttachToCurrentThread checks it
// and DetachCurrentLoop restores the null handle.
thread_local MessageLoop current_loop;

}  // namespace

// Registering lets the clock call NextDueTime, IsIdle and ClockChanged; the destructor unregisters
// before the members go.
MessageLoopImpl::MessageLoopImpl() { stand_in::AddClockClient(this); }

MessageLoopImpl::~MessageLoopImpl() { stand_in::RemoveClockClient(this); }

int32_t MessageLoopImpl::Attach() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A loop attaches once; any later Attach, from any thread, fails until Detach clears the flag.
  if (attached_) return PP_ERROR_INPROGRESS;
  attached_ = true;
  owner_ = std::this_thread::get_id();
  return PP_OK;
}

void MessageLoopImpl::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = false;
}

int32_t MessageLoopImpl::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!attached_ || owner_ != std::this_thread::get_id()) return PP_ERROR_WRONG_THREAD;
  if (running_) return PP_ERROR_INPROGRESS;
  running_ = true;
  // From here running_ alone keeps WillRun true, so the expectation set by ExpectRunner is no
  // longer needed.
  expected_ = false;
  stand_in::NoteClockClientActivity();
  while (!quit_) {
    if (tasks_.empty()) {
      // PostWork, PostQuit and ClockChanged notify; the continue rechecks quit_ and the queue,
      // which also covers spurious wakeups.
      changed_.wait(lock);
      continue;
    }
    const auto first = tasks_.begin();
    const int64_t now = stand_in::NowNanoseconds();
    // begin() holds the smallest key: the earliest due time, then the lowest sequence.
    const int64_t due = first->first.first;
    if (due > now) {
      if (stand_in::ClockIsManual()) {
        changed_.wait(lock);  // the manual clock wakes the loop when it moves
      } else {
        // For example, a task due at 3,000,000 ns with now at 1,000,000 ns waits at most 2 ms; an
        // earlier post wakes it sooner and the loop looks again.
        changed_.wait_for(lock, std::chrono::nanoseconds(due - now));
      }
      continue;
    }
    // The task is taken out and erased before unlocking, so other threads, and the task itself,
    // can post to this loop while it runs; executing_ makes IsIdle report busy meanwhile.
    CompletionCallback task = std::move(first->second);
    tasks_.erase(first);
    executing_ = true;
    lock.unlock();
    stand_in::NoteClockClientActivity();
    task.Run(PP_OK);
    task = CompletionCallback();  // what the task holds goes before the loop looks again
    lock.lock();
    executing_ = false;
    stand_in::NoteClockClientActivity();
  }
  // A quit drops the work still waiting, so that nothing queued holds up a join.
  auto dropped = std::move(tasks_);
  // A moved-from map is in a valid but unspecified state, so clearing it guarantees an empty queue
  // for a later Run.
  tasks_.clear();
  // Resetting quit_ lets the loop run and accept work again, unless destroyed_ is set, which keeps
  // PostWork failing.
  quit_ = false;
  running_ = false;
  lock.unlock();
  // The dropped callbacks are destroyed only after the mutex is released, so anything their
  // destruction does cannot block on this loop's lock.
  dropped.clear();
  stand_in::NoteClockClientActivity();
  return PP_OK;
}

int32_t MessageLoopImpl::PostWork(const CompletionCallback& callback, int64_t delay_ms) {
  if (callback.is_null()) return PP_ERROR_BADARGUMENT;
  // Negative delays count as zero, so the task is due at once.
  if (delay_ms < 0) delay_ms = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_ || quit_) return PP_ERROR_FAILED;
    // For example, a 5 ms delay gives a due time of now plus 5,000,000 ns; next_sequence_ keeps
    // equal due times distinct.
    const int64_t due = stand_in::NowNanoseconds() + delay_ms * 1000000;
    tasks_.emplace(std::make_pair(due, next_sequence_++), callback);
  }
  changed_.notify_all();
  stand_in::NoteClockClientActivity();
  return PP_OK;
}

int32_t MessageLoopImpl::PostQuit(bool should_destroy) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    // destroyed_ stays set after Run resets quit_, so a destroying quit refuses work for good.
    if (should_destroy) destroyed_ = true;
  }
  changed_.notify_all();
  stand_in::NoteClockClientActivity();
  return PP_OK;
}

void MessageLoopImpl::ExpectRunner(bool expected) {
  std::lock_guard<std::mutex> lock(mutex_);
  expected_ = expected;
}

bool MessageLoopImpl::NextDueTime(int64_t* due_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The clock learns no due time from a loop that will not run or has nothing queued.
  if (!WillRun() || tasks_.empty()) return false;
  *due_ns = tasks_.begin()->first.first;
  return true;
}

bool MessageLoopImpl::IsIdle(int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (executing_) return false;
  if (!WillRun()) return true;
  // Idle means no task is running and nothing is due by now_ns; a loop that will not run counts as
  // idle whatever it holds.
  return tasks_.empty() || tasks_.begin()->first.first > now_ns;
}

void MessageLoopImpl::ClockChanged() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

// A null handle gives a null pointer.
MessageLoopImpl* ImplOf(const MessageLoop& loop) {
  return static_cast<MessageLoopImpl*>(loop.object().get());
}

}  // namespace internal

MessageLoop::MessageLoop() = default;

// Each such handle creates a new loop; copies of the handle share it.
MessageLoop::MessageLoop(const InstanceHandle& instance)
    : Resource(std::make_shared<internal::MessageLoopImpl>()) {}

MessageLoop::MessageLoop(const MessageLoop& other) = default;
MessageLoop& MessageLoop::operator=(const MessageLoop& other) = default;
MessageLoop::~MessageLoop() = default;

MessageLoop MessageLoop::GetCurrent() { return internal::current_loop; }

int32_t MessageLoop::AttachToCurrentThread() {
  if (is_null()) return PP_ERROR_BADRESOURCE;
  // A thread holds at most one loop.
  if (!internal::current_loop.is_null()) return PP_ERROR_INPROGRESS;
  const int32_t result = internal::ImplOf(*this)->Attach();
  // The thread records the loop only after Attach succeeds.
  if (result == PP_OK) internal::current_loop = *this;
  return result;
}

int32_t MessageLoop::Run() {
  if (is_null()) return PP_ERROR_BADRESOURCE;
  return internal::ImplOf(*this)->Run();
}

int32_t MessageLoop::PostWork(const CompletionCallback& callback, int64_t delay_ms) {
  if (is_null()) return PP_ERROR_BADRESOURCE;
  return internal::ImplOf(*this)->PostWork(callback, delay_ms);
}

int32_t MessageLoop::PostQuit(bool should_destroy) {
  if (is_null()) return PP_ERROR_BADRESOURCE;
  return internal::ImplOf(*this)->PostQuit(should_destroy);
}

namespace internal {

// Used by SimpleThread: the thread's end lets go of its loop.
void DetachCurrentLoop() {
  // Clearing the thread_local drops this thread's handle to the loop.
  if (current_loop.is_null()) return;
  ImplOf(current_loop)->Detach();
  current_loop = MessageLoop();
}

}  // namespace internal
}  // namespace pp
