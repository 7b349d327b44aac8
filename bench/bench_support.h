// What the benchmarks share. The sides of a comparison are run in rounds whose order turns from
// round to round, because the machine is shared and a neighbour's load lands on whichever side
// runs at the time; each round's ratio is taken within the round, and the rounds' ratios are
// reported as their median and spread. Sides that run as whole processes make their pictures and
// sound in memory with FFmpeg's own source filters, as the `ffmpeg` command's lavfi inputs do, so
// that both read nothing from disk.
#ifndef VELMORA_BENCH_BENCH_SUPPORT_H_
#define VELMORA_BENCH_BENCH_SUPPORT_H_

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavutil/frame.h>
}

#include "ffmpeg_ptr.h"
#include "stand_in/storage.h"
#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace velmora_bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One side of a comparison: its name and a run that returns its time in seconds, negative when
// it failed.
struct Side {
  std::string name;
  std::function<double()> run;
};

// What the rounds measured, [side][round]: wall time, and the processor time (user and system)
// of the child processes that the side's run waited for.
struct Timings {
  std::vector<std::vector<double>> wall;
  std::vector<std::vector<double>> cpu;
};

inline double ChildCpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Round r runs the sides turned by r places: two sides alternate. With more, every other turn of
// all sides runs backwards, so that each side runs before each other one as often as after it.
// False when a run fails.
inline bool RunRounds(int rounds, const std::vector<Side>& sides, Timings* timings) {
  const size_t n = sides.size();
  timings->wall.assign(n, std::vector<double>(rounds, 0));
  timings->cpu.assign(n, std::vector<double>(rounds, 0));
  for (int round = 0; round < rounds; ++round) {
    std::vector<size_t> order;
    for (size_t k = 0; k < n; ++k) order.push_back((round + k) % n);
    if (n > 2 && (round / n) % 2 == 1) std::reverse(order.begin(), order.end());
    for (size_t i : order) {
      const double cpu_before = ChildCpuSeconds();
      const double seconds = sides[i].run();
      if (seconds < 0) {
        fprintf(stderr, "round %d: %s failed\n", round + 1, sides[i].name.c_str());
        return false;
      }
      timings->wall[i][round] = seconds;
      timings->cpu[i][round] = ChildCpuSeconds() - cpu_before;
    }
    printf("round %2d:", round + 1);
    for (size_t i = 0; i < n; ++i) {
      printf("  %s %.3f s (cpu %.3f s)", sides[i].name.c_str(), timings->wall[i][round],
             timings->cpu[i][round]);
    }
    printf("  first: %s\n", sides[order.front()].name.c_str());
    fflush(stdout);
  }
  return true;
}

// The value at fraction q (0 to 1) of the sorted values, between neighbours.
inline double Quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const double at = q * (values.size() - 1);
  const size_t below = static_cast<size_t>(at);
  if (below + 1 >= values.size()) return values.back();
  return values[below] + (at - below) * (values[below + 1] - values[below]);
}

// Prints "label: median M, quartiles Q1..Q3, range MIN..MAX over N rounds" of the per-round
// ratios numerator[r] / denominator[r].
inline void PrintRatios(const std::string& label, const std::vector<double>& numerator,
                        const std::vector<double>& denominator, const char* goal = nullptr) {
  std::vector<double> ratios;
  for (size_t r = 0; r < numerator.size() && r < denominator.size(); ++r) {
    ratios.push_back(numerator[r] / denominator[r]);
  }
  if (ratios.empty()) return;
  printf("%s: median %.3f, quartiles %.3f..%.3f, range %.3f..%.3f over %zu rounds%s%s\n",
         label.c_str(), Quantile(ratios, 0.5), Quantile(ratios, 0.25), Quantile(ratios, 0.75),
         Quantile(ratios, 0), Quantile(ratios, 1), ratios.size(), goal ? " " : "",
         goal ? goal : "");
}

// Runs a shell command to its end, timed from its start; negative when it fails, after printing
// what it wrote.
inline double RunTimed(const std::string& command) {
  const Clock::time_point start = Clock::now();
  int status = -1;
  const std::string out = velmora_test::RunCommand(command + " 2>&1", &status);
  const double seconds = Seconds(start);
  if (status != 0) {
    fprintf(stderr, "failed (%d): %s\n%s", status, command.c_str(), out.c_str());
    return -1;
  }
  return seconds;
}

// This benchmark's own executable, for the sides that run it again as a child process.
inline std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, n) : std::string();
}

// Mounts the two html5 file systems over `root` in a child process, as the parent's
// velmora_test::TempStorage did, without removing anything at the end.
inline bool MountStorage(const std::string& root) {
  stand_in::SetStorageRoot(root);
  return mount("", "/html5_persistent", "html5fs", 0, "type=PERSISTENT,expected_size=1048576") ==
             0 &&
         mount("", "/html5_temporary", "html5fs", 0, "type=TEMPORARY,expected_size=1048576") == 0;
}

// Pictures or sound from a chain of FFmpeg source filters such as "testsrc2=size=1280x720:rate=25,
// format=yuv420p", which is what `ffmpeg -f lavfi -i` reads.
class LavfiSource {
 public:
  // `frame_size`: samples per channel of every audio frame (0: the source's own).
  bool Open(const std::string& description, bool audio, int frame_size = 0) {
    graph_.reset(avfilter_graph_alloc());
    if (!graph_) return false;
    if (avfilter_graph_create_filter(&sink_,
                                     avfilter_get_by_name(audio ? "abuffersink" : "buffersink"),
                                     "out", nullptr, nullptr, graph_.get()) < 0) {
      return false;
    }
    velmora::AVFilterInOutPtr inputs(avfilter_inout_alloc());
    if (!inputs) return false;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    AVFilterInOut* raw_inputs = inputs.release();
    AVFilterInOut* raw_outputs = nullptr;
    const int err = avfilter_graph_parse_ptr(graph_.get(), (description + "[out]").c_str(),
                                             &raw_inputs, &raw_outputs, nullptr);
    avfilter_inout_free(&raw_inputs);
    avfilter_inout_free(&raw_outputs);
    if (err < 0 || avfilter_graph_config(graph_.get(), nullptr) < 0) {
      fprintf(stderr, "could not set up the source %s\n", description.c_str());
      return false;
    }
    if (audio && frame_size > 0) av_buffersink_set_frame_size(sink_, frame_size);
    frame_.reset(av_frame_alloc());
    return frame_ != nullptr;
  }

  // The next frame, the source's until the next call; null at the end or on failure.
  AVFrame* Next() {
    av_frame_unref(frame_.get());
    return av_buffersink_get_frame(sink_, frame_.get()) < 0 ? nullptr : frame_.get();
  }

  AVRational time_base() const { return av_buffersink_get_time_base(sink_); }

 private:
  velmora::AVFilterGraphPtr graph_;
  AVFilterContext* sink_ = nullptr;
  velmora::AVFramePtr frame_;
};

// Whether the first `type` message from message `from` on, within `timeout_seconds`, is `false`
// (the command done); prints what came instead.
inline bool ReplyIsFalse(velmora_test::EmbedderProcess& worker, const std::string& type,
                         size_t from, double timeout_seconds) {
  const int at = worker.WaitForType(type, from, timeout_seconds);
  if (at < 0) {
    fprintf(stderr, "no \"%s\" reply\n%s", type.c_str(), worker.Console().c_str());
    return false;
  }
  const Json::Value data = worker.Messages()[at]["data"];
  if (!data.isBool() || data.asBool()) {
    fprintf(stderr, "\"%s\" refused: %s\n", type.c_str(), data.toStyledString().c_str());
    return false;
  }
  return true;
}

}  // namespace velmora_bench

#endif  // VELMORA_BENCH_BENCH_SUPPORT_H_
