#include "encoder_thread_budget.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace velmora {

namespace {

// What one thread encodes per second (the writer's VP8 settings, FFmpeg's testsrc2 pattern, one
// thread on an otherwise idle processor). Between two sizes the thread's pixel rate is taken on a
// straight line; beyond them, that of the nearest size.
struct MeasuredRate {
  int width;
  int height;
  double pictures_per_second;
};
constexpr MeasuredRate kMeasuredRates[] = {
    {640, 360, 290}, {1280, 720, 129}, {1920, 1080, 62}, {2560, 1440, 34}, {3840, 2160, 16.8},
};

// A thread keeps pace when the picture needs no more than this share of it: the rest is room for
// a processor shared with other work, for pictures harder to encode than the test pattern, and
// for the graph in front of the encoder.
constexpr double kShareOfThreadToUse = 0.5;

constexpr char kCgroupRoot[] = "/sys/fs/cgroup";

double PixelRate(const MeasuredRate& rate) {
  return rate.pictures_per_second * rate.width * rate.height;
}

double Pixels(const MeasuredRate& rate) { return static_cast<double>(rate.width) * rate.height; }

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The unified hierarchy's path of this process ("0::/a/b" in /proc/self/cgroup), or empty.
std::string OwnCgroup() {
  std::istringstream lines(ReadFile("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 3, "0::") == 0) return line.substr(3);
  }
  return std::string();
}

}  // namespace

int EncoderThreadBudget::ProcessorsOfQuota(const std::string& cpu_max) {
  std::istringstream fields(cpu_max);
  std::string quota_text;
  long long period = 0;
  if (!(fields >> quota_text >> period) || quota_text == "max" || period <= 0) return 0;
  char* end = nullptr;
  const long long quota = strtoll(quota_text.c_str(), &end, 10);
  if (end == quota_text.c_str() || *end != '\0' || quota <= 0) return 0;
  return static_cast<int>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

int EncoderThreadBudget::UsableProcessors() {
  int usable = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) usable = CPU_COUNT(&set);
  if (usable <= 0) usable = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  // Each cgroup up to the root may set a quota of its own; the smallest one holds.
  std::string cgroup = OwnCgroup();
  if (!cgroup.empty() && cgroup[0] == '/') {
    while (true) {
      const int quota = ProcessorsOfQuota(ReadFile(kCgroupRoot + cgroup + "/cpu.max"));
      if (quota > 0) usable = std::min(usable, quota);
      if (cgroup == "/" || cgroup.empty()) break;
      cgroup = cgroup.substr(0, std::max<size_t>(1, cgroup.rfind('/')));
    }
  }
  return std::max(1, usable);
}

int EncoderThreadBudget::ShareOfProcessors(int processors, float factor) {
  return std::max(1, static_cast<int>(ceilf(static_cast<float>(processors) * factor)));
}

double EncoderThreadBudget::PicturesPerThreadSecond(Size size) {
  const double pixels = std::max(1.0, static_cast<double>(size.width) * size.height);
  const MeasuredRate* const begin = std::begin(kMeasuredRates);
  const MeasuredRate* const end = std::end(kMeasuredRates);
  if (pixels <= Pixels(*begin)) return PixelRate(*begin) / pixels;
  for (const MeasuredRate* upper = begin + 1; upper != end; ++upper) {
    if (pixels > Pixels(*upper)) continue;
    const MeasuredRate& lower = *(upper - 1);
    const double along = (pixels - Pixels(lower)) / (Pixels(*upper) - Pixels(lower));
    return (PixelRate(lower) + along * (PixelRate(*upper) - PixelRate(lower))) / pixels;
  }
  return PixelRate(*(end - 1)) / pixels;
}

int EncoderThreadBudget::Threads(Size size, double pictures_per_second, int processors,
                                 float factor) {
  const int share = ShareOfProcessors(processors, factor);
  if (pictures_per_second <= 0) return share;
  const double needed =
      pictures_per_second / (PicturesPerThreadSecond(size) * kShareOfThreadToUse);
  return std::max(1, std::min(share, static_cast<int>(std::ceil(needed))));
}

}  // namespace velmora
