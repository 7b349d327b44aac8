// The sink that every stage of the media pipeline writes to. A writer is told the picture size and
// audio rate once (Open), takes video and audio frames in presentation order, reports how far each
// medium has got, and is closed once. Frames stay the caller's: a writer that needs a frame's data
// after the call copies it or takes its own reference.
//
// A writer is used from one thread at a time and has no lock of its own. Every owner destroys its
// writers through this interface.
#ifndef VELMORA_VIDEO_WRITER_H_
#define VELMORA_VIDEO_WRITER_H_

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

namespace velmora {

class VideoWriter {
 public:
  virtual ~VideoWriter() = default;

  // Results: negative is a failure (an FFmpeg error code or -1), 0 or more is success.
  virtual int Init() = 0;
  // sample_rate 0 opens the writer without audio.
  virtual int Open(int width, int height, int sample_rate) = 0;
  // frame->pts is in units of time_base().
  virtual int WriteVideoFrame(AVFrame* frame) = 0;
  virtual int Close() = 0;
  virtual void SetThreadFactor(float factor) = 0;
  virtual AVPixelFormat pixel_format() = 0;
  virtual AVRational time_base() = 0;
  virtual bool IsAudioEnabled() = 0;
  // frame->pts is in units of audio_time_base().
  virtual int WriteAudioFrame(AVFrame* frame) = 0;
  // How far each medium has got, in milliseconds.
  virtual int64_t audio_time() = 0;
  virtual int64_t video_time() = 0;
  virtual AVSampleFormat sample_format() = 0;
  // Samples per channel in every audio frame the writer takes.
  virtual int frame_size();
  virtual uint64_t channel_layout() = 0;
  virtual int sample_rate() = 0;
  virtual AVRational audio_time_base() = 0;
  virtual int channels();
};

}  // namespace velmora

#endif  // VELMORA_VIDEO_WRITER_H_
