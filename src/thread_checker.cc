#include "thread_checker.h"

#include <atomic>

namespace velmora {

struct ThreadChecker::ThreadLife {
  std::atomic<bool> ended{false};
};

namespace {

// Made at a thread's first check; marked ended when the thread's own objects go at its exit,
// after every call it made.
class ThisThread {
 public:
  ~ThisThread() {
    if (life_) life_->ended = true;
  }
  const std::shared_ptr<ThreadChecker::ThreadLife>& life() {
    if (!life_) life_ = std::make_shared<ThreadChecker::ThreadLife>();
    return life_;
  }

 private:
  std::shared_ptr<ThreadChecker::ThreadLife> life_;
};

thread_local ThisThread this_thread;

}  // namespace

bool ThreadChecker::CalledOnValidThread() const {
  const std::shared_ptr<ThreadLife>& current = this_thread.life();
  std::lock_guard<std::mutex> hold(mutex_);
  if (bound_ == current) return true;
  if (bound_ && !bound_->ended) return false;
  bound_ = current;
  return true;
}

}  // namespace velmora
