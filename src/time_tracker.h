// Maps one media track's own time stamps (ms) to recording time (ms). Each media path holds
// one for its track; a tracker starts at the track's first time stamp, and a pause is taken out of
// the time line by shifting it. A plain value: its owner keeps it on the thread of its track.
#ifndef VELMORA_TIME_TRACKER_H_
#define VELMORA_TIME_TRACKER_H_

#include <cstdint>

namespace velmora {

class TimeTracker {
 public:
  void Reset() {
    start_ = -1;
    offset_ = 0;
  }
  // The offset is kept: a track that starts after a shift stays shifted.
  void Start(int64_t t) { start_ = t; }
  // A track that joins a running recording: track time `t` maps to recording time `recording_ms`.
  void StartAt(int64_t t, int64_t recording_ms) {
    start_ = t;
    offset_ = recording_ms;
  }
  bool started() const { return start_ >= 0; }
  // Recording time of track time `t`; -1 while the tracker has not started.
  int64_t Elapsed(int64_t t) const {
    if (start_ < 0) return -1;
    return t - start_ + offset_;
  }
  // Takes `d` ms (a pause) out of the time line.
  void Shift(int64_t d) { offset_ -= d; }

 private:
  // The track time that maps to recording time offset_; negative: not started.
  int64_t start_ = -1;
  // Recording time of the first time stamp, less the pauses since.
  int64_t offset_ = 0;
};

}  // namespace velmora

#endif  // VELMORA_TIME_TRACKER_H_
