// How far apart a recording through encoder_worker keeps its sound and its picture. The screen is
// granted as a lavfi picture that flashes once a second and the microphone as a lavfi tone that
// beeps at the same instants (the scene of tests/support/av_sync.h). The two sources start with
// the worker's configure of each track, a few milliseconds apart, and each shows the scene on its
// own time line: a source that a busy machine holds back is stamped with the clock's time as a
// screen is, but shows the scene where its own time line has got to, so the busy rows measure that
// lag as well as the worker's. Per row and round the worker records, the file is read back, and
// the row reports the median and the largest over its rounds of the first and of the largest beep
// offset (the sound's time minus the picture's; positive: the sound is late), the beeps found
// without their flash, the sound's end minus the last picture's time, and the source lag: the
// most that a flash or a beep came more than a second after the one before.
//
// Rows: a quiet machine, and six busy loops beside the worker on the processors this process may
// use; each as a plain recording and with a pause and resume, and on the quiet machine with a
// camera. Run it confined, as on a small
// machine: `taskset -c 5-7 recording_sync_bench [seconds] [rounds] [rows]`, where rows, when
// given, is "quiet" or "busy" (the rows whose name begins so).
// VELMORA_ENCODER_WORKER, when set, names the worker executable to run; VELMORA_SYNC_KEEP, when
// set, names where the last recording is kept.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/av_sync.h"
#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

constexpr double kTimeoutSeconds = 120;
constexpr int kBusyLoops = 6;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRate = 30;
constexpr int kSampleRate = 48000;

std::string Worker() {
  const char* worker = getenv("VELMORA_ENCODER_WORKER");
  return worker && *worker ? worker : VELMORA_BIN_DIR "/encoder_worker";
}

struct Row {
  const char* name;
  bool busy;
  bool pause;
  // With the embedder's built-in camera overlaid: the recording begins once the camera's size is
  // known, at no particular instant of the sound's buffers.
  bool camera;
};

constexpr Row kRows[] = {
    {"quiet", false, false, false},        {"quiet, pause", false, true, false},
    {"quiet, camera", false, false, true}, {"busy", true, false, false},
    {"busy, pause", true, true, false},
};

// Busy loops beside the worker while it lives.
class BusyLoops {
 public:
  explicit BusyLoops(bool on) {
    for (int i = 0; on && i < kBusyLoops; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (volatile unsigned spin = 0;; spin = spin + 1) {
        }
      }
      if (pid > 0) loops_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : loops_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> loops_;
};

Json::Value Track(const char* name) {
  Json::Value track;
  track["$track"] = name;
  return track;
}

bool ReplyIsFalse(velmora_test::EmbedderProcess& worker, const std::string& type, size_t from) {
  return velmora_bench::ReplyIsFalse(worker, type, from, kTimeoutSeconds);
}

bool Command(velmora_test::EmbedderProcess& worker, const std::string& type) {
  const size_t from = worker.Messages().size();
  worker.SendCommand(type);
  return ReplyIsFalse(worker, type, from);
}

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

struct Result {
  double first_offset = 0;    // the first paired beep's offset, before a source can fall behind
  double largest_offset = 0;  // seconds, signed as the beep with the largest |offset|
  double source_lag = 0;      // the most a flash or beep came later than a second after the last
  int unpaired = 0;
  int beeps = 0;
  double end_difference = 0;  // sound end minus last picture, seconds
};

bool RecordRound(const std::string& dir, const Row& row, double seconds, Result* result) {
  const std::string storage = dir + "/storage";
  velmora_test::RunCommand("rm -rf " + velmora_test::ShellQuote(storage));
  const std::string microphone =
      velmora_test::SyncToneSource(kSampleRate) + ",aformat=sample_fmts=s16:channel_layouts=stereo";
  const std::string screen = velmora_test::SyncPictureSource(kWidth, kHeight, kRate);
  velmora_test::EmbedderProcess worker(
      Worker(), {"--storage", storage, "--track", "screen=lavfi:" + screen, "--track",
                 "microphone=lavfi:" + microphone});
  Json::Value start;
  start["chromeVersion"] = 44;
  start["filename"] = "/html5_persistent/sync.webm";
  start["videoTrack"] = Track("screen");
  start["audioTrack"] = Track("microphone");
  if (row.camera) start["camTrack"] = Track("camera");
  worker.SendCommand("start", start);
  if (!ReplyIsFalse(worker, "start", 0)) return false;
  if (row.pause) {
    Sleep(seconds / 3);
    if (!Command(worker, "pause")) return false;
    Sleep(1.5);
    if (!Command(worker, "resume")) return false;
    Sleep(seconds * 2 / 3);
  } else {
    Sleep(seconds);
  }
  if (!Command(worker, "stop")) return false;
  worker.CloseInput();
  int code = -1;
  if (!worker.WaitForExit(kTimeoutSeconds, &code) || code != 0) {
    fprintf(stderr, "worker did not end cleanly\n");
    return false;
  }
  const std::string file = storage + "/persistent/sync.webm";
  if (const char* keep = getenv("VELMORA_SYNC_KEEP")) {
    velmora_test::RunCommand("cp " + velmora_test::ShellQuote(file) + " " +
                             velmora_test::ShellQuote(keep));
  }
  const velmora_test::SyncMarks marks = velmora_test::ReadSyncMarks(file);
  if (!marks.error.empty()) {
    fprintf(stderr, "unreadable recording: %s\n", marks.error.c_str());
    return false;
  }
  *result = Result();
  // A source that fell behind shows its marks later than a second apart: its own time line lags
  // the stamps the embedder gave its frames.
  for (const auto* list : {&marks.flashes, &marks.beeps}) {
    for (size_t i = 1; i < list->size(); ++i) {
      const velmora_test::SyncMark& a = (*list)[i - 1];
      const velmora_test::SyncMark& b = (*list)[i];
      if ((a.code + 1) % velmora_test::kSyncCodes != b.code) continue;
      result->source_lag = std::max(result->source_lag, b.time - a.time - 1.0);
    }
  }
  bool first = true;
  for (const auto& pair : velmora_test::PairBeepsWithFlashes(marks)) {
    ++result->beeps;
    if (!pair.paired) {
      ++result->unpaired;
      continue;
    }
    if (first) result->first_offset = pair.offset;
    first = false;
    if (std::fabs(pair.offset) > std::fabs(result->largest_offset)) {
      result->largest_offset = pair.offset;
    }
  }
  result->end_difference = marks.sound_end - marks.last_picture;
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double LargestMagnitude(const std::vector<double>& values) {
  double largest = 0;
  for (const double value : values) {
    if (std::fabs(value) > std::fabs(largest)) largest = value;
  }
  return largest;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 8;
  const int rounds = argc > 2 ? atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  printf("recording sync: %dx%d at %d/s, %.0f s a round, %d rounds, %ld processors online\n",
         kWidth, kHeight, kRate, seconds, rounds, sysconf(_SC_NPROCESSORS_ONLN));
  printf("%-14s %-17s %-17s %-9s %-17s %s\n", "row", "first offset ms", "largest offset ms",
         "unpaired", "end difference ms", "source lag ms");
  printf("%-14s %8s %8s %8s %8s %9s %8s %8s %8s\n", "", "median", "worst", "median", "worst",
         "beeps", "median", "worst", "worst");
  velmora_test::TempDir dir;
  int status = 0;
  for (const Row& row : kRows) {
    if (std::string(row.name).compare(0, only.size(), only) != 0) continue;
    std::vector<double> firsts;
    std::vector<double> offsets;
    std::vector<double> ends;
    std::vector<double> lags;
    int unpaired = 0;
    int beeps = 0;
    for (int round = 0; round < rounds; ++round) {
      Result result;
      bool ok = false;
      {
        BusyLoops loops(row.busy);
        ok = RecordRound(dir.path(), row, seconds, &result);
      }
      if (!ok) {
        fprintf(stderr, "%s: round %d failed\n", row.name, round);
        status = 1;
        continue;
      }
      firsts.push_back(result.first_offset);
      offsets.push_back(result.largest_offset);
      lags.push_back(result.source_lag);
      ends.push_back(result.end_difference);
      unpaired += result.unpaired;
      beeps += result.beeps;
    }
    if (offsets.empty()) continue;
    printf("%-14s %8.1f %8.1f %8.1f %8.1f %5d/%-3d %8.1f %8.1f %8.1f\n", row.name,
           1000 * Median(firsts), 1000 * LargestMagnitude(firsts), 1000 * Median(offsets),
           1000 * LargestMagnitude(offsets), unpaired, beeps, 1000 * Median(ends),
           1000 * LargestMagnitude(ends), 1000 * LargestMagnitude(lags));
    fflush(stdout);
  }
  return status;
}
