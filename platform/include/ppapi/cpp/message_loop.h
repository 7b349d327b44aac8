// A queue of work that one thread runs. Work runs one task at a time; tasks without a delay run in
// posting order, delayed tasks when they come due on the platform clock, ties in posting order. A
// quit ends `Run` once the task that is running returns; tasks still waiting are dropped, not run.
// Any thread may post; `Run` runs on the thread the loop is attached to. Copies refer to the same
// loop.
#ifndef PPAPI_CPP_MESSAGE_LOOP_H_
#define PPAPI_CPP_MESSAGE_LOOP_H_

#include <cstdint>

#include "ppapi/cpp/completion_callback.h"
#include "ppapi/cpp/instance_handle.h"
#include "ppapi/cpp/resource.h"

namespace pp {

class MessageLoop : public Resource {
 public:
  // The null loop: every call fails.
  MessageLoop();
  // A new loop, not yet attached to a thread; work may be posted to it already.
  explicit MessageLoop(const InstanceHandle& instance);
  MessageLoop(const MessageLoop& other);
  MessageLoop& operator=(const MessageLoop& other);
  ~MessageLoop() override;

  // The loop attached to the calling thread, or the null loop.
  static MessageLoop GetCurrent();

  // Makes this the calling thread's loop. PP_ERROR_INPROGRESS when the thread has a loop already
  // or this loop belongs to another thread; PP_ERROR_BADRESOURCE for the null loop.
  int32_t AttachToCurrentThread();
  // Runs work until a quit; only on the attached thread. PP_ERROR_WRONG_THREAD elsewhere,
  // PP_ERROR_INPROGRESS when it is running already.
  int32_t Run();
  // Runs `callback` with PP_OK on the loop's thread once `delay_ms` have passed on the platform
  // clock (a negative delay counts as 0). PP_ERROR_BADARGUMENT for a null callback,
  // PP_ERROR_FAILED once the loop was told to quit with `should_destroy` (or a quit is pending).
  int32_t PostWork(const CompletionCallback& callback, int64_t delay_ms = 0);
  // Ends `Run` after the running task; waiting tasks are dropped. With `should_destroy` the loop
  // takes no more work.
  int32_t PostQuit(bool should_destroy);
};

}  // namespace pp

#endif  // PPAPI_CPP_MESSAGE_LOOP_H_
