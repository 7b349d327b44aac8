// FFmpeg track sources on the manual clock: a lavfi graph and a file deliver their pictures and
// sound as the platform clock reaches their time stamps, a file's end ends its track, and after a
// stall a lavfi graph stamps its pictures with the clock while a file keeps its own time line; a
// microphone, whatever delivers it, stamps its sound with the clock too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "ppapi/c/pp_errors.h"
#include "ppapi/cpp/audio_buffer.h"
#include "ppapi/cpp/media_stream_audio_track.h"
#include "ppapi/cpp/media_stream_video_track.h"
#include "ppapi/cpp/video_frame.h"
#include "ppapi/utility/threading/simple_thread.h"
#include "stand_in/clock.h"
#include "stand_in/completion.h"
#include "stand_in/media_track.h"
#include "support/embedder_process.h"
#include "support/media_fixture.h"
#include "tracks/ffmpeg_source.h"

namespace {

using tracks::FfmpegSource;

// A source of `format` over `input`, started; null, with the reason as a failure, when it cannot
// start.
std::unique_ptr<FfmpegSource> StartedSource(const std::string& format, const std::string& input) {
  FfmpegSource::Settings settings;
  settings.format = format;
  settings.input = input;
  auto source = std::make_unique<FfmpegSource>(settings);
  std::string error;
  if (!source->Start(&error)) {
    ADD_FAILURE() << format << " " << input << ": " << error;
    return nullptr;
  }
  return source;
}

TEST(TrackSourcesTest, ALavfiGraphIsPacedByTheManualClock) {
  stand_in::ManualClock clock;
  const auto source = StartedSource("lavfi", "testsrc=size=64x48:rate=10");
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->is_video());
  const auto track = source->track().object_as<stand_in::VideoTrackObject>();
  ASSERT_TRUE(track);
  EXPECT_EQ(track->stats().delivered, 0);  // nothing read before the first use

  // The first configure starts the reading.
  const int32_t attribs[] = {0};
  pp::SimpleThread thread(pp::InstanceHandle(PP_Instance(1)));
  ASSERT_TRUE(thread.Start());
  thread.message_loop().PostWork(stand_in::MakeCallback(
      [&](int32_t) { track->Configure(attribs, stand_in::MakeCallback([](int32_t) {})); }));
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
  velmora_test::MakeMedia("-f lavfi -i sine=sample_rate=48000:duration=0.5 -ac 2 " +
                          velmora_test::ShellQuote(file));
  ASSERT_FALSE(::testing::Test::HasFailure());
  stand_in::ManualClock clock;
  const auto source = StartedSource("file", file);
  ASSERT_TRUE(source);
  ASSERT_FALSE(source->is_video());
  const auto track = source->track().object_as<stand_in::AudioTrackObject>();
  ASSERT_TRUE(track);
  source->Play();
  ASSERT_TRUE(clock.Advance(200));
  EXPECT_FALSE(track->HasEnded());
  ASSERT_TRUE(clock.Advance(400));
  EXPECT_TRUE(track->HasEnded());
  // 10 ms buffers by default, and room for ten of them.
  EXPECT_EQ(track->stats().delivered, 50);
  EXPECT_EQ(track->stats().waiting, 10);
}

// Takes the frames of a video track (or the buffers of an audio track) one request at a time on a
// thread of its own, as a worker does, and gives each back at once.
template <typename Track, typename Frame>
class FrameTaker {
 public:
  FrameTaker(stand_in::ManualClock* clock, const pp::Resource& track)
      : clock_(clock), track_(track), thread_(pp::InstanceHandle(PP_Instance(1))) {
    thread_.Start();
  }

  void Configure() {
    const int32_t attribs[] = {0};
    thread_.message_loop().PostWork(stand_in::MakeCallback([this, attribs](int32_t) {
      track_.Configure(attribs, stand_in::MakeCallback([](int32_t) {}));
    }));
  }

  // The time stamps of the frames waiting at the track, oldest first.
  std::vector<double> TakeWaiting(int count) {
    std::vector<double> stamps;
    for (int i = 0; i < count; ++i) {
      thread_.message_loop().PostWork(stand_in::MakeCallback([this](int32_t) {
        auto body = std::make_shared<TakeBody>(this);
        if constexpr (std::is_same<Frame, pp::VideoFrame>::value) {
          track_.GetFrame(pp::CompletionCallbackWithOutput<Frame>(body));
        } else {
          track_.GetBuffer(pp::CompletionCallbackWithOutput<Frame>(body));
        }
      }));
      EXPECT_TRUE(clock_->Settle());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stamps.swap(stamps_);
    return stamps;
  }

 private:
  class TakeBody : public pp::internal::OutputCallbackBody<Frame> {
   public:
    explicit TakeBody(FrameTaker* taker) : taker_(taker) {}
    void Run(int32_t result) override {
      if (result != PP_OK) return;
      {
        std::lock_guard<std::mutex> lock(taker_->mutex_);
        taker_->stamps_.push_back(this->output.GetTimestamp());
      }
      if constexpr (std::is_same<Frame, pp::VideoFrame>::value) {
        taker_->track_.RecycleFrame(this->output);
      } else {
        taker_->track_.RecycleBuffer(this->output);
      }
    }

   private:
    FrameTaker* const taker_;
  };

  stand_in::ManualClock* const clock_;
  Track track_;
  pp::SimpleThread thread_;
  std::mutex mutex_;
  std::vector<double> stamps_;
};

using PictureTaker = FrameTaker<pp::MediaStreamVideoTrack, pp::VideoFrame>;
using SoundTaker = FrameTaker<pp::MediaStreamAudioTrack, pp::AudioBuffer>;

// The machine stalls for a second while the source runs at ten pictures a second. A screen or a
// camera (a lavfi graph) goes on with the picture of the moment and leaves out the ones it missed;
// a file played as a page's media element keeps its own time line: it hands on at once what it is
// late with, and the track, keeping the newest, is back on the clock.
TEST(TrackSourcesTest, AfterAStallALiveSourceStampsItsPicturesWithTheClock) {
  velmora_test::TempDir dir;
  const std::string file = dir.path() + "/pictures.mkv";
  velmora_test::MakeMedia("-f lavfi -i testsrc=size=64x48:rate=10 -t 3 -c:v ffv1 " +
                          velmora_test::ShellQuote(file));
  ASSERT_FALSE(::testing::Test::HasFailure());
  const struct {
    const char* name;
    const char* format;
    std::string input;
    std::vector<double> after_stall;   // with the clock at 1.2 s
    std::vector<double> after_resume;  // with the clock at 1.4 s
  } cases[] = {
      // The picture at 0.3 s was made before the stall and waited for its time.
      {"lavfi", "lavfi", "testsrc=size=64x48:rate=10", {0.3, 1.2}, {1.3, 1.4}},
      {"file", "file", file, {0.9, 1.0, 1.1, 1.2}, {1.3, 1.4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in::ManualClock clock(0);
    const auto source = StartedSource(c.format, c.input);
    ASSERT_TRUE(source);
    PictureTaker taker(&clock, source->track());
    taker.Configure();
    ASSERT_TRUE(clock.Settle());
    ASSERT_TRUE(clock.Advance(200));
    const std::vector<double> before = taker.TakeWaiting(3);
    ASSERT_EQ(before.size(), 3u);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(before[i], 0.1 * i, 1e-6) << i;

    ASSERT_TRUE(clock.Jump(1000));
    const std::vector<double> after_stall = taker.TakeWaiting(4);
    ASSERT_EQ(after_stall.size(), c.after_stall.size());
    for (size_t i = 0; i < after_stall.size(); ++i)
      EXPECT_NEAR(after_stall[i], c.after_stall[i], 1e-6) << i;
    ASSERT_TRUE(clock.Advance(200));
    const std::vector<double> after_resume = taker.TakeWaiting(4);
    ASSERT_EQ(after_resume.size(), c.after_resume.size());
    for (size_t i = 0; i < after_resume.size(); ++i) {
      EXPECT_NEAR(after_resume[i], c.after_resume[i], 1e-6) << i;
    }
  }
}

// One granted track used for two purposes (the camera, then the main picture too) is two tracks
// over one source, as a browser makes them: each gets every picture, and taking the frames of
// one leaves the other's alone. A track let go of is fed no more; one made after the source's end
// is ended at once.
TEST(TrackSourcesTest, TracksOverOneSourceEachGetEveryPicture) {
  stand_in::ManualClock clock(0);
  const auto source = StartedSource("lavfi", "testsrc=size=64x48:rate=10");
  ASSERT_TRUE(source);
  const pp::Resource second = source->NewTrack();
  ASSERT_NE(second.pp_resource(), source->track().pp_resource());
  EXPECT_TRUE(source->Feeds(source->track()));
  EXPECT_TRUE(source->Feeds(second));
  PictureTaker first_taker(&clock, source->track());
  PictureTaker second_taker(&clock, second);
  first_taker.Configure();
  second_taker.Configure();
  ASSERT_TRUE(clock.Settle());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(clock.Advance(200));
    const std::vector<double> first = first_taker.TakeWaiting(2);
    const std::vector<double> other = second_taker.TakeWaiting(2);
    EXPECT_EQ(first, other) << "round " << round;
    EXPECT_EQ(first.size(), 2u) << "round " << round;
  }
  const auto first_track = source->track().object_as<stand_in::VideoTrackObject>();
  const auto second_track = second.object_as<stand_in::VideoTrackObject>();
  EXPECT_EQ(first_track->stats().delivered, second_track->stats().delivered);
  EXPECT_EQ(first_track->stats().dropped, 0);
  EXPECT_EQ(second_track->stats().dropped, 0);

  // A third track, let go of at once, is not kept alive by the source.
  std::weak_ptr<stand_in::VideoTrackObject> third =
      source->NewTrack().object_as<stand_in::VideoTrackObject>();
  EXPECT_TRUE(third.expired());
}

TEST(TrackSourcesTest, ATrackMadeAfterTheSourceEndedHasEnded) {
  velmora_test::TempDir dir;
  const std::string file = dir.path() + "/tone.wav";
  velmora_test::MakeMedia("-f lavfi -i sine=sample_rate=48000:duration=0.2 -ac 2 " +
                          velmora_test::ShellQuote(file));
  ASSERT_FALSE(::testing::Test::HasFailure());
  stand_in::ManualClock clock;
  const auto source = StartedSource("file", file);
  ASSERT_TRUE(source);
  const pp::Resource during = source->NewTrack();
  source->Play();
  ASSERT_TRUE(clock.Advance(400));
  EXPECT_TRUE(source->track().object_as<stand_in::AudioTrackObject>()->HasEnded());
  EXPECT_TRUE(during.object_as<stand_in::AudioTrackObject>()->HasEnded());
  EXPECT_EQ(during.object_as<stand_in::AudioTrackObject>()->stats().delivered,
            source->track().object_as<stand_in::AudioTrackObject>()->stats().delivered);
  const pp::Resource after = source->NewTrack();
  EXPECT_TRUE(after.object_as<stand_in::AudioTrackObject>()->HasEnded());
}

// A microphone played by a lavfi graph stalls for a second: the sound after the stall carries the
// time it was captured, as a browser stamps it, so the stall shows as a gap in the stamps instead
// of the sound running a second ahead of the clock from then on.
TEST(TrackSourcesTest, AfterAStallALiveMicrophoneStampsItsSoundWithTheClock) {
  stand_in::ManualClock clock(0);
  // 480 samples a frame: one 10 ms buffer each.
  const auto source = StartedSource("lavfi", "sine=sample_rate=48000:samples_per_frame=480");
  ASSERT_TRUE(source);
  SoundTaker taker(&clock, source->track());
  taker.Configure();
  ASSERT_TRUE(clock.Settle());
  ASSERT_TRUE(clock.Advance(50));
  const std::vector<double> before = taker.TakeWaiting(6);
  ASSERT_EQ(before.size(), 6u);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(before[i], 0.01 * i, 1e-6) << i;

  ASSERT_TRUE(clock.Jump(1000));
  ASSERT_TRUE(clock.Advance(30));
  const std::vector<double> after = taker.TakeWaiting(10);
  ASSERT_FALSE(after.empty());
  // What was made before the stall and waited for its time, then the sound of the moment.
  for (size_t i = 1; i < after.size(); ++i) EXPECT_GT(after[i], after[i - 1]) << i;
  EXPECT_NEAR(after.back(), 1.08, 0.011);
  EXPECT_LE(after.size(), 6u);
}

// A microphone on a pipe (a device, which delivers at its own pace) is stamped with the clock, as
// a lavfi graph's is: the sound that waited in the pipe before the reading began is not counted
// ahead of the clock, and the sound after a second's stall carries the time it was captured, not
// the count of the samples, which would run a second behind the clock from then on.
TEST(TrackSourcesTest, AMicrophoneOnAPipeStampsItsSoundWithTheClock) {
  stand_in::ManualClock clock(0);
  velmora_test::TempDir dir;
  const std::string path = dir.path() + "/microphone";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Held open for writing, so that the source's open does not wait for a writer.
  const int pipe = open(path.c_str(), O_RDWR);
  ASSERT_GE(pipe, 0);
  // The reader takes the sound in packets of 4096 samples (85 ms at 48000 Hz, mono); the track
  // cuts it into buffers of 10 ms and keeps the newest ten.
  constexpr int kPacket = 4096;
  constexpr int kBuffer = 480;
  const std::vector<int16_t> packet(kPacket, 1000);
  const auto write_packets = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(write(pipe, packet.data(), sizeof(int16_t) * kPacket),
                static_cast<ssize_t>(sizeof(int16_t) * kPacket));
    }
  };
  // The pipe's reader is no client of the clock: wait in real time until it has delivered at
  // least `count` buffers and then nothing more for a while.
  const auto wait_for_settled = [](const stand_in::AudioTrackObject& track, int count) {
    constexpr auto kQuiet = std::chrono::milliseconds(500);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int last = track.stats().delivered;
    auto changed = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const int now = track.stats().delivered;
      if (now != last) {
        last = now;
        changed = std::chrono::steady_clock::now();
      } else if (now >= count && std::chrono::steady_clock::now() - changed >= kQuiet) {
        break;
      }
    }
    return last;
  };
  // The opening reads sound to learn the format from: written half a packet (4096 bytes, written
  // whole or not at all) at a time, until the opening is done. The source reads the pipe from its
  // opening on and drops what no track takes yet.
  ASSERT_EQ(fcntl(pipe, F_SETFL, O_NONBLOCK), 0);
  std::atomic<bool> opened{false};
  std::atomic<bool> given_up{false};
  std::thread writer([&] {
    while (!opened && !given_up) {
      if (write(pipe, packet.data(), sizeof(int16_t) * kPacket / 2) <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  FfmpegSource::Settings settings;
  settings.format = "s16le";
  settings.input = path;
  settings.options = {{"sample_rate", "48000"}, {"ch_layout", "mono"}};
  FfmpegSource source(settings);
  std::string error;
  const bool started = source.Start(&error);
  given_up = !started;
  opened = true;
  writer.join();
  ASSERT_TRUE(started) << error;
  const auto track = source.track().object_as<stand_in::AudioTrackObject>();
  ASSERT_TRUE(track);
  SoundTaker taker(&clock, source.track());
  taker.Configure();
  ASSERT_TRUE(clock.Settle());
  // A second's worth of sound comes at once while the clock stands still, as what a device held
  // before its reading caught up.
  ASSERT_EQ(fcntl(pipe, F_SETFL, 0), 0);
  constexpr int kBurst = 12;
  write_packets(kBurst);
  const int before_count = wait_for_settled(*track, kBurst * kPacket / kBuffer);
  const std::vector<double> before = taker.TakeWaiting(10);
  ASSERT_EQ(before.size(), 10u);
  // Counted, the newest would lie far ahead of the clock, which has not moved.
  for (const double stamp : before) EXPECT_LT(stamp, kPacket / 48000.0);

  ASSERT_TRUE(clock.Jump(1000));
  write_packets(1);
  const int after_count = wait_for_settled(*track, before_count + kPacket / kBuffer);
  const std::vector<double> after = taker.TakeWaiting(10);
  ASSERT_EQ(after.size(), static_cast<size_t>(after_count - before_count));
  // The first may begin with what was left over from before the stall; the sound of the moment
  // follows, its newest whole buffer 65 to 75 ms into the packet read at 1 s, whatever was left
  // over.
  for (size_t i = 2; i < after.size(); ++i) EXPECT_GT(after[i], after[i - 1]) << i;
  EXPECT_NEAR(after.back(), 1.07, 0.006);
  close(pipe);
}

// At a rate of one sample a second the track still delivers its buffers, one sample each, and the
// source ends its track at the end of its input.
TEST(TrackSourcesTest, AMicrophoneAtOneSampleASecondDeliversAndEnds) {
  stand_in::ManualClock clock(0);
  const auto source =
      StartedSource("lavfi", "sine=sample_rate=1:duration=4,aformat=sample_fmts=s16");
  ASSERT_TRUE(source);
  const auto track = source->track().object_as<stand_in::AudioTrackObject>();
  ASSERT_TRUE(track);
  source->Play();
  ASSERT_TRUE(clock.Advance(5000));
  EXPECT_TRUE(track->HasEnded());
  EXPECT_GE(track->stats().delivered, 3);
}

// A FIFO whose writer says nothing, as a device that is slow to start or hangs: opening it waits
// for data only until the interrupt, and once a picture has come, a read that waits for ever
// ends with the source, which ends its track. The FIFO is read from its opening on, so a track
// made later has none of the pictures that came before it.
TEST(TrackSourcesTest, AFifoThatSaysNothingGivesWayToTheInterruptAndToTheEnd) {
  velmora_test::TempDir dir;
  velmora_test::HeldFifo fifo(dir.path() + "/screen");
  FfmpegSource::Settings settings;
  settings.format = "rawvideo";
  settings.input = fifo.path();
  settings.options = {{"video_size", "32x24"}, {"pixel_format", "yuv420p"}, {"framerate", "10"}};
  {
    FfmpegSource silent(settings);
    std::thread interrupter([&silent] { silent.Interrupt(); });
    std::string error;
    EXPECT_FALSE(silent.Start(&error));
    interrupter.join();
  }

  const std::vector<uint8_t> picture(32 * 24 * 3 / 2, 90);
  ASSERT_TRUE(fifo.Write(picture));
  auto source = std::make_unique<FfmpegSource>(settings);
  std::string error;
  ASSERT_TRUE(source->Start(&error)) << error;
  // Once the first picture has been read and dropped, a track made now gets only what comes after.
  const auto before = source->track().object_as<stand_in::VideoTrackObject>();
  for (int tries = 0; tries < 1000 && before->stats().delivered == 0; ++tries) {
    ASSERT_TRUE(fifo.Write(picture));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(before->stats().delivered, 0);
  const auto later = source->NewTrack().object_as<stand_in::VideoTrackObject>();
  EXPECT_EQ(later->stats().delivered, 0);
  EXPECT_EQ(later->stats().waiting, 0);

  // Nothing more is written: the reader waits for ever, until the source goes.
  source.reset();
  EXPECT_TRUE(before->HasEnded());
  EXPECT_TRUE(later->HasEnded());
}

}  // namespace
