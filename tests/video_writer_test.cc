// The writer interface's own operations and the shared value types.
#include "video_writer.h"

#include <memory>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "media_types.h"

namespace {

// The smallest writer: only its channel layout and its destruction matter here.
class FakeWriter : public velmora::VideoWriter {
 public:
  // destroyed may be null, as in the layout test; the destructor writes through it only when it is
  // set.
  FakeWriter(uint64_t layout, bool* destroyed) : layout_(layout), destroyed_(destroyed) {}
  ~FakeWriter() override {
    if (destroyed_) *destroyed_ = true;
  }
  int Init() override { return 0; }
  int Open(int, int, int) override { return 0; }
  int WriteVideoFrame(AVFrame*) override { return 0; }
  int Close() override { return 0; }
  void SetThreadFactor(float) override {}
  AVPixelFormat pixel_format() override { return AV_PIX_FMT_YUV420P; }
  AVRational time_base() override { return AVRational{1, 1000}; }
  bool IsAudioEnabled() override { return false; }
  int WriteAudioFrame(AVFrame*) override { return 0; }
  int64_t audio_time() override { return 0; }
  int64_t video_time() override { return 0; }
  AVSampleFormat sample_format() override { return AV_SAMPLE_FMT_FLTP; }
  // The layout test expects the interface's channels() to follow this value: stereo gives 2, mono
  // 1, 5.1 gives 6.
  uint64_t channel_layout() override { return layout_; }
  int sample_rate() override { return 0; }
  AVRational audio_time_base() override { return AVRational{1, 1000}; }

 private:
  uint64_t layout_;
  bool* destroyed_;
};

// Each case pairs a layout with its channel count, and frame_size() is expected to be 1024
// whatever the layout.
TEST(VideoWriterTest, ChannelsFollowTheLayoutAndFrameSizeIs1024) {
  struct Case {
    uint64_t layout;
    int channels;
  };
  for (const Case& c :
       {Case{AV_CH_LAYOUT_STEREO, 2}, Case{AV_CH_LAYOUT_MONO, 1}, Case{AV_CH_LAYOUT_5POINT1, 6}}) {
    FakeWriter writer(c.layout, nullptr);
    // Calling through a base reference exercises the interface's own channels() and frame_size(),
    // which FakeWriter does not declare.
    velmora::VideoWriter& as_interface = writer;
    EXPECT_EQ(as_interface.channels(), c.channels) << c.layout;
    EXPECT_EQ(as_interface.frame_size(), 1024);
  }
}

TEST(VideoWriterTest, DestroyedThroughTheInterface) {
  bool destroyed = false;
  std::unique_ptr<velmora::VideoWriter> writer =
      std::make_unique<FakeWriter>(AV_CH_LAYOUT_STEREO, &destroyed);
  // Deleting through the base pointer must reach ~FakeWriter, which sets the flag.
  writer.reset();
  EXPECT_TRUE(destroyed);
}

// A size is empty only when both width and height are zero; one zero side is not enough.
TEST(MediaTypesTest, OnlyZeroByZeroIsEmpty) {
  EXPECT_TRUE((velmora::Size{0, 0}).IsEmpty());
  EXPECT_FALSE((velmora::Size{0, 5}).IsEmpty());
  EXPECT_FALSE((velmora::Size{5, 0}).IsEmpty());
  EXPECT_FALSE((velmora::Size{640, 480}).IsEmpty());
}

}  // namespace
