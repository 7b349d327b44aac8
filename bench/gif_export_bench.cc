// A GIF export through edit_worker against the `ffmpeg` command's two-pass palette GIF
// (fps=8,split[a][b];[a]palettegen[p];[b][p]paletteuse) of the same 60-second 640x360 VP8 input.
// Both sides are whole processes, timed from start to end: the worker through the embedder, with
// the export sent at once and its input closed at "done". Each round runs both, in alternating
// order; reported are the median and the spread of the per-round time ratios, the processor
// times, the file sizes (each side's own) and each process's peak resident memory (from wait4).
//
// Usage: gif_export_bench [rounds] [other edit_worker]
// The optional second worker (for example a build of an earlier commit) runs in each round as
// well, so that its time and memory can be compared with this build's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/media_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora_test::ShellQuote;

constexpr char kWorker[] = VELMORA_BIN_DIR "/edit_worker";
constexpr char kStart[] =
    "{\"type\":\"start\",\"data\":{\"config\":\"{\\\"inFilename\\\":\\\"/html5_persistent/"
    "in.webm\\\","
    "\\\"outFilename\\\":\\\"/html5_persistent/worker.gif\\\",\\\"outFormat\\\":\\\"gif\\\"}\"}}\n";
constexpr char kFilters[] = "fps=8,split[a][b];[a]palettegen[p];[b][p]paletteuse";

struct Result {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;
  double peak_mib = 0;
  // The size of the file it wrote, before another run may write over it.
  double file_mib = 0;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool Run(const std::string& command) {
  int status = -1;
  const std::string out = velmora_test::RunCommand(command + " 2>&1", &status);
  if (status != 0) fprintf(stderr, "failed: %s\n%s", command.c_str(), out.c_str());
  return status == 0;
}

// Four seconds of moving pictures encoded, repeated to a minute without encoding again.
bool MakeInput(const std::string& dir, const std::string& path) {
  const std::string piece = dir + "/piece.webm";
  return Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30:duration=4 "
             "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 1M -g 120 " +
             ShellQuote(piece)) &&
         Run("ffmpeg -nostdin -v error -y -stream_loop 14 -i " + ShellQuote(piece) + " -c copy " +
             ShellQuote(path));
}

// Runs `argv` to its end. With `input`, writes it to the child's standard input and closes that
// once a line of the child's standard output holds `until`; otherwise the child reads nothing.
Result Spawn(const std::vector<std::string>& argv, const std::string& input,
             const std::string& until) {
  Result result;
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return result;
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(in_pipe[1]);
    close(out_pipe[0]);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) perror("write");
  if (input.empty() || until.empty()) close(in_pipe[1]);
  std::string output;
  char buffer[4096];
  bool found = until.empty();
  for (;;) {
    const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    if (!found && output.find(until) != std::string::npos) {
      found = true;
      close(in_pipe[1]);
    }
  }
  if (!found) close(in_pipe[1]);
  close(out_pipe[0]);
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.peak_mib = usage.ru_maxrss / 1024.0;
  result.ok = found && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

double FileMiB(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size / (1024.0 * 1024.0) : -1;
}

Result RunWorker(const std::string& worker, const std::string& storage) {
  Result result = Spawn({worker, "--storage", storage}, kStart, "{\"state\":\"done\"}");
  result.file_mib = FileMiB(storage + "/persistent/worker.gif");
  return result;
}

Result RunFFmpeg(const std::string& in, const std::string& out) {
  const std::string ffmpeg = velmora_test::RunCommand("command -v ffmpeg | tr -d '\\n'");
  Result result =
      Spawn({ffmpeg, "-nostdin", "-v", "error", "-y", "-i", in, "-vf", kFilters, out}, "", "");
  result.file_mib = FileMiB(out);
  return result;
}

void Report(const char* name, const std::vector<Result>& runs) {
  std::vector<double> seconds;
  std::vector<double> cpu;
  std::vector<double> peak;
  for (const Result& run : runs) {
    seconds.push_back(run.seconds);
    cpu.push_back(run.cpu_seconds);
    peak.push_back(run.peak_mib);
  }
  printf(
      "%s: median %.2f s (processor %.2f s), peak resident %.1f MiB (%.1f to %.1f), file "
      "%.2f MiB\n",
      name, Median(seconds), Median(cpu), Median(peak), *std::min_element(peak.begin(), peak.end()),
      *std::max_element(peak.begin(), peak.end()), runs.back().file_mib);
}

void ReportRatios(const char* name, const std::vector<double>& ratios) {
  printf("%s: median %.3f, spread %.3f to %.3f over %zu pairs\n", name, Median(ratios),
         *std::min_element(ratios.begin(), ratios.end()),
         *std::max_element(ratios.begin(), ratios.end()), ratios.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  const std::string other = argc > 2 ? argv[2] : "";
  velmora_test::TempDir dir;
  const std::string storage = dir.path() + "/storage";
  const std::string persistent = storage + "/persistent";
  if (!Run("mkdir -p " + ShellQuote(persistent))) return 1;
  const std::string input = persistent + "/in.webm";
  if (!MakeInput(dir.path(), input)) return 1;
  printf("GIF export of a 60 s 640x360 30 fps WebM: edit_worker against ffmpeg's %s; %d rounds\n",
         kFilters, rounds);

  std::vector<Result> worker_runs;
  std::vector<Result> ffmpeg_runs;
  std::vector<Result> other_runs;
  std::vector<double> ratios;
  std::vector<double> other_ratios;
  for (int round = 0; round < rounds; ++round) {
    Result worker;
    Result ffmpeg;
    Result earlier;
    // Alternate which side runs first, so that neither always finds the machine as the other
    // left it.
    if (round % 2 == 0) {
      worker = RunWorker(kWorker, storage);
      ffmpeg = RunFFmpeg(input, persistent + "/ffmpeg.gif");
    } else {
      ffmpeg = RunFFmpeg(input, persistent + "/ffmpeg.gif");
      worker = RunWorker(kWorker, storage);
    }
    if (!worker.ok || !ffmpeg.ok) {
      fprintf(stderr, "round %d failed (edit_worker %d, ffmpeg %d)\n", round + 1, worker.ok,
              ffmpeg.ok);
      return 1;
    }
    printf("round %d: edit_worker %.2f s, %.1f MiB; ffmpeg %.2f s, %.1f MiB", round + 1,
           worker.seconds, worker.peak_mib, ffmpeg.seconds, ffmpeg.peak_mib);
    if (!other.empty()) {
      earlier = RunWorker(other, storage);
      if (!earlier.ok) {
        fprintf(stderr, "round %d: %s failed\n", round + 1, other.c_str());
        return 1;
      }
      printf("; other edit_worker %.2f s, %.1f MiB", earlier.seconds, earlier.peak_mib);
      other_runs.push_back(earlier);
      other_ratios.push_back(worker.seconds / earlier.seconds);
    }
    printf("\n");
    fflush(stdout);
    worker_runs.push_back(worker);
    ffmpeg_runs.push_back(ffmpeg);
    ratios.push_back(worker.seconds / ffmpeg.seconds);
  }
  Report("edit_worker", worker_runs);
  Report("ffmpeg", ffmpeg_runs);
  ReportRatios("time ratio edit_worker / ffmpeg (goal: at most 1.0)", ratios);
  if (!other.empty()) {
    Report("other edit_worker", other_runs);
    ReportRatios("time ratio edit_worker / other edit_worker", other_ratios);
    std::vector<double> peak_ratios;
    for (size_t i = 0; i < worker_runs.size(); ++i) {
      peak_ratios.push_back(worker_runs[i].peak_mib / other_runs[i].peak_mib);
    }
    ReportRatios("peak resident ratio edit_worker / other edit_worker (goal: at most 1.3)",
                 peak_ratios);
  }
  return 0;
}
