// How many tasks a queue may hold so that what it holds is worked off within a given time: the
// time over the typical duration of the last tasks, kept between a floor and a ceiling. The
// typical duration is the median of the last few, so that a lone slow task (an encoder's key
// frame, a set-up) neither shrinks the bound for long nor counts for the many ordinary ones; a
// lasting slowdown (a loaded machine, an instrumented build) moves the median within a few tasks.
// Before any task has run the bound is the floor.
//
// Not thread-safe: its owner orders the calls.
#ifndef VELMORA_WORK_OFF_BOUND_H_
#define VELMORA_WORK_OFF_BOUND_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora {

class WorkOffBound {
 public:
  WorkOffBound(int floor, int ceiling, int64_t work_off_us);

  void TaskRan(int64_t duration_us);
  // Sets the ceiling anew (not below the floor), e.g. to what the memory allows.
  void LimitCeiling(int ceiling);
  int depth() const { return depth_; }

 private:
  static constexpr size_t kSamples = 15;

  void Update();

  const int floor_;
  int ceiling_;
  const int64_t work_off_us_;
  std::array<int64_t, kSamples> samples_{};
  size_t count_ = 0;
  size_t next_ = 0;
  int depth_;
};

}  // namespace velmora

#endif  // VELMORA_WORK_OFF_BOUND_H_
