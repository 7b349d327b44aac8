/*
 * Pushes each written frame into the buffer source whose context the graph driver stored, and
 * records the frame's pts so that video_time and audio_time can report the newest one in
 * milliseconds. Close ends the streams by sending a null frame to the video source and, when audio
 * is enabled, to the audio source. The setters and getters only store the settings that the driver
 * reads.
 */
#include "graph_input_writer.h"

#include <cassert>

extern "C" {
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "utils.h"

namespace velmora {

namespace {

constexpr AVRational kMilliseconds = {1, 1000};

// The parts of an audio frame that must match the writer's settings, with the layout as the mask
// that the writer's interface speaks.
struct AudioFrameParams {
  uint64_t channel_layout;
  int sample_rate;
  int format;
};

// A layout that is not in native order has no mask form and maps to 0, so it matches the writer's
// layout only when that is 0 as well.
uint64_t LayoutMask(const AVChannelLayout& layout) {
  if (layout.order == AV_CHANNEL_ORDER_NATIVE) return layout.u.mask;
  return 0;
}

}  // namespace

GraphInputWriter::GraphInputWriter() : channel_layout_(AV_CH_LAYOUT_STEREO) {}

int GraphInputWriter::Init() { return 0; }

// Only stores the size and the sample rate and always succeeds; a rate of 0 leaves audio disabled.
int GraphInputWriter::Open(int width, int height, int sample_rate) {
  set_size(width, height);
  set_sample_rate(sample_rate);
  return 0;
}

int GraphInputWriter::WriteVideoFrame(AVFrame* frame) {
  assert(video_filter_ctx_ != nullptr);
  // The check runs only in debug builds, and a null frame skips it because it carries no format.
  assert(frame == nullptr ||
         (frame->format == pixel_format_ && frame->width == width_ && frame->height == height_));
  const int err =
      av_buffersrc_add_frame_flags(video_filter_ctx_, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (err < 0) {
    LogAvError("Error writing video frame to graph", err);
    return err;
  }
  // A null frame leaves the last pts unchanged, so video_time still reports the last real frame
  // after the stream ends.
  if (frame) last_video_pts_ = frame->pts;
  return err;
}

int GraphInputWriter::WriteAudioFrame(AVFrame* av_frame) {
  assert(audio_filter_ctx_ != nullptr);
  // A null frame gets no parameters; the null pointer below lets it pass the assertion.
  AudioFrameParams params = {0, 0, AV_SAMPLE_FMT_NONE};
  if (av_frame) params = {LayoutMask(av_frame->ch_layout), av_frame->sample_rate, av_frame->format};
  const AudioFrameParams* frame = av_frame ? &params : nullptr;
  assert(frame == nullptr ||
         (frame->channel_layout == channel_layout_ && frame->sample_rate == audio_sample_rate_ &&
          frame->format == sample_format_));
  const int err =
      av_buffersrc_add_frame_flags(audio_filter_ctx_, av_frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (err < 0) {
    LogAvError("Error writing audio frame to graph", err);
    return err;
  }
  if (av_frame) last_audio_pts_ = av_frame->pts;
  return err;
}

int GraphInputWriter::Close() {
  // Video is ended first, and if that fails the audio source is not ended.
  const int err = WriteVideoFrame(nullptr);
  if (err < 0) return err;
  // Audio is ended only when a positive sample rate marks it as enabled.
  if (IsAudioEnabled()) return WriteAudioFrame(nullptr);
  return err;
}

void GraphInputWriter::SetThreadFactor(float /*factor*/) {}

AVPixelFormat GraphInputWriter::pixel_format() { return pixel_format_; }

AVRational GraphInputWriter::time_base() { return time_base_; }

bool GraphInputWriter::IsAudioEnabled() { return audio_sample_rate_ > 0; }

int64_t GraphInputWriter::audio_time() {
  // Example: a pts of 441000 in a 1/44100 time base gives 10000 ms.
  return av_rescale_q(last_audio_pts_, audio_time_base_, kMilliseconds);
}

int64_t GraphInputWriter::video_time() {
  return av_rescale_q(last_video_pts_, time_base_, kMilliseconds);
}

AVSampleFormat GraphInputWriter::sample_format() { return sample_format_; }

uint64_t GraphInputWriter::channel_layout() { return channel_layout_; }

int GraphInputWriter::sample_rate() { return audio_sample_rate_; }

AVRational GraphInputWriter::audio_time_base() { return audio_time_base_; }

int GraphInputWriter::width() { return width_; }

int GraphInputWriter::height() { return height_; }

std::string GraphInputWriter::video_input_name() { return video_input_name_; }

std::string GraphInputWriter::audio_input_name() { return audio_input_name_; }

void GraphInputWriter::set_video_input_name(const std::string& name) { video_input_name_ = name; }

void GraphInputWriter::set_audio_input_name(const std::string& name) { audio_input_name_ = name; }

void GraphInputWriter::set_channel_layout(uint64_t layout) { channel_layout_ = layout; }

void GraphInputWriter::set_sample_format(AVSampleFormat format) { sample_format_ = format; }

void GraphInputWriter::set_sample_rate(int rate) { audio_sample_rate_ = rate; }

void GraphInputWriter::set_size(int width, int height) {
  width_ = width;
  height_ = height;
}

void GraphInputWriter::set_pixel_format(AVPixelFormat format) { pixel_format_ = format; }

void GraphInputWriter::set_time_base(AVRational time_base) { time_base_ = time_base; }

void GraphInputWriter::set_audio_time_base(AVRational time_base) { audio_time_base_ = time_base; }

}  // namespace velmora
