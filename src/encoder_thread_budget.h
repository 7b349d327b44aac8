// How many threads a video encoder gets: no more than the processors this process may actually run
// on allow (its affinity mask, and a cgroup processor quota where one is set), within the share of
// them that the writer's owner gives it, and for a live recording no more than the picture needs
// to keep pace with its rate. VP8's row threads wait on each other by spinning, so a thread more
// than the picture needs, or more than the processors free, costs processor time and pictures.
//
// Pure arithmetic apart from UsableProcessors, which reads the process's own limits; any thread.
#ifndef VELMORA_ENCODER_THREAD_BUDGET_H_
#define VELMORA_ENCODER_THREAD_BUDGET_H_

#include <string>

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

  // The share of `processors` the owner gives the encoder, rounded up: at least 1.
  static int ShareOfProcessors(int processors, float factor);

  // Pictures of `size` that one encoder thread encodes per second with the writer's VP8 settings,
  // as measured on one processor of the development machine.
  static double PicturesPerThreadSecond(Size size);

  // Threads for a live picture of `size` at `pictures_per_second`: the fewest that keep pace
  // with it with room to spare, within the share of `processors`. A rate of 0 is an offline
  // encode, which takes the whole share.
  static int Threads(Size size, double pictures_per_second, int processors, float factor);
};

}  // namespace velmora

#endif  // VELMORA_ENCODER_THREAD_BUDGET_H_
