/*
 * Builds filled test frames and records in the test-owned FakeWriterLog everything the graph
 * driver hands the fake writer, each frame through a new reference from av_frame_clone. The
 * positions the writer reports come from the last frames in that log unless a test forces them.
 */
#include "support/graph_fake_writer.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace velmora_test {

velmora::AVFramePtr MakeI420Frame(int width, int height, uint8_t y, uint8_t u, uint8_t v,
                                  int64_t pts) {
  // Chroma planes get (height + 1) / 2 rows, so a 241-row picture has 121; whole lines including
  // their padding are filled, and a failed buffer gives null.
  velmora::AVFramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  frame->pts = pts;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  const uint8_t values[3] = {y, u, v};
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? height : (height + 1) / 2;
    memset(frame->data[plane], values[plane], static_cast<size_t>(frame->linesize[plane]) * rows);
  }
  return frame;
}

velmora::AVFramePtr MakeS16Frame(int samples, uint64_t layout, int sample_rate, int64_t pts,
                                 int16_t value) {
  velmora::AVFramePtr frame(av_frame_alloc());
  frame->format = AV_SAMPLE_FMT_S16;
  frame->nb_samples = samples;
  frame->sample_rate = sample_rate;
  frame->pts = pts;
  // The mask sets the channel count used below: stereo with 1024 samples fills 2048 interleaved
  // values.
  av_channel_layout_from_mask(&frame->ch_layout, layout);
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  int16_t* data = reinterpret_cast<int16_t*>(frame->data[0]);
  for (int i = 0; i < samples * frame->ch_layout.nb_channels; ++i) data[i] = value;
  return frame;
}

int LumaAt(const AVFrame* frame, int x, int y) {
  // Indexed by linesize, not width, because rows may be padded.
  return frame->data[0][y * frame->linesize[0] + x];
}

int64_t FakeWriterLog::AudioSamples() const {
  int64_t total = 0;
  for (const auto& frame : audio) total += frame->nb_samples;
  return total;
}

FakeOutputWriter::~FakeOutputWriter() { log_->destroyed = true; }

int FakeOutputWriter::Init() {
  log_->initialized = true;
  return 0;
}

int FakeOutputWriter::Open(int width, int height, int sample_rate) {
  // A failing open records nothing and leaves sample_rate_ at 0, so audio stays disabled.
  if (open_result_ < 0) return open_result_;
  log_->opened = true;
  log_->width = width;
  log_->height = height;
  log_->sample_rate = sample_rate;
  sample_rate_ = sample_rate;
  return open_result_;
}

int FakeOutputWriter::WriteVideoFrame(AVFrame* frame) {
  // The audio position is taken before the picture is stored, showing how far audio had got when
  // the picture arrived.
  log_->audio_time_at_video.push_back(audio_time());
  log_->video.emplace_back(av_frame_clone(frame));
  return write_result_;
}

int FakeOutputWriter::WriteAudioFrame(AVFrame* frame) {
  log_->audio.emplace_back(av_frame_clone(frame));
  return write_result_;
}

int FakeOutputWriter::Close() {
  ++log_->closes;
  return close_result_;
}

void FakeOutputWriter::SetThreadFactor(float factor) { log_->thread_factor = factor; }

int64_t FakeOutputWriter::audio_time() {
  if (forced_audio_time_ >= 0) return forced_audio_time_;
  if (log_->audio.empty()) return 0;
  // The start of the last audio frame in ms: pts 48000 at 48000 Hz gives 1000.
  return av_rescale_q(log_->audio.back()->pts, audio_time_base(), {1, 1000});
}

int64_t FakeOutputWriter::video_time() {
  if (forced_video_time_ >= 0) return forced_video_time_;
  if (log_->video.empty()) return 0;
  // Video pts are already in ms, the writer's time base.
  return log_->video.back()->pts;
}

}  // namespace velmora_test
