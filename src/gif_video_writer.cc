#include "gif_video_writer.h"

#include <cassert>
#include <cstdio>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include "nacl_io/page_path.h"
#include "utils.h"

namespace velmora {

namespace {

struct AvFreeDeleter {
  void operator()(uint8_t* buffer) const { av_free(buffer); }
};

}  // namespace

GifVideoWriter::GifVideoWriter(const std::string& filename)
    : filename_(filename), last_pts_(0), fps_(0) {}

int GifVideoWriter::Init() {
  fps_ = 8;
  EnsureMagickInitialized();
  return 0;
}

int GifVideoWriter::Open(int /*width*/, int /*height*/, int /*sample_rate*/) { return 0; }

int GifVideoWriter::WriteVideoFrame(AVFrame* frame) {
  assert(frame->format == pixel_format());
  const int64_t delta = frame->pts - last_pts_;
  if (last_pts_ != 0 && delta < 1000 / fps_) return 0;

  try {
    Magick::Image image;
    // Without row padding, so that the rows follow each other as ImageMagick reads them.
    constexpr int kAlign = 1;
    const int size =
        av_image_get_buffer_size(AV_PIX_FMT_RGB24, frame->width, frame->height, kAlign);
    if (size <= 0) {
      fprintf(stderr, "gifwriter: failed to determine buffer size\n");
      // An empty image would only make the batch fail later, far from its cause.
      return -1;
    }
    std::unique_ptr<uint8_t, AvFreeDeleter> buffer(static_cast<uint8_t*>(av_malloc(size)));
    if (!buffer ||
        av_image_copy_to_buffer(buffer.get(), size, frame->data, frame->linesize, AV_PIX_FMT_RGB24,
                                frame->width, frame->height, kAlign) < 0) {
      fprintf(stderr, "gifwriter: failed to copy frame\n");
      return -1;
    }
    image.read(frame->width, frame->height, "RGB", Magick::CharPixel, buffer.get());
    buffer.reset();
    image.animationDelay(static_cast<size_t>(delta / 10));
    optimizer_.AddFrame(image);
  } catch (const Magick::Exception& e) {
    fprintf(stderr, "GifVideoWriter.write: %s", e.what());
    return -1;
  }
  last_pts_ = frame->pts;
  return 0;
}

int GifVideoWriter::Close() {
  // Refused before any work, with the same report as a file ImageMagick cannot open.
  if (!nacl_io_page_path_allowed(filename_.c_str())) {
    fprintf(stderr, "GifVideoWriter.close: unable to open image `%s': Permission denied",
            filename_.c_str());
    return -1;
  }
  try {
    std::vector<Magick::Image> frames;
    optimizer_.GetOptimized(&frames);
    if (frames.empty()) {
      // An edit that kept no picture has no animation to show; writing no file and saying so
      // keeps the page from waiting for one.
      fprintf(stderr, "GifVideoWriter.close: no picture to write");
      return -1;
    }
    Magick::writeImages(frames.begin(), frames.end(), filename_, true);
  } catch (const Magick::Exception& e) {
    fprintf(stderr, "GifVideoWriter.close: %s", e.what());
    return -1;
  }
  return 0;
}

void GifVideoWriter::SetThreadFactor(float /*factor*/) {}

AVPixelFormat GifVideoWriter::pixel_format() { return AV_PIX_FMT_RGB24; }

AVRational GifVideoWriter::time_base() { return {1, 1000}; }

bool GifVideoWriter::IsAudioEnabled() { return false; }

int GifVideoWriter::WriteAudioFrame(AVFrame* /*frame*/) { return 0; }

int64_t GifVideoWriter::audio_time() { return 0; }

int64_t GifVideoWriter::video_time() { return last_pts_; }

AVSampleFormat GifVideoWriter::sample_format() { return AV_SAMPLE_FMT_FLTP; }

uint64_t GifVideoWriter::channel_layout() { return AV_CH_LAYOUT_STEREO; }

int GifVideoWriter::sample_rate() { return 0; }

AVRational GifVideoWriter::audio_time_base() { return {1, 1000}; }

}  // namespace velmora
