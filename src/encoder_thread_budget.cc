#include "encoder_thread_budget.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A processor counts as free for another encoder thread when this much of it stood idle: a
// thread that finds its processor taken most of the time makes its partner spin.
constexpr double kIdleForAThread = 0.75;

constexpr char kCgroupRoot[] = "/sys/fs/cgroup";
constexpr char kProcStat[] = "/proc/stat";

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

// A cgroup's directories, from the mount of its hierarchy up to that mount's root.
std::vector<std::string> CgroupAndAncestors(const std::string& mount, std::string cgroup) {
  std::vector<std::string> directories;
  if (cgroup.empty() || cgroup[0] != '/') return directories;
  while (true) {
    directories.push_back(mount + (cgroup == "/" ? "" : cgroup));
    if (cgroup == "/") break;
    cgroup = cgroup.substr(0, std::max<size_t>(1, cgroup.rfind('/')));
  }
  return directories;
}

// A separate "cpu" controller's quota: "cpu.cfs_quota_us" (-1: none) over "cpu.cfs_period_us".
int ProcessorsOfCfsQuota(const std::string& directory) {
  const std::string quota_text = ReadFile(directory + "/cpu.cfs_quota_us");
  const std::string period_text = ReadFile(directory + "/cpu.cfs_period_us");
  long long quota = 0;
  long long period = 0;
  if (!(std::istringstream(quota_text) >> quota) || !(std::istringstream(period_text) >> period)) {
    return 0;
  }
  return EncoderThreadBudget::ProcessorsOfQuota(std::to_string(quota) + " " +
                                                std::to_string(period));
}

// Whether a hierarchy's comma-separated controller list ("cpu,cpuacct") holds the "cpu" one.
bool HasCpuController(const std::string& controllers) {
  std::istringstream names(controllers);
  std::string name;
  while (std::getline(names, name, ',')) {
    if (name == "cpu") return true;
  }
  return false;
}

// One processor's counters from a "cpuN user nice system idle iowait irq softirq steal ..." line.
struct ProcessorTicks {
  long long idle = 0;
  long long total = 0;
};

// The "cpuN" lines of a /proc/stat text, by processor number.
std::vector<std::pair<int, ProcessorTicks>> ParseProcStat(const std::string& text) {
  std::vector<std::pair<int, ProcessorTicks>> processors;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !isdigit(line[3])) continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    fields >> cpu;
    // Guests' time is inside user time already; stolen time was not ours to have.
    long long value[8] = {};
    int read = 0;
    while (read < 8 && fields >> value[read]) ++read;
    if (cpu < 0 || read < 4) continue;
    ProcessorTicks ticks;
    for (int i = 0; i < read; ++i) ticks.total += value[i];
    ticks.idle = value[3] + (read > 4 ? value[4] : 0);
    processors.emplace_back(cpu, ticks);
  }
  return processors;
}

double OwnProcessorSeconds() {
  timespec now{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

double EncoderThreadBudget::IdleBetween(const std::string& before, const std::string& after,
                                        const std::vector<int>& cpus) {
  const auto first = ParseProcStat(before);
  const auto second = ParseProcStat(after);
  double idle = 0;
  bool measured = false;
  for (const auto& [cpu, end] : second) {
    if (!cpus.empty() && std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) continue;
    const auto start = std::find_if(first.begin(), first.end(),
                                    [cpu = cpu](const auto& entry) { return entry.first == cpu; });
    if (start == first.end()) continue;
    const long long total = end.total - start->second.total;
    const long long idle_ticks = end.idle - start->second.idle;
    if (total <= 0 || idle_ticks < 0) continue;
    idle += std::min(1.0, static_cast<double>(idle_ticks) / total);
    measured = true;
  }
  return measured ? idle : kIdleUnknown;
}

double EncoderThreadBudget::IdleProcessors(std::chrono::milliseconds window) {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  const std::string before = ReadFile(kProcStat);
  if (before.empty()) return kIdleUnknown;
  const double own_before = OwnProcessorSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double idle = IdleBetween(before, ReadFile(kProcStat), cpus);
  if (idle == kIdleUnknown) return idle;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double own = seconds > 0 ? (OwnProcessorSeconds() - own_before) / seconds : 0;
  const double usable = cpus.empty() ? idle + own : static_cast<double>(cpus.size());
  return std::min(usable, idle + std::max(0.0, own));
}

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
  const int quota = ProcessorsOfCgroups(kCgroupRoot, ReadFile("/proc/self/cgroup"));
  if (quota > 0) usable = std::min(usable, quota);
  return std::max(1, usable);
}

int EncoderThreadBudget::ProcessorsOfCgroups(const std::string& cgroup_root,
                                             const std::string& own_cgroups) {
  int smallest = 0;
  const auto take = [&smallest](int quota) {
    if (quota > 0) smallest = smallest == 0 ? quota : std::min(smallest, quota);
  };
  // Lines "hierarchy:controllers:path"; the unified hierarchy's is "0::path".
  std::istringstream lines(own_cgroups);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string cgroup = line.substr(second + 1);
    // Each cgroup up to the root may set a quota of its own; the smallest one holds. Inside a
    // container the path names the cgroup as the host sees it, and the container's own is
    // the mount's root, which the walk up reaches.
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      for (const std::string& directory : CgroupAndAncestors(cgroup_root, cgroup)) {
        take(ProcessorsOfQuota(ReadFile(directory + "/cpu.max")));
      }
    } else if (HasCpuController(controllers)) {
      // The hierarchy is mounted under its controller list ("cpu,cpuacct"), often also
      // reachable as "cpu".
      for (const std::string& mount : {cgroup_root + "/" + controllers, cgroup_root + "/cpu"}) {
        for (const std::string& directory : CgroupAndAncestors(mount, cgroup)) {
          take(ProcessorsOfCfsQuota(directory));
        }
      }
    }
  }
  return smallest;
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
                                 float factor, double idle_processors) {
  const int share = ShareOfProcessors(processors, factor);
  if (pictures_per_second <= 0) return share;
  const double needed = pictures_per_second / (PicturesPerThreadSecond(size) * kShareOfThreadToUse);
  int threads = std::min(share, static_cast<int>(std::ceil(needed)));
  // Row threads run only as fast as the slowest of them: beside other work each needs a
  // processor of its own, and a single thread runs whatever the machine does.
  if (idle_processors != kIdleUnknown) {
    threads = std::min(threads, static_cast<int>(idle_processors / kIdleForAThread + 1e-9));
  }
  return std::max(1, threads);
}

}  // namespace velmora
