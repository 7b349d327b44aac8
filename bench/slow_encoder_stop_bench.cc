// How a recording with an encoder far slower than the screen ends, through encoder_worker: a
// 1280x720 screen at 30/s (lavfi testsrc2) with the built-in camera and microphone, recorded with
// "codec" "libaom-av1" for a few seconds. Per round it reports the pictures the file keeps per
// second of recording, how long after "pause" (half-way, resumed at once) its reply came, how long
// after "stop" its reply came and how long the process then took to exit after the end of its
// input; and, for a second recording that ends by the end of input
// while recording (the page going away), how long the process took to exit. Rounds alternate
// the two endings; the report gives the median and the spread of each figure.
//
// Usage: slow_encoder_stop_bench [seconds] [rounds] [codec]
// VELMORA_ENCODER_WORKER, when set, names the worker executable to run. A waiting that passes
// kGiveUpSeconds is reported as that bound (the worker is then killed).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGiveUpSeconds = 200;

std::string Worker() {
  const char* worker = getenv("VELMORA_ENCODER_WORKER");
  return worker && *worker ? worker : VELMORA_BIN_DIR "/encoder_worker";
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Json::Value Track(const char* name) {
  Json::Value track;
  track["$track"] = name;
  return track;
}

struct Ending {
  double kept_per_second = -1;  // pictures in the file per second of the file's length
  double pause_seconds = -1;    // "pause" to its reply
  double reply_seconds = -1;    // "stop" to its reply
  double exit_seconds = -1;     // end of input to the process's exit
};

// One recording of `seconds`, ended by "stop" (then the end of input) or by the end of input.
bool Record(const std::string& dir, double seconds, const std::string& codec, bool by_stop,
            Ending* out) {
  const std::string storage = dir + "/storage";
  velmora_test::EmbedderProcess worker(
      Worker(), {"--storage", storage, "--track", "screen=lavfi:testsrc2=size=1280x720:rate=30"});
  Json::Value start;
  start["chromeVersion"] = 44;
  start["filename"] = "/html5_persistent/slow.webm";
  start["codec"] = codec;
  start["videoTrack"] = Track("screen");
  start["camTrack"] = Track("camera");
  start["audioTrack"] = Track("microphone");
  worker.SendCommand("start", start);
  if (worker.WaitForType("start", 0, 60) < 0) {
    fprintf(stderr, "no reply to start\n%s", worker.TtyText().c_str());
    return false;
  }
  if (by_stop) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
    size_t from = worker.Messages().size();
    const Clock::time_point paused = Clock::now();
    worker.SendCommand("pause");
    out->pause_seconds =
        worker.WaitForType("pause", from, kGiveUpSeconds) >= 0 ? Seconds(paused) : kGiveUpSeconds;
    from = worker.Messages().size();
    worker.SendCommand("resume");
    worker.WaitForType("resume", from, kGiveUpSeconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  if (by_stop) {
    const size_t from = worker.Messages().size();
    const Clock::time_point stopped = Clock::now();
    worker.SendCommand("stop");
    out->reply_seconds =
        worker.WaitForType("stop", from, kGiveUpSeconds) >= 0 ? Seconds(stopped) : kGiveUpSeconds;
  }
  const Clock::time_point ended = Clock::now();
  worker.CloseInput();
  int code = -1;
  if (worker.WaitForExit(kGiveUpSeconds, &code)) {
    out->exit_seconds = Seconds(ended);
  } else {
    out->exit_seconds = kGiveUpSeconds;
    worker.Signal(SIGKILL);
    worker.WaitForExit(10, &code);
  }
  const std::string file = storage + "/persistent/slow.webm";
  const Json::Value probe = velmora_test::Probe(file);
  const double length = probe.isNull() ? 0 : atof(probe["format"]["duration"].asString().c_str());
  if (length > 0) out->kept_per_second = velmora_test::CountVideoFrames(file) / length;
  return true;
}

void Report(const char* name, std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  printf("  %-34s median %7.2f  min %7.2f  max %7.2f\n", name, values[values.size() / 2],
         values.front(), values.back());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 8;
  const int rounds = argc > 2 ? atoi(argv[2]) : 3;
  const std::string codec = argc > 3 ? argv[3] : "libaom-av1";
  std::vector<double> kept, pause, reply, exit_after_stop, exit_while_recording;
  for (int round = 0; round < rounds; ++round) {
    for (int order = 0; order < 2; ++order) {
      const bool by_stop = (round + order) % 2 == 0;
      velmora_test::TempDir dir;
      Ending ending;
      if (!Record(dir.path(), seconds, codec, by_stop, &ending)) return 1;
      if (by_stop) {
        if (ending.kept_per_second >= 0) kept.push_back(ending.kept_per_second);
        pause.push_back(ending.pause_seconds);
        reply.push_back(ending.reply_seconds);
        exit_after_stop.push_back(ending.exit_seconds);
      } else {
        exit_while_recording.push_back(ending.exit_seconds);
      }
      fprintf(stderr, "round %d %s: kept %.2f/s pause %.2f s reply %.2f s exit %.2f s\n", round,
              by_stop ? "stop" : "end of input", ending.kept_per_second, ending.pause_seconds,
              ending.reply_seconds, ending.exit_seconds);
    }
  }
  printf("%s, 1280x720 at 30/s, %.0f s, %d rounds\n", codec.c_str(), seconds, rounds);
  Report("pictures kept per second", kept);
  Report("pause reply (s)", pause);
  Report("stop reply (s)", reply);
  Report("exit after stop (s)", exit_after_stop);
  Report("exit, end of input recording (s)", exit_while_recording);
  return 0;
}
