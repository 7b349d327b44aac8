// Sound and picture of a recording stay together: a scene that flashes and beeps at the same
// instant once a second, played through a recording instance on the manual clock while the page
// pauses, replaces the main track or stops, the microphone stalls or ends, or the pipeline is held
// back as on a busy machine. The file is read back from outside: every beep must lie within 50 ms
// of its flash, and the sound must end within one audio frame of the last picture (and the codec's
// padding of its last block).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/av_sync.h"
#include "support/recorder_fixture.h"

namespace {

using velmora_test::kBufferMs;
using velmora_test::kChannels;
using velmora_test::kFrameMs;
using velmora_test::kOutput;
using velmora_test::kRate;

// How far a beep may lie from its flash.
constexpr double kMostOffset = 0.050;
// How far the sound may end from the last picture: the audio frame by which the stop time is
// rounded and the sound is written. Vorbis in WebM cannot say how much of its last block is
// padding, so a decoder plays up to half a long block more than was written.
constexpr double kAudioFrame = 1024.0 / kRate;
constexpr double kVorbisEndPadding = 1024.0 / kRate;
// The scene's first mark comes 600 ms into the case, clear of the recording's start, at an
// instant when both tracks deliver.
constexpr int64_t kSceneLeadMs = 600;

class RecordingSyncTest : public velmora_test::RecorderTest {
 protected:
  void BeginCase() {
    Reload();
    origin_ms_ = clock_.NowMilliseconds();
  }
  // Milliseconds since the case began: the scene's one clock, which both tracks show.
  int64_t CaseMs() const { return clock_.NowMilliseconds() - origin_ms_; }
  void PlayTo(int64_t case_ms) { Play(case_ms - CaseMs()); }

  void DeliverMainFrame() override {
    video_->DeliverFrame(video_ms_ / 1000.0, main_size_,
                         velmora_test::SyncPictureLuma(CaseMs() - kSceneLeadMs), 128, 128);
  }
  // A microphone hands on each buffer once its last sample is captured, stamped with the time
  // of its first.
  void DeliverAudioBuffer() override {
    if (audio_ms_ < kBufferMs) return;
    const int64_t first_sample = (CaseMs() - kBufferMs - kSceneLeadMs) * kRate / 1000;
    audio_->DeliverBuffer(
        (audio_ms_ - kBufferMs) / 1000.0,
        velmora_test::SyncTone(first_sample, kRate * kBufferMs / 1000, kRate, kChannels), kRate,
        kChannels);
  }

  // Sends a command and plays on until its reply has come.
  void SendAndWait(const std::string& type, const pp::Var& data) {
    Send(type, data);
    for (int i = 0; i < 50 && Replies(type).empty(); ++i) Play(20);
    ASSERT_EQ(Replies(type), std::vector<std::string>{"false"}) << type;
  }

  int64_t origin_ms_ = 0;
};

TEST_F(RecordingSyncTest, EveryBeepLiesWithItsFlashAndTheEndsMeet) {
  using Script = std::function<void()>;
  const Script start = [this] { StartRecording(); };
  // The microphone delivers nothing from 1.9 s to 3.9 s. Its sound after that carries the time it
  // was captured, or, as a microphone that counts its samples stamps it, the stamps that would have
  // followed on from the sound before the stall.
  const auto microphone_stall = [this](bool stamps_fall_behind) -> Script {
    return [this, stamps_fall_behind] {
      PlayTo(1900);
      audio_on_ = false;
      PlayTo(3900);
      audio_on_ = true;
      if (stamps_fall_behind) audio_ms_ -= 2000;
    };
  };
  const struct {
    const char* name;
    Script start;
    Script script;  // what happens after the start, before the stop at `stop_ms`
    int64_t stop_ms;
    // The marks (seconds of the scene) whose beep must be in the file with its flash; those that
    // may be missing, as their pictures may be; any other beep must not be in the file.
    std::vector<int> expected;
    std::vector<int> excused;
    // Why the row does not hold yet; empty when it does.
    const char* known_failure = "";
  } cases[] = {
      {"quiet", start, [] {}, 6400, {0, 1, 2, 3, 4, 5}, {}},
      // The screen's first picture comes 60 ms after the microphone's first buffer was captured.
      {"picture starts late",
       [this] {
         video_on_ = false;
         Send("start", StartData());
         audio_on_ = true;
         PlayTo(160);
         video_on_ = true;
         for (int i = 0; i < 20 && Replies("start").empty(); ++i) Play(20);
         ASSERT_EQ(Replies("start"), std::vector<std::string>{"false"});
       },
       [] {},
       6400,
       {0, 1, 2, 3, 4, 5},
       {}},
      {"pause and resume",
       start,
       [this] {
         PlayTo(2100);
         SendAndWait("pause", pp::VarDictionary());
         PlayTo(4100);
         SendAndWait("resume", pp::VarDictionary());
       },
       7400,
       {0, 1, 4, 5, 6},
       {}},
      // The file ends 60 ms into a beep.
      {"stop", start, [] {}, 5660, {0, 1, 2, 3, 4, 5}, {}},
      {"replaceTracks",
       start,
       [this] {
         PlayTo(2300);
         auto second = std::make_unique<stand_in::ScriptedVideoTrack>();
         SendAndWait("replaceTracks", velmora_test::Dict({{"videoTrack", second->var()}}));
         std::swap(video_, second);
         // A time line of its own, its pictures at the same instants of the scene.
         video_ms_ = 50000 + video_ms_ % kFrameMs;
       },
       6400,
       {0, 1, 2, 3, 4, 5},
       {}},
      {"microphone stalls", start, microphone_stall(false), 6400, {0, 1, 4, 5}, {}},
      {"microphone stalls, its stamps fall behind",
       start,
       microphone_stall(true),
       6400,
       {0, 1, 4, 5},
       {}},
      {"microphone ends",
       start,
       [this] {
         PlayTo(3100);
         audio_->End();
         audio_on_ = false;
       },
       6400,
       {0, 1, 2},
       {}},
      {"pipeline held back",
       start,
       [this] {
         PlayTo(1900);
         instance_->set_pipeline_held_for_testing(true);
         PlayTo(3400);
         instance_->set_pipeline_held_for_testing(false);
       },
       6400,
       {0, 1, 3, 4, 5},
       {2}},
  };
  std::string known_failures;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.known_failure != '\0') {
      known_failures += std::string(c.name) + ": " + c.known_failure + "; ";
      continue;
    }
    BeginCase();
    c.start();
    c.script();
    PlayTo(c.stop_ms);
    StopAndProbe();
    const velmora_test::SyncMarks marks = velmora_test::ReadSyncMarks(storage_.Host(kOutput));
    ASSERT_EQ(marks.error, "");
    const std::vector<velmora_test::SyncPair> pairs = velmora_test::PairBeepsWithFlashes(marks);
    std::vector<int> found;
    for (const auto& pair : pairs) {
      const int code = pair.beep.code;
      const bool expected = std::count(c.expected.begin(), c.expected.end(), code) > 0;
      const bool excused = std::count(c.excused.begin(), c.excused.end(), code) > 0;
      EXPECT_TRUE(expected || excused) << "beep " << code << " at " << pair.beep.time;
      if (expected) {
        EXPECT_TRUE(pair.paired) << "beep " << code << " at " << pair.beep.time;
      }
      if (pair.paired) {
        EXPECT_LE(std::fabs(pair.offset), kMostOffset)
            << "beep " << code << " at " << pair.beep.time;
      }
      if (expected) found.push_back(code);
    }
    EXPECT_EQ(found, c.expected);
    const double end_difference = marks.sound_end - marks.last_picture;
    EXPECT_GE(end_difference, -kAudioFrame)
        << "last picture " << marks.last_picture << ", sound to " << marks.sound_end;
    EXPECT_LE(end_difference, kAudioFrame + kVorbisEndPadding)
        << "last picture " << marks.last_picture << ", sound to " << marks.sound_end;
    std::printf("%s: largest beep offset %.1f ms, sound ends %.1f ms after the last picture\n",
                c.name, 1000 * velmora_test::LargestOffset(pairs), 1000 * end_difference);
  }
  if (!known_failures.empty()) GTEST_SKIP() << "known failures: " << known_failures;
}

}  // namespace
