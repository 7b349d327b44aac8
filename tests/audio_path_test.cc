// The recording's audio path alone, against a fake owner: the microphone is a scripted track on the
// manual clock, the owner's answers are set by each test, and what the path queues is read back
// as the pipeline would take it.
#include "audio_path.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ppapi/c/pp_errors.h"
#include "ppapi/cpp/instance_handle.h"
#include "ppapi/cpp/module.h"
#include "stand_in/clock.h"
#include "stand_in/page.h"
#include "stand_in/scripted_track.h"
#include "stand_in/terminal.h"
#include "support/part_host.h"

namespace velmora_test {
namespace {

using velmora::AudioPath;
using velmora::QueuedAudio;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBufferMs = 100;
constexpr int kFrameSize = 1024;
// Interleaved samples of one ms and of one audio frame at 48000 Hz stereo.
constexpr size_t kPerMs = kRate / 1000 * kChannels;
constexpr size_t kFrameSamples = kFrameSize * kChannels;
constexpr size_t kBufferSamples = kBufferMs * kPerMs;
constexpr int16_t kSound = 1000;

class TestModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance) override { return nullptr; }
};

// The owner as the test sets it. Read under the path's lock on the audio thread while the test
// thread sets it, hence atomics.
struct FakeEvents final : AudioPath::Events {
  std::atomic<bool> made{false};
  std::atomic<bool> has{false};
  std::atomic<int64_t> started_ms{0};
  std::atomic<int> stops_reached{0};

  bool RecorderMadeLocked() override { return made; }
  bool HasRecorderLocked() override { return has; }
  int AudioFrameSizeLocked() override { return has ? kFrameSize : 0; }
  int64_t RecordingStartedMsLocked() override { return started_ms; }
  void OnAudioStopReached() override { ++stops_reached; }
};

// One attempt: its owner, its microphone and the path. The path goes first, its thread joined.
struct Attempt {
  explicit Attempt(PartHost* host) : path(pp::InstanceHandle(host), host, &events) {
    path.StartThread();
  }
  ~Attempt() { path.JoinThread(); }

  FakeEvents events;
  stand_in::ScriptedAudioTrack track;
  AudioPath path;
};

// Runs of equal samples, as (value, count): the queue's time line at a glance.
using Runs = std::vector<std::pair<int16_t, size_t>>;

Runs RunsOf(const std::vector<int16_t>& samples) {
  Runs runs;
  for (const int16_t sample : samples) {
    if (runs.empty() || runs.back().first != sample) runs.emplace_back(sample, 0);
    ++runs.back().second;
  }
  return runs;
}

class AudioPathTest : public ::testing::Test {
 protected:
  void SetUp() override { NewAttempt(); }
  void TearDown() override {
    attempt_.reset();
    host_.JoinWorker();
  }

  // A fresh path on a fresh microphone, configured and asking for its first buffer.
  void NewAttempt() {
    attempt_.reset();
    attempt_ = std::make_unique<Attempt>(&host_);
    host_.RunOnWorker([this] {
      path().set_chrome_version(44);
      EXPECT_EQ(path().Open(attempt_->track.track()), PP_OK_COMPLETIONPENDING);
    });
    ASSERT_TRUE(clock_.Settle());
    ASSERT_TRUE(attempt_->track.stats().request_pending);
  }

  AudioPath& path() { return attempt_->path; }
  FakeEvents& events() { return attempt_->events; }
  stand_in::ScriptedAudioTrack& track() { return attempt_->track; }

  // The recorder is made now: the recording begins with this instant.
  void MakeRecorder() {
    events().started_ms = host_.clock().Now();
    events().made = true;
    events().has = true;
  }

  // The recording begins, and its first 100 ms of sound are queued.
  void RecordFirstBuffer() {
    MakeRecorder();
    Wait(kBufferMs);
    Deliver(0);
    ASSERT_EQ(path().queued_samples(), kBufferSamples);
  }

  // A 100 ms buffer stamped `stamp_ms` on the track's own time line, arriving now.
  void Deliver(int64_t stamp_ms, int16_t value = kSound, int rate = kRate,
               int channels = kChannels) {
    ASSERT_TRUE(
        track().DeliverBuffer(stamp_ms / 1000.0, rate * kBufferMs / 1000, rate, channels, value));
    ASSERT_TRUE(clock_.Settle());
  }
  void Wait(int64_t ms) { ASSERT_TRUE(clock_.Advance(ms)); }

  void OnWorker(const std::function<void()>& step) { host_.RunOnWorker(step); }
  QueuedAudio Take() {
    QueuedAudio audio;
    OnWorker([&] { audio = path().TakeQueuedAudio(); });
    return audio;
  }
  int64_t ScheduleStop(int64_t newest_ms, AudioPath::Side side) {
    int64_t stop_ms = 0;
    OnWorker([&] { stop_ms = path().ScheduleStop(newest_ms, side); });
    return stop_ms;
  }
  // Everything queued, the last frame completed with silence.
  std::vector<int16_t> TakeAll() {
    OnWorker([&] { path().PadToWholeFrame(); });
    std::vector<int16_t> samples = Take().samples;
    EXPECT_EQ(path().queued_samples(), 0u);
    return samples;
  }

  std::string Tty() {
    stand_in::FlushTerminal();
    return page_.TtyText();
  }
  std::vector<std::string> Errors() {
    std::vector<std::string> texts;
    for (const pp::Var& data : page_.DataOfType("error")) texts.push_back(data.AsString());
    return texts;
  }

  TestModule module_;
  stand_in::ManualClock clock_;
  stand_in::RecordingPage page_;
  PartHost host_;
  std::unique_ptr<Attempt> attempt_;
};

// Where the first sound goes depends on when its buffer came against the recording's start: the
// microphone hands a buffer on once full, so its sound began a buffer earlier. What lies before
// the start is cut, a later start is preceded by silence, and the next buffer follows on.
TEST_F(AudioPathTest, FirstSoundIsPlacedByWhenItsBufferCame) {
  const struct {
    const char* name;
    int64_t came_after_start_ms;
    Runs queued;
  } kCases[] = {
      {"began with the picture", 100, {{kSound, kBufferSamples}, {2000, kBufferSamples}}},
      {"began after it", 130, {{0, 30 * kPerMs}, {kSound, kBufferSamples}, {2000, kBufferSamples}}},
      {"began before it", 40, {{kSound, 40 * kPerMs}, {2000, kBufferSamples}}},
      {"wholly before it", 0, {{2000, kBufferSamples}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NewAttempt();
    MakeRecorder();
    Wait(c.came_after_start_ms);
    Deliver(0);
    Wait(kBufferMs);
    Deliver(kBufferMs, 2000);

    size_t total = 0;
    for (const auto& run : c.queued) total += run.second;
    // Whole frames only; the rest waits for more sound.
    const QueuedAudio taken = Take();
    EXPECT_EQ(taken.channels, kChannels);
    EXPECT_EQ(taken.samples.size(), total - total % kFrameSamples);
    EXPECT_EQ(path().queued_samples(), total % kFrameSamples);

    std::vector<int16_t> all = taken.samples;
    const std::vector<int16_t> rest = TakeAll();
    all.insert(all.end(), rest.begin(), rest.end());
    Runs expected = c.queued;
    if (total % kFrameSamples != 0) expected.emplace_back(0, kFrameSamples - total % kFrameSamples);
    EXPECT_EQ(RunsOf(all), expected);
    EXPECT_EQ(path().dropped_ms(), 0);
  }
}

// Sound before the recorder is made fixes the format but is not kept; once the recorder has gone,
// nothing would drain the queue, so the chain ends.
TEST_F(AudioPathTest, SoundCountsOnlyWhileTheRecorderIsThere) {
  auto format_known = [this] {
    bool known = false;
    path().WithFormat([&](int rate, int channels) {
      known = true;
      EXPECT_EQ(rate, kRate);
      EXPECT_EQ(channels, kChannels);
    });
    return known;
  };
  EXPECT_FALSE(format_known());
  Wait(kBufferMs);
  Deliver(0);
  EXPECT_TRUE(format_known());
  Wait(kBufferMs);
  Deliver(100);
  EXPECT_EQ(path().queued_samples(), 0u);
  EXPECT_TRUE(track().stats().request_pending);

  // The recording begins now: the next buffer's sound began with it.
  MakeRecorder();
  Wait(kBufferMs);
  Deliver(200);
  EXPECT_EQ(path().queued_samples(), kBufferSamples);

  events().has = false;
  Wait(kBufferMs);
  Deliver(300);
  EXPECT_FALSE(track().stats().request_pending);
  EXPECT_TRUE(Take().samples.empty());
  events().has = true;
  Wait(kBufferMs);
  Deliver(400);
  EXPECT_EQ(path().queued_samples(), kBufferSamples);
}

// A stop lies no earlier than the newest picture or the queued sound, and ends on a whole audio
// frame while the microphone is live. A stop that does not stop the audio side changes nothing.
TEST_F(AudioPathTest, StopTimeRoundsUpToAWholeFrameAndCoversTheQueuedSound) {
  // The format is known, nothing is queued yet: the first buffer lay wholly before the start.
  MakeRecorder();
  Deliver(0);
  ASSERT_EQ(path().queued_samples(), 0u);
  const struct {
    int64_t newest_ms;
    int64_t stop_ms;
  } kBeforeSound[] = {{0, 21}, {-40, 21}, {2048, 2048}, {5000, 5013}};
  for (const auto& c : kBeforeSound) {
    EXPECT_EQ(ScheduleStop(c.newest_ms, AudioPath::Side::kGoesOn), c.stop_ms) << c.newest_ms;
  }

  Wait(kBufferMs);
  Deliver(100);
  ASSERT_EQ(path().queued_samples(), kBufferSamples);
  // Sound queued up to 100 ms.
  const struct {
    int64_t newest_ms;
    int64_t stop_ms;
  } kAfterSound[] = {{40, 106}, {100, 106}, {5000, 5013}};
  for (const auto& c : kAfterSound) {
    EXPECT_EQ(ScheduleStop(c.newest_ms, AudioPath::Side::kGoesOn), c.stop_ms) << c.newest_ms;
  }
  EXPECT_EQ(path().stop_ms(), 0);

  // The sound goes on past the stop the other side takes.
  for (int64_t stamp = 200; stamp <= 400; stamp += kBufferMs) {
    Wait(kBufferMs);
    Deliver(stamp);
  }
  EXPECT_EQ(path().queued_samples(), 4 * kBufferSamples);
  EXPECT_EQ(events().stops_reached, 0);
  EXPECT_TRUE(track().stats().request_pending);
}

// The buffer that reaches the stop is cut there, tells the owner and ends the chain; sound comes
// again with the next chain, after the stop.
TEST_F(AudioPathTest, BufferReachingTheStopEndsTheChain) {
  RecordFirstBuffer();
  EXPECT_EQ(ScheduleStop(150, AudioPath::Side::kStopsToo), 170);
  EXPECT_EQ(path().stop_ms(), 170);
  EXPECT_EQ(events().stops_reached, 0);

  Wait(kBufferMs);
  Deliver(100);
  EXPECT_EQ(events().stops_reached, 1);
  EXPECT_EQ(path().queued_samples(), 170 * kPerMs);
  EXPECT_FALSE(track().stats().request_pending);
  Wait(kBufferMs);
  Deliver(200);
  EXPECT_EQ(path().queued_samples(), 170 * kPerMs);

  int64_t reached_ms = 0;
  OnWorker([&] {
    reached_ms = path().TakeStopTime();
    path().PostStart();
  });
  ASSERT_TRUE(clock_.Settle());
  EXPECT_EQ(reached_ms, 170);
  EXPECT_EQ(path().stop_ms(), 0);
  // The buffer that waited in the track follows on from the stop.
  EXPECT_EQ(path().queued_samples(), 170 * kPerMs + kBufferSamples);
  EXPECT_EQ(events().stops_reached, 1);
  EXPECT_TRUE(track().stats().request_pending);
}

// A forced stop ends a chain that has not reached its stop: silence stands for the rest up to the
// stop. The old chain's request is still out when the next chain starts; what it brings is of the
// old chain and is not queued, and the new chain goes on from it.
TEST_F(AudioPathTest, ForcedStopPadsToTheStopAndTheNextChainGoesOn) {
  RecordFirstBuffer();
  bool had_stop = true;
  OnWorker([&] { had_stop = path().EndChainForForcedStop(); });
  EXPECT_FALSE(had_stop);

  EXPECT_EQ(ScheduleStop(1000, AudioPath::Side::kStopsToo), 1002);
  int64_t reached_ms = 0;
  OnWorker([&] {
    had_stop = path().EndChainForForcedStop();
    path().PadToStop();
    reached_ms = path().TakeStopTime();
    path().PostStart();
  });
  ASSERT_TRUE(clock_.Settle());
  EXPECT_TRUE(had_stop);
  EXPECT_EQ(reached_ms, 1002);
  EXPECT_EQ(path().queued_samples(), 1002 * kPerMs);

  Wait(kBufferMs);
  Deliver(100);
  EXPECT_EQ(path().queued_samples(), 1002 * kPerMs);
  EXPECT_TRUE(track().stats().request_pending);
  Wait(kBufferMs);
  Deliver(1000);
  EXPECT_EQ(path().queued_samples(), 1102 * kPerMs);
  EXPECT_EQ(events().stops_reached, 0);

  const std::vector<int16_t> all = TakeAll();
  ASSERT_EQ(all.size() % kFrameSamples, 0u);
  EXPECT_EQ(RunsOf(all), (Runs{{kSound, kBufferSamples},
                               {0, 902 * kPerMs},
                               {kSound, kBufferSamples},
                               {0, all.size() - 1102 * kPerMs}}));
}

// A microphone that ended brings no sound: silence keeps pace with the pictures, a stop is not
// rounded to its frames and is reached at once, on silence.
TEST_F(AudioPathTest, EndedMicrophoneIsStoodInForBySilence) {
  RecordFirstBuffer();
  track().End();
  ASSERT_TRUE(clock_.Settle());
  EXPECT_FALSE(track().stats().request_pending);

  OnWorker([&] { path().FillLostAudio(400); });
  EXPECT_EQ(path().queued_samples(), 400 * kPerMs);
  EXPECT_EQ(path().dropped_ms(), 300);

  EXPECT_EQ(ScheduleStop(5000, AudioPath::Side::kStopsToo), 5000);
  EXPECT_EQ(events().stops_reached, 1);
  EXPECT_EQ(path().queued_samples(), 5000 * kPerMs);
  EXPECT_EQ(path().dropped_ms(), 4900);
}

// A microphone that stalls while the pictures go on is stood in for by silence up to a little
// before the picture; when its sound comes back it goes where it came back, whether its stamps
// went on counting its samples (they fell behind by the stall), began before the stall, or
// followed the time of capture. Either way no sound is lost and the time line stays whole.
TEST_F(AudioPathTest, SoundAfterAStallGoesWhereItCameBack) {
  const struct {
    const char* name;
    int64_t stamps[3];
    bool fell_behind;
  } kCases[] = {
      {"stamps count the samples", {100, 200, 300}, true},
      {"a buffer from before the stall, then stamps of capture", {100, 1100, 1200}, false},
      {"stamps of capture", {1000, 1100, 1200}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NewAttempt();
    page_.Clear();
    RecordFirstBuffer();

    Wait(900);
    OnWorker([&] {
      path().FillLostAudio(1000);
      path().FillLostAudio(1000);
    });
    EXPECT_EQ(path().queued_samples(), 500 * kPerMs);
    EXPECT_EQ(path().dropped_ms(), 400);
    EXPECT_NE(
        Tty().find("the microphone has delivered nothing for 900 ms: silence stands in for it"),
        std::string::npos);

    for (const int64_t stamp : c.stamps) {
      Wait(kBufferMs);
      Deliver(stamp);
    }
    // 1300 ms of sound and silence, completed to a whole frame.
    EXPECT_EQ(RunsOf(TakeAll()), (Runs{{kSound, kBufferSamples},
                                       {0, 900 * kPerMs},
                                       {kSound, 3 * kBufferSamples},
                                       {0, kFrameSamples - 1300 * kPerMs % kFrameSamples}}));
    EXPECT_EQ(path().dropped_ms(), 900);
    const bool line = Tty().find(
                          "the microphone's time stamps fell 900 ms behind in the stall: "
                          "its sound goes on at 1100 ms") != std::string::npos;
    EXPECT_EQ(line, c.fell_behind);
  }
}

// A buffer of another format than the first posts its error; the path goes on as one whose
// microphone was lost: later buffers are not taken, silence stands in and a stop is reached at
// once.
TEST_F(AudioPathTest, ChangedFormatEndsTheSoundWithAnError) {
  const struct {
    const char* name;
    int rate;
    int channels;
  } kCases[] = {{"channels", kRate, 1}, {"rate", 44100, kChannels}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NewAttempt();
    page_.Clear();
    RecordFirstBuffer();
    Wait(kBufferMs);
    Deliver(100, kSound, c.rate, c.channels);
    EXPECT_EQ(Errors(), std::vector<std::string>{"got invalid audio buffer"});
    EXPECT_FALSE(track().stats().request_pending);
    Wait(kBufferMs);
    Deliver(200);
    EXPECT_EQ(path().queued_samples(), kBufferSamples);

    OnWorker([&] { path().FillLostAudio(300); });
    EXPECT_EQ(path().queued_samples(), 300 * kPerMs);
    EXPECT_EQ(ScheduleStop(300, AudioPath::Side::kStopsToo), 320);
    EXPECT_EQ(events().stops_reached, 1);
    EXPECT_EQ(path().queued_samples(), 320 * kPerMs);
  }
}

// Once the pipeline refuses the file's growth nothing is queued, neither sound nor silence, while
// the sound still reaches its stop so that the stop completes.
TEST_F(AudioPathTest, RefusedMediaKeepsTheQueueEmpty) {
  RecordFirstBuffer();
  OnWorker([&] { path().RefuseMedia(); });
  EXPECT_EQ(path().queued_samples(), 0u);

  Wait(kBufferMs);
  Deliver(100);
  EXPECT_EQ(path().queued_samples(), 0u);
  EXPECT_EQ(ScheduleStop(250, AudioPath::Side::kStopsToo), 256);
  Wait(kBufferMs);
  Deliver(200);
  EXPECT_EQ(events().stops_reached, 1);
  OnWorker([&] {
    path().PadToStop();
    path().PadToWholeFrame();
  });
  EXPECT_EQ(path().queued_samples(), 0u);
  EXPECT_TRUE(Take().samples.empty());
}

}  // namespace
}  // namespace velmora_test
