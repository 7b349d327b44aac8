// Holds a single-thread class to its claim in code: bound to the thread of its first check, it
// answers every later check from another thread with false. A class whose header says "worker
// thread only (and the instance's destruction once that thread is gone)" is handed over in the
// same way: once the bound thread has ended, the next check binds the checker to its own thread,
// so the owner's destruction after the join passes and a second living thread still fails.
//
// VELMORA_DCHECK_THREAD asserts a check in builds with VELMORA_THREAD_CHECKS (the tests' and the
// sanitizers') and is nothing elsewhere. Any thread: the checker is safe to ask from several
// threads at once, which is exactly when it has something to say.
#ifndef VELMORA_THREAD_CHECKER_H_
#define VELMORA_THREAD_CHECKER_H_

#include <memory>
#include <mutex>

#ifdef VELMORA_THREAD_CHECKS
#include <cassert>
#define VELMORA_DCHECK_THREAD(checker) assert((checker).CalledOnValidThread())
#else
#define VELMORA_DCHECK_THREAD(checker) ((void)0)
#endif

namespace velmora {

class ThreadChecker {
 public:
  // A token per thread that lives as long as a checker bound to it, so that a new thread can never
  // pass for an ended one that had the same id.
  struct ThreadLife;

  ThreadChecker() = default;
  // A copy is a new object, bound by its own first check; assigning leaves the binding as it was.
  ThreadChecker(const ThreadChecker&) {}
  ThreadChecker& operator=(const ThreadChecker&) { return *this; }

  // True on the bound thread, or when nothing is bound yet or the bound thread has ended (this
  // thread is then bound).
  bool CalledOnValidThread() const;

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const ThreadLife> bound_;
};

}  // namespace velmora

#endif  // VELMORA_THREAD_CHECKER_H_
