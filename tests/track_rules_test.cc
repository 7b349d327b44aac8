// The media-track rules through scripted tracks: where requests complete, one outstanding request,
// room and drops, sizes, buffer lengths, the end of a track and frames held past their track.
#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ppapi/c/pp_errors.h"
#include "ppapi/c/ppb_media_stream_audio_track.h"
#include "ppapi/c/ppb_media_stream_video_track.h"
#include "ppapi/cpp/audio_buffer.h"
#include "ppapi/cpp/media_stream_audio_track.h"
#include "ppapi/cpp/media_stream_video_track.h"
#include "ppapi/cpp/video_frame.h"
#include "ppapi/utility/threading/simple_thread.h"
#include "stand_in/clock.h"
#include "stand_in/completion.h"
#include "stand_in/scripted_track.h"

namespace {

const pp::InstanceHandle kInstance(PP_Instance(1));

// What the completions of one kind of request left behind, in order.
template <typename T>
struct Outcomes {
  std::mutex mutex;
  std::vector<int32_t> results;
  std::vector<T> items;
  std::vector<pthread_t> threads;

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }
};

template <typename T>
class RecordingBody : public pp::internal::OutputCallbackBody<T> {
 public:
  explicit RecordingBody(Outcomes<T>* outcomes) : outcomes_(outcomes) {}
  void Run(int32_t result) override {
    std::lock_guard<std::mutex> lock(outcomes_->mutex);
    outcomes_->results.push_back(result);
    outcomes_->items.push_back(this->output);
    outcomes_->threads.push_back(pthread_self());
  }

 private:
  Outcomes<T>* outcomes_;
};

template <typename T>
pp::CompletionCallbackWithOutput<T> Into(Outcomes<T>* outcomes) {
  return pp::CompletionCallbackWithOutput<T>(std::make_shared<RecordingBody<T>>(outcomes));
}

struct Configured {
  std::mutex mutex;
  std::vector<int32_t> results;
};

pp::CompletionCallback Into(Configured* configured) {
  return stand_in::MakeCallback([configured](int32_t result) {
    std::lock_guard<std::mutex> lock(configured->mutex);
    configured->results.push_back(result);
  });
}

// A thread with a loop on which the test makes its requests, as a worker thread would.
class RequestThread {
 public:
  explicit RequestThread(stand_in::ManualClock* clock) : clock_(clock), thread_(kInstance) {
    thread_.Start();
    thread_.message_loop().PostWork(
        stand_in::MakeCallback([this](int32_t) { id_ = pthread_self(); }));
    clock_->Settle();
  }

  // Runs `request` there and returns what the call returned, after its completions ran.
  int32_t Run(std::function<int32_t()> request) {
    std::atomic<int32_t> returned{1};
    thread_.message_loop().PostWork(stand_in::MakeCallback([&](int32_t) { returned = request(); }));
    EXPECT_TRUE(clock_->Settle());
    return returned.load();
  }

  pthread_t id() const { return id_; }

 private:
  stand_in::ManualClock* clock_;
  pp::SimpleThread thread_;
  pthread_t id_{};
};

const int32_t kTwoI420Frames[] = {PP_MEDIASTREAMVIDEOTRACK_ATTRIB_FORMAT, PP_VIDEOFRAME_FORMAT_I420,
                                  PP_MEDIASTREAMVIDEOTRACK_ATTRIB_BUFFERED_FRAMES, 2,
                                  PP_MEDIASTREAMVIDEOTRACK_ATTRIB_NONE};

class TrackRulesTest : public ::testing::Test {
 protected:
  stand_in::ManualClock clock_;
  RequestThread worker_{&clock_};
  RequestThread other_{&clock_};
};

TEST_F(TrackRulesTest, RequestsCompleteOnTheirOwnThreadAndASecondOneIsRefused) {
  stand_in::ScriptedVideoTrack scripted;
  pp::MediaStreamVideoTrack track(scripted.var().AsResource());
  Configured configured;
  EXPECT_EQ(worker_.Run([&] { return track.Configure(kTwoI420Frames, Into(&configured)); }),
            PP_OK_COMPLETIONPENDING);
  ASSERT_EQ(configured.results, std::vector<int32_t>{PP_OK});

  Outcomes<pp::VideoFrame> frames;
  Outcomes<pp::VideoFrame> second;
  EXPECT_EQ(worker_.Run([&] { return track.GetFrame(Into(&frames)); }), PP_OK_COMPLETIONPENDING);
  EXPECT_EQ(other_.Run([&] { return track.GetFrame(Into(&second)); }), PP_ERROR_INPROGRESS);
  EXPECT_EQ(frames.size(), 0u);  // nothing delivered yet: the request waits

  // The test thread delivers; the completion runs on the requesting thread.
  EXPECT_TRUE(scripted.DeliverFrame(0.5, pp::Size(64, 48), 200, 90, 60));
  ASSERT_TRUE(clock_.Settle());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames.results[0], PP_OK);
  EXPECT_TRUE(pthread_equal(frames.threads[0], worker_.id()));
  EXPECT_EQ(second.size(), 0u);

  pp::VideoFrame frame = frames.items[0];
  pp::Size size;
  ASSERT_TRUE(frame.GetSize(&size));
  EXPECT_EQ(size, pp::Size(64, 48));
  EXPECT_DOUBLE_EQ(frame.GetTimestamp(), 0.5);
  ASSERT_EQ(frame.GetDataBufferSize(), 64u * 48 * 3 / 2);
  const uint8_t* data = static_cast<const uint8_t*>(frame.GetDataBuffer());
  EXPECT_EQ(data[0], 200);
  EXPECT_EQ(data[64 * 48], 90);
  EXPECT_EQ(data[64 * 48 + 32 * 24], 60);

  // Once the first request completed, the other thread may ask.
  EXPECT_EQ(other_.Run([&] { return track.GetFrame(Into(&second)); }), PP_OK_COMPLETIONPENDING);
  EXPECT_TRUE(scripted.DeliverFrame(0.6, pp::Size(64, 48)));
  ASSERT_TRUE(clock_.Settle());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(pthread_equal(second.threads[0], other_.id()));

  // A configure while one is outstanding is refused as well; a thread without a loop gets its own
  // code.
  Configured twice;
  EXPECT_EQ(worker_.Run([&] {
    track.Configure(kTwoI420Frames, Into(&twice));
    return track.Configure(kTwoI420Frames, Into(&twice));
  }),
            PP_ERROR_INPROGRESS);
  EXPECT_EQ(twice.results, std::vector<int32_t>{PP_OK});
  Outcomes<pp::VideoFrame> loopless;
  EXPECT_EQ(track.GetFrame(Into(&loopless)), PP_ERROR_NO_MESSAGE_LOOP);
}

TEST_F(TrackRulesTest, FramesNotRecycledMakeTheSourceDropNewOnes) {
  stand_in::ScriptedVideoTrack scripted;
  pp::MediaStreamVideoTrack track(scripted.var().AsResource());
  Configured configured;
  worker_.Run([&] { return track.Configure(kTwoI420Frames, Into(&configured)); });

  // Nothing asked for yet: two frames wait, the third takes the oldest one's place.
  EXPECT_TRUE(scripted.DeliverFrame(0.1, pp::Size(32, 32)));
  EXPECT_TRUE(scripted.DeliverFrame(0.2, pp::Size(32, 32)));
  EXPECT_TRUE(scripted.DeliverFrame(0.3, pp::Size(32, 32)));
  EXPECT_EQ(scripted.stats().waiting, 2);
  EXPECT_EQ(scripted.stats().dropped, 1);

  Outcomes<pp::VideoFrame> frames;
  for (int i = 0; i < 2; ++i) worker_.Run([&] { return track.GetFrame(Into(&frames)); });
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_DOUBLE_EQ(frames.items[0].GetTimestamp(), 0.2);
  EXPECT_DOUBLE_EQ(frames.items[1].GetTimestamp(), 0.3);

  // Both held: a waiting request gets nothing and every new picture is dropped.
  worker_.Run([&] { return track.GetFrame(Into(&frames)); });
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(scripted.DeliverFrame(1 + i * 0.01, pp::Size(32, 32)));
  ASSERT_TRUE(clock_.Settle());
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(scripted.stats().dropped, 101);
  EXPECT_EQ(scripted.stats().out, 2);
  EXPECT_EQ(scripted.stats().waiting, 0);

  // Recycling makes room: the next picture goes to the waiting request.
  EXPECT_EQ(track.RecycleFrame(frames.items[0]), PP_OK);
  EXPECT_EQ(track.RecycleFrame(frames.items[0]), PP_ERROR_BADRESOURCE);  // given back already
  EXPECT_TRUE(scripted.DeliverFrame(2.0, pp::Size(32, 32)));
  ASSERT_TRUE(clock_.Settle());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_DOUBLE_EQ(frames.items[2].GetTimestamp(), 2.0);
}

TEST_F(TrackRulesTest, ConfiguredSizeScalesFramesAndZeroKeepsTheSourceSize) {
  struct Case {
    int width, height;
    pp::Size expected;
  };
  const Case cases[] = {
      {0, 0, pp::Size(640, 480)}, {288, 216, pp::Size(288, 216)}, {1280, 720, pp::Size(1280, 720)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    stand_in::ScriptedVideoTrack scripted;
    pp::MediaStreamVideoTrack track(scripted.var().AsResource());
    const int32_t attribs[] = {PP_MEDIASTREAMVIDEOTRACK_ATTRIB_FORMAT,
                               PP_VIDEOFRAME_FORMAT_I420,
                               PP_MEDIASTREAMVIDEOTRACK_ATTRIB_WIDTH,
                               c.width,
                               PP_MEDIASTREAMVIDEOTRACK_ATTRIB_HEIGHT,
                               c.height,
                               PP_MEDIASTREAMVIDEOTRACK_ATTRIB_BUFFERED_FRAMES,
                               2,
                               PP_MEDIASTREAMVIDEOTRACK_ATTRIB_NONE};
    Configured configured;
    worker_.Run([&] { return track.Configure(attribs, Into(&configured)); });
    ASSERT_EQ(configured.results, std::vector<int32_t>{PP_OK});
    Outcomes<pp::VideoFrame> frames;
    worker_.Run([&] { return track.GetFrame(Into(&frames)); });
    scripted.DeliverFrame(0, pp::Size(640, 480), 81, 90, 240);
    ASSERT_TRUE(clock_.Settle());
    ASSERT_EQ(frames.size(), 1u);
    pp::Size size;
    ASSERT_TRUE(frames.items[0].GetSize(&size));
    EXPECT_EQ(size, c.expected);
    const pp::Size e = c.expected;
    ASSERT_EQ(frames.items[0].GetDataBufferSize(),
              static_cast<uint32_t>(e.width() * e.height() +
                                    2 * ((e.width() + 1) / 2) * ((e.height() + 1) / 2)));
    const uint8_t* data = static_cast<const uint8_t*>(frames.items[0].GetDataBuffer());
    EXPECT_NEAR(data[e.width() * e.height() / 2 + e.width() / 2], 81, 2);  // a flat colour stays
  }
}

TEST_F(TrackRulesTest, ConfigureRefusalsAndFailures) {
  struct Case {
    const char* name;
    std::vector<int32_t> attribs;
    int32_t returned;
    int32_t completed;  // when accepted
  };
  const Case cases[] = {
      {"unknown attribute", {99, 1, 0}, PP_ERROR_BADARGUMENT, 0},
      {"width without height",
       {PP_MEDIASTREAMVIDEOTRACK_ATTRIB_WIDTH, 320, 0},
       PP_OK_COMPLETIONPENDING,
       PP_ERROR_BADARGUMENT},
      {"negative size",
       {PP_MEDIASTREAMVIDEOTRACK_ATTRIB_WIDTH, -4, PP_MEDIASTREAMVIDEOTRACK_ATTRIB_HEIGHT, -4, 0},
       PP_OK_COMPLETIONPENDING,
       PP_ERROR_BADARGUMENT},
      {"no buffered frames",
       {PP_MEDIASTREAMVIDEOTRACK_ATTRIB_BUFFERED_FRAMES, 0, 0},
       PP_OK_COMPLETIONPENDING,
       PP_ERROR_BADARGUMENT},
      {"another format",
       {PP_MEDIASTREAMVIDEOTRACK_ATTRIB_FORMAT, 3, 0},
       PP_OK_COMPLETIONPENDING,
       PP_ERROR_BADARGUMENT},
      {"empty list", {0}, PP_OK_COMPLETIONPENDING, PP_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in::ScriptedVideoTrack scripted;
    pp::MediaStreamVideoTrack track(scripted.var().AsResource());
    Configured configured;
    EXPECT_EQ(worker_.Run([&] { return track.Configure(c.attribs.data(), Into(&configured)); }),
              c.returned);
    if (c.returned == PP_OK_COMPLETIONPENDING)
      EXPECT_EQ(configured.results, std::vector<int32_t>{c.completed});
    else
      EXPECT_TRUE(configured.results.empty());
  }

  // Scripted failures: one refused at once, one completing with the chosen code, then normal again.
  stand_in::ScriptedVideoTrack scripted;
  pp::MediaStreamVideoTrack track(scripted.var().AsResource());
  Configured configured;
  scripted.RefuseNextConfigure(PP_ERROR_NOACCESS);
  EXPECT_EQ(worker_.Run([&] { return track.Configure(kTwoI420Frames, Into(&configured)); }),
            PP_ERROR_NOACCESS);
  scripted.FailNextConfigure(PP_ERROR_FAILED);
  EXPECT_EQ(worker_.Run([&] { return track.Configure(kTwoI420Frames, Into(&configured)); }),
            PP_OK_COMPLETIONPENDING);
  EXPECT_EQ(worker_.Run([&] { return track.Configure(kTwoI420Frames, Into(&configured)); }),
            PP_OK_COMPLETIONPENDING);
  EXPECT_EQ(configured.results, (std::vector<int32_t>{PP_ERROR_FAILED, PP_OK}));

  Outcomes<pp::VideoFrame> frames;
  scripted.RefuseNextRequest(PP_ERROR_NOMEMORY);
  EXPECT_EQ(worker_.Run([&] { return track.GetFrame(Into(&frames)); }), PP_ERROR_NOMEMORY);
  scripted.FailNextRequest(PP_ERROR_TIMEDOUT);
  EXPECT_EQ(worker_.Run([&] { return track.GetFrame(Into(&frames)); }), PP_OK_COMPLETIONPENDING);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames.results[0], PP_ERROR_TIMEDOUT);
  EXPECT_TRUE(frames.items[0].is_null());

  // A track made from a resource of another kind refuses everything.
  stand_in::ScriptedAudioTrack audio;
  pp::MediaStreamVideoTrack wrong(audio.var().AsResource());
  EXPECT_EQ(wrong.Configure(kTwoI420Frames, Into(&configured)), PP_ERROR_BADRESOURCE);
  EXPECT_EQ(pp::MediaStreamVideoTrack().GetFrame(Into(&frames)), PP_ERROR_BADRESOURCE);
}

TEST_F(TrackRulesTest, AnEndedTrackFailsRequestsAndHeldFramesOutliveTheirTrack) {
  Outcomes<pp::VideoFrame> frames;
  pp::VideoFrame held;
  {
    auto scripted = std::make_unique<stand_in::ScriptedVideoTrack>();
    pp::MediaStreamVideoTrack track(scripted->var().AsResource());
    Configured configured;
    worker_.Run([&] { return track.Configure(kTwoI420Frames, Into(&configured)); });
    scripted->DeliverFrame(0.25, pp::Size(16, 16), 42);
    scripted->DeliverFrame(0.5, pp::Size(16, 16), 43);
    scripted->End();
    EXPECT_TRUE(track.HasEnded());
    // What waited before the end is still delivered, then requests fail.
    for (int i = 0; i < 4; ++i) worker_.Run([&] { return track.GetFrame(Into(&frames)); });
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames.results,
              (std::vector<int32_t>{PP_OK, PP_OK, PP_ERROR_FAILED, PP_ERROR_FAILED}));
    held = frames.items[1];

    // A request waiting when the track is closed completes with PP_ERROR_ABORTED.
    stand_in::ScriptedVideoTrack other;
    pp::MediaStreamVideoTrack other_track(other.var().AsResource());
    Outcomes<pp::VideoFrame> aborted;
    worker_.Run([&] { return other_track.GetFrame(Into(&aborted)); });
    other_track.Close();
    ASSERT_TRUE(clock_.Settle());
    EXPECT_EQ(aborted.results, std::vector<int32_t>{PP_ERROR_ABORTED});
    // Recycling to the wrong track is refused and changes nothing.
    EXPECT_EQ(other_track.RecycleFrame(held), PP_ERROR_BADRESOURCE);
    EXPECT_EQ(scripted->stats().out, 2);
  }
  // The track and its source are gone; the held frame reads as before.
  pp::Size size;
  ASSERT_TRUE(held.GetSize(&size));
  EXPECT_EQ(size, pp::Size(16, 16));
  EXPECT_DOUBLE_EQ(held.GetTimestamp(), 0.5);
  EXPECT_EQ(static_cast<const uint8_t*>(held.GetDataBuffer())[0], 43);
}

TEST_F(TrackRulesTest, AudioBuffersOfTheConfiguredDuration) {
  // A source that delivers sound in odd pieces: the track cuts it into buffers of the configured
  // length, stamped by the samples before them.
  struct Case {
    std::vector<int32_t> attribs;
    int duration_ms;
  };
  const Case cases[] = {
      {{PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 50, PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, 100,
        0},
       100},
      {{PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 500, 0}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration_ms);
    auto object = std::make_shared<stand_in::AudioTrackObject>();
    pp::MediaStreamAudioTrack track{pp::Resource(object)};
    Configured configured;
    worker_.Run([&] { return track.Configure(c.attribs.data(), Into(&configured)); });
    ASSERT_EQ(configured.results, std::vector<int32_t>{PP_OK});
    std::vector<int16_t> piece(2 * 1000);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<int16_t>(i);
    for (int i = 0; i < 30; ++i) {  // 625 ms, each piece captured right after the one before
      object->DeliverSamples(piece.data(), 1000, 48000, 2, i * 1000 / 48000.0);
    }
    Outcomes<pp::AudioBuffer> buffers;
    const size_t expected = 625 / c.duration_ms;
    for (size_t i = 0; i < expected + 1; ++i)
      worker_.Run([&] { return track.GetBuffer(Into(&buffers)); });
    ASSERT_EQ(buffers.size(), expected);  // the last request waits for more sound
    for (size_t i = 0; i < expected; ++i) {
      pp::AudioBuffer& buffer = buffers.items[i];
      EXPECT_EQ(buffer.GetSampleRate(), 48000);
      EXPECT_EQ(buffer.GetSampleSize(), 2);
      EXPECT_EQ(buffer.GetNumberOfChannels(), 2u);
      EXPECT_EQ(buffer.GetDataBufferSize(), 48u * c.duration_ms * 2 * 2);
      EXPECT_NEAR(buffer.GetTimestamp(), i * c.duration_ms / 1000.0, 1e-9);
      // The first sample of buffer i is source sample (i x per_buffer) of the 1000-sample pieces.
      const size_t first = (i * 48 * c.duration_ms) % 1000;
      EXPECT_EQ(static_cast<const int16_t*>(buffer.GetDataBuffer())[1],
                static_cast<int16_t>(2 * first + 1));
      EXPECT_EQ(track.RecycleBuffer(buffer), PP_OK);
    }
    EXPECT_EQ(object->stats().dropped, 0);
    object->End();
    ASSERT_TRUE(clock_.Settle());
    EXPECT_EQ(buffers.results.back(), PP_ERROR_FAILED);
    EXPECT_TRUE(track.HasEnded());
  }
}

// Each buffer carries the time its first sample was captured, so a pause in the capture (a
// stalled microphone) shows as a gap between stamps; and at a rate so low that the configured
// duration holds less than one sample, a buffer holds one, instead of never filling.
TEST_F(TrackRulesTest, AudioBuffersCarryTheirCaptureTimeAtAnyRate) {
  struct Piece {
    int samples;
    double captured;
  };
  struct Case {
    int rate;
    std::vector<Piece> pieces;
    std::vector<double> stamps;  // of the whole buffers, 10 ms each
  };
  const Case cases[] = {
      {1, {{2, 0}, {3, 10}}, {0, 1, 10, 11, 12}},
      {3, {{1, 0}, {2, 5}}, {0, 5, 5 + 1 / 3.0}},
      // 480 samples a buffer: the second begins inside the first piece, the third after the gap.
      {48000, {{720, 0}, {240, 0.015}, {480, 2.0}}, {0, 0.01, 2.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    auto object = std::make_shared<stand_in::AudioTrackObject>();
    pp::MediaStreamAudioTrack track{pp::Resource(object)};
    const int32_t attribs[] = {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 50, 0};
    Configured configured;
    worker_.Run([&] { return track.Configure(attribs, Into(&configured)); });
    ASSERT_EQ(configured.results, std::vector<int32_t>{PP_OK});
    for (const Piece& piece : c.pieces) {
      const std::vector<int16_t> samples(static_cast<size_t>(piece.samples), 7);
      object->DeliverSamples(samples.data(), piece.samples, c.rate, 1, piece.captured);
    }
    Outcomes<pp::AudioBuffer> buffers;
    for (size_t i = 0; i < c.stamps.size(); ++i) {
      worker_.Run([&] { return track.GetBuffer(Into(&buffers)); });
    }
    ASSERT_EQ(buffers.size(), c.stamps.size());
    for (size_t i = 0; i < c.stamps.size(); ++i) {
      EXPECT_NEAR(buffers.items[i].GetTimestamp(), c.stamps[i], 1e-9) << i;
      EXPECT_EQ(track.RecycleBuffer(buffers.items[i]), PP_OK);
    }
    object->End();
    ASSERT_TRUE(clock_.Settle());
    EXPECT_TRUE(track.HasEnded());
  }
}

TEST_F(TrackRulesTest, ScriptedDeliveriesFollowTheManualClock) {
  stand_in::ScriptedAudioTrack scripted;
  pp::MediaStreamAudioTrack track(scripted.var().AsResource());
  const int32_t attribs[] = {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 50,
                             PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, 100, 0};
  Configured configured;
  worker_.Run([&] { return track.Configure(attribs, Into(&configured)); });
  EXPECT_EQ(scripted.buffer_duration_ms(), 100);
  for (int i = 0; i < 5; ++i) scripted.DeliverBufferAfter(100 * (i + 1), 1.0 + i * 0.1, 4800);
  Outcomes<pp::AudioBuffer> buffers;
  worker_.Run([&] { return track.GetBuffer(Into(&buffers)); });
  ASSERT_TRUE(clock_.Advance(250));
  EXPECT_EQ(buffers.size(), 1u);
  EXPECT_EQ(scripted.stats().waiting, 1);
  ASSERT_TRUE(clock_.Advance(300));
  EXPECT_EQ(scripted.stats().delivered, 5);
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_DOUBLE_EQ(buffers.items[0].GetTimestamp(), 1.0);
}

}  // namespace

extern "C" {
#include <libavutil/frame.h>
}

namespace {

TEST_F(TrackRulesTest, PicturesOfOtherFormatsBecomeI420) {
  auto object = std::make_shared<stand_in::VideoTrackObject>();
  pp::MediaStreamVideoTrack track{pp::Resource(object)};
  Configured configured;
  worker_.Run([&] { return track.Configure(kTwoI420Frames, Into(&configured)); });
  // A blue screen as a screen grab hands it over: B, G, R and a pad byte per pixel.
  std::vector<uint8_t> bgr0(64 * 48 * 4);
  for (size_t i = 0; i < bgr0.size(); i += 4) bgr0[i] = 255;
  AVFrame picture{};
  picture.width = 64;
  picture.height = 48;
  picture.format = AV_PIX_FMT_BGR0;
  picture.data[0] = bgr0.data();
  picture.linesize[0] = 64 * 4;
  Outcomes<pp::VideoFrame> frames;
  worker_.Run([&] { return track.GetFrame(Into(&frames)); });
  EXPECT_TRUE(object->DeliverPicture(&picture, 0));
  ASSERT_TRUE(clock_.Settle());
  ASSERT_EQ(frames.size(), 1u);
  const uint8_t* data = static_cast<const uint8_t*>(frames.items[0].GetDataBuffer());
  EXPECT_NEAR(data[24 * 64 + 32], 41, 3);
  EXPECT_NEAR(data[64 * 48 + 12 * 32 + 16], 240, 3);
  EXPECT_NEAR(data[64 * 48 + 32 * 24 + 12 * 32 + 16], 110, 3);
}

}  // namespace
