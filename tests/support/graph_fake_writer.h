// An output writer for graph tests: it encodes nothing and keeps a reference to every frame it is
// given, so that a test can see what left a filter graph. What it saw lives in a FakeWriterLog that
// the test owns, because the graph driver destroys the writer itself.
#ifndef VELMORA_TESTS_SUPPORT_GRAPH_FAKE_WRITER_H_
#define VELMORA_TESTS_SUPPORT_GRAPH_FAKE_WRITER_H_

#include <cstdint>
#include <vector>

#include "ffmpeg_ptr.h"
#include "video_writer.h"

namespace velmora_test {

struct FakeWriterLog {
  bool initialized = false;
  float thread_factor = 0;
  bool opened = false;
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  int closes = 0;
  bool destroyed = false;
  std::vector<velmora::AVFramePtr> video;    // references to the frames written, pts in ms
  std::vector<velmora::AVFramePtr> audio;    // pts in 1/sample_rate
  std::vector<int64_t> audio_time_at_video;  // the writer's audio position at each picture, ms
  int64_t AudioSamples() const;
};

// A picture of one colour in its own reference-counted buffer, time stamp in ms.
velmora::AVFramePtr MakeI420Frame(int width, int height, uint8_t y, uint8_t u, uint8_t v,
                                  int64_t pts);
// Interleaved 16-bit audio of `samples` per channel, every value `value`.
velmora::AVFramePtr MakeS16Frame(int samples, uint64_t layout, int sample_rate, int64_t pts,
                                 int16_t value);
// The luma value at (x, y) of an I420 frame.
int LumaAt(const AVFrame* frame, int x, int y);

class FakeOutputWriter : public velmora::VideoWriter {
 public:
  explicit FakeOutputWriter(FakeWriterLog* log) : log_(log) {}
  ~FakeOutputWriter() override;

  // Settings a test may change before handing the writer to the driver.
  AVPixelFormat pixel_format_ = AV_PIX_FMT_YUV420P;
  AVSampleFormat sample_format_ = AV_SAMPLE_FMT_FLTP;
  uint64_t channel_layout_ = 3;  // stereo
  int frame_size_ = 1024;
  int open_result_ = 0;
  int write_result_ = 0;  // returned by every write (the frame is recorded all the same)
  int close_result_ = 0;
  // Positions reported instead of the frames' own when set (>= 0), in ms.
  int64_t forced_audio_time_ = -1;
  int64_t forced_video_time_ = -1;

  int Init() override;
  int Open(int width, int height, int sample_rate) override;
  int WriteVideoFrame(AVFrame* frame) override;
  int Close() override;
  void SetThreadFactor(float factor) override;
  AVPixelFormat pixel_format() override { return pixel_format_; }
  AVRational time_base() override { return {1, 1000}; }
  bool IsAudioEnabled() override { return sample_rate_ > 0; }
  int WriteAudioFrame(AVFrame* frame) override;
  int64_t audio_time() override;
  int64_t video_time() override;
  AVSampleFormat sample_format() override { return sample_format_; }
  int frame_size() override { return frame_size_; }
  uint64_t channel_layout() override { return channel_layout_; }
  int sample_rate() override { return sample_rate_; }
  AVRational audio_time_base() override { return {1, sample_rate_ > 0 ? sample_rate_ : 1}; }

 private:
  FakeWriterLog* log_;
  int sample_rate_ = 0;
};

}  // namespace velmora_test

#endif  // VELMORA_TESTS_SUPPORT_GRAPH_FAKE_WRITER_H_
