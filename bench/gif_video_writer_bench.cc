// Time and memory of long GIF exports. Each case runs in its own process so that its peak
// resident memory is its own:
//   - 60 s of 640x360 fed at 30 pictures a second (the writer keeps 8 a second);
//   - 640x480 for 59.7 s, the largest export that the edit's size guard accepts without scale, fed
//     at 24 pictures a second, of which every third is exactly 125 ms after the last kept one.
// The pattern changes every pixel between kept pictures by more than the colour fuzz, so layer
// optimisation cannot shrink any frame: the worst case for memory.
//
// Reports, per case: wall time of the writes and of Close, the ImageMagick pixel-cache bytes held
// just before Close (the frames of the unfinished batch; finished batches are kept GIF-encoded),
// the pixels that all kept frames amount to (8 bytes a pixel in ImageMagick's 16-bit build, as
// they would be held without encoding), the peak resident memory before and after Close (VmHWM),
// Close's result, the file's size and its frame count read back by ffprobe.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <Magick++.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "ffmpeg_ptr.h"
#include "gif_video_writer.h"
#include "support/media_fixture.h"
#include "utils.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Peak resident memory of this process in bytes.
int64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

int64_t CurrentResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

int64_t MagickResource(MagickCore::ResourceType type) {
  return static_cast<int64_t>(MagickCore::GetMagickResource(type));
}

void FillPattern(AVFrame* frame, int index) {
  for (int y = 0; y < frame->height; ++y) {
    uint8_t* row = frame->data[0] + y * frame->linesize[0];
    for (int x = 0; x < frame->width; ++x) {
      row[3 * x] = static_cast<uint8_t>(x * 7 + index * 13);
      row[3 * x + 1] = static_cast<uint8_t>(y * 5 + index * 11);
      row[3 * x + 2] = static_cast<uint8_t>((x ^ y) + index * 17);
    }
  }
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void RunCase(const char* name, int width, int height, int64_t duration_ms, int feed_fps) {
  velmora::EnsureMagickInitialized();
  velmora_test::TempStorage storage;
  const std::string path = "/html5_temporary/bench.gif";
  const int64_t baseline = PeakResident();

  velmora::GifVideoWriter writer(path);
  writer.Init();
  writer.Open(width, height, 0);
  velmora::AVFramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 32) < 0) return;

  const auto start = std::chrono::steady_clock::now();
  int written = 0;
  int failed = 0;
  for (int i = 0;; ++i) {
    const int64_t pts = int64_t{i} * 1000 / feed_fps;
    if (pts >= duration_ms) break;
    FillPattern(frame.get(), i);
    frame->pts = pts;
    if (writer.WriteVideoFrame(frame.get()) < 0) ++failed;
    ++written;
  }
  const double write_seconds = Seconds(start);
  const int64_t cache_memory = MagickResource(MagickCore::MemoryResource);
  const int64_t cache_disk = MagickResource(MagickCore::DiskResource);
  const int64_t cache_map = MagickResource(MagickCore::MapResource);
  const int64_t peak_before_close = PeakResident();
  const int64_t resident_before_close = CurrentResident();

  const auto close_start = std::chrono::steady_clock::now();
  const int close_result = writer.Close();
  const double close_seconds = Seconds(close_start);
  const int64_t peak = PeakResident();

  struct stat st;
  const int64_t file_size = ::stat(storage.Host(path).c_str(), &st) == 0 ? st.st_size : -1;
  const int frames = file_size > 0 ? velmora_test::CountVideoFrames(storage.Host(path)) : 0;
  const int64_t held = cache_memory + cache_disk;

  printf("%s: %dx%d, %.1f s, %d pictures written (%d failed)\n", name, width, height,
         duration_ms / 1000.0, written, failed);
  printf("  time: writes %.2f s, Close %.2f s\n", write_seconds, close_seconds);
  printf(
      "  pixel cache held before Close: %.1f MiB (memory %.1f, disk %.1f, of which mapped %.1f)\n",
      held / kMiB, cache_memory / kMiB, cache_disk / kMiB, cache_map / kMiB);
  printf(
      "  resident: baseline peak %.1f MiB, before Close %.1f MiB (peak %.1f), peak after Close "
      "%.1f MiB\n",
      baseline / kMiB, resident_before_close / kMiB, peak_before_close / kMiB, peak / kMiB);
  const double all_pixels = static_cast<double>(frames) * width * height * 8;
  printf("  all kept frames as pixels: %.1f MiB; peak / that: %.3f; peak - file size: %.1f MiB\n",
         all_pixels / kMiB, peak / all_pixels, (peak - file_size) / kMiB);
  printf("  Close %d, file %.1f MiB, %d frames read back\n", close_result, file_size / kMiB,
         frames);
  fflush(stdout);
}

void InChild(const char* name, int width, int height, int64_t duration_ms, int feed_fps) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    RunCase(name, width, height, duration_ms, feed_fps);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    printf("%s: child failed (%d)\n", name, status);
}

}  // namespace

int main(int argc, char** argv) {
  velmora::EnsureMagickInitialized();
  printf("ImageMagick limits: memory %.0f MiB, map %.0f MiB, disk %.0f MiB, area %.0f MP\n",
         Magick::ResourceLimits::memory() / kMiB, Magick::ResourceLimits::map() / kMiB,
         Magick::ResourceLimits::disk() / kMiB, Magick::ResourceLimits::area() / 1e6);
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "360p") InChild("360p 60 s", 640, 360, 60000, 30);
  if (only.empty() || only == "largest") InChild("largest accepted", 640, 480, 59733, 24);
  return 0;
}
