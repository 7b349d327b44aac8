/*
 * Turns milliseconds of silence into whole samples, carrying thousandths of a sample forward.
 */
#include "silence_span.h"

namespace velmora {

int64_t SilenceSpan::Take(int64_t ms, int sample_rate) {
  if (ms <= 0 || sample_rate <= 0) return 0;
  counted_ms_ += ms;
  rest_ += ms * sample_rate;
  const int64_t samples = rest_ / 1000;
  rest_ %= 1000;
  return samples;
}

}  // namespace velmora
