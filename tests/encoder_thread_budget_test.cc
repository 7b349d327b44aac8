// The encoder's thread count: the processors the process may use, the share of them, and the
// threads a live picture needs at its rate.
#include "encoder_thread_budget.h"

#include <sched.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using velmora::EncoderThreadBudget;
using velmora::Size;

TEST(EncoderThreadBudgetTest, QuotaTextGivesProcessorsRoundedUp) {
  struct Case {
    const char* cpu_max;
    int processors;
  };
  for (const Case& c : {Case{"max 100000\n", 0}, Case{"300000 100000\n", 3},
                        Case{"150000 100000", 2}, Case{"50000 100000", 1}, Case{"", 0},
                        Case{"garbage", 0}, Case{"100000 0", 0}, Case{"-1 100000", 0},
                        Case{"12x 100000", 0}}) {
    EXPECT_EQ(EncoderThreadBudget::ProcessorsOfQuota(c.cpu_max), c.processors) << c.cpu_max;
  }
}

// The fault this guards against: counting the processors online, which gives an encoder on a
// confined process more threads than it can run, and VP8's threads then spin on each other.
TEST(EncoderThreadBudgetTest, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int confined = 0;
  // On a thread of its own, so that the test's own thread keeps every processor.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0) {
      confined = EncoderThreadBudget::UsableProcessors();
    }
  }).join();
  EXPECT_EQ(confined, 1);
  EXPECT_LE(EncoderThreadBudget::UsableProcessors(), CPU_COUNT(&all));
}

TEST(EncoderThreadBudgetTest, ThreadsKeepPaceWithinTheShare) {
  struct Case {
    Size size;
    double rate;
    int processors;
    float factor;
    int threads;
  };
  for (const Case& c : {
           // Live: the fewest that keep pace with the picture.
           Case{{1280, 720}, 60, 8, 0.5f, 1},
           Case{{1920, 1080}, 30, 8, 0.5f, 1},
           Case{{1920, 1080}, 60, 8, 0.5f, 2},
           Case{{2560, 1440}, 60, 8, 0.5f, 4},
           Case{{320, 240}, 60, 8, 1.0f, 1},
           // Never beyond the share of the processors the process may use.
           Case{{3840, 2160}, 60, 8, 0.5f, 4},
           Case{{2560, 1440}, 60, 3, 0.5f, 2},
           Case{{2560, 1440}, 60, 1, 0.5f, 1},
           // Offline: the whole share.
           Case{{1280, 720}, 0, 8, 0.5f, 4},
           Case{{1280, 720}, 0, 3, 0.5f, 2},
           Case{{1280, 720}, 0, 1, 0.5f, 1},
       }) {
    EXPECT_EQ(EncoderThreadBudget::Threads(c.size, c.rate, c.processors, c.factor), c.threads)
        << c.size.width << "x" << c.size.height << "@" << c.rate << " on " << c.processors;
  }
}

// Between the measured sizes the pace of a thread changes smoothly: a larger picture never
// encodes faster.
TEST(EncoderThreadBudgetTest, LargerPicturesEncodeNoFaster) {
  double previous = EncoderThreadBudget::PicturesPerThreadSecond({16, 16});
  for (int width = 32; width <= 7680; width += 32) {
    const double rate = EncoderThreadBudget::PicturesPerThreadSecond({width, width * 9 / 16});
    EXPECT_LE(rate, previous) << width;
    EXPECT_GT(rate, 0) << width;
    previous = rate;
  }
}

}  // namespace
