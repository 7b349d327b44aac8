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
// camera and with a microphone that stalls. The stalling microphone is a pipe that a feeder writes
// the scene's tone into in real time, as a device delivers it, from the "start" reply on (quiet
// before); it delivers nothing for 1.5 s from 10 s of the scene on, in a 25 s recording whatever
// the round's length. That row also gives the beeps in the file, the page's "droppedAudioTime", and
// the median beep offset before and after the stall. Run it confined, as on a small
// machine: `taskset -c 5-7 recording_sync_bench [seconds] [rounds] [rows]`, where rows, when
// given, is "quiet" or "busy" (the rows whose name begins so).
// VELMORA_ENCODER_WORKER, when set, names the worker executable to run; VELMORA_SYNC_KEEP, when
// set, names where the last recording is kept.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
  // The microphone is a pipe that stalls.
  bool stall = false;
};

constexpr Row kRows[] = {
    {"quiet", false, false, false},        {"quiet, pause", false, true, false},
    {"quiet, camera", false, false, true}, {"quiet, microphone stall", false, false, false, true},
    {"busy", true, false, false},          {"busy, pause", true, true, false},
};

// The stalling microphone's scene: when it stalls and for how long, in a recording of this length.
constexpr double kStallAtSeconds = 10;
constexpr double kStallSeconds = 1.5;
constexpr double kStallRecordingSeconds = 25;
constexpr int kFeedChunkMs = 10;

volatile sig_atomic_t feeder_begun = 0;
void BeginFeeding(int) { feeder_begun = 1; }

// A stereo microphone on a named pipe: a child process writes the scene's tone into it in real
// time, in chunks of kFeedChunkMs, quiet until it is told to begin; then the scene's time runs
// from there, and for kStallSeconds from kStallAtSeconds on it writes nothing. What the pipe cannot
// take is lost, as a device that nobody reads overruns.
class PipeMicrophone {
 public:
  explicit PipeMicrophone(const std::string& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    // Made before the fork: the child only writes.
    const int total = static_cast<int>((kStallRecordingSeconds + 10) * kSampleRate);
    const std::vector<int16_t> tone = velmora_test::SyncTone(0, total, kSampleRate, 2);
    const std::vector<int16_t> quiet(kSampleRate * kFeedChunkMs / 1000 * 2, 0);
    signal(SIGUSR1, BeginFeeding);
    pid_ = fork();
    if (pid_ != 0) return;
    const int fd = open(path.c_str(), O_WRONLY);  // until the embedder opens it
    if (fd < 0) _exit(1);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const int64_t chunk = kSampleRate * kFeedChunkMs / 1000;
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    int64_t scene_sample = -1;  // before the beginning
    for (;;) {
      due.tv_nsec += kFeedChunkMs * 1000000L;
      if (due.tv_nsec >= 1000000000L) {
        due.tv_nsec -= 1000000000L;
        ++due.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
      if (scene_sample < 0 && feeder_begun) scene_sample = 0;
      const int16_t* samples = quiet.data();
      if (scene_sample >= 0) {
        const double scene = static_cast<double>(scene_sample) / kSampleRate;
        const bool stalled = scene >= kStallAtSeconds && scene < kStallAtSeconds + kStallSeconds;
        if (scene_sample + chunk > total) _exit(0);
        samples = tone.data() + scene_sample * 2;
        scene_sample += chunk;
        if (stalled) continue;
      }
      // Less than a page at once: written whole or not at all.
      if (write(fd, samples, chunk * 2 * sizeof(int16_t)) < 0 && errno == EPIPE) _exit(0);
    }
  }
  ~PipeMicrophone() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(path_.c_str());
  }
  PipeMicrophone(const PipeMicrophone&) = delete;
  PipeMicrophone& operator=(const PipeMicrophone&) = delete;

  void Begin() {
    if (pid_ > 0) kill(pid_, SIGUSR1);
  }
  // The embedder's grant of it.
  std::string Grant() const {
    return "microphone=s16le,sample_rate=" + std::to_string(kSampleRate) + ",channels=2:" + path_;
  }

 private:
  const std::string path_;
  pid_t pid_ = -1;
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
  // With a stalling microphone: the last report's "droppedAudioTime", and the median offset of
  // the beeps before and after the stall.
  double dropped_audio = 0;
  double before_stall = 0;
  double after_stall = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool RecordRound(const std::string& dir, const Row& row, double seconds, Result* result) {
  const std::string storage = dir + "/storage";
  velmora_test::RunCommand("rm -rf " + velmora_test::ShellQuote(storage));
  std::unique_ptr<PipeMicrophone> pipe;
  std::string microphone = "microphone=lavfi:" + velmora_test::SyncToneSource(kSampleRate) +
                           ",aformat=sample_fmts=s16:channel_layouts=stereo";
  if (row.stall) {
    pipe = std::make_unique<PipeMicrophone>(dir + "/microphone");
    microphone = pipe->Grant();
    seconds = kStallRecordingSeconds;
  }
  const std::string screen = velmora_test::SyncPictureSource(kWidth, kHeight, kRate);
  velmora_test::EmbedderProcess worker(
      Worker(), {"--storage", storage, "--track", "screen=lavfi:" + screen, "--track", microphone});
  Json::Value start;
  start["chromeVersion"] = 44;
  start["filename"] = "/html5_persistent/sync.webm";
  start["videoTrack"] = Track("screen");
  start["audioTrack"] = Track("microphone");
  if (row.camera) start["camTrack"] = Track("camera");
  worker.SendCommand("start", start);
  if (!ReplyIsFalse(worker, "start", 0)) return false;
  // The pipe's scene begins with the recording, a moment after the screen's: its offsets are
  // to be compared before and after the stall, not with the other rows'.
  if (pipe) pipe->Begin();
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
  const std::vector<Json::Value> states = worker.DataOfType("state");
  const double dropped_audio =
      states.empty() ? 0 : states.back().get("droppedAudioTime", 0).asDouble();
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
  result->dropped_audio = dropped_audio;
  bool first = true;
  std::vector<double> before_stall;
  std::vector<double> after_stall;
  for (const auto& pair : velmora_test::PairBeepsWithFlashes(marks)) {
    ++result->beeps;
    if (!pair.paired) {
      ++result->unpaired;
      continue;
    }
    (pair.beep.time < kStallAtSeconds ? before_stall : after_stall).push_back(pair.offset);
    if (first) result->first_offset = pair.offset;
    first = false;
    if (std::fabs(pair.offset) > std::fabs(result->largest_offset)) {
      result->largest_offset = pair.offset;
    }
  }
  result->end_difference = marks.sound_end - marks.last_picture;
  if (row.stall) {
    result->before_stall = Median(before_stall);
    result->after_stall = Median(after_stall);
  }
  return true;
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
  printf("%-24s %-17s %-17s %-9s %-17s %s\n", "row", "first offset ms", "largest offset ms",
         "unpaired", "end difference ms", "source lag ms");
  printf("%-24s %8s %8s %8s %8s %9s %8s %8s %8s\n", "", "median", "worst", "median", "worst",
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
      if (row.stall) {
        printf(
            "%s round %d: %d beeps of %.0f, droppedAudioTime %.3f s, median offset %.1f ms "
            "before the stall, %.1f ms after\n",
            row.name, round + 1, result.beeps, kStallRecordingSeconds, result.dropped_audio,
            1000 * result.before_stall, 1000 * result.after_stall);
      }
    }
    if (offsets.empty()) continue;
    printf("%-24s %8.1f %8.1f %8.1f %8.1f %5d/%-3d %8.1f %8.1f %8.1f\n", row.name,
           1000 * Median(firsts), 1000 * LargestMagnitude(firsts), 1000 * Median(offsets),
           1000 * LargestMagnitude(offsets), unpaired, beeps, 1000 * Median(ends),
           1000 * LargestMagnitude(ends), 1000 * LargestMagnitude(lags));
    fflush(stdout);
  }
  return status;
}
