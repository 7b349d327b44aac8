// The graph driver: binding of a description's open inputs and outputs, the format filters in
// front of the sinks, the interleaving rule and the draining of a graph, seen through an output
// writer that records what leaves the graph.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "graph_input_writer.h"
#include "support/graph_fake_writer.h"
#include "support/media_fixture.h"
#include "video_graph_filter.h"

namespace {

using velmora::GraphInputWriter;
using velmora::VideoGraphFilter;
using velmora_test::FakeOutputWriter;
using velmora_test::FakeWriterLog;
using velmora_test::FdCapture;
using velmora_test::MakeI420Frame;
using velmora_test::MakeS16Frame;

// A driver with a recording output writer and the input writers of a test.
struct Rig {
  FakeWriterLog log;
  FakeOutputWriter* writer = nullptr;  // owned by the driver
  std::vector<std::unique_ptr<GraphInputWriter>> inputs;
  VideoGraphFilter filter;

  explicit Rig(const std::string& description,
               VideoGraphFilter::TimeLine time_line = VideoGraphFilter::TimeLine::kFollowsInput)
      : filter(Settings(description, time_line)) {}
  // Makes the recording output writer, which the driver takes over.
  VideoGraphFilter::Settings Settings(const std::string& description,
                                      VideoGraphFilter::TimeLine time_line) {
    VideoGraphFilter::Settings settings;
    settings.graph_description = description;
    auto output = std::make_unique<FakeOutputWriter>(&log);
    writer = output.get();
    settings.writer = std::move(output);
    settings.time_line = time_line;
    return settings;
  }
  // A main input ("in_writer", "in_writer_a") with 16-bit audio at `rate` (0: none).
  GraphInputWriter* Main(int width, int height, int rate, uint64_t layout = AV_CH_LAYOUT_STEREO) {
    auto input = std::make_unique<GraphInputWriter>();
    input->set_sample_format(AV_SAMPLE_FMT_S16);
    input->set_channel_layout(layout);
    input->set_audio_time_base({1, rate > 0 ? rate : 1});
    input->Open(width, height, rate);
    inputs.push_back(std::move(input));
    return inputs.back().get();
  }
  GraphInputWriter* Video(const std::string& label, int width, int height,
                          AVPixelFormat format = AV_PIX_FMT_YUV420P) {
    auto input = std::make_unique<GraphInputWriter>();
    input->set_video_input_name(label);
    input->set_pixel_format(format);
    input->Open(width, height, 0);
    inputs.push_back(std::move(input));
    return inputs.back().get();
  }
  int AddAll() {
    for (auto& input : inputs) {
      const int err = filter.AddInput(input.get());
      if (err < 0) return err;
    }
    return 0;
  }
};

TEST(GraphArgumentsTest, TextsOfSourcesAndFormatFilters) {
  GraphInputWriter main;
  main.Open(1280, 720, 0);
  EXPECT_EQ(velmora::VideoSourceArgs(&main),
            "video_size=1280x720:pix_fmt=yuv420p:time_base=1/1000");

  GraphInputWriter brand;
  brand.set_pixel_format(AV_PIX_FMT_RGBA);
  brand.Open(200, 100, 0);
  EXPECT_EQ(velmora::VideoSourceArgs(&brand), "video_size=200x100:pix_fmt=rgba:time_base=1/1000");

  struct AudioCase {
    uint64_t layout;
    const char* expected;
  };
  const AudioCase audio_cases[] = {
      {AV_CH_LAYOUT_STEREO,
       "time_base=1/48000:sample_rate=48000:sample_fmt=s16:channel_layout=0x3"},
      {AV_CH_LAYOUT_MONO, "time_base=1/48000:sample_rate=48000:sample_fmt=s16:channel_layout=0x4"},
  };
  for (const AudioCase& c : audio_cases) {
    GraphInputWriter input;
    input.set_sample_format(AV_SAMPLE_FMT_S16);
    input.set_channel_layout(c.layout);
    input.set_audio_time_base({1, 48000});
    input.Open(640, 480, 48000);
    EXPECT_EQ(velmora::AudioSourceArgs(&input), c.expected);
  }

  FakeWriterLog log;
  FakeOutputWriter encoding(&log);  // the encoding writer's formats
  EXPECT_EQ(velmora::VideoFormatArgs(&encoding), "pix_fmts=yuv420p");
  EXPECT_EQ(velmora::AudioFormatArgs(&encoding), "sample_fmts=fltp:channel_layouts=0x3");
  FakeOutputWriter gif(&log);
  gif.pixel_format_ = AV_PIX_FMT_RGB24;
  EXPECT_EQ(velmora::VideoFormatArgs(&gif), "pix_fmts=rgb24");
}

TEST(VideoGraphFilterTest, AddInputRefusesUnconfiguredWriters) {
  struct Case {
    int width, height;
    AVPixelFormat format;
  };
  const Case cases[] = {
      {0, 480, AV_PIX_FMT_YUV420P}, {640, -1, AV_PIX_FMT_YUV420P}, {640, 480, AV_PIX_FMT_NONE}};
  for (const Case& c : cases) {
    Rig rig("[in_writer]null");
    GraphInputWriter* input = rig.Video("in_writer", c.width, c.height, c.format);
    FdCapture err(2);
    EXPECT_EQ(rig.filter.AddInput(input), -1);
    EXPECT_EQ(err.Finish(), "cannot add unconfigured GraphInputWriter\n");
    EXPECT_EQ(input->video_filter_ctx_, nullptr);
  }
}

TEST(VideoGraphFilterTest, ConfigurationFailuresPrintTheirTexts) {
  enum Inputs { kMainNoAudio, kMainWithAudio, kMainAndCam };
  struct Case {
    const char* name;
    const char* description;
    Inputs inputs;
    int fd;  // where the text goes
    const char* text;
  };
  const Case cases[] = {
      {"label without writer", "[cam_writer]null", kMainNoAudio, 1,
       "Filter graph has no input writer for: cam_writer\n"},
      {"audio label, writer without audio", "[in_writer]null;[in_writer_a]anull", kMainNoAudio, 1,
       "Filter graph has no input writer for: in_writer_a\n"},
      {"unlabelled input", "null[main]", kMainNoAudio, 1,
       "Filter graph has no input writer for: (unlabelled input 0 of Parsed_null_0)\n"},
      {"second link to a video source", "[in_writer]split[a][b];[a][in_writer]overlay",
       kMainNoAudio, 2, "Failed to link GraphInputWriter video : "},
      {"second link to an audio source", "[in_writer]null;[in_writer_a]anull;[in_writer_a]anull",
       kMainWithAudio, 1, "Filter graph has no input writer for: in_writer_a\n"},
      {"two video outputs", "[in_writer]null;[cam_writer]null", kMainAndCam, 2,
       "Filter graph has multiple video outputs\n"},
      {"two audio outputs", "[in_writer]null;[in_writer_a]asplit[a][b]", kMainWithAudio, 2,
       "Filter graph has multiple audio outputs\n"},
      {"audio-only description", "[in_writer_a]anull", kMainWithAudio, 2,
       "Filter graph has no outputs\n"},
      {"writers and source filters", "color=c=red:s=32x32:d=0.1", kMainNoAudio, 2,
       "Filter graph has input writer but no inputs\n"},
      {"description that does not parse", "[in_writer]no_such_filter", kMainNoAudio, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.description);
    rig.Main(64, 48, c.inputs == kMainWithAudio ? 48000 : 0);
    if (c.inputs == kMainAndCam) rig.Video("cam_writer", 16, 16);
    ASSERT_EQ(rig.AddAll(), 0);
    FdCapture out(1);
    FdCapture err(2);
    const int result = rig.filter.InitFiltering();
    const std::string err_text = err.Finish();
    const std::string out_text = out.Finish();
    EXPECT_LT(result, 0);
    EXPECT_NE((c.fd == 1 ? out_text : err_text).find(c.text), std::string::npos)
        << "stdout: " << out_text << "stderr: " << err_text;
    EXPECT_FALSE(rig.log.opened);
  }
}

TEST(VideoGraphFilterTest, VideoOnlyGraphDrainsIntoTheWritersFormat) {
  Rig rig("[in_writer]crop=w=32:h=16:x=8:y=0[main]");
  rig.writer->pixel_format_ = AV_PIX_FMT_RGB24;
  GraphInputWriter* main = rig.Main(64, 48, 0);
  ASSERT_EQ(rig.AddAll(), 0);
  ASSERT_EQ(rig.filter.InitFiltering(), 0);
  EXPECT_TRUE(rig.log.initialized);
  EXPECT_FLOAT_EQ(rig.log.thread_factor, 0.5f);
  EXPECT_EQ(rig.log.width, 32);
  EXPECT_EQ(rig.log.height, 16);
  EXPECT_EQ(rig.log.sample_rate, 0);
  EXPECT_TRUE(rig.filter.audio_eof());

  for (int i = 0; i < 5; ++i) {
    auto frame = MakeI420Frame(64, 48, 128, 128, 128, i * 40);
    ASSERT_EQ(main->WriteVideoFrame(frame.get()), 0);
    ASSERT_EQ(rig.filter.FilterAvailable(), 0);
  }
  ASSERT_EQ(main->Close(), 0);
  ASSERT_EQ(rig.filter.FilterAvailable(), 0);
  EXPECT_TRUE(rig.filter.video_eof());
  EXPECT_TRUE(rig.filter.audio_eof());
  ASSERT_EQ(rig.log.video.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rig.log.video[i]->pts, i * 40);
    EXPECT_EQ(rig.log.video[i]->format, AV_PIX_FMT_RGB24);
    EXPECT_EQ(rig.log.video[i]->width, 32);
  }
  // Drained: nothing more is pulled.
  EXPECT_EQ(rig.filter.FilterNext(), 0);
  EXPECT_EQ(rig.filter.FilterAvailable(), 0);
  EXPECT_EQ(rig.log.video.size(), 5u);

  EXPECT_EQ(rig.filter.CurrentTime(), 160);
  EXPECT_EQ(rig.filter.Close(), 0);
  EXPECT_EQ(rig.log.closes, 1);
  EXPECT_TRUE(rig.log.destroyed);
  EXPECT_EQ(rig.filter.CurrentTime(), -1);
}

// The writer is opened once with the configured size; pictures that change size later (a source
// that shrinks partway, a container header that lies) reach it scaled to that size. The sources
// here give 64 x 48 pictures and change to the case's size from the third picture on.
TEST(VideoGraphFilterTest, PicturesThatChangeSizeReachTheWriterAtItsSize) {
  struct Case {
    int width;
    int height;
    const char* after;  // filters after the size change
    AVPixelFormat writer_format;
    int opened_width;
    int opened_height;
  } cases[] = {
      {32, 24, "", AV_PIX_FMT_YUV420P, 64, 48},
      {160, 120, "", AV_PIX_FMT_YUV420P, 64, 48},
      {34, 18, "", AV_PIX_FMT_YUV420P, 64, 48},
      {16, 96, "", AV_PIX_FMT_RGB24, 64, 48},
      {48, 48, ",crop=w=32:h=16:x=0:y=0", AV_PIX_FMT_YUV420P, 32, 16},
  };
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    Rig rig("color=c=blue:s=64x48:r=10:d=0.4,scale=w='if(gte(n,2)," + std::to_string(c.width) +
            ",64)':h='if(gte(n,2)," + std::to_string(c.height) + ",48)':eval=frame" + c.after);
    rig.writer->pixel_format_ = c.writer_format;
    ASSERT_EQ(rig.filter.FilterAll(), 0) << size;
    EXPECT_EQ(rig.log.width, c.opened_width) << size;
    EXPECT_EQ(rig.log.height, c.opened_height) << size;
    ASSERT_EQ(rig.log.video.size(), 4u) << size;
    for (const auto& picture : rig.log.video) {
      EXPECT_EQ(picture->width, c.opened_width) << size;
      EXPECT_EQ(picture->height, c.opened_height) << size;
      EXPECT_EQ(picture->format, c.writer_format) << size;
    }
  }
}

TEST(VideoGraphFilterTest, AudioLeavesInTheWritersFrameSizeAndTimeOrder) {
  Rig rig("[in_writer]null[main];[in_writer_a]anull");
  rig.writer->frame_size_ = 64;
  GraphInputWriter* main = rig.Main(32, 32, 48000);
  ASSERT_EQ(rig.AddAll(), 0);
  ASSERT_EQ(rig.filter.InitFiltering(), 0);
  EXPECT_EQ(rig.log.sample_rate, 48000);
  EXPECT_FALSE(rig.filter.audio_eof());

  // 25 pictures a second and 1024-sample buffers, as the recording delivers them.
  int64_t audio_written = 0;
  for (int i = 0; i < 25; ++i) {
    auto picture = MakeI420Frame(32, 32, 100, 128, 128, i * 40);
    ASSERT_EQ(main->WriteVideoFrame(picture.get()), 0);
    while (audio_written * 1000 < (i + 1) * 40 * 48000LL) {
      auto samples = MakeS16Frame(1024, AV_CH_LAYOUT_STEREO, 48000, audio_written, 1000);
      ASSERT_EQ(main->WriteAudioFrame(samples.get()), 0);
      audio_written += 1024;
    }
    ASSERT_EQ(rig.filter.FilterAvailable(), 0);
  }
  ASSERT_EQ(main->Close(), 0);
  ASSERT_EQ(rig.filter.FilterAvailable(), 0);
  ASSERT_TRUE(rig.filter.ended());

  EXPECT_EQ(rig.log.video.size(), 25u);
  EXPECT_EQ(rig.log.AudioSamples(), audio_written);
  // Each picture left the graph only once the audio had caught up with the picture before it.
  for (size_t k = 1; k < rig.log.video.size(); ++k) {
    EXPECT_GE(rig.log.audio_time_at_video[k], rig.log.video[k - 1]->pts) << k;
  }
  for (size_t i = 0; i + 1 < rig.log.audio.size(); ++i) {
    EXPECT_EQ(rig.log.audio[i]->nb_samples, 64);
    EXPECT_EQ(rig.log.audio[i]->format, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(rig.log.audio[i]->ch_layout.nb_channels, 2);
    EXPECT_EQ(rig.log.audio[i]->pts, static_cast<int64_t>(i) * 64);
  }
}

TEST(VideoGraphFilterTest, InterleavingWaitsForTheLaggingAudio) {
  Rig rig("[in_writer]null[main];[in_writer_a]anull");
  GraphInputWriter* main = rig.Main(32, 32, 48000);
  ASSERT_EQ(rig.AddAll(), 0);
  ASSERT_EQ(rig.filter.InitFiltering(), 0);
  for (int i = 0; i < 3; ++i) {
    auto picture = MakeI420Frame(32, 32, 100, 128, 128, i * 40);
    ASSERT_EQ(main->WriteVideoFrame(picture.get()), 0);
  }

  // Audio behind video and no audio in the graph: nothing moves.
  rig.writer->forced_audio_time_ = 0;
  rig.writer->forced_video_time_ = 100;
  EXPECT_EQ(rig.filter.FilterNext(), AVERROR(EAGAIN));
  EXPECT_EQ(rig.filter.FilterAvailable(), 0);
  EXPECT_TRUE(rig.log.video.empty());

  // Equal positions pull video.
  rig.writer->forced_audio_time_ = 100;
  EXPECT_EQ(rig.filter.FilterNext(), 0);
  EXPECT_EQ(rig.log.video.size(), 1u);

  // Audio ahead: video keeps coming until the graph needs input.
  rig.writer->forced_audio_time_ = 200;
  EXPECT_EQ(rig.filter.FilterAvailable(), 0);
  EXPECT_EQ(rig.log.video.size(), 3u);
  EXPECT_TRUE(rig.log.audio.empty());
}

// With the time line moving on, times that go back (joined files, a wrapped clock) reach the
// writer moved on from where the output had got: pictures a picture interval after the last one,
// and, where both media start again, both by one shift, so that the sound stays with its
// pictures.
TEST(VideoGraphFilterTest, TimesThatGoBackMoveTheOutputOn) {
  constexpr int kRate = 48000;
  constexpr int kSamples = 1024;
  struct Case {
    const char* name;
    std::vector<int64_t> pictures;  // input pts, ms
    std::vector<int64_t> sound;     // input pts of 1024-sample frames, samples; empty: no sound
    std::vector<int64_t> written;   // the pictures' pts as written
  };
  const Case cases[] = {
      {"pictures only, back by 20 s",
       {20000, 20040, 20080, 0, 40, 80},
       {},
       {20000, 20040, 20080, 20120, 20160, 20200}},
      {"one picture out of order",
       {0, 40, 80, 60, 120, 160, 200},
       {},
       {0, 40, 80, 120, 160, 200, 240}},
      {"a picture at the time of the last", {0, 40, 40, 80}, {}, {0, 40, 80, 120}},
      // The earlier piece's sound ends 13 ms after its pictures: the later piece's pictures wait
      // for it, as far behind its sound as they are in the input.
      {"both back by 20 s",
       {20000, 20040, 20080, 20120, 20160, 0, 40, 80, 120, 160},
       {960000, 961024, 962048, 963072, 964096, 965120, 966144, 967168, 968192, 969216,
        0,      1024,   2048,   3072,   4096,   5120,   6144,   7168,   8192,   9216},
       {20000, 20040, 20080, 20120, 20160, 20213, 20253, 20293, 20333, 20373}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool sound = !c.sound.empty();
    Rig rig(sound ? "[in_writer]null[main];[in_writer_a]anull" : "[in_writer]null[main]",
            VideoGraphFilter::TimeLine::kMovesOn);
    GraphInputWriter* main = rig.Main(32, 32, sound ? kRate : 0);
    ASSERT_EQ(rig.AddAll(), 0);
    ASSERT_EQ(rig.filter.InitFiltering(), 0);
    for (const int64_t pts : c.pictures) {
      auto picture = MakeI420Frame(32, 32, 100, 128, 128, pts);
      ASSERT_EQ(main->WriteVideoFrame(picture.get()), 0);
    }
    for (const int64_t pts : c.sound) {
      auto samples = MakeS16Frame(kSamples, AV_CH_LAYOUT_STEREO, kRate, pts, 1000);
      ASSERT_EQ(main->WriteAudioFrame(samples.get()), 0);
    }
    ASSERT_EQ(main->Close(), 0);
    EXPECT_EQ(rig.filter.FilterAvailable(), 0);
    ASSERT_TRUE(rig.filter.ended());

    std::vector<int64_t> written;
    for (const auto& picture : rig.log.video) written.push_back(picture->pts);
    EXPECT_EQ(written, c.written);
    // The sound goes on without overlap or gap, and every sample arrives.
    ASSERT_EQ(rig.log.AudioSamples(), static_cast<int64_t>(c.sound.size()) * kSamples);
    for (size_t i = 1; i < rig.log.audio.size(); ++i) {
      EXPECT_EQ(rig.log.audio[i]->pts, rig.log.audio[i - 1]->pts + rig.log.audio[i - 1]->nb_samples)
          << "sound frame " << i;
    }
  }
}

TEST(VideoGraphFilterTest, WriteResultsReachTheCaller) {
  Rig rig("[in_writer]null[main]");
  GraphInputWriter* main = rig.Main(32, 32, 0);
  ASSERT_EQ(rig.AddAll(), 0);
  ASSERT_EQ(rig.filter.InitFiltering(), 0);
  for (int i = 0; i < 4; ++i) {
    auto picture = MakeI420Frame(32, 32, 100, 128, 128, i * 40);
    ASSERT_EQ(main->WriteVideoFrame(picture.get()), 0);
  }
  // A positive result is returned by FilterNext and does not stop FilterAvailable.
  rig.writer->write_result_ = 1;
  EXPECT_EQ(rig.filter.FilterNext(), 1);
  EXPECT_EQ(rig.filter.FilterAvailable(), 0);
  EXPECT_EQ(rig.log.video.size(), 4u);
  // A failure stops at once; the driver stays usable.
  rig.writer->write_result_ = AVERROR(ENOSPC);
  for (int i = 4; i < 6; ++i) {
    auto picture = MakeI420Frame(32, 32, 100, 128, 128, i * 40);
    ASSERT_EQ(main->WriteVideoFrame(picture.get()), 0);
  }
  EXPECT_EQ(rig.filter.FilterAvailable(), AVERROR(ENOSPC));
  EXPECT_EQ(rig.log.video.size(), 5u);
  rig.writer->write_result_ = 0;
  ASSERT_EQ(main->Close(), 0);
  EXPECT_EQ(rig.filter.FilterAvailable(), 0);
  EXPECT_TRUE(rig.filter.video_eof());
  EXPECT_EQ(rig.log.video.size(), 6u);
  // A failing Close is returned and the writer is gone all the same.
  rig.writer->close_result_ = -5;
  EXPECT_EQ(rig.filter.Close(), -5);
  EXPECT_TRUE(rig.log.destroyed);
  EXPECT_EQ(rig.filter.CurrentTime(), -1);
}

TEST(VideoGraphFilterTest, SourceFilterGraphRunsToTheEndWithoutInputs) {
  Rig rig("color=c=blue:s=32x24:r=10:d=0.5;sine=f=440:sample_rate=48000:d=0.5");
  FdCapture err(2);
  EXPECT_EQ(rig.filter.FilterAll(), 0);
  EXPECT_EQ(err.Finish().find("Filter graph"), std::string::npos);
  EXPECT_EQ(rig.log.width, 32);
  EXPECT_EQ(rig.log.height, 24);
  EXPECT_EQ(rig.log.sample_rate, 48000);
  EXPECT_EQ(rig.log.video.size(), 5u);
  EXPECT_EQ(rig.log.AudioSamples(), 24000);
  EXPECT_EQ(rig.log.closes, 1);
  EXPECT_TRUE(rig.log.destroyed);
}

TEST(VideoGraphFilterTest, WriterOpenFailureIsReturned) {
  Rig rig("[in_writer]null[main]");
  rig.writer->open_result_ = -7;
  rig.Main(32, 32, 0);
  ASSERT_EQ(rig.AddAll(), 0);
  EXPECT_EQ(rig.filter.InitFiltering(), -7);
  EXPECT_FALSE(rig.log.destroyed);  // held, not open; the destructor releases it
}

}  // namespace
