// A VideoWriter that encodes nothing: it hands the frames written to it straight to the buffer
// sources of a filter graph. Its settings describe the frames its producer will write, and its two
// pad names are the labels by which a graph description refers to its video and audio sources.
//
// The graph driver (VideoGraphFilter) reads the settings once when the writer is added, creates
// the sources from them and stores their contexts here; the sources belong to the graph. The
// writer's owner is the adapter that feeds it (RawVideoWriter, BrandingWriter). Used from one
// thread at a time; no lock.
#ifndef VELMORA_GRAPH_INPUT_WRITER_H_
#define VELMORA_GRAPH_INPUT_WRITER_H_

#include <cstdint>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
}

#include "video_writer.h"

namespace velmora {

class GraphInputWriter : public VideoWriter {
 public:
  GraphInputWriter();

  int Init() override;
  int Open(int width, int height, int sample_rate) override;
  // A null frame ends the stream. The source takes its own reference (or copy) of the frame, so
  // the caller may refill it as soon as the call returns.
  int WriteVideoFrame(AVFrame* frame) override;
  int Close() override;
  void SetThreadFactor(float factor) override;
  AVPixelFormat pixel_format() override;
  AVRational time_base() override;
  bool IsAudioEnabled() override;
  int WriteAudioFrame(AVFrame* frame) override;
  int64_t audio_time() override;
  int64_t video_time() override;
  AVSampleFormat sample_format() override;
  uint64_t channel_layout() override;
  int sample_rate() override;
  AVRational audio_time_base() override;

  virtual int width();
  virtual int height();
  virtual std::string video_input_name();
  virtual std::string audio_input_name();
  virtual void set_video_input_name(const std::string& name);
  virtual void set_audio_input_name(const std::string& name);
  virtual void set_channel_layout(uint64_t layout);
  virtual void set_sample_format(AVSampleFormat format);
  virtual void set_sample_rate(int rate);
  virtual void set_size(int width, int height);
  virtual void set_pixel_format(AVPixelFormat format);
  virtual void set_time_base(AVRational time_base);
  virtual void set_audio_time_base(AVRational time_base);

  // Set by the graph driver; owned by its graph.
  AVFilterContext* audio_filter_ctx_ = nullptr;
  AVFilterContext* video_filter_ctx_ = nullptr;

 private:
  AVSampleFormat sample_format_ = AV_SAMPLE_FMT_FLTP;
  int audio_sample_rate_ = 0;
  uint64_t channel_layout_;
  AVRational audio_time_base_ = {1, 1000};
  int64_t last_audio_pts_ = 0;
  int width_ = 0;
  int height_ = 0;
  AVPixelFormat pixel_format_ = AV_PIX_FMT_YUV420P;
  AVRational time_base_ = {1, 1000};
  int64_t last_video_pts_ = 0;
  std::string video_input_name_ = "in_writer";
  std::string audio_input_name_ = "in_writer_a";
};

}  // namespace velmora

#endif  // VELMORA_GRAPH_INPUT_WRITER_H_
