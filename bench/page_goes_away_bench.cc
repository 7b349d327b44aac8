// What a recording through encoder_worker does when its page goes away: how long the worker takes
// to exit after the end of its input, SIGTERM or SIGINT (it finishes the file as a stop does), and
// how far the file of a worker killed with SIGKILL trails the recording time the page last heard
// of (only what the writer had handed to the file is there). Each round records a small crop of
// the built-in tracks, as the worker test does, until the status reports reach the recording time
// asked for, then ends it each way in turn; the order of the ways turns from round to round.
//
// Usage: page_goes_away_bench [seconds] [rounds]
// VELMORA_ENCODER_WORKER, when set, names the worker executable to run. VELMORA_BASELINE_WORKER,
// when set, names a second one that runs every way in every round as well, in alternating order
// with the first: each way then also reports the median and spread of the per-round ratio of the
// two workers' exit times.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using velmora_bench::Clock;
using velmora_bench::Quantile;
using velmora_bench::Seconds;

constexpr double kTimeoutSeconds = 120;

std::string Executable(const char* variable, const std::string& otherwise) {
  const char* value = getenv(variable);
  return value && *value ? value : otherwise;
}

struct Way {
  const char* name;
  int signal_number;  // 0: end of input
};

constexpr Way kWays[] = {
    {"end of input", 0},
    {"SIGTERM", SIGTERM},
    {"SIGINT", SIGINT},
    {"SIGKILL", SIGKILL},
};

struct Ending {
  double exit_seconds = -1;   // from the end of input or the signal to the exit
  double behind_seconds = 0;  // the last reported recording time less the file's last picture
};

double LastReportedTime(const velmora_test::EmbedderProcess& worker) {
  double last = -1;
  for (const Json::Value& data : worker.DataOfType("state")) last = data["time"].asDouble();
  return last;
}

// Records until a status report says `seconds`, then ends the worker the way `way` says.
bool RecordAndEnd(const std::string& executable, const Way& way, double seconds, Ending* out) {
  velmora_test::TempDir dir;
  const std::string storage = dir.path() + "/storage";
  velmora_test::EmbedderProcess worker(executable, {"--storage", storage}, {}, dir.path());
  Json::Value start;
  start["chromeVersion"] = 44;
  start["filename"] = "/html5_persistent/rec.webm";
  start["videoTrack"]["$track"] = "screen";
  start["camTrack"]["$track"] = "camera";
  start["audioTrack"]["$track"] = "microphone";
  start["camPosition"] = "topLeft";
  start["crop"]["top"] = 0;
  start["crop"]["left"] = 0;
  start["crop"]["width"] = 320;
  start["crop"]["height"] = 240;
  worker.SendCommand("start", start);
  const bool recorded = worker.WaitFor(
      [seconds](const std::vector<Json::Value>& messages) {
        for (const Json::Value& message : messages) {
          if (message["type"].asString() == "state" &&
              message["data"]["state"].asString() == "recording" &&
              message["data"]["time"].asDouble() >= seconds) {
            return true;
          }
        }
        return false;
      },
      kTimeoutSeconds);
  if (!recorded) {
    fprintf(stderr, "%s: the recording did not reach %.1f s\n%s", way.name, seconds,
            worker.Console().c_str());
    return false;
  }
  const Clock::time_point ended = Clock::now();
  if (way.signal_number == 0) {
    worker.CloseInput();
  } else {
    worker.Signal(way.signal_number);
  }
  const int status = worker.Wait(kTimeoutSeconds);
  out->exit_seconds = Seconds(ended);
  const bool expected = way.signal_number == SIGKILL ? velmora_test::KilledBy(status, SIGKILL)
                                                     : velmora_test::ExitedWith(status, 0);
  if (!expected) {
    fprintf(stderr, "%s: the worker ended with wait status %d\n", way.name, status);
    return false;
  }
  const std::vector<double> times = velmora_test::VideoFrameTimes(storage + "/persistent/rec.webm");
  if (times.empty()) {
    fprintf(stderr, "%s: no pictures in the file\n", way.name);
    return false;
  }
  out->behind_seconds = LastReportedTime(worker) - times.back();
  return true;
}

void PrintSpread(const char* label, const std::vector<double>& values) {
  printf("  %s: median %.3f s, quartiles %.3f..%.3f, range %.3f..%.3f over %zu rounds\n", label,
         Quantile(values, 0.5), Quantile(values, 0.25), Quantile(values, 0.75), Quantile(values, 0),
         Quantile(values, 1), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, atof(argv[1])) : 7;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  const std::string worker =
      Executable("VELMORA_ENCODER_WORKER", VELMORA_BIN_DIR "/encoder_worker");
  const std::string baseline = Executable("VELMORA_BASELINE_WORKER", "");
  printf("page goes away: recordings of %.1f s, %d rounds\n", seconds, rounds);
  constexpr size_t kWayCount = sizeof kWays / sizeof kWays[0];
  std::vector<Ending> endings[kWayCount];
  std::vector<Ending> baseline_endings[kWayCount];
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < kWayCount; ++k) {
      const size_t w = (round + k) % kWayCount;
      const bool worker_first = (round + k) % 2 == 0;
      Ending ending;
      Ending baseline_ending;
      if (!baseline.empty() && !worker_first &&
          !RecordAndEnd(baseline, kWays[w], seconds, &baseline_ending)) {
        return 1;
      }
      if (!RecordAndEnd(worker, kWays[w], seconds, &ending)) return 1;
      if (!baseline.empty() && worker_first &&
          !RecordAndEnd(baseline, kWays[w], seconds, &baseline_ending)) {
        return 1;
      }
      printf("round %d, %s: exit %.3f s, file %.3f s behind the last report", round + 1,
             kWays[w].name, ending.exit_seconds, ending.behind_seconds);
      if (!baseline.empty()) {
        printf("; baseline exit %.3f s, %.3f s behind", baseline_ending.exit_seconds,
               baseline_ending.behind_seconds);
        baseline_endings[w].push_back(baseline_ending);
      }
      printf("\n");
      fflush(stdout);
      endings[w].push_back(ending);
    }
  }
  for (size_t w = 0; w < kWayCount; ++w) {
    printf("%s:\n", kWays[w].name);
    std::vector<double> exits;
    std::vector<double> behind;
    for (const Ending& ending : endings[w]) {
      exits.push_back(ending.exit_seconds);
      behind.push_back(ending.behind_seconds);
    }
    PrintSpread("exit after it", exits);
    PrintSpread("file behind the last report", behind);
    if (!baseline.empty()) {
      std::vector<double> baseline_exits;
      for (const Ending& ending : baseline_endings[w])
        baseline_exits.push_back(ending.exit_seconds);
      velmora_bench::PrintRatios("  exit, worker/baseline", exits, baseline_exits);
    }
  }
  return 0;
}
