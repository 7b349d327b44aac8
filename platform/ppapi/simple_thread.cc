/*
 * Runs a MessageLoop on its own pthread with a chosen stack size. Start marks the loop as expected
 * to run before the thread exists, so its work counts for the manual clock at once. The thread
 * attaches the loop, runs it until a quit, then detaches. Join posts a destroying quit and waits
 * for the thread, and the destructor joins. Each thread has its own alternate signal stack for its
 * lifetime.
 */
#include "ppapi/utility/threading/simple_thread.h"

#include <signal.h>

#include <cstdlib>

#include "message_loop_impl.h"

namespace pp {
namespace {

// Each thread gets its own stack for the crash handler, so that a stack overflow is reported too.
constexpr size_t kSignalStackSize = 64 * 1024;

}  // namespace

SimpleThread::SimpleThread(const InstanceHandle& instance)
    : SimpleThread(instance, kDefaultStackSize) {}

SimpleThread::SimpleThread(const InstanceHandle& instance, size_t stack_size)
    : message_loop_(instance), stack_size_(stack_size) {}

SimpleThread::~SimpleThread() { Join(); }

bool SimpleThread::Start() {
  // A thread object starts at most once, even after Join.
  if (started_) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, stack_size_);
  // This is set before the thread is created so the loop counts from now; it is cleared again if
  // creation fails.
  internal::ImplOf(message_loop_)->ExpectRunner(true);
  const int error = pthread_create(&thread_, &attributes, &SimpleThread::ThreadMain, this);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    internal::ImplOf(message_loop_)->ExpectRunner(false);
    return false;
  }
  started_ = true;
  running_ = true;
  return true;
}

bool SimpleThread::Join() {
  // Join does nothing when the thread is not running, and refuses to join itself, which would
  // never return.
  if (!running_ || pthread_equal(thread_, pthread_self())) return false;
  // A destroying quit ends Run, and the loop's queued work is dropped, so the join does not wait
  // on it.
  message_loop_.PostQuit(true);
  pthread_join(thread_, nullptr);
  running_ = false;
  return true;
}

void* SimpleThread::ThreadMain(void* self) {
  SimpleThread* thread = static_cast<SimpleThread*>(self);
  stack_t signal_stack = {};
  signal_stack.ss_sp = std::malloc(kSignalStackSize);
  signal_stack.ss_size = kSignalStackSize;
  // The alternate stack is installed only if the allocation succeeded.
  if (signal_stack.ss_sp) sigaltstack(&signal_stack, nullptr);

  // The loop handle is copied: the thread object stays untouched while the loop runs.
  MessageLoop loop = thread->message_loop_;
  loop.AttachToCurrentThread();
  loop.Run();
  // Once Run returns, the clock stops counting this loop as about to run.
  internal::ImplOf(loop)->ExpectRunner(false);
  internal::DetachCurrentLoop();

  // The alternate stack is switched off before its memory is freed.
  if (signal_stack.ss_sp) {
    stack_t disable = {};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    std::free(signal_stack.ss_sp);
  }
  return nullptr;
}

}  // namespace pp
