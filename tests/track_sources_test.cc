// FFmpeg track sources on the manual clock: a lavfi graph and a file deliver their pictures and
// sound as the platform clock reaches their time stamps, and a file's end ends its track.
#include <gtest/gtest.h>

#include "ppapi/utility/threading/simple_thread.h"
#include "stand_in/clock.h"
#include "stand_in/completion.h"
#include "stand_in/media_track.h"
#include "support/media_fixture.h"
#include "tracks/ffmpeg_source.h"

namespace {

using tracks::FfmpegSource;

TEST(TrackSourcesTest, ALavfiGraphIsPacedByTheManualClock) {
  stand_in::ManualClock clock;
  FfmpegSource::Settings settings;
  settings.format = "lavfi";
  settings.input = "testsrc=size=64x48:rate=10";
  FfmpegSource source(settings);
  std::string error;
  ASSERT_TRUE(source.Start(&error)) << error;
  ASSERT_TRUE(source.is_video());
  const auto track = source.track().object_as<stand_in::VideoTrackObject>();
  ASSERT_TRUE(track);
  EXPECT_EQ(track->stats().delivered, 0);  // nothing read before the first use

  // The first configure starts the reading.
  const int32_t attribs[] = {0};
  pp::SimpleThread thread(pp::InstanceHandle(PP_Instance(1)));
  ASSERT_TRUE(thread.Start());
  thread.message_loop().PostWork(stand_in::MakeCallback([&](int32_t) {
    track->Configure(attribs, stand_in::MakeCallback([](int32_t) {}));
  }));
  ASSERT_TRUE(clock.Settle());
  EXPECT_EQ(track->stats().delivered, 1);  // the picture at 0 s; the next is due at 0.1 s
  ASSERT_TRUE(clock.Advance(450));
  EXPECT_EQ(track->stats().delivered, 5);
  ASSERT_TRUE(clock.Advance(1000));
  EXPECT_EQ(track->stats().delivered, 15);
  // Nobody takes them: the track keeps its four and drops the rest.
  EXPECT_EQ(track->stats().waiting, 4);
  EXPECT_EQ(track->stats().dropped, 11);
}

TEST(TrackSourcesTest, AFileEndsItsTrackAtItsEnd) {
  velmora_test::TempDir dir;
  const std::string file = dir.path() + "/tone.wav";
  int status = 0;
  velmora_test::RunCommand("ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000:duration=0.5 -ac 2 " +
                               velmora_test::ShellQuote(file),
                           &status);
  ASSERT_EQ(status, 0);
  stand_in::ManualClock clock;
  FfmpegSource::Settings settings;
  settings.format = "file";
  settings.input = file;
  FfmpegSource source(settings);
  std::string error;
  ASSERT_TRUE(source.Start(&error)) << error;
  ASSERT_FALSE(source.is_video());
  const auto track = source.track().object_as<stand_in::AudioTrackObject>();
  ASSERT_TRUE(track);
  source.Play();
  ASSERT_TRUE(clock.Advance(200));
  EXPECT_FALSE(track->HasEnded());
  ASSERT_TRUE(clock.Advance(400));
  EXPECT_TRUE(track->HasEnded());
  // 10 ms buffers by default, and room for ten of them.
  EXPECT_EQ(track->stats().delivered, 50);
  EXPECT_EQ(track->stats().waiting, 10);
}

}  // namespace
