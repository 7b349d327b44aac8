// The graph input: its settings, the positions it reports, how it ends its streams, and the
// assertions that guard its calling order.
#include <memory>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "graph_input_writer.h"
#include "support/graph_fake_writer.h"
#include "support/media_fixture.h"
#include "utils.h"
#include "video_graph_filter.h"

namespace {

using velmora::GraphInputWriter;
using velmora::VideoGraphFilter;
using velmora_test::FakeOutputWriter;
using velmora_test::FakeWriterLog;
using velmora_test::FdCapture;
using velmora_test::MakeI420Frame;
using velmora_test::MakeS16Frame;

// A main input with 16-bit stereo audio at 44100 Hz, added to a running pass-through graph.
struct AddedInput {
  // Declared first because the member initialiser of filter passes its address to the fake writer,
  // so it is built before filter and destroyed after it.
  FakeWriterLog log;
  // Declared before filter, so the graph that refers to this input is destroyed before the input
  // is.
  std::unique_ptr<GraphInputWriter> input;
  VideoGraphFilter filter;

  // A rate of 0 builds a graph with no audio input, and the time base falls back to {1, 1} so its
  // denominator is never zero.
  explicit AddedInput(std::unique_ptr<GraphInputWriter> writer, int rate = 44100)
      : input(std::move(writer)), filter(Settings(rate)) {
    input->set_sample_format(AV_SAMPLE_FMT_S16);
    input->set_audio_time_base({1, rate > 0 ? rate : 1});
    // Formats and time base are set before Open, and Open comes before AddInput and InitFiltering,
    // the order every test here relies on.
    input->Open(32, 32, rate);
    // The description's pad names in_writer and in_writer_a are the input's default names, so the
    // graph finds them without renaming.
    EXPECT_EQ(filter.AddInput(input.get()), 0);
    EXPECT_EQ(filter.InitFiltering(), 0);
  }
  // Runs inside the member initialiser, before filter exists, and only touches log, which is
  // already constructed.
  VideoGraphFilter::Settings Settings(int rate) {
    VideoGraphFilter::Settings settings;
    settings.graph_description =
        rate > 0 ? "[in_writer]null[main];[in_writer_a]anull" : "[in_writer]null[main]";
    settings.writer = std::make_unique<FakeOutputWriter>(&log);
    return settings;
  }
};

TEST(GraphInputWriterTest, DefaultsAndOpen) {
  GraphInputWriter writer;
  EXPECT_EQ(writer.video_input_name(), "in_writer");
  EXPECT_EQ(writer.audio_input_name(), "in_writer_a");
  EXPECT_EQ(writer.pixel_format(), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(writer.sample_format(), AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(writer.channel_layout(), AV_CH_LAYOUT_STEREO);
  // Both time bases default to milliseconds until a caller sets them.
  EXPECT_EQ(av_cmp_q(writer.time_base(), {1, 1000}), 0);
  EXPECT_EQ(av_cmp_q(writer.audio_time_base(), {1, 1000}), 0);
  EXPECT_EQ(writer.frame_size(), 1024);
  EXPECT_EQ(writer.channels(), 2);
  EXPECT_FALSE(writer.IsAudioEnabled());
  EXPECT_EQ(writer.audio_time(), 0);
  EXPECT_EQ(writer.video_time(), 0);
  EXPECT_EQ(writer.Init(), 0);

  EXPECT_EQ(writer.Open(640, 480, 48000), 0);
  EXPECT_EQ(writer.width(), 640);
  EXPECT_EQ(writer.height(), 480);
  EXPECT_EQ(writer.sample_rate(), 48000);
  EXPECT_TRUE(writer.IsAudioEnabled());

  GraphInputWriter camera;
  camera.set_video_input_name("cam_writer");
  EXPECT_EQ(camera.video_input_name(), "cam_writer");
  EXPECT_EQ(camera.audio_input_name(), "in_writer_a");
  camera.set_channel_layout(AV_CH_LAYOUT_MONO);
  EXPECT_EQ(camera.channels(), 1);
}

TEST(GraphInputWriterTest, PositionsFollowTheAcceptedFrames) {
  AddedInput added(std::make_unique<GraphInputWriter>());
  GraphInputWriter& input = *added.input;
  auto picture = MakeI420Frame(32, 32, 16, 128, 128, 1234);
  ASSERT_EQ(input.WriteVideoFrame(picture.get()), 0);
  // The pts of 1234 comes back unchanged because the video time base is still the 1/1000 default.
  EXPECT_EQ(input.video_time(), 1234);

  auto samples = MakeS16Frame(1024, AV_CH_LAYOUT_STEREO, 44100, 44100, 0);
  ASSERT_EQ(input.WriteAudioFrame(samples.get()), 0);
  // Reported as 1000 although the audio time base was set to 1/44100, so positions come out in
  // milliseconds, not samples.
  EXPECT_EQ(input.audio_time(), 1000);

  // Ending the streams leaves the positions where they were.
  EXPECT_EQ(input.Close(), 0);
  EXPECT_EQ(input.video_time(), 1234);
  EXPECT_EQ(input.audio_time(), 1000);
  // With both sources ended, no frame is left and both end flags are set.
  EXPECT_EQ(added.filter.FilterAvailable(), 0);
  EXPECT_TRUE(added.filter.video_eof());
  EXPECT_TRUE(added.filter.audio_eof());

  // A picture after the end is refused and reported; the position stays.
  auto late = MakeI420Frame(32, 32, 16, 128, 128, 2000);
  // Captures standard error, where the refusal is printed as the message, the error text and the
  // code in brackets.
  FdCapture err(2);
  const int result = input.WriteVideoFrame(late.get());
  EXPECT_LT(result, 0);
  EXPECT_EQ(err.Finish(), "Error writing video frame to graph : " + velmora::AvErrorString(result) +
                              " (" + std::to_string(result) + ")\n");
  EXPECT_EQ(input.video_time(), 1234);
}

TEST(GraphInputWriterTest, CloseWithoutAudioEndsOnlyTheVideo) {
  AddedInput added(std::make_unique<GraphInputWriter>(), 0);
  // Opening with rate 0 created no audio source, so Close has only the video to end.
  EXPECT_EQ(added.input->audio_filter_ctx_, nullptr);
  EXPECT_EQ(added.input->Close(), 0);
  EXPECT_EQ(added.filter.FilterAvailable(), 0);
  EXPECT_TRUE(added.filter.video_eof());
}

// An input whose video end fails, to show that Close then leaves the audio stream open.
class FailingVideoEnd : public GraphInputWriter {
 public:
  // Close ends a stream by passing a null frame, so only the end fails here; real pictures still
  // go through.
  int WriteVideoFrame(AVFrame* frame) override {
    if (!frame) return AVERROR(EIO);
    return GraphInputWriter::WriteVideoFrame(frame);
  }
};

TEST(GraphInputWriterTest, CloseStopsWhenTheVideoEndFails) {
  AddedInput added(std::make_unique<FailingVideoEnd>());
  // Close returns the video end's error at once, before it ends the audio source.
  EXPECT_EQ(added.input->Close(), AVERROR(EIO));
  // The audio source has not been ended: it still takes samples.
  auto samples = MakeS16Frame(1024, AV_CH_LAYOUT_STEREO, 44100, 0, 0);
  EXPECT_EQ(added.input->WriteAudioFrame(samples.get()), 0);
}

TEST(GraphInputWriterDeathTest, AssertionsGuardTheCallingOrder) {
  // Runs each death statement in a freshly started copy of the test binary instead of a fork of
  // this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GraphInputWriter unadded;
  unadded.Open(32, 32, 44100);
  auto picture = MakeI420Frame(32, 32, 16, 128, 128, 0);
  // Each pattern must appear in the failed assertion's message.
  EXPECT_DEATH(unadded.WriteVideoFrame(picture.get()), "video_filter_ctx_ != nullptr");
  EXPECT_DEATH(unadded.WriteAudioFrame(nullptr), "audio_filter_ctx_ != nullptr");

  AddedInput added(std::make_unique<GraphInputWriter>());
  auto wrong_size = MakeI420Frame(16, 32, 16, 128, 128, 0);
  // Opened at 32x32, so a 16-pixel-wide picture trips the size check.
  EXPECT_DEATH(added.input->WriteVideoFrame(wrong_size.get()), "frame->width == width_");
  auto mono = MakeS16Frame(1024, AV_CH_LAYOUT_MONO, 44100, 0, 0);
  EXPECT_DEATH(added.input->WriteAudioFrame(mono.get()),
               "frame->channel_layout == channel_layout_");
  auto wrong_rate = MakeS16Frame(1024, AV_CH_LAYOUT_STEREO, 48000, 0, 0);
  // The input was opened at 44100 Hz, so a 48000 Hz frame is rejected.
  EXPECT_DEATH(added.input->WriteAudioFrame(wrong_rate.get()),
               "frame->sample_rate == audio_sample_rate_");
}

}  // namespace
