// A thread with its own message loop: it runs the loop's work from `Start` until `Join`. Made,
// started, joined and destroyed by its owner's thread; work may be posted to `message_loop` from
// any thread, also before `Start`.
#ifndef PPAPI_UTILITY_THREADING_SIMPLE_THREAD_H_
#define PPAPI_UTILITY_THREADING_SIMPLE_THREAD_H_

#include <pthread.h>

#include <cstddef>

#include "ppapi/cpp/instance_handle.h"
#include "ppapi/cpp/message_loop.h"

namespace pp {

class SimpleThread {
 public:
  static constexpr size_t kDefaultStackSize = 2 * 1024 * 1024;

  explicit SimpleThread(const InstanceHandle& instance);
  SimpleThread(const InstanceHandle& instance, size_t stack_size);
  // Joins.
  ~SimpleThread();
  SimpleThread(const SimpleThread&) = delete;
  SimpleThread& operator=(const SimpleThread&) = delete;

  // Starts the thread running the loop; false when it was started before or cannot start.
  bool Start();
  // Tells the loop to quit (with destruction) and waits for the thread. Does nothing and returns
  // false when the thread is not running (never started, or joined already), and when called on
  // the thread itself.
  bool Join();

  MessageLoop& message_loop() { return message_loop_; }
  const MessageLoop& message_loop() const { return message_loop_; }

 private:
  static void* ThreadMain(void* self);

  MessageLoop message_loop_;
  const size_t stack_size_;
  pthread_t thread_{};
  bool running_ = false;
  bool started_ = false;
};

}  // namespace pp

#endif  // PPAPI_UTILITY_THREADING_SIMPLE_THREAD_H_
