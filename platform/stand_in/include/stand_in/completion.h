// Stand-in side helpers for completing asynchronous requests: a callback made from a function, and
// a request's callback that remembers the loop of the thread that made the request, so that it
// completes there. Used by the platform objects (media tracks) and by tests.
#ifndef STAND_IN_COMPLETION_H_
#define STAND_IN_COMPLETION_H_

#include <cstdint>
#include <functional>

#include "ppapi/cpp/completion_callback.h"
#include "ppapi/cpp/message_loop.h"

namespace stand_in {

pp::CompletionCallback MakeCallback(std::function<void(int32_t result)> function);

class PendingCompletion {
 public:
  PendingCompletion() = default;
  // Keeps `callback` and the calling thread's message loop (`pp::MessageLoop::GetCurrent`).
  explicit PendingCompletion(const pp::CompletionCallback& callback);

  bool is_null() const { return callback_.is_null(); }
  // The requesting thread had a message loop, so the request can complete.
  bool has_loop() const { return !loop_.is_null(); }
  const pp::MessageLoop& loop() const { return loop_; }

  // Runs the callback with `result` on the requesting thread's loop once `delay_ms` have passed on
  // the platform clock. False (and the callback is dropped) when there is no loop or it takes no
  // more work. The pending completion is null afterwards.
  bool Complete(int32_t result, int64_t delay_ms = 0);

 private:
  pp::CompletionCallback callback_;
  pp::MessageLoop loop_;
};

}  // namespace stand_in

#endif  // STAND_IN_COMPLETION_H_
