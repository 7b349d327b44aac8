// What the encoding writer costs over the `ffmpeg` command with the same VP8 settings, and over
// libvpx alone, the limit of any writer with those settings. The same 1280x720 pictures (FFmpeg's
// testsrc2 at 25 a second, made in memory) are encoded, video only, by three whole processes:
//   writer   this program again, driving SimpleVideoWriter into a WebM file;
//   ffmpeg   the `ffmpeg` command from a lavfi input into a WebM file;
//   libvpx   this program again, encoding through libavcodec and dropping the packets.
// Each makes its pictures as it goes, so all three pay the same for them.
//
// Usage: simple_video_writer_bench [pictures] [rounds]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "bench_support.h"
#include "encoder_thread_budget.h"
#include "simple_video_writer.h"
#include "support/media_fixture.h"

namespace {

using velmora_bench::LavfiSource;
using velmora_test::ShellQuote;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr char kPictures[] = "testsrc2=size=1280x720:rate=25,format=yuv420p";
constexpr float kThreadFactor = 0.5f;  // what the graph driver gives the writer
constexpr char kWriterPagePath[] = "/html5_persistent/writer.webm";

int Threads() {
  return velmora::VideoThreadCount(velmora::EncoderThreadBudget::UsableProcessors(), kThreadFactor);
}

long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

int WriterSide(int pictures, const std::string& storage_root) {
  if (!velmora_bench::MountStorage(storage_root)) return 1;
  LavfiSource source;
  if (!source.Open(kPictures, false)) return 1;
  velmora::SimpleVideoWriter writer(kWriterPagePath);
  writer.SetThreadFactor(kThreadFactor);
  if (writer.Init() < 0 || writer.Open(kWidth, kHeight, 0) < 0) return 1;
  for (int i = 0; i < pictures; ++i) {
    AVFrame* picture = source.Next();
    if (picture == nullptr) return 1;
    // As the graph driver hands pictures over: in the writer's time base.
    picture->pts = av_rescale_q(picture->pts, source.time_base(), writer.time_base());
    if (writer.WriteVideoFrame(picture) < 0) return 1;
  }
  return writer.Close() < 0 ? 1 : 0;
}

// The writer's encoder settings, set here on their own, with no muxer behind the encoder.
int LibvpxSide(int pictures) {
  LavfiSource source;
  if (!source.Open(kPictures, false)) return 1;
  const AVCodec* codec = avcodec_find_encoder_by_name("libvpx");
  velmora::AVCodecContextPtr context(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!context) return 1;
  context->thread_count = Threads();
  context->bit_rate = 0;
  context->width = kWidth;
  context->height = kHeight;
  context->time_base = AVRational{1, 1000};
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->qmin = 0;
  context->qmax = 30;
  av_opt_set_int(context->priv_data, "noise-sensitivity", 0, 0);
  av_opt_set(context->priv_data, "speed", "16", 0);
  av_opt_set(context->priv_data, "quality", "realtime", 0);
  av_opt_set(context->priv_data, "crf", "10", 0);
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return 1;
  velmora::AVPacketPtr packet(av_packet_alloc());
  for (int i = 0; i <= pictures; ++i) {
    AVFrame* picture = nullptr;
    if (i < pictures) {
      picture = source.Next();
      if (picture == nullptr) return 1;
      picture->pts = av_rescale_q(picture->pts, source.time_base(), context->time_base);
      picture->pict_type = AV_PICTURE_TYPE_NONE;
    }
    if (avcodec_send_frame(context.get(), picture) < 0) return 1;
    int err;
    while ((err = avcodec_receive_packet(context.get(), packet.get())) == 0) {
      av_packet_unref(packet.get());
    }
    if (err != AVERROR(EAGAIN) && err != AVERROR_EOF) return 1;
  }
  return 0;
}

std::string FFmpegCommand(int pictures, const std::string& out_path) {
  // The writer's settings: realtime VP8 at the fastest speed, crf 10 capped at quantiser 30, no
  // bit-rate target, no noise reduction, milliseconds as the encoder's time base.
  return "ffmpeg -nostdin -v error -y -f lavfi -i " + ShellQuote(kPictures) + " -frames:v " +
         std::to_string(pictures) +
         " -c:v libvpx -deadline realtime -speed 16 -crf 10 -qmin 0 -qmax 30 -b:v 0 -threads " +
         std::to_string(Threads()) + " -noise-sensitivity 0 -enc_time_base 1:1000 -f webm " +
         ShellQuote(out_path);
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  // The child sides: simple_video_writer_bench --writer <pictures> <storage root>, or --libvpx
  // <pictures>.
  if (argc >= 4 && strcmp(argv[1], "--writer") == 0) return WriterSide(atoi(argv[2]), argv[3]);
  if (argc >= 3 && strcmp(argv[1], "--libvpx") == 0) return LibvpxSide(atoi(argv[2]));

  const int pictures = argc > 1 ? atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? atoi(argv[2]) : 12;
  if (pictures <= 0 || rounds <= 0) {
    fprintf(stderr, "usage: simple_video_writer_bench [pictures] [rounds]\n");
    return 1;
  }
  velmora_test::TempStorage storage;
  const std::string ffmpeg_out = storage.root() + "/ffmpeg.webm";
  const std::string self = ShellQuote(velmora_bench::SelfPath());
  const std::string count = std::to_string(pictures);
  const std::vector<velmora_bench::Side> sides = {
      {"writer",
       [&] {
         return velmora_bench::RunTimed(self + " --writer " + count + " " +
                                        ShellQuote(storage.root()));
       }},
      {"ffmpeg", [&] { return velmora_bench::RunTimed(FFmpegCommand(pictures, ffmpeg_out)); }},
      {"libvpx", [&] { return velmora_bench::RunTimed(self + " --libvpx " + count); }},
  };

  printf(
      "simple_video_writer_bench: %d pictures %dx%d, VP8 with %d threads, %d rounds; "
      "each side a whole process\n",
      pictures, kWidth, kHeight, Threads(), rounds);
  velmora_bench::Timings times;
  if (!velmora_bench::RunRounds(rounds, sides, &times)) return 1;

  const std::string writer_file = storage.Host(kWriterPagePath);
  // Similar sizes and key frame counts show that both files were encoded alike.
  printf("files: writer %ld bytes, %zu key frames; ffmpeg %ld bytes, %zu key frames\n",
         FileSize(writer_file), velmora_test::KeyFramePackets(writer_file).size(),
         FileSize(ffmpeg_out), velmora_test::KeyFramePackets(ffmpeg_out).size());
  // Ratios of each round: above 1 means the writer is slower.
  velmora_bench::PrintRatios("writer / ffmpeg, wall time", times.wall[0], times.wall[1],
                             "(goal: at most 1.05)");
  velmora_bench::PrintRatios("writer / libvpx alone, wall time", times.wall[0], times.wall[2]);
  velmora_bench::PrintRatios("ffmpeg / libvpx alone, wall time", times.wall[1], times.wall[2]);
  velmora_bench::PrintRatios("writer / ffmpeg, processor time", times.cpu[0], times.cpu[1]);
  velmora_bench::PrintRatios("writer / libvpx alone, processor time", times.cpu[0], times.cpu[2]);
  return 0;
}
