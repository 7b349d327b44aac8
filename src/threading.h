// The lock that the recording instance's worker and audio threads share, and its scoped holder.
// Not recursive: a thread that holds it must release it before it calls anything that takes it.
// Any thread.
#ifndef VELMORA_THREADING_H_
#define VELMORA_THREADING_H_

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace velmora {

class Mutex {
 public:
  // A lock that cannot be made, or is destroyed while held, leaves nothing sound to go on with;
  // the calls stand apart from any assertion, which a build's flags may compile away.
  Mutex() { Require(pthread_mutex_init(&mutex_, nullptr), "pthread_mutex_init"); }
  ~Mutex() { Require(pthread_mutex_destroy(&mutex_), "pthread_mutex_destroy"); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  static void Require(int result, const char* call) {
    if (result == 0) return;
    fprintf(stderr, "%s failed (%d)\n", call, result);
    abort();
  }

  pthread_mutex_t mutex_;
};

// Holds a Mutex from construction to the end of the scope, whichever way the scope is left.
class MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLock() { mutex_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mutex_;
};

}  // namespace velmora

#endif  // VELMORA_THREADING_H_
