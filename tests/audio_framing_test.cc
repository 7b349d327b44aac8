// The audio queue's arithmetic: stop times rounded up to whole audio frames, whole frames taken
// from the queue and the last one completed, and where a buffer lands in the queue's time line.
#include "audio_framing.h"

#include <gtest/gtest.h>

namespace {

using velmora::AudioBufferPlacement;
using velmora::PlaceAudioBuffer;
using velmora::RoundUpToAudioFrame;
using velmora::SamplesToWholeFrame;
using velmora::WholeFrameSamples;

TEST(AudioFramingTest, StopTimesRoundUpToTheEndOfTheirAudioFrame) {
  struct Case {
    int64_t ms;
    int rate;
    int frame;
    int64_t rounded;
  };
  for (const Case& c : {
           // 1024 samples at 48 kHz are 21.33 ms: 10 ms lies in the first frame, which ends at
           // 21.33 ms, truncated to 21.
           Case{10, 48000, 1024, 21},
           // A time on a frame's end stays (3 frames of 960 at 48 kHz are 60 ms).
           Case{60, 48000, 960, 60},
           Case{61, 48000, 960, 80},
           // 44.1 kHz counts 44 samples a millisecond, as the queue's own time line does.
           Case{100, 44100, 1024, 116},
           Case{1, 48000, 1, 1},
           // Below 1000 samples a second, or without a frame size, nothing is rounded.
           Case{123, 800, 1024, 123},
           Case{123, 48000, 0, 123},
       }) {
    SCOPED_TRACE(testing::Message() << c.ms << " ms at " << c.rate << ", frame " << c.frame);
    EXPECT_EQ(RoundUpToAudioFrame(c.ms, c.rate, c.frame), c.rounded);
  }
}

TEST(AudioFramingTest, WholeFramesAreTakenAndTheLastOneIsCompleted) {
  struct Case {
    size_t queued;
    int frame;
    int channels;
    size_t whole;
    size_t to_complete;
  };
  for (const Case& c : {
           Case{0, 1024, 2, 0, 0},
           Case{2047, 1024, 2, 0, 1},
           Case{2048, 1024, 2, 2048, 0},
           // Interleaved: a frame of 1024 stereo samples is 2048 values.
           Case{5000, 1024, 2, 4096, 1144},
           Case{1025, 1024, 1, 1024, 1023},
       }) {
    SCOPED_TRACE(c.queued);
    EXPECT_EQ(WholeFrameSamples(c.queued, c.frame, c.channels), c.whole);
    EXPECT_EQ(SamplesToWholeFrame(c.queued, c.frame, c.channels), c.to_complete);
    EXPECT_EQ((c.queued + c.to_complete) % (static_cast<size_t>(c.frame) * c.channels), 0u);
  }
}

TEST(AudioFramingTest, BuffersLandInTheQueuesTimeLine) {
  // 100 ms of stereo at 48 kHz: 9600 interleaved samples, 96 a millisecond.
  constexpr int64_t kSamples = 9600;
  struct Case {
    const char* what;
    int64_t timestamp_ms;
    int64_t queue_end_ms;
    int64_t resume_ms;
    int64_t stop_ms;
    AudioBufferPlacement expected;
  };
  for (const Case& c : {
           // clang-format off
           Case{"within half a buffer of the end: follows on", 1030, 1000, 0, 0,
                {true, 0, 0, 0, kSamples, 1100, false}},
           Case{"further off: a gap of silence before it", 1200, 1000, 0, 0,
                {true, 200, 200 * 96, 0, kSamples, 1300, false}},
           Case{"before the resume: not recorded", 400, 0, 600, 0,
                {false, 0, 0, 0, 0, 0, false}},
           Case{"across the resume: its tail only", 550, 600, 600, 0,
                {true, 0, 0, 50 * 96, kSamples, 650, false}},
           Case{"older than the queue's end: only what lies past it", 930, 1000, 0, 0,
                {true, 0, 0, 70 * 96, kSamples, 1030, false}},
           Case{"all of it before the queue's end: not recorded", 880, 1000, 0, 0,
                {false, 0, 0, 0, 0, 1000, false}},
           Case{"reaching the stop: cut there, the chain ends", 1000, 1000, 0, 1040,
                {true, 0, 0, 0, 40 * 96, 1040, true}},
           Case{"ending on the stop reaches it", 1000, 1000, 0, 1100,
                // clang-format on
                {true, 0, 0, 0, kSamples, 1100, true}},
       }) {
    SCOPED_TRACE(c.what);
    const AudioBufferPlacement placed = PlaceAudioBuffer(c.timestamp_ms, kSamples, 48000, 2,
                                                         c.queue_end_ms, c.resume_ms, c.stop_ms);
    EXPECT_EQ(placed.recorded, c.expected.recorded);
    EXPECT_EQ(placed.gap_ms, c.expected.gap_ms);
    EXPECT_EQ(placed.gap_samples, c.expected.gap_samples);
    EXPECT_EQ(placed.first, c.expected.first);
    EXPECT_EQ(placed.end, c.expected.end);
    EXPECT_EQ(placed.queue_end_ms, c.expected.queue_end_ms);
    EXPECT_EQ(placed.reaches_stop, c.expected.reaches_stop);
  }
}

}  // namespace
