// The track-to-recording time mapper: not started, started, shifted by a pause, restarted.
#include "time_tracker.h"

#include <gtest/gtest.h>

namespace {

using velmora::TimeTracker;

TEST(TimeTrackerTest, NeverStartedMapsEverythingToMinusOne) {
  TimeTracker tracker;
  EXPECT_EQ(tracker.Elapsed(0), -1);
  EXPECT_EQ(tracker.Elapsed(123456), -1);
  tracker.Shift(3000);
  EXPECT_EQ(tracker.Elapsed(5000), -1);
  EXPECT_FALSE(tracker.started());
}

TEST(TimeTrackerTest, ShiftTakesThePauseOutOfTheTimeLine) {
  TimeTracker tracker;
  tracker.Start(5000);
  EXPECT_EQ(tracker.Elapsed(5000), 0);
  EXPECT_EQ(tracker.Elapsed(5040), 40);
  tracker.Shift(3000);
  // 8100 is 3100 ms after the start, 3000 of which were a pause.
  EXPECT_EQ(tracker.Elapsed(8100), 100);
  // A time stamp taken d ms later maps where the earlier one did before the shift by d.
  TimeTracker before;
  before.Start(0);
  TimeTracker after = before;
  after.Shift(750);
  EXPECT_EQ(after.Elapsed(1750), before.Elapsed(1000));
}

TEST(TimeTrackerTest, StartKeepsTheOffsetOnlyResetClearsIt) {
  TimeTracker tracker;
  tracker.Start(100);
  tracker.Shift(40);
  tracker.Start(1000);  // a track that starts again after a pause stays shifted
  EXPECT_EQ(tracker.Elapsed(1000), -40);
  tracker.StartAt(1000, 12000);  // a track that joins a running recording
  EXPECT_EQ(tracker.Elapsed(1250), 12250);
  tracker.Reset();
  EXPECT_EQ(tracker.Elapsed(1000), -1);
  tracker.Start(1000);
  EXPECT_EQ(tracker.Elapsed(1000), 0);
}

}  // namespace
