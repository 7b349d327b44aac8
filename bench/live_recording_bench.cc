// How many of the pictures that a live screen offers a recording through encoder_worker keeps, at
// sizes and rates from 1920x1080 at 30/s to 3840x2160 at 30/s, next to what the `ffmpeg` command
// encodes offline per second of the same source with the recording writer's settings (VP8 realtime
// at speed 16, crf 10, quantiser 0 to 30, no bit-rate target, the same thread count; Vorbis at
// quality 4). The screen is granted as lavfi testsrc2, the camera and the microphone are the
// embedder's built-in tracks. Each round records through the worker and encodes with ffmpeg,
// alternating which goes first; per row it reports the median recorded/offered share, the worker's
// processor use over the recording time (in cores), the offline pictures per second, and the
// median and spread of the per-round ratio of pictures recorded per second to offline pictures per
// second.
//
// Offered pictures are those of the source over the file's length. The recording's first picture
// is the one that sets the encoder up, and the source's pictures go on while that runs: the share
// is also given from the second picture on ("after set-up"), with the set-up's gap in the file.
//
// Besides the quiet machine, two rows each for a small machine (worker and ffmpeg confined to
// the first three processors the benchmark may run on: `taskset -c 5-7 live_recording_bench`
// picks 5 to 7, unconfined it takes 0 to 2) and a busy one (six busy loops beside them on all
// the processors it may run on); each row reports the encoder threads the worker chose.
//
// One row of the small machine records with VP9 ("codec" "libvpx-vp9"), encoded offline with the
// writer's live VP9 options (libvpx's realtime deadline at cpu-used 8, no look-ahead, row
// multithreading, no bit-rate target).
//
// Usage: live_recording_bench [seconds] [rounds] [row]   (row: e.g. 2560x1440@60,
//        1280x720@30/3cpu, 1280x720@30/3cpu/libvpx-vp9, 1920x1080@30/busy; default all)
//        live_recording_bench memory [short seconds] [long seconds]
//   memory: the worker's peak resident memory for a short and a long 2560x1440 at 30/s recording.
// VELMORA_ENCODER_WORKER, when set, names the worker executable to run. VELMORA_BASELINE_WORKER,
// when set, names a second one that records each round as well, the two in alternating order:
// each row then also reports the median and spread of the per-round ratio of their shares.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "encoder_thread_budget.h"
#include "simple_video_writer.h"
#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora_test::ShellQuote;

std::string Worker() {
  const char* worker = getenv("VELMORA_ENCODER_WORKER");
  return worker && *worker ? worker : VELMORA_BIN_DIR "/encoder_worker";
}

std::string BaselineWorker() {
  const char* worker = getenv("VELMORA_BASELINE_WORKER");
  return worker ? worker : "";
}
constexpr float kThreadFactor = 0.5f;  // what the graph driver gives the writer
constexpr double kTimeoutSeconds = 120;

// The machine a row records on.
enum class Machine {
  kQuiet,
  kThreeProcessors,  // the worker (and ffmpeg) may run on the first three processors only
  kBusy,             // six busy loops run beside them on all processors
};

struct Row {
  int width;
  int height;
  int rate;
  Machine machine = Machine::kQuiet;
  // The "start" message's "codec"; null for the default (VP8).
  const char* codec = nullptr;
};

constexpr Row kRows[] = {
    {1920, 1080, 30},
    {2560, 1440, 30},
    {1920, 1080, 60},
    {2560, 1440, 60},
    {3840, 2160, 30},
    {1280, 720, 30, Machine::kThreeProcessors},
    {1920, 1080, 30, Machine::kThreeProcessors},
    {1280, 720, 30, Machine::kThreeProcessors, "libvpx-vp9"},
    {1280, 720, 30, Machine::kBusy},
    {1920, 1080, 30, Machine::kBusy},
};

constexpr int kBusyLoops = 6;
constexpr int kSmallMachineProcessors = 3;

std::string RowName(const Row& row) {
  const char* machine = row.machine == Machine::kThreeProcessors ? "/3cpu"
                        : row.machine == Machine::kBusy          ? "/busy"
                                                                 : "";
  return std::to_string(row.width) + "x" + std::to_string(row.height) + "@" +
         std::to_string(row.rate) + machine + (row.codec ? std::string("/") + row.codec : "");
}

// While it lives, the machine is as the row asks: this process (and what it starts) confined to
// the first processors, or busy loops running beside it.
class MachineState {
 public:
  explicit MachineState(Machine machine) {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    if (machine == Machine::kThreeProcessors) {
      cpu_set_t few;
      CPU_ZERO(&few);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < kSmallMachineProcessors; ++cpu) {
        if (!CPU_ISSET(cpu, &saved_)) continue;
        CPU_SET(cpu, &few);
        ++taken;
      }
      sched_setaffinity(0, sizeof(few), &few);
    }
    if (machine == Machine::kBusy) {
      for (int i = 0; i < kBusyLoops; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
          for (volatile unsigned spin = 0;; spin = spin + 1) {
          }
        }
        if (pid > 0) loops_.push_back(pid);
      }
    }
  }
  ~MachineState() {
    for (const pid_t pid : loops_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  MachineState(const MachineState&) = delete;
  MachineState& operator=(const MachineState&) = delete;

 private:
  cpu_set_t saved_;
  std::vector<pid_t> loops_;
};

// The encoder threads the worker's writer reported ("using N threads"), or 0.
int ReportedThreads(const std::string& tty) {
  std::smatch match;
  static const std::regex kLine("using ([0-9]+) threads");
  return std::regex_search(tty, match, kLine) ? atoi(match[1].str().c_str()) : 0;
}

std::string ScreenSource(const Row& row) {
  return "testsrc2=size=" + std::to_string(row.width) + "x" + std::to_string(row.height) +
         ":rate=" + std::to_string(row.rate);
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// User and system processor seconds of a running process.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, start after its closing parenthesis.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  double utime = 0;
  double stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = atof(field.c_str());
    if (i == 15) stime = atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); 0 when absent.
long StatusKb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return atol(line.c_str() + name.size() + 1);
  }
  return 0;
}

Json::Value Track(const char* name) {
  Json::Value track;
  track["$track"] = name;
  return track;
}

struct Recording {
  int recorded = 0;        // pictures in the file
  double seconds = 0;      // the file's length
  double setup_gap = 0;    // seconds between the first and the second picture
  double after_setup = 0;  // seconds from the second picture to the file's end
  double cpu_cores = 0;    // worker processor seconds per second of recording
  long peak_rss_kb = 0;    // the worker's peak resident memory
  int threads = 0;         // the encoder threads the worker chose
};

// The presentation times of the file's pictures, in seconds, in order.
std::vector<double> PictureTimes(const std::string& file) {
  const std::string output = velmora_test::RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
      ShellQuote(file));
  std::vector<double> times;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) times.push_back(atof(line.c_str()));
  }
  std::sort(times.begin(), times.end());
  return times;
}

bool FirstReplyIsFalse(velmora_test::EmbedderProcess& worker, const std::string& type,
                       size_t from) {
  return velmora_bench::ReplyIsFalse(worker, type, from, kTimeoutSeconds);
}

// Records `seconds` of the screen through the worker, with the built-in camera and microphone.
bool RecordLive(const std::string& executable, const std::string& dir, const Row& row,
                double seconds, Recording* out) {
  const std::string storage = dir + "/storage";
  velmora_test::EmbedderProcess worker(
      executable, {"--storage", storage, "--track", "screen=lavfi:" + ScreenSource(row)});
  Json::Value start;
  start["chromeVersion"] = 44;
  start["filename"] = "/html5_persistent/live.webm";
  start["videoTrack"] = Track("screen");
  start["camTrack"] = Track("camera");
  start["audioTrack"] = Track("microphone");
  if (row.codec) start["codec"] = row.codec;
  worker.SendCommand("start", start);
  if (!FirstReplyIsFalse(worker, "start", 0)) return false;
  const double cpu_start = ProcessCpuSeconds(worker.pid());
  const Clock::time_point started = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu_stop = ProcessCpuSeconds(worker.pid());
  const double wall = Seconds(started);
  const size_t before_stop = worker.Messages().size();
  worker.SendCommand("stop");
  if (!FirstReplyIsFalse(worker, "stop", before_stop)) return false;
  out->peak_rss_kb = StatusKb(worker.pid(), "VmHWM");
  out->threads = ReportedThreads(worker.TtyText());
  worker.CloseInput();
  int code = -1;
  if (!worker.WaitForExit(kTimeoutSeconds, &code) || code != 0) {
    fprintf(stderr, "worker did not end cleanly\n");
    return false;
  }
  if (!worker.DataOfType("error").empty()) {
    fprintf(stderr, "worker error: %s\n", worker.DataOfType("error")[0].toStyledString().c_str());
    return false;
  }
  out->cpu_cores = (cpu_stop - cpu_start) / wall;
  const std::string file = storage + "/persistent/live.webm";
  out->recorded = velmora_test::CountVideoFrames(file);
  const Json::Value probe = velmora_test::Probe(file);
  if (!probe.isNull()) out->seconds = atof(probe["format"]["duration"].asString().c_str());
  const std::vector<double> times = PictureTimes(file);
  if (times.size() >= 2) {
    out->setup_gap = times[1] - times[0];
    out->after_setup = out->seconds - times[1];
  }
  if (out->recorded <= 0 || out->seconds <= 0) {
    fprintf(stderr, "no recording: %d pictures, %.3f s\n%s", out->recorded, out->seconds,
            worker.TtyText().c_str());
    return false;
  }
  return true;
}

// Pictures per second that ffmpeg encodes from the same source with the writer's settings.
bool EncodeOffline(const std::string& dir, const Row& row, double seconds, int threads,
                   double* pictures_per_second) {
  const int pictures = static_cast<int>(seconds * row.rate);
  // The writer's options for a live VP9 picture; VP8's otherwise.
  const std::string video =
      row.codec ? std::string(" -c:v ") + row.codec +
                      " -deadline realtime -cpu-used 8 -lag-in-frames 0 -row-mt 1 -b:v 0"
                : " -c:v libvpx -deadline realtime -speed 16 -crf 10 -qmin 0 -qmax 30 -b:v 0"
                  " -noise-sensitivity 0";
  const std::string command =
      "ffmpeg -nostdin -v error -y -f lavfi -i " + ShellQuote(ScreenSource(row)) +
      " -f lavfi -i sine=frequency=440:sample_rate=48000 -frames:v " + std::to_string(pictures) +
      " -t " + std::to_string(seconds) + video + " -threads " + std::to_string(threads) +
      " -enc_time_base 1:1000 -ac 2 -c:a libvorbis -q:a 4 -f webm " +
      ShellQuote(dir + "/offline.webm") + " 2>&1";
  const Clock::time_point start = Clock::now();
  int status = -1;
  const std::string output = velmora_test::RunCommand(command, &status);
  const double elapsed = Seconds(start);
  if (status != 0) {
    fprintf(stderr, "failed: %s\n%s", command.c_str(), output.c_str());
    return false;
  }
  *pictures_per_second = pictures / elapsed;
  return true;
}

int RunRows(double seconds, int rounds, const std::string& only) {
  printf("live recording: %.0f s a round, %d rounds, %ld processors\n", seconds, rounds,
         sysconf(_SC_NPROCESSORS_ONLN));
  for (const Row& row : kRows) {
    if (!only.empty() && only != RowName(row)) continue;
    std::vector<double> shares;
    std::vector<double> shares_after_setup;
    std::vector<double> setup_gaps;
    std::vector<double> cores;
    std::vector<double> offline;
    std::vector<double> ratios;
    std::vector<double> baseline_ratios;
    const std::string baseline = BaselineWorker();
    std::vector<double> baseline_cores;
    int threads = 0;
    int baseline_threads = 0;
    for (int round = 0; round < rounds; ++round) {
      const MachineState machine(row.machine);
      // ffmpeg offline with the worker's own thread count (known once it has recorded), else
      // the share of the processors the writer takes offline.
      const int offline_threads =
          threads > 0 ? threads
                      : velmora::VideoThreadCount(velmora::EncoderThreadBudget::UsableProcessors(),
                                                  kThreadFactor);
      velmora_test::TempDir dir;
      Recording recording;
      Recording baseline_recording;
      double offline_rate = 0;
      // Alternate which side goes first, so that a drift in the machine's load favours neither.
      const bool live_first = round % 2 == 0;
      if (!live_first && !EncodeOffline(dir.path(), row, seconds, offline_threads, &offline_rate))
        return 1;
      if (!baseline.empty() && !live_first &&
          !RecordLive(baseline, dir.path() + "/baseline", row, seconds, &baseline_recording)) {
        return 1;
      }
      if (!RecordLive(Worker(), dir.path(), row, seconds, &recording)) return 1;
      if (!baseline.empty() && live_first &&
          !RecordLive(baseline, dir.path() + "/baseline", row, seconds, &baseline_recording)) {
        return 1;
      }
      if (live_first && !EncodeOffline(dir.path(), row, seconds, offline_threads, &offline_rate))
        return 1;
      const double offered = recording.seconds * row.rate;
      const double share = recording.recorded / offered;
      if (!baseline.empty()) {
        const double baseline_share =
            baseline_recording.recorded / (baseline_recording.seconds * row.rate);
        printf("%s round %d: baseline recorded %d (%.3f), worker %.2f cores, %d threads\n",
               RowName(row).c_str(), round + 1, baseline_recording.recorded, baseline_share,
               baseline_recording.cpu_cores, baseline_recording.threads);
        baseline_ratios.push_back(share / baseline_share);
        baseline_cores.push_back(baseline_recording.cpu_cores);
        baseline_threads = baseline_recording.threads;
      }
      const double after_setup = (recording.recorded - 1) / (recording.after_setup * row.rate);
      const double recorded_rate = recording.recorded / recording.seconds;
      threads = recording.threads;
      printf(
          "%s round %d: recorded %d of %.0f offered (%.3f; after set-up %.3f, set-up gap "
          "%.0f ms), worker %.2f cores, %d threads, offline %.1f pictures/s, "
          "recorded/offline %.3f\n",
          RowName(row).c_str(), round + 1, recording.recorded, offered, share, after_setup,
          recording.setup_gap * 1000, recording.cpu_cores, recording.threads, offline_rate,
          recorded_rate / offline_rate);
      fflush(stdout);
      shares.push_back(share);
      shares_after_setup.push_back(after_setup);
      setup_gaps.push_back(recording.setup_gap * 1000);
      cores.push_back(recording.cpu_cores);
      offline.push_back(offline_rate);
      ratios.push_back(recorded_rate / offline_rate);
    }
    printf(
        "%s: recorded/offered %.3f (after set-up %.3f, set-up gap %.0f ms), worker %.2f "
        "cores, %d threads, offline %.1f pictures/s (%.2f x rate), recorded/offline median "
        "%.3f (%.3f to %.3f)\n",
        RowName(row).c_str(), Median(shares), Median(shares_after_setup), Median(setup_gaps),
        Median(cores), threads, Median(offline), Median(offline) / row.rate, Median(ratios),
        *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
    if (!baseline_ratios.empty()) {
      printf(
          "%s: recorded/offered against the baseline median %.3f (%.3f to %.3f); baseline "
          "worker %.2f cores, %d threads\n",
          RowName(row).c_str(), Median(baseline_ratios),
          *std::min_element(baseline_ratios.begin(), baseline_ratios.end()),
          *std::max_element(baseline_ratios.begin(), baseline_ratios.end()), Median(baseline_cores),
          baseline_threads);
    }
    fflush(stdout);
  }
  return 0;
}

int RunMemory(double short_seconds, double long_seconds) {
  const Row row = {2560, 1440, 30};
  long peaks[2] = {0, 0};
  const double lengths[2] = {short_seconds, long_seconds};
  for (int i = 0; i < 2; ++i) {
    velmora_test::TempDir dir;
    Recording recording;
    if (!RecordLive(Worker(), dir.path(), row, lengths[i], &recording)) return 1;
    peaks[i] = recording.peak_rss_kb;
    printf("%s for %.0f s: peak resident %ld kB, recorded %d of %.0f offered\n",
           RowName(row).c_str(), lengths[i], peaks[i], recording.recorded,
           recording.seconds * row.rate);
    fflush(stdout);
  }
  printf("peak resident: long - short = %ld kB\n", peaks[1] - peaks[0]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "memory") {
    return RunMemory(argc > 2 ? atof(argv[2]) : 10, argc > 3 ? atof(argv[3]) : 60);
  }
  const double seconds = argc > 1 ? std::max(1.0, atof(argv[1])) : 15;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  return RunRows(seconds, rounds, argc > 3 ? argv[3] : "");
}
