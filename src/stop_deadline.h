// The time by which a recording's stop has to be done: a stop waits for the media paths to reach
// its stop time no longer than its force timer, and what the pipeline has not encoded by then is
// dropped rather than waited for, so that the page hears of the stop whatever the encoder's pace.
//
// Owned by the recording's scheduled stop; worker thread only (and the instance's destruction).
#ifndef VELMORA_STOP_DEADLINE_H_
#define VELMORA_STOP_DEADLINE_H_

#include <algorithm>
#include <cstdint>

#include "thread_checker.h"

namespace velmora {

class StopDeadline {
 public:
  // From a stop that arrived at `now_ms` and may wait `delay_ms` for its media.
  void Arm(int64_t now_ms, int64_t delay_ms) {
    VELMORA_DCHECK_THREAD(thread_checker_);
    deadline_ms_ = now_ms + delay_ms;
    armed_ = true;
  }
  void Clear() {
    VELMORA_DCHECK_THREAD(thread_checker_);
    armed_ = false;
  }
  bool armed() const {
    VELMORA_DCHECK_THREAD(thread_checker_);
    return armed_;
  }
  bool PassedAt(int64_t now_ms) const {
    VELMORA_DCHECK_THREAD(thread_checker_);
    return armed_ && now_ms >= deadline_ms_;
  }
  // What is left of the wait at `now_ms`; 0 once the deadline has passed or none is armed.
  int64_t LeftAt(int64_t now_ms) const {
    VELMORA_DCHECK_THREAD(thread_checker_);
    return armed_ ? std::max<int64_t>(0, deadline_ms_ - now_ms) : 0;
  }

 private:
  int64_t deadline_ms_ = 0;
  bool armed_ = false;
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_STOP_DEADLINE_H_
