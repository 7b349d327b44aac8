// The queue bound that follows the tasks' pace: the work-off time over the typical duration of
// the last tasks, between a floor and a ceiling, steady against a lone slow task.
#include "work_off_bound.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmora::WorkOffBound;

constexpr int64_t kMs = 1000;

TEST(WorkOffBoundTest, HoldsWhatTheWorkOffTimeFitsOfTheTypicalTask) {
  const struct {
    const char* name;
    std::vector<int64_t> durations_us;
    int depth;
  } cases[] = {
      {"no task yet", {}, 12},
      {"a pipeline that keeps up", std::vector<int64_t>(20, 5 * kMs), 32},
      {"an encoder at 14 ms a picture", std::vector<int64_t>(20, 14 * kMs), 32},
      {"at 17 ms", std::vector<int64_t>(20, 17 * kMs), 29},
      {"at 20 ms", std::vector<int64_t>(20, 20 * kMs), 25},
      {"a slow pipeline", std::vector<int64_t>(20, 60 * kMs), 12},
      {"too quick to measure", std::vector<int64_t>(20, 0), 32},
      // A key frame or a set-up among ordinary pictures leaves the bound where they put it.
      {"lone slow tasks", {20 * kMs, 20 * kMs, 470 * kMs, 20 * kMs, 20 * kMs, 100 * kMs, 20 * kMs},
       25},
      // Only the last ones count: a machine that got slower is followed within a few tasks.
      {"slower of late",
       [] {
         std::vector<int64_t> d(30, 5 * kMs);
         d.insert(d.end(), 8, 50 * kMs);
         return d;
       }(),
       12},
      {"quicker of late",
       [] {
         std::vector<int64_t> d(30, 50 * kMs);
         d.insert(d.end(), 8, 20 * kMs);
         return d;
       }(),
       25},
  };
  for (const auto& c : cases) {
    WorkOffBound bound(12, 32, 500 * kMs);
    for (const int64_t d : c.durations_us) bound.TaskRan(d);
    EXPECT_EQ(bound.depth(), c.depth) << c.name;
  }
}

TEST(WorkOffBoundTest, ALimitedCeilingStaysAtOrAboveTheFloor) {
  const struct {
    int limit;
    int depth;
  } cases[] = {{32, 32}, {15, 15}, {5, 12}, {0, 12}};
  for (const auto& c : cases) {
    WorkOffBound bound(12, 32, 500 * kMs);
    for (int i = 0; i < 10; ++i) bound.TaskRan(1 * kMs);
    bound.LimitCeiling(c.limit);
    EXPECT_EQ(bound.depth(), c.depth) << "limit " << c.limit;
  }
}

}  // namespace
