// The recording clock on the platform's manual clock: never started, running, stopped at a pause
// point and started again.
#include "recording_clock.h"

#include <gtest/gtest.h>

#include "ppapi/cpp/module.h"
#include "stand_in/clock.h"

namespace {

// The tests take only this module's core for the clock; they create no instance, so CreateInstance
// returns null.
class ClockModule : public pp::Module {
  pp::Instance* CreateInstance(PP_Instance) override { return nullptr; }
};

TEST(RecordingClockTest, StandsStillWhileStoppedAndContinuesFromTheStopTime) {
  ClockModule module;
  // The platform clock counts seconds and the recording clock reads it in milliseconds, so 100.0 s
  // shows as 100000.
  stand_in::ManualClock platform_clock(100.0);
  velmora::RecordingClock clock(module.core());

  EXPECT_EQ(clock.Now(), 100000);
  EXPECT_EQ(clock.Elapsed(), 0);  // never started
  platform_clock.Advance(700);
  EXPECT_EQ(clock.Elapsed(), 0);

  clock.Start();
  platform_clock.Advance(1500);
  EXPECT_EQ(clock.Elapsed(), 1500);

  // The stop time is given, not the 1500 ms counted: Elapsed holds 12000 while the platform clock
  // runs on, and the next Start continues from it, so 250 ms later it reads 12250.
  clock.Stop(12000);
  platform_clock.Advance(4000);
  EXPECT_EQ(clock.Elapsed(), 12000);
  clock.Start();
  EXPECT_EQ(clock.Elapsed(), 12000);
  platform_clock.Advance(250);
  EXPECT_EQ(clock.Elapsed(), 12250);

  clock.Reset();
  EXPECT_EQ(clock.Elapsed(), 0);
  EXPECT_FALSE(clock.running());
}

TEST(RecordingClockTest, NowTruncatesTowardZero) {
  ClockModule module;
  stand_in::ManualClock platform_clock(2.0009);
  velmora::RecordingClock clock(module.core());
  // 2.0009 s is 2000.9 ms, cut to 2000.
  EXPECT_EQ(clock.Now(), 2000);
}

}  // namespace
