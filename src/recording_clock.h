// Recording time on the platform's monotonic clock, with the pauses left out: it stands still at
// the time it was stopped at and continues from there when it is started again. Owned by the
// recording instance; used on its worker thread only, except Now, which reads only the platform's
// clock and may be called on any thread (the audio thread stamps its buffers with it).
#ifndef VELMORA_RECORDING_CLOCK_H_
#define VELMORA_RECORDING_CLOCK_H_

#include <cstdint>

#include "ppapi/cpp/core.h"
#include "thread_checker.h"

namespace velmora {

class RecordingClock {
 public:
  explicit RecordingClock(pp::Core* core) : core_(core) {}

  // The platform clock in ms, truncated toward zero.
  int64_t Now() const { return static_cast<int64_t>(core_->GetTimeTicks() * 1000.0); }
  void Reset() {
    VELMORA_DCHECK_THREAD(thread_checker_);
    start_ = -1;
    offset_ = 0;
  }
  void Start() {
    VELMORA_DCHECK_THREAD(thread_checker_);
    start_ = Now();
  }
  // Starts it as if started at `started_ms` on the platform clock (Now's scale), earlier than
  // now: a recording whose media began before it could be said to run.
  void StartAt(int64_t started_ms) {
    VELMORA_DCHECK_THREAD(thread_checker_);
    start_ = started_ms;
  }
  void Stop(int64_t at) {
    VELMORA_DCHECK_THREAD(thread_checker_);
    offset_ = at;
    start_ = -1;
  }
  bool running() const {
    VELMORA_DCHECK_THREAD(thread_checker_);
    return start_ >= 0;
  }
  // Recording time in ms: the offset while stopped (0 for a clock never started).
  int64_t Elapsed() const {
    VELMORA_DCHECK_THREAD(thread_checker_);
    if (start_ < 0) return offset_;
    return Now() - start_ + offset_;
  }

 private:
  pp::Core* core_;
  int64_t start_ = -1;
  int64_t offset_ = 0;
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_RECORDING_CLOCK_H_
