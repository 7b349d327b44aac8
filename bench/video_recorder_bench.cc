// Throughput of the recording pipeline against the ffmpeg command on the same raw inputs, the same
// filter graph and the same encoder settings: 1920 x 1080 main pictures with a camera overlay,
// a branding image and 48000 Hz stereo audio, into WebM with VP8 and Vorbis.
//
// Usage: video_recorder_bench [pictures] [rounds]. Prints pictures per second of both and the
// ratio of the recorder's time to ffmpeg's (above 1 means the recorder is slower).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/media_fixture.h"
#include "video_recorder.h"

namespace {

using velmora_test::RunCommand;
using velmora_test::ShellQuote;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kCamWidth = 320;
constexpr int kCamHeight = 240;
constexpr int kFrameMs = 40;  // 25 pictures a second
constexpr int kSampleRate = 48000;
// Distinct pictures made once and repeated, so that the inputs stay in memory.
constexpr int kDistinctPictures = 50;
// Fits the recorder's branding box (a fifth of the picture) exactly, so no resize differs.
constexpr int kLogoWidth = 384;
constexpr int kLogoHeight = 192;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Make(const std::string& command) {
  int status = 0;
  RunCommand("ffmpeg -nostdin -v error -y " + command, &status);
  if (status != 0) fprintf(stderr, "failed: ffmpeg %s\n", command.c_str());
  return status == 0;
}

int EncoderThreads() {
  // The recorder's writer gives the encoder half the processors, rounded up.
  return static_cast<int>(std::ceil(sysconf(_SC_NPROCESSORS_ONLN) * 0.5f));
}

struct Inputs {
  std::string main_path, cam_path, audio_path, logo_page_path, logo_host_path;
  std::vector<uint8_t> main, cam, audio;
};

double RunRecorder(const Inputs& inputs, int pictures, const std::string& page_path) {
  velmora::VideoRecorder recorder;
  recorder.filename_ = page_path;
  recorder.main_size_ = {kWidth, kHeight};
  recorder.cam_enabled_ = true;
  recorder.cam_size_ = {kCamWidth, kCamHeight};
  recorder.branding_filename_ = inputs.logo_page_path;
  recorder.audio_enabled_ = true;
  recorder.sample_rate_ = kSampleRate;
  recorder.channels_ = 2;

  const size_t main_bytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
  const size_t cam_bytes = static_cast<size_t>(kCamWidth) * kCamHeight * 3 / 2;
  const auto start = std::chrono::steady_clock::now();
  if (!recorder.Init()) return -1;
  const int frame = recorder.AudioFrameSize();
  const size_t audio_values = inputs.audio.size() / sizeof(int16_t);
  const int16_t* audio = reinterpret_cast<const int16_t*>(inputs.audio.data());
  int64_t samples = 0;
  for (int i = 0; i < pictures; ++i) {
    const int64_t t = static_cast<int64_t>(i) * kFrameMs;
    const int k = i % kDistinctPictures;
    uint8_t* cam = const_cast<uint8_t*>(inputs.cam.data()) + k * cam_bytes;
    uint8_t* main = const_cast<uint8_t*>(inputs.main.data()) + k * main_bytes;
    if (recorder.AddCamFrame(cam, t) != 0 || recorder.AddFrame(main, t) != 0) return -1;
    while (samples * 1000 < (t + kFrameMs) * kSampleRate &&
           static_cast<size_t>(samples + frame) * 2 <= audio_values) {
      if (recorder.AddAudio(audio + samples * 2, frame) != 0) return -1;
      samples += frame;
    }
    if (recorder.Process() < 0) return -1;
  }
  if (recorder.Close() != 0) return -1;
  return Seconds(start);
}

double RunFfmpeg(const Inputs& inputs, int pictures, const std::string& out_path) {
  const int loops = (pictures + kDistinctPictures - 1) / kDistinctPictures - 1;
  const std::string raw_video = "-f rawvideo -pix_fmt yuv420p -framerate 25 -stream_loop " +
                                std::to_string(loops) + " ";
  const std::string graph =
      "[0:v]null[main],[main][1:v]overlay=x=main_w-overlay_w:y=main_h-overlay_h[out];"
      "[out][2:v]overlay=x=main_w-overlay_w:y=0[bout];[3:a]anull[aout]";
  const std::string command =
      "ffmpeg -nostdin -v error -y " + raw_video + "-s " + std::to_string(kWidth) + "x" +
      std::to_string(kHeight) + " -i " + ShellQuote(inputs.main_path) + " " + raw_video + "-s " +
      std::to_string(kCamWidth) + "x" + std::to_string(kCamHeight) + " -i " +
      ShellQuote(inputs.cam_path) + " -i " + ShellQuote(inputs.logo_host_path) +
      " -f s16le -ar 48000 -ac 2 -i " + ShellQuote(inputs.audio_path) + " -filter_complex " +
      ShellQuote(graph) + " -map [bout] -map [aout] -frames:v " + std::to_string(pictures) +
      " -c:v libvpx -threads " + std::to_string(EncoderThreads()) +
      " -b:v 0 -qmin 0 -qmax 30 -speed 16 -quality realtime -crf 10 -noise-sensitivity 0" +
      " -enc_time_base 1:1000" +
      " -c:a libvorbis -q:a 4 " + ShellQuote(out_path);
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  RunCommand(command, &status);
  if (status != 0) return -1;
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? atoi(argv[1]) : 250;
  const int rounds = argc > 2 ? atoi(argv[2]) : 3;
  velmora_test::TempStorage storage;
  Inputs inputs;
  inputs.main_path = storage.root() + "/main.yuv";
  inputs.cam_path = storage.root() + "/cam.yuv";
  inputs.audio_path = storage.root() + "/audio.s16";
  inputs.logo_page_path = "/html5_persistent/logo.png";
  inputs.logo_host_path = storage.Host(inputs.logo_page_path);
  const std::string count = std::to_string(kDistinctPictures);
  const double audio_seconds = pictures * kFrameMs / 1000.0 + 1;
  if (!Make("-f lavfi -i testsrc2=s=1920x1080:r=25 -frames:v " + count +
            " -pix_fmt yuv420p -f rawvideo " + ShellQuote(inputs.main_path)) ||
      !Make("-f lavfi -i testsrc=s=320x240:r=25 -frames:v " + count +
            " -pix_fmt yuv420p -f rawvideo " + ShellQuote(inputs.cam_path)) ||
      !Make("-f lavfi -i sine=f=440:sample_rate=48000:d=" + std::to_string(audio_seconds) +
            " -ac 2 -f s16le " + ShellQuote(inputs.audio_path)) ||
      !Make("-f lavfi -i color=c=blue@0.8:s=" + std::to_string(kLogoWidth) + "x" +
            std::to_string(kLogoHeight) + ",format=rgba -frames:v 1 " +
            ShellQuote(inputs.logo_host_path))) {
    return 1;
  }
  inputs.main = ReadFile(inputs.main_path);
  inputs.cam = ReadFile(inputs.cam_path);
  inputs.audio = ReadFile(inputs.audio_path);

  // The machine may be shared: each round runs both back to back (alternating which goes first),
  // and the ratio is taken per round, then the median of the rounds.
  std::vector<double> recorder_times, ffmpeg_times, ratios;
  for (int round = 0; round < rounds; ++round) {
    double recorder = 0;
    double ffmpeg = 0;
    if (round % 2 == 0) {
      recorder = RunRecorder(inputs, pictures, "/html5_persistent/recorder.webm");
      ffmpeg = RunFfmpeg(inputs, pictures, storage.root() + "/ffmpeg.webm");
    } else {
      ffmpeg = RunFfmpeg(inputs, pictures, storage.root() + "/ffmpeg.webm");
      recorder = RunRecorder(inputs, pictures, "/html5_persistent/recorder.webm");
    }
    if (recorder < 0 || ffmpeg < 0) {
      fprintf(stderr, "run failed (recorder %.2f, ffmpeg %.2f)\n", recorder, ffmpeg);
      return 1;
    }
    fprintf(stdout, "round %d: recorder %.2f s, ffmpeg %.2f s, ratio %.3f\n", round, recorder,
            ffmpeg, recorder / ffmpeg);
    recorder_times.push_back(recorder);
    ffmpeg_times.push_back(ffmpeg);
    ratios.push_back(recorder / ffmpeg);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median_ratio = ratios[ratios.size() / 2];
  const double recorder_best = *std::min_element(recorder_times.begin(), recorder_times.end());
  const double ffmpeg_best = *std::min_element(ffmpeg_times.begin(), ffmpeg_times.end());
  const int recorded = velmora_test::CountVideoFrames(storage.Host("/html5_persistent/recorder.webm"));
  const int reference = velmora_test::CountVideoFrames(storage.root() + "/ffmpeg.webm");
  fprintf(stdout, "pictures: recorder file %d, ffmpeg file %d (asked %d), %d encoder threads\n",
          recorded, reference, pictures, EncoderThreads());
  // Similar sizes show that both encoded with the same settings.
  fprintf(stdout, "bytes: recorder file %zu, ffmpeg file %zu\n",
          ReadFile(storage.Host("/html5_persistent/recorder.webm")).size(),
          ReadFile(storage.root() + "/ffmpeg.webm").size());
  fprintf(stdout, "recorder: %.1f pictures/s (best round)\n", pictures / recorder_best);
  fprintf(stdout, "ffmpeg:   %.1f pictures/s (best round)\n", pictures / ffmpeg_best);
  fprintf(stdout, "ratio (recorder time / ffmpeg time), median of rounds: %.3f\n", median_ratio);
  return 0;
}
