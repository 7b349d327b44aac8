// Silence that stands in for sound the microphone did not deliver (its track ended, failed,
// stalled or changed its rate): when a stall is long enough to stand in for, how many samples a
// span of milliseconds takes at a sample rate, keeping the fraction of a sample that a span leaves
// over for the next one, so that silence laid picture by picture keeps exact pace with the
// pictures; and how much of it stood in, for the page's "droppedAudioTime".
//
// Owned by the recording's audio path; used under its lock (the worker and audio threads both lay
// silence). Pure arithmetic.
#ifndef VELMORA_SILENCE_SPAN_H_
#define VELMORA_SILENCE_SPAN_H_

#include <algorithm>
#include <cstdint>

namespace velmora {

class SilenceSpan {
 public:
  // A microphone that delivers nothing while the pictures go on holds every picture back in the
  // graph, which waits for the sound to catch up. Sound this late is taken as stalled.
  static constexpr int64_t kStallMs = 500;
  // The silence that stands in for a stalled microphone once a picture at `picture_ms` finds the
  // queued sound ending at `sound_end_ms`: up to kStallMs before the picture, leaving room for
  // sound that is only late.
  static int64_t StalledMs(int64_t sound_end_ms, int64_t picture_ms) {
    return std::max<int64_t>(0, picture_ms - kStallMs - sound_end_ms);
  }

  // Samples per channel of silence for `ms` more milliseconds at `sample_rate`; counts the span.
  int64_t Take(int64_t ms, int sample_rate);
  // A new chain of sound: no fraction of a sample is left over.
  void StartOver() { rest_ = 0; }
  // The milliseconds of silence laid since the last Reset.
  int64_t counted_ms() const { return counted_ms_; }
  void Reset() {
    rest_ = 0;
    counted_ms_ = 0;
  }

 private:
  // Thousandths of a sample per channel left over from the spans before.
  int64_t rest_ = 0;
  int64_t counted_ms_ = 0;
};

}  // namespace velmora

#endif  // VELMORA_SILENCE_SPAN_H_
