// Throughput of the recording pipeline against the `ffmpeg` command on the same inputs, the same
// filter graph and the same encoder settings: 1920 x 1080 main pictures with a 320 x 240 camera
// overlay, a branding image and 48000 Hz stereo 16-bit audio, into WebM with VP8 and Vorbis. Both
// sides are whole processes that make the same pictures and sound in memory with FFmpeg's source
// filters (testsrc2, testsrc, sine) as they go:
//   recorder  this program again, pushing them into a VideoRecorder as the recording worker does;
//   ffmpeg    the `ffmpeg` command with lavfi inputs and the recorder's graph.
// The recorder side also copies each picture into one packed buffer, as the worker gets them.
//
// Usage: video_recorder_bench [pictures] [rounds]
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "bench_support.h"
#include "encoder_thread_budget.h"
#include "support/media_fixture.h"
#include "video_recorder.h"

namespace {

using velmora_bench::LavfiSource;
using velmora_test::ShellQuote;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kCamWidth = 320;
constexpr int kCamHeight = 240;
constexpr int kFrameMs = 40;  // 25 pictures a second
constexpr int kSampleRate = 48000;
constexpr char kMainPictures[] = "testsrc2=size=1920x1080:rate=25,format=yuv420p";
constexpr char kCamPictures[] = "testsrc=size=320x240:rate=25,format=yuv420p";
// Fits the recorder's branding box (a fifth of the picture) exactly, so no resize differs.
constexpr int kLogoWidth = 384;
constexpr int kLogoHeight = 192;
constexpr char kLogoPagePath[] = "/html5_persistent/logo.png";
constexpr char kRecordingPagePath[] = "/html5_persistent/recorder.webm";

// As much tone as the pictures last, in the recorder's input format.
std::string Sound(int pictures) {
  return "sine=frequency=440:sample_rate=48000:duration=" +
         std::to_string(pictures * kFrameMs / 1000.0) +
         ",aformat=sample_fmts=s16:channel_layouts=stereo";
}

int EncoderThreads() {
  // What the recorder's writer gives the encoder: the threads the picture needs at a screen's
  // fastest rate, within half the processors the process may use.
  return velmora::EncoderThreadBudget::Threads(
      {kWidth, kHeight}, velmora::VideoRecorder::kFastestScreenRate,
      velmora::EncoderThreadBudget::UsableProcessors(), 0.5f);
}

long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The picture's planes, one after the other, as the recorder takes them.
bool Pack(const AVFrame* picture, std::vector<uint8_t>* packed) {
  const int size = av_image_copy_to_buffer(
      packed->data(), static_cast<int>(packed->size()), picture->data, picture->linesize,
      static_cast<AVPixelFormat>(picture->format), picture->width, picture->height, 1);
  return size == static_cast<int>(packed->size());
}

int RecorderSide(int pictures, const std::string& storage_root) {
  if (!velmora_bench::MountStorage(storage_root)) return 1;
  velmora::VideoRecorder::Settings settings;
  settings.filename = kRecordingPagePath;
  settings.main_size = {kWidth, kHeight};
  settings.cam_enabled = true;
  settings.cam_size = {kCamWidth, kCamHeight};
  settings.branding_filename = kLogoPagePath;
  settings.audio_enabled = true;
  settings.sample_rate = kSampleRate;
  settings.channels = 2;
  velmora::VideoRecorder recorder(settings);
  if (!recorder.Init()) return 1;

  const int frame = recorder.AudioFrameSize();
  LavfiSource main, cam, sound;
  if (!main.Open(kMainPictures, false) || !cam.Open(kCamPictures, false) ||
      !sound.Open(Sound(pictures), true, frame)) {
    return 1;
  }
  std::vector<uint8_t> main_packed(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  std::vector<uint8_t> cam_packed(static_cast<size_t>(kCamWidth) * kCamHeight * 3 / 2);
  int64_t samples = 0;
  bool sound_ended = false;
  for (int i = 0; i < pictures; ++i) {
    const int64_t t = static_cast<int64_t>(i) * kFrameMs;
    const AVFrame* cam_picture = cam.Next();
    if (cam_picture == nullptr || !Pack(cam_picture, &cam_packed) ||
        recorder.AddCamFrame(cam_packed.data(), t) != 0) {
      return 1;
    }
    const AVFrame* main_picture = main.Next();
    if (main_picture == nullptr || !Pack(main_picture, &main_packed) ||
        recorder.AddFrame(main_packed.data(), t) != 0) {
      return 1;
    }
    while (!sound_ended && samples * 1000 < (t + kFrameMs) * kSampleRate) {
      const AVFrame* tone = sound.Next();
      // The source's last frame may be short; the recorder takes whole frames only.
      if (tone == nullptr || tone->nb_samples != frame) {
        sound_ended = true;
        break;
      }
      if (recorder.AddAudio(reinterpret_cast<const int16_t*>(tone->data[0]), frame) != 0) {
        return 1;
      }
      samples += frame;
    }
    if (recorder.Process() < 0) return 1;
  }
  return recorder.Close() != 0 ? 1 : 0;
}

std::string FFmpegCommand(int pictures, const std::string& logo_path, const std::string& out_path) {
  const std::string graph =
      "[0:v]null[main],[main][1:v]overlay=x=main_w-overlay_w:y=main_h-overlay_h[out];"
      "[out][2:v]overlay=x=main_w-overlay_w:y=0[bout];[3:a]anull[aout]";
  return "ffmpeg -nostdin -v error -y -f lavfi -i " + ShellQuote(kMainPictures) + " -f lavfi -i " +
         ShellQuote(kCamPictures) + " -i " + ShellQuote(logo_path) + " -f lavfi -i " +
         ShellQuote(Sound(pictures)) + " -filter_complex " + ShellQuote(graph) +
         " -map [bout] -map [aout] -frames:v " + std::to_string(pictures) +
         " -c:v libvpx -threads " + std::to_string(EncoderThreads()) +
         " -b:v 0 -qmin 0 -qmax 30 -speed 16 -quality realtime -crf 10 -noise-sensitivity 0" +
         " -enc_time_base 1:1000 -c:a libvorbis -q:a 4 -f webm " + ShellQuote(out_path);
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  // The child side: video_recorder_bench --recorder <pictures> <storage root>.
  if (argc >= 4 && strcmp(argv[1], "--recorder") == 0) return RecorderSide(atoi(argv[2]), argv[3]);

  const int pictures = argc > 1 ? atoi(argv[1]) : 250;
  const int rounds = argc > 2 ? atoi(argv[2]) : 10;
  if (pictures <= 0 || rounds <= 0) {
    fprintf(stderr, "usage: video_recorder_bench [pictures] [rounds]\n");
    return 1;
  }
  velmora_test::TempStorage storage;
  const std::string logo_path = storage.Host(kLogoPagePath);
  if (velmora_bench::RunTimed("ffmpeg -nostdin -v error -y -f lavfi -i color=c=blue@0.8:s=" +
                              std::to_string(kLogoWidth) + "x" + std::to_string(kLogoHeight) +
                              ",format=rgba -frames:v 1 " + ShellQuote(logo_path)) < 0) {
    return 1;
  }
  const std::string ffmpeg_out = storage.root() + "/ffmpeg.webm";
  const std::string recorder_command = ShellQuote(velmora_bench::SelfPath()) + " --recorder " +
                                       std::to_string(pictures) + " " + ShellQuote(storage.root());
  const std::vector<velmora_bench::Side> sides = {
      {"recorder", [&] { return velmora_bench::RunTimed(recorder_command); }},
      {"ffmpeg",
       [&] { return velmora_bench::RunTimed(FFmpegCommand(pictures, logo_path, ffmpeg_out)); }},
  };

  printf(
      "video_recorder_bench: %d pictures %dx%d with camera, branding and stereo sound, VP8 "
      "with %d threads, %d rounds; each side a whole process\n",
      pictures, kWidth, kHeight, EncoderThreads(), rounds);
  velmora_bench::Timings times;
  if (!velmora_bench::RunRounds(rounds, sides, &times)) return 1;

  const std::string recorded = storage.Host(kRecordingPagePath);
  // The same picture counts and similar sizes show that both encoded the same with the same
  // settings.
  printf(
      "files: recorder %d pictures %lld samples %ld bytes; ffmpeg %d pictures %lld samples "
      "%ld bytes\n",
      velmora_test::CountVideoFrames(recorded),
      static_cast<long long>(velmora_test::CountAudioSamples(recorded)), FileSize(recorded),
      velmora_test::CountVideoFrames(ffmpeg_out),
      static_cast<long long>(velmora_test::CountAudioSamples(ffmpeg_out)), FileSize(ffmpeg_out));
  // Ratios of each round: below 1 means the recorder is faster.
  velmora_bench::PrintRatios("recorder / ffmpeg, wall time", times.wall[0], times.wall[1]);
  velmora_bench::PrintRatios("recorder / ffmpeg, processor time", times.cpu[0], times.cpu[1]);
  return 0;
}
