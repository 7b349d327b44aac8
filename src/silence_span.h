// Silence that stands in for sound the microphone did not deliver (its track ended, failed,
// stalled or changed its rate): how many samples a span of milliseconds takes at a sample rate,
// keeping the fraction of a sample that a span leaves over for the next one, so that silence laid
// picture by picture keeps exact pace with the pictures; and how much of it stood in, for the
// page's "droppedAudioTime".
//
// Owned by the recording instance; used under its lock (the worker and audio threads both lay
// silence). Pure arithmetic.
#ifndef VELMORA_SILENCE_SPAN_H_
#define VELMORA_SILENCE_SPAN_H_

#include <cstdint>

namespace velmora {

class SilenceSpan {
 public:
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
