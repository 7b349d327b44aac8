// What an edit through edit_worker costs over the `ffmpeg` command doing the same edit: one trim,
// crop and scale of a 60-second 1280x720 VP8 + Vorbis WebM, with the same filters and the worker's
// encoder settings (realtime VP8 at speed 16, crf 10, quantiser 0 to 30, no bit-rate target, the
// same thread count; Vorbis at quality 4). Both sides are whole processes reading the same file,
// timed from process start to process end, in an order that alternates from round to round; the
// ratios of wall time and of processor time are taken within each round.
//
// Usage: edit_worker_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "encoder_thread_budget.h"
#include "simple_video_writer.h"
#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using velmora_bench::Clock;
using velmora_bench::Seconds;
using velmora_test::ShellQuote;

constexpr char kWorker[] = VELMORA_BIN_DIR "/edit_worker";
constexpr float kThreadFactor = 0.5f;  // what the graph driver gives the writer
constexpr double kEditTimeoutSeconds = 600;

// The edit, as the page gives it and as ffmpeg's filters.
constexpr char kConfig[] =
    "{\"inFilename\": \"/html5_persistent/in.webm\", \"outFilename\": "
    "\"/html5_persistent/worker.webm\", \"trim\": {\"start\": 5, \"end\": 55}, \"crop\": {\"top\": "
    "90, \"left\": 160, \"width\": 960, \"height\": 540}, \"scale\": {\"width\": 640, \"height\": "
    "640}}";
constexpr char kVideoFilters[] =
    "trim=start=5:end=55,crop=w=960:h=540:x=160:y=90,"
    "scale=w=min(640\\,iw):h=min(640\\,ih):force_original_aspect_ratio=decrease,format=yuv420p";
constexpr char kAudioFilters[] =
    "atrim=start=5:end=55,aformat=sample_fmts=fltp:channel_layouts=stereo";

bool Run(const std::string& command) {
  int status = -1;
  const std::string out = velmora_test::RunCommand(command + " 2>&1", &status);
  if (status != 0) fprintf(stderr, "failed: %s\n%s", command.c_str(), out.c_str());
  return status == 0;
}

// Four seconds encoded and repeated to a minute without encoding again.
bool MakeInput(const std::string& dir, const std::string& path) {
  const std::string piece = dir + "/piece.webm";
  return Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=4 "
             "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -c:v libvpx "
             "-deadline realtime -cpu-used 8 -b:v 2M -g 120 -c:a libvorbis " +
             ShellQuote(piece)) &&
         Run("ffmpeg -nostdin -v error -y -stream_loop 14 -i " + ShellQuote(piece) + " -c copy " +
             ShellQuote(path));
}

// From the worker's start to its end, with the edit sent at once and the input closed at "done".
bool RunWorker(const std::string& storage, double* seconds) {
  const Clock::time_point start = Clock::now();
  velmora_test::EmbedderProcess worker(kWorker, {"--storage", storage});
  Json::Value data(Json::objectValue);
  data["config"] = kConfig;
  worker.Send(velmora_test::Message("start", data));
  const bool done = worker.WaitFor(
      [](const std::vector<Json::Value>& messages) {
        for (const Json::Value& message : messages) {
          if (message["type"] == "state" && message["data"]["state"] == "done") return true;
          if (message["type"] == "start" && message["data"] != false) return true;
        }
        return false;
      },
      kEditTimeoutSeconds);
  worker.CloseInput();
  int status = -1;
  const bool ended = worker.WaitForExit(kEditTimeoutSeconds, &status);
  *seconds = Seconds(start);
  for (const Json::Value& message : worker.Replies()) {
    if (message["type"] == "error" || (message["type"] == "start" && message["data"] != false)) {
      fprintf(stderr, "worker: %s\n", message.toStyledString().c_str());
      return false;
    }
  }
  return done && ended && status == 0;
}

bool RunFFmpeg(const std::string& in, const std::string& out, int threads, double* seconds) {
  const std::string command =
      "ffmpeg -nostdin -v error -y -i " + ShellQuote(in) + " -vf " + ShellQuote(kVideoFilters) +
      " -af " + ShellQuote(kAudioFilters) +
      " -c:v libvpx -deadline realtime -speed 16 -crf 10 -qmin 0 -qmax 30 -b:v 0 -threads " +
      std::to_string(threads) +
      " -noise-sensitivity 0 -enc_time_base 1:1000 -c:a libvorbis -q:a 4 -avoid_negative_ts "
      "make_zero"
      " -f webm " +
      ShellQuote(out);
  const Clock::time_point start = Clock::now();
  const bool ok = Run(command);
  *seconds = Seconds(start);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  velmora_test::TempDir dir;
  const std::string storage = dir.path() + "/storage";
  const std::string persistent = storage + "/persistent";
  if (!Run("mkdir -p " + ShellQuote(persistent))) return 1;
  const std::string input = persistent + "/in.webm";
  if (!MakeInput(dir.path(), input)) return 1;

  const int threads =
      velmora::VideoThreadCount(velmora::EncoderThreadBudget::UsableProcessors(), kThreadFactor);
  printf(
      "edit: trim 5-55 s, crop 960x540, scale into 640x640 of a 60 s 1280x720 WebM; "
      "%d encoder threads, %d rounds\n",
      threads, rounds);

  const std::vector<velmora_bench::Side> sides = {
      {"edit_worker",
       [&] {
         double seconds = -1;
         return RunWorker(storage, &seconds) ? seconds : -1;
       }},
      {"ffmpeg",
       [&] {
         double seconds = -1;
         return RunFFmpeg(input, persistent + "/ffmpeg.webm", threads, &seconds) ? seconds : -1;
       }},
  };
  velmora_bench::Timings times;
  if (!velmora_bench::RunRounds(rounds, sides, &times)) return 1;

  const Json::Value worker_probe = velmora_test::Probe(persistent + "/worker.webm");
  const Json::Value ffmpeg_probe = velmora_test::Probe(persistent + "/ffmpeg.webm");
  printf("outputs: edit_worker %s s %s bytes, ffmpeg %s s %s bytes\n",
         worker_probe["format"]["duration"].asString().c_str(),
         worker_probe["format"]["size"].asString().c_str(),
         ffmpeg_probe["format"]["duration"].asString().c_str(),
         ffmpeg_probe["format"]["size"].asString().c_str());
  // Ratios of each round: above 1 means the worker is slower.
  velmora_bench::PrintRatios("edit_worker / ffmpeg, wall time", times.wall[0], times.wall[1],
                             "(goal: at most 1.05)");
  velmora_bench::PrintRatios("edit_worker / ffmpeg, processor time", times.cpu[0], times.cpu[1]);
  return 0;
}
