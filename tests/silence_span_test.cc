// Silence laid span by span keeps exact pace at any rate, and counts what it stood in for.
#include "silence_span.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using velmora::SilenceSpan;

TEST(SilenceSpanTest, SpansKeepExactPaceAndAreCounted) {
  struct Case {
    int rate;
    std::vector<int64_t> spans_ms;
    std::vector<int64_t> samples;
  };
  for (const Case& c : {
           Case{48000, {40, 40, 1000}, {1920, 1920, 48000}},
           // 44.1 samples a millisecond: the tenths carry over, and 100 ms are 4410 samples.
           Case{44100, {33, 33, 33, 1}, {1455, 1455, 1455, 45}},
           Case{8000, {1, 1, 1}, {8, 8, 8}},
           // Less than a sample a millisecond: the silence comes once a whole sample is due.
           Case{1, {400, 400, 400, 0, -5}, {0, 0, 1, 0, 0}},
       }) {
    SCOPED_TRACE(c.rate);
    SilenceSpan span;
    int64_t total_ms = 0;
    for (size_t i = 0; i < c.spans_ms.size(); ++i) {
      EXPECT_EQ(span.Take(c.spans_ms[i], c.rate), c.samples[i]) << i;
      if (c.spans_ms[i] > 0) total_ms += c.spans_ms[i];
    }
    EXPECT_EQ(span.counted_ms(), total_ms);
    span.Reset();
    EXPECT_EQ(span.counted_ms(), 0);
  }
}

}  // namespace
