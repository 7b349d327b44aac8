// The lock that the recording instance's worker and audio threads share, and its scoped holder.
// Not recursive: a thread that holds it must release it before it calls anything that takes it.
// Any thread.
#ifndef VELMORA_THREADING_H_
#define VELMORA_THREADING_H_

#include <pthread.h>

#include <cassert>

namespace velmora {

class Mutex {
 public:
  // Assertions are on in every build, so the calls inside them always run.
  Mutex() { assert(!pthread_mutex_init(&mutex_, NULL)); }
  ~Mutex() { assert(!pthread_mutex_destroy(&mutex_)); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }

 private:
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
