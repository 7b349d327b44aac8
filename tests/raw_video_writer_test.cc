// The raw adapter: pictures read in place from packed I420 buffers, audio cut into frames of the
// writer's frame size and stamped from the adapter's own clock.
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "raw_video_writer.h"
#include "support/graph_fake_writer.h"
#include "support/media_fixture.h"

namespace {

using velmora::RawVideoWriter;
using velmora_test::FakeOutputWriter;
using velmora_test::FakeWriterLog;
using velmora_test::FdCapture;

// An adapter in front of a recording writer that takes 16-bit stereo at 48000 Hz.
struct RawRig {
  // The log is declared first, so it is built before the writer that records into it and destroyed
  // after it.
  FakeWriterLog log;
  // This pointer does not own the writer: raw owns it, and the tests reach the fake through this
  // pointer while raw lives.
  FakeOutputWriter* writer;
  RawVideoWriter raw;
  RawRig()
      : writer(new FakeOutputWriter(&log)), raw(std::unique_ptr<velmora::VideoWriter>(writer)) {
    // With the writer taking 16-bit samples, the frames it records carry AV_SAMPLE_FMT_S16.
    writer->sample_format_ = AV_SAMPLE_FMT_S16;
  }
};

// The samples are interleaved stereo whose values equal their positions, so a frame's first value
// shows which sample it starts at.
std::vector<int16_t> Ramp(int samples_per_channel) {
  std::vector<int16_t> samples(samples_per_channel * 2);
  std::iota(samples.begin(), samples.end(), 0);
  return samples;
}

TEST(RawVideoWriterTest, AudioIsCutIntoWriterFramesOnItsOwnClock) {
  RawRig rig;
  ASSERT_EQ(rig.raw.Open({64, 48}, 48000), 0);
  EXPECT_EQ(rig.log.sample_rate, 48000);

  // No samples is a successful call that writes nothing.
  EXPECT_EQ(rig.raw.AddAudio(nullptr, 0), 0);
  EXPECT_TRUE(rig.log.audio.empty());

  const std::vector<int16_t> odd = Ramp(1536);
  FdCapture err(2);
  // 1536 is not a multiple of 1024, so the whole call is refused and no part of it is written.
  EXPECT_EQ(rig.raw.AddAudio(odd.data(), 1536), -1);
  EXPECT_EQ(err.Finish(), "num_samples must be a multiple of 1024, ignoring audio\n");
  EXPECT_TRUE(rig.log.audio.empty());

  const std::vector<int16_t> samples = Ramp(3072);
  ASSERT_EQ(rig.raw.AddAudio(samples.data(), 3072), 0);
  ASSERT_EQ(rig.log.audio.size(), 3u);
  // 3072 samples make three frames of 1024. Frame i starts at sample i*1024 per channel, which is
  // interleaved value i*2048, and ends at i*2048+2047.
  for (int i = 0; i < 3; ++i) {
    const AVFrame* frame = rig.log.audio[i].get();
    EXPECT_EQ(frame->pts, i * 1024);  // the refused call did not move the clock
    EXPECT_EQ(frame->nb_samples, 1024);
    EXPECT_EQ(frame->sample_rate, 48000);
    EXPECT_EQ(frame->format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(frame->ch_layout.nb_channels, 2);
    const int16_t* data = reinterpret_cast<const int16_t*>(frame->data[0]);
    EXPECT_EQ(data[0], i * 2048);
    EXPECT_EQ(data[2047], i * 2048 + 2047);
  }
  ASSERT_EQ(rig.raw.AddAudio(samples.data(), 1024), 0);
  // The clock carries on: after 3072 samples, the next frame is stamped 3072.
  EXPECT_EQ(rig.log.audio.back()->pts, 3072);

  // An explicit stamp; each chunk's offset is added to it.
  ASSERT_EQ(rig.raw.AddAudio(100000, samples.data(), 2048), 0);
  // 2048 samples make two frames, stamped 100000 and 100000+1024.
  EXPECT_EQ(rig.log.audio[4]->pts, 100000);
  EXPECT_EQ(rig.log.audio[5]->pts, 101024);
}

TEST(RawVideoWriterTest, ARefusedChunkStopsTheCallButCountsOnTheClock) {
  RawRig rig;
  ASSERT_EQ(rig.raw.Open({64, 48}, 48000), 0);
  rig.writer->write_result_ = AVERROR(ENOSPC);
  const std::vector<int16_t> samples = Ramp(2048);
  // The first chunk's error is returned at once and the second chunk is never sent, so the log
  // holds only the refused frame. Its 1024 samples still advance the clock, so the next frame is
  // stamped 1024.
  EXPECT_EQ(rig.raw.AddAudio(samples.data(), 2048), AVERROR(ENOSPC));
  EXPECT_EQ(rig.log.audio.size(), 1u);
  rig.writer->write_result_ = 0;
  ASSERT_EQ(rig.raw.AddAudio(samples.data(), 1024), 0);
  EXPECT_EQ(rig.log.audio.back()->pts, 1024);
}

TEST(RawVideoWriterTest, PicturesAreReadFromPackedPlanes) {
  struct Case {
    int width, height;
    size_t bytes;
  };
  // For 640x360, 230400 luma bytes plus two 320x180 chroma planes of 57600 give 345600. For odd
  // sizes chroma rounds up: 641x361 gives 231401 plus 2*321*181, which is 347603.
  const Case cases[] = {{640, 360, 345600}, {641, 361, 347603}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    RawRig rig;
    ASSERT_EQ(rig.raw.Open({c.width, c.height}, 0), 0);
    const size_t luma = static_cast<size_t>(c.width) * c.height;
    const size_t chroma = static_cast<size_t>((c.width + 1) / 2) * ((c.height + 1) / 2);
    ASSERT_EQ(luma + 2 * chroma, c.bytes);
    // Planes are filled with 1, 2 and 3, and the last byte with 4. Each plane's corners then show
    // it was read at its packed offset, with no padding between planes.
    std::vector<uint8_t> picture(c.bytes, 1);
    std::fill(picture.begin() + luma, picture.begin() + luma + chroma, 2);
    std::fill(picture.begin() + luma + chroma, picture.end(), 3);
    picture.back() = 4;

    ASSERT_EQ(rig.raw.AddFrame(picture.data(), 1234), 0);
    ASSERT_EQ(rig.log.video.size(), 1u);
    const AVFrame* frame = rig.log.video[0].get();
    EXPECT_EQ(frame->pts, 1234);
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
    const int cw = (c.width + 1) / 2;
    const int ch = (c.height + 1) / 2;
    // Rows in the frame may be padded, so indices step by linesize, not width.
    EXPECT_EQ(frame->data[0][(c.height - 1) * frame->linesize[0] + c.width - 1], 1);
    EXPECT_EQ(frame->data[1][0], 2);
    EXPECT_EQ(frame->data[1][(ch - 1) * frame->linesize[1] + cw - 1], 2);
    EXPECT_EQ(frame->data[2][0], 3);
    EXPECT_EQ(frame->data[2][(ch - 1) * frame->linesize[2] + cw - 1], 4);
  }
}

TEST(RawVideoWriterTest, OpenFailureKeepsNoFrame) {
  RawRig rig;
  rig.writer->open_result_ = -22;
  FdCapture err(2);
  EXPECT_EQ(rig.raw.Open({64, 48}, 0), -22);
  EXPECT_EQ(err.Finish(), "Failed to open writer\n");
  // The threadsafe style runs the dying statement in a freshly started process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> picture(64 * 48 * 3 / 2);
  // After a failed open no frame is kept, so AddFrame trips the check on the null frame.
  EXPECT_DEATH(rig.raw.AddFrame(picture.data(), 0), "av_frame_ != nullptr");
}

TEST(RawVideoWriterTest, CloseEndsTheWritersStreams) {
  RawRig rig;
  ASSERT_EQ(rig.raw.Open({64, 48}, 0), 0);
  EXPECT_EQ(rig.raw.Close(), 0);
  // Close reaches the writer exactly once.
  EXPECT_EQ(rig.log.closes, 1);
}

}  // namespace
