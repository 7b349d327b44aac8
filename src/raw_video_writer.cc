/*
 * Turns raw I420 pictures and interleaved 16-bit audio into frames for the owned writer. Open must
 * succeed before anything else: it opens the writer, stores the picture size and allocates the
 * reused frame that the plain-bytes AddFrame points into the caller's picture. The buffer form of
 * AddFrame builds a fresh frame around the caller's reference instead, after checking it against
 * the Open size. Audio is cut into chunks of the writer's frame size, each stamped by rescaling
 * its sample offset into the writer's audio time base.
 */
#include "raw_video_writer.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
}

#include "utils.h"

namespace velmora {

RawVideoWriter::RawVideoWriter(std::unique_ptr<VideoWriter> writer) : writer_(std::move(writer)) {}

RawVideoWriter::~RawVideoWriter() = default;

int RawVideoWriter::Open(Size size, int sample_rate) {
  const int r = writer_->Open(size.width, size.height, sample_rate);
  if (r < 0) {
    fprintf(stderr, "Failed to open writer\n");
    return r;
  }
  width_ = size.width;
  height_ = size.height;

  av_frame_.reset(av_frame_alloc());
  if (!av_frame_) {
    fprintf(stderr, "Could not allocate video frame\n");
    return -1;
  }
  // Set once here; the plain-bytes AddFrame changes only the planes, line sizes and pts.
  av_frame_->pts = 0;
  av_frame_->width = size.width;
  av_frame_->height = size.height;
  av_frame_->format = AV_PIX_FMT_YUV420P;
  return r;
}

int RawVideoWriter::AddFrame(uint8_t* data, int64_t pts_ms) {
  assert(av_frame_ != nullptr);
  assert(data != nullptr);
  // Alignment 1: the planes follow each other with no padding, chroma lines ceil(width / 2) long.
  constexpr int kPackedPlanes = 1;
  av_image_fill_arrays(av_frame_->data, av_frame_->linesize, data,
                       static_cast<AVPixelFormat>(av_frame_->format), av_frame_->width,
                       av_frame_->height, kPackedPlanes);
  av_frame_->pts = pts_ms;
  return writer_->WriteVideoFrame(av_frame_.get());
}

int RawVideoWriter::AddFrame(AVBufferRef* buffer, int64_t pts_ms) {
  assert(av_frame_ != nullptr);
  // The frame takes over `buffer` as buf[0] below, so the early returns after that release the
  // reference along with the frame.
  AVFramePtr frame(av_frame_alloc());
  if (!frame) {
    av_buffer_unref(&buffer);
    return AVERROR(ENOMEM);
  }
  frame->buf[0] = buffer;
  frame->width = width_;
  frame->height = height_;
  frame->format = av_frame_->format;
  frame->pts = pts_ms;
  constexpr int kPackedPlanes = 1;
  // With alignment 1, a 640x480 picture needs 640*480 + 2*320*240 = 460800 bytes.
  const int needed = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width_, height_, kPackedPlanes);
  if (!buffer || needed < 0 || buffer->size < static_cast<size_t>(needed)) {
    fprintf(stderr, "picture buffer too small\n");
    return -1;
  }
  av_image_fill_arrays(frame->data, frame->linesize, buffer->data, AV_PIX_FMT_YUV420P, width_,
                       height_, kPackedPlanes);
  return writer_->WriteVideoFrame(frame.get());
}

int RawVideoWriter::AddAudio(const int16_t* samples, int num_samples) {
  // The start is the count of samples already framed. With 1024 samples written at 48000 Hz and a
  // 1/48000 time base, the pts is 1024.
  const int64_t pts =
      av_rescale_q(audio_samples_, {1, writer_->sample_rate()}, writer_->audio_time_base());
  return AddAudio(pts, samples, num_samples);
}

int RawVideoWriter::AddAudio(int64_t pts, const int16_t* samples, int num_samples) {
  assert(writer_->IsAudioEnabled());
  assert(writer_->sample_format() == AV_SAMPLE_FMT_S16);
  const int fs = writer_->frame_size();
  // With a frame size of 1024, a call with 2048 samples is accepted and one with 1500 writes
  // nothing.
  if (num_samples % fs != 0) {
    fprintf(stderr, "num_samples must be a multiple of %d, ignoring audio\n", fs);
    return -1;
  }
  const int channels = writer_->channels();
  const int rate = writer_->sample_rate();
  for (int i = 0; i < num_samples; i += writer_->frame_size()) {
    const int64_t chunk_pts = pts + av_rescale_q(i, {1, rate}, writer_->audio_time_base());
    // The samples are interleaved, so a chunk starts at i * channels values: for stereo, the chunk
    // at i = 1024 starts at value 2048.
    const int r =
        WriteAudioFrame(chunk_pts, samples + static_cast<int64_t>(i) * channels, fs * channels);
    if (r != 0) return r;
  }
  return 0;
}

int RawVideoWriter::WriteAudioFrame(int64_t pts, const int16_t* data, int count) {
  AVFramePtr frame(av_frame_alloc());
  if (!frame) {
    fprintf(stderr, "Could not allocate audio frame\n");
    return AVERROR(ENOMEM);
  }
  frame->nb_samples = writer_->frame_size();
  frame->sample_rate = writer_->sample_rate();
  frame->format = writer_->sample_format();
  const int channels = writer_->channels();
  av_channel_layout_from_mask(&frame->ch_layout, writer_->channel_layout());
  frame->pts = pts;

  constexpr int kDefaultAlignment = 0;
  // This points the frame's planes at the caller's samples; the byte count is count * 2.
  const int r =
      avcodec_fill_audio_frame(frame.get(), channels, static_cast<AVSampleFormat>(frame->format),
                               reinterpret_cast<const uint8_t*>(data),
                               count * static_cast<int>(sizeof(int16_t)), kDefaultAlignment);
  if (r < 0) {
    LogAvError("Error filling audio frame", r);
    return r;
  }
  // The clock counts the frame even when the writer then refuses it.
  audio_samples_ += writer_->frame_size();
  return writer_->WriteAudioFrame(frame.get());
}

int RawVideoWriter::Close() { return writer_->Close(); }

}  // namespace velmora
