// The main-video path's arithmetic: which pictures the resume and order gates let through, and the
// frame-rate estimate that the status reports carry.
#include "main_video_path.h"

#include <gtest/gtest.h>

namespace {

using velmora::MainVideoPath;
using FrameTime = MainVideoPath::FrameTime;

TEST(MainVideoPathTest, ResumeAndOrderGates) {
  struct Case {
    const char* what;
    int64_t t;
    int64_t resume_ms;
    bool after_first;
    int64_t last_ms;
    FrameTime verdict;
  };
  for (const Case& c : {
           Case{"the recording's first picture may lie at 0", 0, 0, false, 0, FrameTime::kRecorded},
           Case{"or even before it", -20, 0, false, 0, FrameTime::kRecorded},
           Case{"a later one at 0 goes back in time", 0, 0, true, 0, FrameTime::kNotAfterLast},
           Case{"at the newest picture's time", 500, 0, true, 500, FrameTime::kNotAfterLast},
           Case{"after it", 501, 0, true, 500, FrameTime::kRecorded},
           Case{"at the stop time it resumes after", 1200, 1200, true, 900,
                FrameTime::kBeforeResume},
           Case{"the resume gate comes first", 800, 1200, true, 900, FrameTime::kBeforeResume},
           Case{"past the stop time", 1201, 1200, true, 1200, FrameTime::kRecorded},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MainVideoPath::JudgeFrameTime(c.t, c.resume_ms, c.after_first, c.last_ms), c.verdict);
  }
}

TEST(MainVideoPathTest, FrameRateEstimate) {
  struct Case {
    float fps;
    int64_t interval_ms;
    float expected;
  };
  for (const Case& c : {
           // The first interval is the estimate.
           Case{-1, 33, 30.303f},
           // Later ones blend in by their length.
           Case{30, 16, 30.473f},
           Case{60, 100, 55.622f},
           Case{30, 999, 12.611f},
           // Intervals that say nothing of the rate leave it alone.
           Case{30, 0, 30},
           Case{30, -40, 30},
           Case{30, 1000, 30},
           Case{-1, 5000, -1},
       }) {
    SCOPED_TRACE(testing::Message() << c.fps << " fps, " << c.interval_ms << " ms");
    EXPECT_NEAR(MainVideoPath::NextFps(c.fps, c.interval_ms), c.expected, 0.001f);
  }
  // One second of new intervals keeps 0.4 of the old estimate's distance to the new rate.
  float fps = 30;
  for (int i = 0; i < 50; ++i) fps = MainVideoPath::NextFps(fps, 20);
  EXPECT_NEAR(fps, 50 - 0.4f * 20, 0.01f);
}

}  // namespace
