// How much the output writer costs over FFmpeg's own command with the same VP8 settings: the same
// 1280x720 pictures are encoded once through SimpleVideoWriter (video only) and once by the
// `ffmpeg` command from a raw file, alternately, and the median wall times are compared.
//
// Usage: simple_video_writer_bench [frames] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavutil/log.h>
}

#include "simple_video_writer.h"
#include "support/media_fixture.h"
#include "support/synthetic_media.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrameMs = 40;  // 25 pictures a second
constexpr float kThreadFactor = 0.5f;  // what the graph driver gives the writer

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool RunWriter(const std::vector<velmora::AVFramePtr>& pictures, const std::string& page_path) {
  velmora::SimpleVideoWriter writer(page_path);
  writer.SetThreadFactor(kThreadFactor);
  if (writer.Init() < 0 || writer.Open(kWidth, kHeight, 0) < 0) return false;
  for (const auto& picture : pictures) {
    if (writer.WriteVideoFrame(picture.get()) < 0) return false;
  }
  return writer.Close() >= 0;
}

bool RunFFmpeg(const std::string& raw_path, const std::string& out_path, int threads) {
  // The writer's settings: realtime VP8 at the fastest speed, crf 10 capped at quantiser 30, no
  // bit-rate target, no noise reduction, milliseconds as the encoder's time base.
  const std::string command =
      "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s " +
      std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -r 25 -i " +
      velmora_test::ShellQuote(raw_path) +
      " -c:v libvpx -deadline realtime -speed 16 -crf 10 -qmin 0 -qmax 30 -b:v 0 -threads " +
      std::to_string(threads) + " -noise-sensitivity 0 -enc_time_base 1:1000 -f webm " +
      velmora_test::ShellQuote(out_path);
  int status = -1;
  velmora_test::RunCommand(command, &status);
  return status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? atoi(argv[2]) : 3;
  av_log_set_level(AV_LOG_ERROR);

  velmora_test::TempStorage storage;
  velmora_test::TempDir dir;
  const std::string raw_path = dir.path() + "/pictures.yuv";
  const std::string ffmpeg_out = dir.path() + "/ffmpeg.webm";
  const std::string page_path = "/html5_persistent/writer.webm";

  // The pictures are made once; the raw file holds the same bytes for the command.
  std::vector<velmora::AVFramePtr> pictures;
  FILE* raw = fopen(raw_path.c_str(), "wb");
  if (raw == nullptr) {
    perror("raw file");
    return 1;
  }
  for (int i = 0; i < frames; ++i) {
    pictures.push_back(velmora_test::MakePicture(kWidth, kHeight, i, i * kFrameMs));
    const AVFrame* picture = pictures.back().get();
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane ? kWidth / 2 : kWidth;
      const int h = plane ? kHeight / 2 : kHeight;
      for (int y = 0; y < h; ++y) {
        fwrite(picture->data[plane] + y * picture->linesize[plane], 1, w, raw);
      }
    }
  }
  fclose(raw);

  const int threads =
      velmora::VideoThreadCount(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), kThreadFactor);
  std::vector<double> writer_times;
  std::vector<double> ffmpeg_times;
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    if (!RunWriter(pictures, page_path)) {
      fprintf(stderr, "SimpleVideoWriter failed\n");
      return 1;
    }
    writer_times.push_back(Seconds(start));

    start = Clock::now();
    if (!RunFFmpeg(raw_path, ffmpeg_out, threads)) {
      fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
    ffmpeg_times.push_back(Seconds(start));
  }

  const double writer_time = Median(writer_times);
  const double ffmpeg_time = Median(ffmpeg_times);
  printf("simple_video_writer_bench: %d pictures %dx%d, VP8 with %d threads, %d rounds\n", frames,
         kWidth, kHeight, threads, rounds);
  printf("  SimpleVideoWriter  %.3f s  (%ld bytes)\n", writer_time,
         FileSize(storage.Host(page_path)));
  printf("  ffmpeg command     %.3f s  (%ld bytes)\n", ffmpeg_time, FileSize(ffmpeg_out));
  printf("  ratio writer/ffmpeg %.3f (goal: at most 1.05)\n", writer_time / ffmpeg_time);
  return 0;
}
