/*
 * Keeps the last fifteen task durations in a ring and, after each new sample or ceiling change,
 * recomputes the bound as the work-off time divided by their median, clamped between floor and
 * ceiling.
 */
#include "work_off_bound.h"

#include <algorithm>
#include <cassert>

namespace velmora {

WorkOffBound::WorkOffBound(int floor, int ceiling, int64_t work_off_us)
    : floor_(floor), ceiling_(std::max(floor, ceiling)), work_off_us_(work_off_us), depth_(floor) {
  assert(floor_ > 0);
}

void WorkOffBound::TaskRan(int64_t duration_us) {
  samples_[next_] = std::max<int64_t>(duration_us, 0);
  next_ = (next_ + 1) % kSamples;
  count_ = std::min(count_ + 1, kSamples);
  Update();
}

void WorkOffBound::LimitCeiling(int ceiling) {
  ceiling_ = std::max(floor_, ceiling);
  Update();
}

void WorkOffBound::Update() {
  if (count_ == 0) {
    depth_ = floor_;
    return;
  }
  std::array<int64_t, kSamples> sorted = samples_;
  // With an even count this picks the upper of the two middle samples, e.g. the third of four.
  const auto middle = sorted.begin() + count_ / 2;
  std::nth_element(sorted.begin(), middle, sorted.begin() + count_);
  // Tasks too quick to measure count as a microsecond each.
  const int64_t typical = std::max<int64_t>(*middle, 1);
  // E.g. 100000 us over a median of 4000 us gives 25, which is then clamped.
  depth_ = static_cast<int>(std::clamp<int64_t>(work_off_us_ / typical, floor_, ceiling_));
}

}  // namespace velmora
