// How many threads a video encoder gets: no more than the processors this process may actually run
// on allow (its affinity mask, and a cgroup processor quota where one is set), within the share of
// them that the writer's owner gives it, and for a live recording no more than the picture needs
// to keep pace with its rate. VP8's row threads wait on each other by spinning, so a thread more
// than the picture needs, or more than the processors free, costs processor time and pictures:
// on processors that other work keeps busy a second thread spins while the one it waits for is
// descheduled, and two threads encode slower than one (1920x1080: 8 pictures/s against 60).
//
// Pure arithmetic apart from UsableProcessors and IdleProcessors, which read the process's own
// limits and the machine's counters; any thread.
#ifndef VELMORA_ENCODER_THREAD_BUDGET_H_
#define VELMORA_ENCODER_THREAD_BUDGET_H_

#include <chrono>
#include <string>
#include <vector>

#include "media_types.h"

namespace velmora {

class EncoderThreadBudget {
 public:
  // The processors this process may run on: its affinity mask, bounded by the processor quota
  // of its cgroup and every cgroup above it. At least 1.
  static int UsableProcessors();

  // The processors a cgroup's "cpu.max" text allows ("150000 100000" -> 2, rounded up); 0 when
  // it sets no quota ("max 100000") or cannot be read.
  static int ProcessorsOfQuota(const std::string& cpu_max);

  // The processors that the cgroups of a process allow, whose /proc/<pid>/cgroup text is
  // `own_cgroups`, in the tree mounted at `cgroup_root`: the smallest quota of its cgroup and
  // of every one above it, in the unified hierarchy ("cpu.max") and in a separate "cpu"
  // controller's hierarchy ("cpu.cfs_quota_us" over "cpu.cfs_period_us"). 0 when none is set.
  static int ProcessorsOfCgroups(const std::string& cgroup_root, const std::string& own_cgroups);

  // The share of `processors` the owner gives the encoder, rounded up: at least 1.
  static int ShareOfProcessors(int processors, float factor);

  // Pictures of `size` that one encoder thread encodes per second with the writer's VP8 settings,
  // as measured on one processor of the development machine.
  static double PicturesPerThreadSecond(Size size);

  // Threads for a live picture of `size` at `pictures_per_second`: the fewest that keep pace
  // with it with room to spare, within the share of `processors`, and no more than the
  // `idle_processors` free for them (kIdleUnknown: not measured). A rate of 0 is an offline
  // encode, which takes the whole share.
  static constexpr double kIdleUnknown = -1;
  static int Threads(Size size, double pictures_per_second, int processors, float factor,
                     double idle_processors = kIdleUnknown);

  // The processors among `cpus` (all of them when empty) that stood idle between two readings of
  // /proc/stat's text, summed (1.5: one idle and one half busy); kIdleUnknown when the texts
  // hold no counters for them or no time passed.
  static double IdleBetween(const std::string& before, const std::string& after,
                            const std::vector<int>& cpus);
  // The processors this process may run on that other processes leave idle over `window`,
  // measured now (this process's own time counts as idle: the set-up that runs meanwhile is
  // over before the encoder runs); kIdleUnknown where the machine's counters cannot be read.
  static double IdleProcessors(std::chrono::milliseconds window);
};

}  // namespace velmora

#endif  // VELMORA_ENCODER_THREAD_BUDGET_H_
