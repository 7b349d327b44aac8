// The encoder's thread count: the processors the process may use, the share of them, and the
// threads a live picture needs at its rate.
#include "encoder_thread_budget.h"

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/media_fixture.h"

namespace {

using velmora::EncoderThreadBudget;
using velmora::Size;

TEST(EncoderThreadBudgetTest, QuotaTextGivesProcessorsRoundedUp) {
  struct Case {
    const char* cpu_max;
    int processors;
  };
  for (const Case& c :
       {Case{"max 100000\n", 0}, Case{"300000 100000\n", 3}, Case{"150000 100000", 2},
        Case{"50000 100000", 1}, Case{"", 0}, Case{"garbage", 0}, Case{"100000 0", 0},
        Case{"-1 100000", 0}, Case{"12x 100000", 0}}) {
    EXPECT_EQ(EncoderThreadBudget::ProcessorsOfQuota(c.cpu_max), c.processors) << c.cpu_max;
  }
}

// A quota anywhere on the process's cgroup path holds, in the unified hierarchy and in a
// separate cpu controller's one alike; the smallest wins. The files are a fake tree.
TEST(EncoderThreadBudgetTest, CgroupQuotasOfEitherHierarchyBoundTheProcessors) {
  struct File {
    const char* path;  // under the tree's root
    const char* text;
  };
  struct Case {
    const char* name;
    const char* own_cgroups;  // the process's /proc/self/cgroup
    std::vector<File> files;
    int processors;
  };
  const std::vector<Case> cases = {
      {"unified, at the process's own cgroup",
       "0::/a/b\n",
       {{"a/b/cpu.max", "150000 100000\n"}, {"a/cpu.max", "max 100000\n"}},
       2},
      {"unified, above it",
       "0::/a/b\n",
       {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "300000 100000\n"}},
       3},
      {"cpu controller mounted with cpuacct",
       "5:cpu,cpuacct:/a/b\n2:memory:/a/b\n",
       {{"cpu,cpuacct/a/b/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n"}},
       3},
      {"cpu controller, above the process's cgroup",
       "5:cpuacct,cpu:/a/b\n",
       {{"cpuacct,cpu/a/b/cpu.cfs_quota_us", "-1\n"},
        {"cpuacct,cpu/a/b/cpu.cfs_period_us", "100000\n"},
        {"cpuacct,cpu/a/cpu.cfs_quota_us", "50000\n"},
        {"cpuacct,cpu/a/cpu.cfs_period_us", "100000\n"}},
       1},
      {"cpu controller mounted as cpu",
       "3:cpu:/a\n",
       {{"cpu/a/cpu.cfs_quota_us", "400000\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}},
       4},
      {"inside a container: the mount's root is the container's cgroup",
       "4:cpu,cpuacct:/docker/abc\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
        {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2},
      {"both hierarchies: the smaller",
       "5:cpu,cpuacct:/a\n0::/a\n",
       {{"cpu,cpuacct/a/cpu.cfs_quota_us", "600000\n"},
        {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
        {"a/cpu.max", "200000 100000\n"}},
       2},
      {"no quota set",
       "5:cpu,cpuacct:/a\n0::/a\n",
       {{"cpu,cpuacct/a/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
        {"a/cpu.max", "max 100000\n"}},
       0},
      {"a quota of another controller's hierarchy does not count",
       "2:cpuacct:/a\n",
       {{"cpuacct/a/cpu.cfs_quota_us", "100000\n"}, {"cpuacct/a/cpu.cfs_period_us", "100000\n"}},
       0},
      {"a quota without its period does not count",
       "5:cpu:/a\n",
       {{"cpu/a/cpu.cfs_quota_us", "100000\n"}},
       0},
      {"no cgroups", "", {}, 0},
  };
  for (const Case& c : cases) {
    velmora_test::TempDir root;
    for (const File& file : c.files) {
      const std::filesystem::path path = std::filesystem::path(root.path()) / file.path;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << file.text;
    }
    EXPECT_EQ(EncoderThreadBudget::ProcessorsOfCgroups(root.path(), c.own_cgroups), c.processors)
        << c.name;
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
    double idle = EncoderThreadBudget::kIdleUnknown;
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
           // A thread more than one only on a processor that other work leaves free.
           Case{{2560, 1440}, 60, 8, 0.5f, 4, 8.0},
           Case{{2560, 1440}, 60, 8, 0.5f, 4, 3.0},
           Case{{2560, 1440}, 60, 8, 0.5f, 3, 2.9},
           Case{{2560, 1440}, 60, 8, 0.5f, 2, 1.6},
           Case{{1920, 1080}, 60, 8, 0.5f, 1, 1.4},
           Case{{1920, 1080}, 60, 3, 0.5f, 1, 0.0},
           Case{{1280, 720}, 30, 8, 0.5f, 1, 0.0},
           // Offline: the whole share, whatever is idle.
           Case{{1280, 720}, 0, 8, 0.5f, 4},
           Case{{1280, 720}, 0, 3, 0.5f, 2},
           Case{{1280, 720}, 0, 1, 0.5f, 1},
           Case{{1280, 720}, 0, 8, 0.5f, 4, 0.0},
       }) {
    EXPECT_EQ(EncoderThreadBudget::Threads(c.size, c.rate, c.processors, c.factor, c.idle),
              c.threads)
        << c.size.width << "x" << c.size.height << "@" << c.rate << " on " << c.processors
        << ", idle " << c.idle;
  }
}

// Idle processors from two readings of the machine's counters: idle and iowait ticks over all
// ticks, for the processors the process may use only.
TEST(EncoderThreadBudgetTest, IdleProcessorsComeFromTheCountersOfUsableProcessors) {
  const std::string before =
      "cpu  400 0 400 400 0 0 0 0 0 0\n"
      "cpu0 100 0 100 100 0 0 0 0 0 0\n"
      "cpu1 100 0 100 100 0 0 0 0 0 0\n"
      "cpu2 100 0 100 100 0 0 0 0 0 0\n"
      "cpu3 100 0 100 100 0 0 0 0 0 0\n"
      "intr 12345 0 0\n";
  const std::string after =
      "cpu  800 0 400 800 0 0 0 0 0 0\n"
      "cpu0 200 0 100 100 0 0 0 0 0 0\n"   // busy throughout
      "cpu1 100 0 100 200 0 0 0 0 0 0\n"   // idle throughout
      "cpu2 150 0 100 140 10 0 0 0 0 0\n"  // half idle, iowait counting as idle
      "cpu3 100 0 100 150 0 0 0 50 0 0\n"  // half of it stolen by the host
      "intr 23456 0 0\n";
  struct Case {
    std::vector<int> cpus;
    double idle;
  };
  for (const Case& c : {Case{{}, 2.0}, Case{{0}, 0.0}, Case{{1, 2}, 1.5}, Case{{3}, 0.5},
                        Case{{7}, EncoderThreadBudget::kIdleUnknown}}) {
    EXPECT_DOUBLE_EQ(EncoderThreadBudget::IdleBetween(before, after, c.cpus), c.idle)
        << c.cpus.size();
  }
  // No time passed, or nothing to read.
  EXPECT_EQ(EncoderThreadBudget::IdleBetween(before, before, {}),
            EncoderThreadBudget::kIdleUnknown);
  EXPECT_EQ(EncoderThreadBudget::IdleBetween("", after, {}), EncoderThreadBudget::kIdleUnknown);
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
