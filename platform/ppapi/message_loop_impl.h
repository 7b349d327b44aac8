// The loop behind `pp::MessageLoop` handles, shared with `pp::SimpleThread`.
#ifndef PLATFORM_PPAPI_MESSAGE_LOOP_IMPL_H_
#define PLATFORM_PPAPI_MESSAGE_LOOP_IMPL_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "ppapi/cpp/completion_callback.h"
#include "ppapi/cpp/message_loop.h"
#include "ppapi/cpp/resource.h"
#include "stand_in/clock.h"

namespace pp {
namespace internal {

class MessageLoopImpl : public ResourceObject, public stand_in::ClockClient {
 public:
  MessageLoopImpl();
  ~MessageLoopImpl() override;

  int32_t Attach();
  void Detach();
  int32_t Run();
  int32_t PostWork(const CompletionCallback& callback, int64_t delay_ms);
  int32_t PostQuit(bool should_destroy);
  // A thread is on its way to run this loop (its work counts for the manual clock from now on).
  void ExpectRunner(bool expected);

  bool NextDueTime(int64_t* due_ns) override;
  bool IsIdle(int64_t now_ns) override;
  void ClockChanged() override;

 private:
  bool WillRun() const { return (running_ || expected_) && !quit_; }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Ordered by due time, then by posting order.
  std::map<std::pair<int64_t, uint64_t>, CompletionCallback> tasks_;
  uint64_t next_sequence_ = 0;
  bool attached_ = false;
  std::thread::id owner_;
  bool running_ = false;
  bool expected_ = false;
  bool executing_ = false;
  bool quit_ = false;
  bool destroyed_ = false;
};

// The loop behind a handle (null for the null loop).
MessageLoopImpl* ImplOf(const MessageLoop& loop);
// The calling thread lets go of its loop (a thread's end).
void DetachCurrentLoop();

}  // namespace internal
}  // namespace pp

#endif  // PLATFORM_PPAPI_MESSAGE_LOOP_IMPL_H_
