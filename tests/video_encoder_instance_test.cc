// The recording instance in this process, driven like a page would drive it, with scripted tracks
// on the manual clock: message shapes and refusals, the start and the recorder set-up, status
// reports, stop, pause and resume, track replacement, forced stops with the silence fill, the
// camera overlay and the flush frames. Recordings are read back with ffprobe.
#include "video_encoder_instance.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "encoding_thread_writer.h"
#include "ppapi/c/pp_errors.h"
#include "ppapi/cpp/module.h"
#include "ppapi/cpp/var_dictionary.h"
#include "stand_in/clock.h"
#include "stand_in/page.h"
#include "stand_in/scripted_track.h"
#include "stand_in/terminal.h"
#include "support/media_fixture.h"
#include "support/recorder_fixture.h"

namespace {

using velmora::VideoEncoderInstance;
using velmora_test::Command;
using velmora_test::Dict;
using velmora_test::kBufferMs;
using velmora_test::kChannels;
using velmora_test::kFrameMs;
using velmora_test::kMainSize;
using velmora_test::kOutput;
using velmora_test::kPrefix;
using velmora_test::kRate;
using velmora_test::RecorderTest;
using velmora_test::VideoFrameTimes;

// An I420 picture of noise, which the encoder cannot make small.
std::vector<uint8_t> NoiseI420(const pp::Size& size) {
  std::vector<uint8_t> picture(static_cast<size_t>(size.width()) * size.height() * 3 / 2);
  uint32_t state = 1;
  for (uint8_t& byte : picture) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return picture;
}

TEST_F(RecorderTest, RecordsVideoAndAudioIntoAWebmFile) {
  StartRecording();
  Play(2000);
  const Json::Value probe = StopAndProbe();
  ASSERT_FALSE(probe.isNull());
  const Json::Value video = velmora_test::ProbeStream(probe, "video");
  const Json::Value audio = velmora_test::ProbeStream(probe, "audio");
  EXPECT_EQ(video["codec_name"].asString(), "vp8");
  EXPECT_EQ(video["width"].asInt(), 160);
  EXPECT_EQ(video["height"].asInt(), 120);
  EXPECT_EQ(audio["codec_name"].asString(), "vorbis");
  EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), 2.0, 0.15);
  // With a live audio track the stop lies on a whole audio frame of 1024 samples: at 48000 Hz,
  // 48 samples a millisecond: the stop time is a whole number of frames over 48, truncated.
  const std::vector<int64_t> stops = ScheduledStops();
  ASSERT_EQ(stops.size(), 1u);
  const int64_t frames = (stops[0] * 48 + 1023) / 1024;
  EXPECT_EQ(stops[0], frames * 1024 / 48);
  int status = -1;
  EXPECT_EQ(velmora_test::DecodeErrors(storage_.Host(kOutput), &status), "");
}

TEST_F(RecorderTest, MalformedMessagesAreOnlyLogged) {
  page_.Clear();
  pp::VarDictionary no_data = Dict({{"type", pp::Var("stop")}});
  const struct {
    pp::Var message;
    std::string console;
  } cases[] = {
      {pp::Var("start"), "Got non-dict message"},
      {pp::Var(3), "Got non-dict message"},
      {pp::VarArray(), "Got non-dict message"},
      {no_data, "Invalid message format"},
      {Command("stop", pp::Var(false)), "Invalid message format"},
      {Dict({{"type", pp::Var(4)}, {"data", pp::VarDictionary()}}), "Invalid message format"},
      {Command("Start", pp::VarDictionary()), "unknown message type"},
      {Command("flush", pp::VarDictionary()), "unknown message type"},
  };
  for (const auto& c : cases) {
    page_.Clear();
    instance_->HandleMessage(c.message);
    ASSERT_TRUE(clock_.Settle());
    ASSERT_EQ(page_.console().size(), 1u) << c.console;
    EXPECT_EQ(page_.console()[0].level, PP_LOGLEVEL_ERROR);
    EXPECT_EQ(page_.console()[0].text, kPrefix + c.console);
    EXPECT_TRUE(page_.messages().empty()) << c.console;
  }
  // Nothing is reported before a recording starts.
  ASSERT_TRUE(clock_.Advance(1500));
  EXPECT_TRUE(States().empty());
}

TEST_F(RecorderTest, RefusalsBeforeARecordingAndAStartAfterThem) {
  page_.Clear();
  Send("stop", pp::VarDictionary());
  Send("pause", pp::VarDictionary());
  Send("replaceTracks", Dict({{"videoTrack", video_->var()}}));
  Send("resume", pp::VarDictionary());
  EXPECT_EQ(Replies("stop"), std::vector<std::string>{"cannot stop in this state"});
  EXPECT_EQ(Replies("pause"), std::vector<std::string>{"cannot pause, not recording"});
  EXPECT_EQ(Replies("replaceTracks"),
            std::vector<std::string>{"replaceTracks only possible in paused or recording state"});
  EXPECT_TRUE(Replies("resume").empty());
  EXPECT_EQ(ConsoleTexts().back(), std::string(kPrefix) + "cannot resume, not paused");
  EXPECT_EQ(page_.console().back().level, PP_LOGLEVEL_LOG);

  const struct {
    std::function<void(pp::VarDictionary&)> change;
    std::string reply;
  } cases[] = {
      {[](pp::VarDictionary& d) {
         d.Set("crop", Dict({{"top", pp::Var(0)}, {"left", pp::Var(0)}, {"width", pp::Var(64)}}));
       },
       "invalid crop supplied"},
      {[](pp::VarDictionary& d) {
         d.Set("crop", Dict({{"top", pp::Var("0")},
                             {"left", pp::Var(0)},
                             {"width", pp::Var(64)},
                             {"height", pp::Var(48)}}));
       },
       "invalid crop supplied"},
      {[](pp::VarDictionary& d) { d.Delete("videoTrack"); }, "invalid videoTrack supplied"},
      {[](pp::VarDictionary& d) { d.Set("videoTrack", pp::Var("screen")); },
       "invalid videoTrack supplied"},
      {[this](pp::VarDictionary&) { video_->RefuseNextConfigure(PP_ERROR_FAILED); },
       "configure video failed"},
      {[this](pp::VarDictionary&) { audio_->RefuseNextConfigure(PP_ERROR_FAILED); },
       "configure audio failed"},
      {[this](pp::VarDictionary&) { cam_->RefuseNextConfigure(PP_ERROR_FAILED); },
       "configure cam video failed"},
  };
  for (const auto& c : cases) {
    page_.Clear();
    pp::VarDictionary data = StartData(true, true);
    c.change(data);
    Send("start", data);
    EXPECT_EQ(Replies("start"), std::vector<std::string>{c.reply});
    EXPECT_TRUE(States().empty()) << c.reply;  // still inactive: no state change
  }

  // The tracks of the refused attempts are handed again, with requests of those attempts still
  // out on them: the accepted start records all the same.
  page_.Clear();
  Send("start", StartData(true, false));
  EXPECT_TRUE(Replies("start").empty());
  ASSERT_EQ(States().size(), 1u);
  const pp::VarDictionary first = States()[0];
  EXPECT_EQ(first.Get("state").AsString(), "inactive");
  EXPECT_EQ(first.Get("time").AsDouble(), 0.0);
  EXPECT_EQ(first.Get("droppedAudioTime").AsDouble(), 0.0);
  EXPECT_EQ(first.Get("fps").AsDouble(), -1.0);
  EXPECT_FALSE(first.HasKey("recordingResolution"));
  Send("start", StartData());
  EXPECT_EQ(Replies("start"), std::vector<std::string>{"encoder not ready"});

  audio_on_ = true;
  for (int i = 0; i < 20 && Replies("start").size() < 2; ++i) Play(20);
  EXPECT_EQ(Replies("start"), (std::vector<std::string>{"encoder not ready", "false"}));
  Play(1000);
  const Json::Value probe = StopAndProbe();
  EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), 1.0, 0.15);
  EXPECT_TRUE(page_.DataOfType("error").empty()) << Tty();
  Send("start", StartData());
  EXPECT_EQ(Replies("start").back(), "encoder not ready");
}

TEST_F(RecorderTest, StatusReportsTwiceASecondWithTheirKeys) {
  page_.Clear();
  Send("start", StartData(false));
  for (int i = 0; i < 10 && Replies("start").empty(); ++i) Play(20);
  ASSERT_EQ(Replies("start"), std::vector<std::string>{"false"});
  const size_t at_start = States().size();
  ASSERT_EQ(StateTexts(), (std::vector<std::string>{"inactive", "recording"}));
  const pp::VarDictionary recording = States()[1];
  EXPECT_EQ(recording.Get("time").AsDouble(), 0.0);
  const pp::VarDictionary resolution(recording.Get("recordingResolution"));
  EXPECT_EQ(resolution.Get("width").AsInt(), 160);
  EXPECT_EQ(resolution.Get("height").AsInt(), 120);

  Play(2000);
  const std::vector<pp::VarDictionary> states = States();
  ASSERT_EQ(states.size(), at_start + 4);
  for (size_t i = at_start; i < states.size(); ++i) {
    EXPECT_EQ(states[i].Get("state").AsString(), "recording");
    EXPECT_NEAR(states[i].Get("time").AsDouble(), 0.5 * (i - at_start + 1), 0.03);
    EXPECT_EQ(states[i].Get("droppedAudioTime").AsDouble(), 0.0);
    EXPECT_NEAR(states[i].Get("fps").AsDouble(), 25.0, 0.01);
    EXPECT_TRUE(states[i].HasKey("recordingResolution"));
  }
  // "stop" reports at once although the text stays "recording".
  const size_t before_stop = States().size();
  Send("stop", pp::VarDictionary());
  EXPECT_EQ(States().size(), before_stop + 1);
  EXPECT_EQ(StateTexts().back(), "recording");
  // Without audio the stop is the last frame's time, unrounded: frames come every 40 ms.
  const std::vector<int64_t> stops = ScheduledStops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0] % kFrameMs, 0);
  EXPECT_NEAR(stops[0], 2000, 60);
}

TEST_F(RecorderTest, CropSetsTheRecordingSizeAndACropThatDoesNotFitIsRefused) {
  pp::VarDictionary data = StartData(false);
  data.Set("crop", Dict({{"top", pp::Var(20.7)},
                         {"left", pp::Var(40)},
                         {"width", pp::Var(120)},
                         {"height", pp::Var(100)}}));
  Send("start", data);
  for (int i = 0; i < 10 && Replies("start").empty(); ++i) Play(20);
  ASSERT_EQ(Replies("start"), std::vector<std::string>{"false"});
  const pp::VarDictionary resolution(States().back().Get("recordingResolution"));
  EXPECT_EQ(resolution.Get("width").AsInt(), 120);
  EXPECT_EQ(resolution.Get("height").AsInt(), 100);
  Play(400);
  const Json::Value video = velmora_test::ProbeStream(StopAndProbe(), "video");
  EXPECT_EQ(video["width"].asInt(), 120);
  EXPECT_EQ(video["height"].asInt(), 100);
}

TEST_F(RecorderTest, InvalidCropAndFailedSetUpAreErrorsThatStartNothing) {
  const struct {
    std::function<void(pp::VarDictionary&)> change;
    std::string error;
  } cases[] = {
      {[](pp::VarDictionary& d) {
         // clang-format off
         d.Set("crop", Dict({{"top", pp::Var(0)}, {"left", pp::Var(41)}, {"width", pp::Var(120)},
                             {"height", pp::Var(100)}}));
       },
       "invalid_crop"},
      {[](pp::VarDictionary& d) {
         d.Set("crop", Dict({{"top", pp::Var(0)}, {"left", pp::Var(0)}, {"width", pp::Var(-20)},
                             // clang-format on
                             {"height", pp::Var(100)}}));
       },
       "invalid_crop"},
      {[](pp::VarDictionary& d) { d.Set("codec", pp::Var("no-such-encoder")); },
       "recorder_setup_error"},
      {[](pp::VarDictionary& d) { d.Set("filename", pp::Var("/tmp/outside.webm")); },
       "recorder_setup_error"},
      {[](pp::VarDictionary& d) { d.Delete("filename"); }, "recorder_setup_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Reload();
    pp::VarDictionary data = StartData(true);
    c.change(data);
    Send("start", data);
    audio_on_ = true;
    Play(1000);
    std::vector<std::string> errors;
    for (const pp::Var& e : page_.DataOfType("error")) errors.push_back(e.AsString());
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
    EXPECT_TRUE(Replies("start").empty());
    EXPECT_EQ(StateTexts(), std::vector<std::string>{"inactive"});
    // The paths stop taking media from the tracks, and nothing of it piles up.
    EXPECT_EQ(video_->stats().out, 0);
    EXPECT_EQ(audio_->stats().out, 0);
    Send("stop", pp::VarDictionary());
    EXPECT_EQ(Replies("stop"), std::vector<std::string>{"cannot stop in this state"});
  }
}

TEST_F(RecorderTest, PauseLeavesTheTimeOutAndResumeGoesOn) {
  StartRecording();
  Play(1000);
  Send("pause", pp::VarDictionary());
  EXPECT_EQ(StateTexts().back(), "recording");  // Pausing
  for (int i = 0; i < 25 && Replies("pause").empty(); ++i) Play(20);
  ASSERT_EQ(Replies("pause"), std::vector<std::string>{"false"});
  EXPECT_EQ(StateTexts().back(), "paused");
  EXPECT_FALSE(TtyHas("force stopping"));
  const double paused_time = States().back().Get("time").AsDouble();
  EXPECT_NEAR(paused_time, 1.0, 0.15);
  Send("pause", pp::VarDictionary());
  EXPECT_EQ(Replies("pause").back(), "cannot pause, not recording");

  // The tracks go on while paused; none of it is recorded and the clock stands still.
  const size_t reports = States().size();
  Play(3000);
  EXPECT_EQ(States().size(), reports);
  Send("resume", pp::VarDictionary());
  EXPECT_EQ(Replies("resume"), std::vector<std::string>{"false"});
  EXPECT_EQ(StateTexts().back(), "recording");
  EXPECT_EQ(States().back().Get("time").AsDouble(), paused_time);
  EXPECT_TRUE(TtyHas("resuming after a pause of 3"));
  Play(1000);
  const Json::Value probe = StopAndProbe();
  EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), 2.0, 0.15);
  EXPECT_NEAR(velmora_test::CountAudioSamples(storage_.Host(kOutput)) / double(kRate), 2.0, 0.15);
  // The frames go on without a gap across the pause.
  const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
  ASSERT_GT(times.size(), 40u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i] - times[i - 1], 0.1) << i;
}

TEST_F(RecorderTest, QuickPauseAndResumeKeepOneStatusRhythmAndTheirOwnForceTimers) {
  StartRecording(false);
  Play(1000);
  Send("pause", pp::VarDictionary());
  Play(100);
  ASSERT_EQ(Replies("pause"), std::vector<std::string>{"false"});
  Send("resume", pp::VarDictionary());
  // A second pause that the stalled track cannot reach: its own force timer ends it after 500 ms,
  // not the first pause's timer, which fires 400 ms after the first pause.
  video_on_ = false;
  Play(100);
  Send("pause", pp::VarDictionary());
  Play(400);
  EXPECT_EQ(Replies("pause").size(), 1u);
  EXPECT_FALSE(TtyHas("force stopping"));
  Play(120);
  EXPECT_EQ(Replies("pause"), (std::vector<std::string>{"false", "false"}));
  EXPECT_TRUE(TtyHas("force stopping"));

  // One report every 500 ms while recording, however often the state came back to it.
  Send("resume", pp::VarDictionary());
  video_on_ = true;
  const size_t reports = States().size();
  Play(2000);
  EXPECT_EQ(States().size(), reports + 4);
  // The track's request that the forced stop overtook comes back after the resume; the path
  // asks for frames again and the recording goes on.
  StopAndProbe();
  const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
  ASSERT_FALSE(times.empty());
  EXPECT_GT(times.back(), 2.9);
  EXPECT_TRUE(TtyHas("discarding frame"));
}

TEST_F(RecorderTest, ReplaceTracksWhileRecordingAndWhilePaused) {
  StartRecording();
  Play(1000);
  auto replacement = std::make_unique<stand_in::ScriptedVideoTrack>();
  Send("replaceTracks", pp::VarDictionary());
  EXPECT_EQ(Replies("replaceTracks"), std::vector<std::string>{"videoTrack parameter missing"});
  Send("replaceTracks", Dict({{"videoTrack", replacement->var()}}));
  EXPECT_EQ(Replies("replaceTracks").size(), 1u);  // the reply follows the switch
  const size_t reports = States().size();
  // The old track delivers up to the stop time; then the new one, with its own time line.
  for (int i = 0; i < 25 && Replies("replaceTracks").size() < 2; ++i) Play(20);
  ASSERT_EQ(Replies("replaceTracks").back(), "false");
  EXPECT_TRUE(TtyHas("setting video track to replacement"));
  EXPECT_EQ(replacement->stats().configures, 1);
  std::swap(video_, replacement);
  video_ms_ = 50000;
  Play(1000);
  EXPECT_TRUE(TtyHas("first frame of replaced track, offsetting with "));
  EXPECT_EQ(StateTexts()[reports - 1], "recording");  // no state change for a replacement

  Send("pause", pp::VarDictionary());
  Play(200);
  ASSERT_EQ(Replies("pause"), std::vector<std::string>{"false"});
  auto third = std::make_unique<stand_in::ScriptedVideoTrack>();
  Send("replaceTracks", Dict({{"videoTrack", third->var()}}));
  EXPECT_EQ(Replies("replaceTracks").back(), "false");  // at once while paused
  EXPECT_EQ(third->stats().configures, 0);              // the switch waits for "resume"
  std::swap(video_, third);
  video_ms_ = 7000;
  Send("resume", pp::VarDictionary());
  EXPECT_EQ(video_->stats().configures, 1);
  Play(1000);
  const Json::Value probe = StopAndProbe();
  EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), 3.0, 0.2);
  const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
  ASSERT_GT(times.size(), 60u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i] - times[i - 1], 0.15) << i;
  EXPECT_TRUE(page_.DataOfType("error").empty());
}

TEST_F(RecorderTest, AStalledAudioTrackIsForcedAndFilledWithSilence) {
  StartRecording();
  Play(1000);
  audio_on_ = false;
  Play(500);
  Send("stop", pp::VarDictionary());
  Play(5800);
  EXPECT_TRUE(Replies("stop").empty());
  EXPECT_FALSE(TtyHas("force stopping"));
  Play(300);
  ASSERT_EQ(Replies("stop"), std::vector<std::string>{"false"});
  const std::string tty = Tty();
  EXPECT_NE(tty.find("force stopping"), std::string::npos);
  EXPECT_NE(tty.find("padding with silence "), std::string::npos);
  EXPECT_EQ(StateTexts().back(), "closed");
  const double video = VideoFrameTimes(storage_.Host(kOutput)).back();
  const double audio = velmora_test::CountAudioSamples(storage_.Host(kOutput)) / double(kRate);
  EXPECT_NEAR(video, 1.5, 0.1);
  EXPECT_NEAR(audio, video, 0.1);
}

TEST_F(RecorderTest, AfterAForcedPauseTheAudioIsTakenAgainOnResume) {
  StartRecording();
  Play(1000);
  audio_on_ = false;
  Send("pause", pp::VarDictionary());
  Play(600);
  ASSERT_EQ(Replies("pause"), std::vector<std::string>{"false"});
  EXPECT_TRUE(TtyHas("force stopping"));
  // The buffer request that the forced stop overtook is still out on the track when "resume"
  // opens a new chain; its buffer starts that chain instead of being refused.
  Send("resume", pp::VarDictionary());
  audio_on_ = true;
  Play(1000);
  StopAndProbe();
  EXPECT_TRUE(page_.DataOfType("error").empty()) << Tty();
  const double video = VideoFrameTimes(storage_.Host(kOutput)).back();
  const double audio = velmora_test::CountAudioSamples(storage_.Host(kOutput)) / double(kRate);
  EXPECT_NEAR(video, 2.0, 0.15);
  EXPECT_NEAR(audio, video, 0.15);
}

TEST_F(RecorderTest, FailedRequestsAreReportedAndTheStopStillCloses) {
  cam_size_ = pp::Size(64, 48);
  StartRecording(true, true);
  Play(500);
  video_->FailNextRequest(PP_ERROR_FAILED);
  cam_->FailNextRequest(PP_ERROR_NOMEMORY);
  audio_->FailNextRequest(PP_ERROR_FAILED);
  Play(500);
  std::vector<std::string> errors;
  for (const pp::Var& e : page_.DataOfType("error")) errors.push_back(e.AsString());
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"GetCamFrame failed, pp_error: -8",
                                              "GetFrame failed, pp_error: -2"}));
  const std::vector<std::string> console = ConsoleTexts();
  EXPECT_NE(std::find(console.begin(), console.end(),
                      std::string(kPrefix) + "GetBuffer failed, pp_error: -2"),
            console.end());
  // Both paths have ended; the force timer completes the stop.
  const auto replacement = std::make_unique<stand_in::ScriptedVideoTrack>();
  replacement->RefuseNextConfigure(PP_ERROR_FAILED);
  Send("replaceTracks", Dict({{"videoTrack", replacement->var()}}));
  Play(600);
  EXPECT_EQ(page_.DataOfType("error").back().AsString(),
            "configure replacement video failed, pp_error: -2");
  EXPECT_EQ(Replies("replaceTracks").size(), 0u);
  const Json::Value probe = StopAndProbe();
  EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), 0.5, 0.15);
}

TEST_F(RecorderTest, AnAudioGapIsFilledWithSilenceAndReported) {
  StartRecording();
  Play(1000);
  audio_on_ = false;
  Play(300);
  audio_on_ = true;
  Play(700);
  const pp::VarDictionary last = States().back();
  EXPECT_NEAR(last.Get("droppedAudioTime").AsDouble(), 0.3, 0.001);
  EXPECT_TRUE(TtyHas("dropped 28800 samples (300 ms) of audio samples"));
  StopAndProbe();
  const double audio = velmora_test::CountAudioSamples(storage_.Host(kOutput)) / double(kRate);
  EXPECT_NEAR(audio, 2.0, 0.1);
}

TEST_F(RecorderTest, CameraOverlayAndTriggerModeWhileTheMainTrackStalls) {
  cam_size_ = pp::Size(320, 240);
  StartRecording(false, true);
  EXPECT_TRUE(TtyHas("re-configureing cam to 48x36\n"));
  EXPECT_EQ(cam_->configured_size(), pp::Size(48, 36));
  Play(1000);
  video_on_ = false;
  Play(2000);
  EXPECT_TRUE(TtyHas("enabling cam trigger mode"));
  video_on_ = true;
  Play(500);
  StopAndProbe();
  const std::string host = storage_.Host(kOutput);
  const std::vector<double> times = VideoFrameTimes(host);
  // The last main frame came at 1.0 s; the tick at 2.5 s is the first to find a stall longer
  // than 1000 ms, and from then on every camera frame re-adds the last main frame.
  size_t gaps = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] - times[i - 1] > 0.05) {
      ++gaps;
      EXPECT_NEAR(times[i - 1], 1.0, 0.01);
      EXPECT_NEAR(times[i], 2.5, 0.05);
    }
  }
  EXPECT_EQ(gaps, 1u);
  EXPECT_NEAR(times.back(), 3.5, 0.15);
  const velmora_test::RgbPicture picture = velmora_test::DecodePicture(host, 10);
  ASSERT_EQ(picture.width, 160);
  // The bright camera picture in the bottom right corner, the darker main picture elsewhere.
  const uint32_t corner = picture.At(150, 110);
  const uint32_t main = picture.At(20, 20);
  EXPECT_GT(corner & 0xff, (main & 0xff) + 60);
}

// A camera that can give no overlay (a recording too small to hold one, a camera whose path
// ended before its size was known) leaves the recording to go on without it, instead of waiting
// for it before the first picture for ever.
TEST_F(RecorderTest, ARecordingWithNoRoomForTheCameraGoesOnWithoutIt) {
  const struct {
    const char* name;
    bool tiny_crop;  // else the camera's configure fails, before its size is known
    const char* line;
  } cases[] = {
      {"a 12x12 crop", true,
       "the camera overlay would be 0x0 in a 12x12 recording: recording without the camera\n"},
      {"a camera whose overlay configure fails", false, "cam video configure failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    pp::VarDictionary data = StartData(false, true);
    if (c.tiny_crop) {
      data.Set("crop", Dict({{"top", pp::Var(0)},
                             {"left", pp::Var(0)},
                             {"width", pp::Var(12)},
                             {"height", pp::Var(12)}}));
    } else {
      cam_->FailNextConfigure(PP_ERROR_FAILED);
    }
    Send("start", data);
    cam_on_ = true;
    for (int i = 0; i < 20 && Replies("start").empty(); ++i) Play(20);
    ASSERT_EQ(Replies("start"), std::vector<std::string>{"false"});
    std::string said = Tty();
    for (const pp::Var& e : page_.DataOfType("error")) said += e.AsString() + "\n";
    EXPECT_NE(said.find(c.line), std::string::npos) << said;
    Play(1000);
    const Json::Value video = velmora_test::ProbeStream(StopAndProbe(), "video");
    EXPECT_GE(VideoFrameTimes(storage_.Host(kOutput)).size(), 20u);
    EXPECT_EQ(video["width"].asInt(), c.tiny_crop ? 12 : kMainSize.width());
  }
}

TEST_F(RecorderTest, WithoutACameraAStallReAddsTheLastFrame) {
  StartRecording(false);
  Play(1000);
  video_on_ = false;
  Play(2600);
  video_on_ = true;
  Play(400);
  StopAndProbe();
  const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
  ASSERT_FALSE(times.empty());
  // The last frame came at 1.0 s; the tick at 3.5 s is the first to find a stall longer than
  // 2000 ms, and re-adds it 500 ms before the tick. Nothing else fills the stall.
  std::vector<double> in_stall;
  for (double t : times) {
    if (t > 1.01 && t < 3.6) in_stall.push_back(t);
  }
  ASSERT_EQ(in_stall.size(), 1u);
  EXPECT_NEAR(in_stall[0], 3.0, 0.03);
}

// A camera that ends (unplugged) or fails a request ends its path with one error, instead of one
// for every main frame that asks it again. When the main track stalls after that, the last main
// frame is re-added as without a camera, since no camera frame can drive the recording.
TEST_F(RecorderTest, ACameraThatFailsEndsItsPathWithOneError) {
  const struct {
    const char* name;
    bool ends;  // else one request fails and the camera goes on delivering
  } cases[] = {
      {"the camera ends", true},
      {"a camera request fails", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    video_on_ = true;
    StartRecording(false, true);
    Play(500);
    if (c.ends) {
      cam_->End();
      cam_on_ = false;
    } else {
      cam_->FailNextRequest(PP_ERROR_FAILED);
    }
    Play(1500);
    std::vector<std::string> errors;
    for (const pp::Var& e : page_.DataOfType("error")) errors.push_back(e.AsString());
    EXPECT_EQ(errors, std::vector<std::string>{"GetCamFrame failed, pp_error: -2"});

    video_on_ = false;
    Play(3000);
    StopAndProbe();
    const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
    ASSERT_GE(times.size(), 2u);
    double longest = 0;
    for (size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
    // The first flush frame lies 1.5 to 2 s after the last main frame.
    EXPECT_GT(longest, 1.4);
    EXPECT_LT(longest, 2.1);
  }
}

TEST_F(RecorderTest, FramesOutOfOrderAreDroppedAndThePathGoesOn) {
  const struct {
    const char* name;
    std::vector<double> stamps;    // track time stamps of the frames, in delivery order
    std::vector<double> recorded;  // recording times of the frames in the file
    const char* line;              // the console line of the dropped frame, if any
  } cases[] = {
      {"first frame at 0", {5.0, 5.04}, {0, 0.04}, nullptr},
      // clang-format off
      {"equal time stamps", {5.0, 5.0, 5.04}, {0, 0.04},
       "timestamp 0 smaller than last 0, ignoring frame\n"},
      {"a later frame before the first", {5.0, 5.0, 5.04, 4.9, 5.08}, {0, 0.04, 0.08},
       "timestamp -100 smaller than last 40, ignoring frame\n"},
      {"a later frame before the last", {5.0, 5.08, 5.04, 5.12}, {0, 0.08, 0.12},
       // clang-format on
       "timestamp 40 smaller than last 80, ignoring frame\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    Send("start", StartData(false));
    video_on_ = false;
    for (double stamp : c.stamps) {
      video_->DeliverFrame(stamp, kMainSize, 90, 100, 150);
      ASSERT_TRUE(clock_.Advance(kFrameMs));
    }
    Send("stop", pp::VarDictionary());
    // The frame that reaches the stop time ends the video side.
    video_->DeliverFrame(c.stamps.back() + 1, kMainSize);
    ASSERT_TRUE(clock_.Advance(kFrameMs));
    EXPECT_EQ(Replies("stop"), std::vector<std::string>{"false"});
    EXPECT_TRUE(page_.DataOfType("error").empty()) << Tty();
    EXPECT_FALSE(TtyHas("force stopping"));
    if (c.line) {
      EXPECT_TRUE(TtyHas(c.line)) << Tty();
    }
    const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
    ASSERT_EQ(times.size(), c.recorded.size());
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], c.recorded[i], 0.002) << i;
  }
}

TEST_F(RecorderTest, PicturesOfAnotherSizeAreScaledIntoTheRecordingSize) {
  const struct {
    const char* name;
    bool replace;      // the new size comes with a replacement track
    pp::Size size;     // the new source's size
    int bar_x, bar_y;  // a point of the black bars around the scaled picture
  } cases[] = {
      {"the main track changes size", false, pp::Size(320, 180), 80, 4},
      {"the replacement track is of another size", true, pp::Size(64, 64), 4, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    main_size_ = kMainSize;
    main_y_ = 90;
    StartRecording(false);
    Play(1000);
    if (c.replace) {
      auto replacement = std::make_unique<stand_in::ScriptedVideoTrack>();
      Send("replaceTracks", Dict({{"videoTrack", replacement->var()}}));
      for (int i = 0; i < 25 && Replies("replaceTracks").empty(); ++i) Play(20);
      ASSERT_EQ(Replies("replaceTracks"), std::vector<std::string>{"false"});
      std::swap(video_, replacement);
      video_ms_ = 0;
    }
    main_size_ = c.size;
    main_y_ = 200;
    Play(1000);
    const Json::Value video = velmora_test::ProbeStream(StopAndProbe(), "video");
    EXPECT_EQ(video["width"].asInt(), 160);
    EXPECT_EQ(video["height"].asInt(), 120);
    EXPECT_TRUE(page_.DataOfType("error").empty()) << Tty();

    const std::string host = storage_.Host(kOutput);
    const std::vector<double> times = VideoFrameTimes(host);
    ASSERT_GT(times.size(), 45u);
    EXPECT_GT(times.back(), 1.9);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i] - times[i - 1], 0.15) << i;
    // The old source's picture before the change; the new one, scaled in, after it.
    const velmora_test::RgbPicture before = velmora_test::DecodePicture(host, 10);
    const velmora_test::RgbPicture after =
        velmora_test::DecodePicture(host, static_cast<int>(times.size()) - 3);
    ASSERT_EQ(after.width, 160);
    const int before_luma = (before.At(80, 60) >> 8) & 0xff;
    const int after_luma = (after.At(80, 60) >> 8) & 0xff;
    EXPECT_LT(before_luma, 140);
    EXPECT_GT(after_luma, 180);
    EXPECT_TRUE(velmora_test::ColorNear(after.At(c.bar_x, c.bar_y), 0x000000, 24))
        << std::hex << after.At(c.bar_x, c.bar_y);
  }
}

TEST_F(RecorderTest, AReplacementConfiguredAfterAForcedPauseDeliversAfterTheResume) {
  StartRecording(false);
  Play(1000);
  auto replacement = std::make_unique<stand_in::ScriptedVideoTrack>();
  // The new track's configure completes only well after the pause's 500 ms forced stop.
  replacement->DelayNextConfigure(2000);
  Send("replaceTracks", Dict({{"videoTrack", replacement->var()}}));
  for (int i = 0; i < 25 && Replies("replaceTracks").empty(); ++i) Play(20);
  ASSERT_EQ(Replies("replaceTracks"), std::vector<std::string>{"false"});
  std::swap(video_, replacement);
  video_ms_ = 0;
  Send("pause", pp::VarDictionary());
  Play(600);
  ASSERT_EQ(Replies("pause"), std::vector<std::string>{"false"});
  EXPECT_TRUE(TtyHas("force stopping"));
  Play(2000);
  Send("resume", pp::VarDictionary());
  Play(1000);
  StopAndProbe();
  EXPECT_TRUE(page_.DataOfType("error").empty()) << Tty();
  // The new track's frames after the resume: a second more than the one before the pause.
  const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
  ASSERT_GT(times.size(), 40u);
  EXPECT_GT(times.back(), 1.8);
  EXPECT_TRUE(TtyHas("first frame of replaced track, offsetting with "));
}

TEST_F(RecorderTest, EverySampleUpToTheStopIsWritten) {
  // Stops at times whose queued audio ends inside an audio frame of 1024 samples.
  const struct {
    const char* name;
    int64_t played_ms;
    bool audio_ends;  // the audio track has ended: the stop time is not rounded
  } cases[] = {
      {"live audio track", 2000, false},
      {"live audio track, a later stop", 2460, false},
      {"ended audio track", 2060, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    StartRecording();
    Play(c.played_ms);
    if (c.audio_ends) audio_->End();
    const Json::Value probe = StopAndProbe();
    const std::vector<int64_t> stops = ScheduledStops();
    ASSERT_EQ(stops.size(), 1u);
    const int64_t recorded = stops[0] * kRate / 1000;
    const int64_t samples = velmora_test::CountAudioSamples(storage_.Host(kOutput));
    EXPECT_GE(samples, recorded);
    EXPECT_LT(samples, recorded + 1024);
    // Picture and sound end together: the last picture lies before the stop, within a frame.
    // The muxer moves every stream later by the audio encoder's lead-in (the first picture,
    // recorded at 0, is a few ms into the file), so times count from the first picture.
    const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
    ASSERT_FALSE(times.empty());
    const double last = times.back() - times.front();
    EXPECT_LE(last, stops[0] / 1000.0 + 0.001);
    EXPECT_GT(last, stops[0] / 1000.0 - 2.0 * kFrameMs / 1000);
  }
}

TEST_F(RecorderTest, WithoutACameraPictureTheMainPictureGoesOnAlone) {
  cam_size_ = pp::Size(320, 240);
  Send("start", StartData(false, true));
  // The camera gives the picture that sizes the overlay, and then none.
  cam_->DeliverFrame(0, cam_size_, 200);
  for (int i = 0; i < 20 && Replies("start").empty(); ++i) Play(20);
  ASSERT_EQ(Replies("start"), std::vector<std::string>{"false"});
  Play(2000);
  // The pictures reach the file while recording, not only at the stop.
  const std::string host = storage_.Host(kOutput);
  EXPECT_GT(VideoFrameTimes(host).size(), 20u);
  cam_on_ = true;
  Play(1000);
  StopAndProbe();
  EXPECT_TRUE(page_.DataOfType("error").empty()) << Tty();
  const std::vector<double> times = VideoFrameTimes(host);
  ASSERT_GT(times.size(), 70u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i] - times[i - 1], 0.05) << i;
  // The main picture in the corner while the camera had no picture, the camera's after.
  const velmora_test::RgbPicture without = velmora_test::DecodePicture(host, 25);
  const velmora_test::RgbPicture with =
      velmora_test::DecodePicture(host, static_cast<int>(times.size()) - 3);
  ASSERT_EQ(without.width, 160);
  EXPECT_TRUE(velmora_test::ColorNear(without.At(150, 110), without.At(20, 20), 12))
      << std::hex << without.At(150, 110) << " " << without.At(20, 20);
  EXPECT_GT(with.At(150, 110) & 0xff, (with.At(20, 20) & 0xff) + 60);
}

}  // namespace

TEST_F(RecorderTest, TheMainTrackHasEveryFrameBackWhileItsPictureIsEncoded) {
  StartRecording(true, true);
  // Give the camera its overlay size, so that frames carry a camera picture from here on.
  for (int i = 0; i < 25 && !TtyHas("re-configureing cam"); ++i) Play(20);
  const int64_t dropped = video_->stats().dropped;
  for (int step = 0; step < 50; ++step) {
    Play(20);
    // The picture is a copy: neither the frame being encoded nor the last one is held.
    ASSERT_EQ(video_->stats().out, 0) << "step " << step;
  }
  EXPECT_EQ(video_->stats().dropped, dropped);
  const Json::Value probe = StopAndProbe();
  ASSERT_FALSE(probe.isNull());
  // Every frame offered while recording is in the file, in order, one frame time apart.
  const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
  ASSERT_GE(times.size(), 25u);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_NEAR(times[i] - times[i - 1], kFrameMs / 1000.0, 0.002) << "frame " << i;
  }
  EXPECT_TRUE(page_.DataOfType("error").empty());
}

// The recorder's set-up takes 400 ms on the manual clock. The main track goes on delivering
// meanwhile, and its pictures are recorded from the first one on, without a gap; a command sent
// during the set-up runs after it, as if the set-up had held the worker thread up: the page sees
// the same messages, in the same order.
TEST_F(RecorderTest, PicturesAndCommandsOfTheSetUpWindowWaitForTheSetUp) {
  const struct {
    const char* name;
    bool cam;
    const char* codec;    // a codec that does not exist fails the set-up
    const char* command;  // sent 200 ms into the set-up
    // Types, with the texts of replies and errors and the states' names (Stopping and Pausing
    // report "recording").
    std::vector<std::string> messages;
    size_t pictures;  // recorded, one frame time apart from 0 on
  } cases[] = {
      // clang-format off
      {"stop", false, "", "stop",
       {"state inactive", "start false", "state recording", "state recording", "stop false",
        "state closed"},
       10},
      {"stop with a camera", true, "", "stop",
       {"state inactive", "start false", "state recording", "state recording", "stop false",
        "state closed"},
       10},
      {"pause", false, "", "pause",
       {"state inactive", "start false", "state recording", "state recording", "state paused",
        "pause false"},
       10},
      {"failed set-up", false, "no-such-encoder", "stop",
       {"state inactive", "error recorder_setup_error", "stop cannot stop in this state"}, 0},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    video_ = std::make_unique<stand_in::ScriptedVideoTrack>();
    cam_ = std::make_unique<stand_in::ScriptedVideoTrack>();
    video_ms_ = 0;
    cam_ms_ = 0;
    cam_on_ = c.cam;
    page_.Clear();
    unlink(storage_.Host(kOutput).c_str());
    SetUp();
    instance_->set_setup_notice_delay_for_testing(400);
    pp::VarDictionary data = StartData(false, c.cam);
    if (*c.codec) data.Set("codec", pp::Var(c.codec));
    Send("start", data);
    Play(200);
    EXPECT_TRUE(Replies("start").empty());
    Send(c.command, pp::VarDictionary());
    EXPECT_TRUE(Replies(c.command).empty());
    Play(1000);
    if (std::string(c.command) == "pause") Send("stop", pp::VarDictionary());
    std::vector<std::string> messages;
    for (const pp::Var& message : page_.messages()) {
      const pp::VarDictionary dictionary(message);
      const std::string type = dictionary.Get("type").AsString();
      const pp::Var body = dictionary.Get("data");
      if (type == "tty") continue;
      std::string text = body.is_string() ? body.AsString() : body.is_bool() ? "false" : "";
      if (type == "state") text = pp::VarDictionary(body).Get("state").AsString();
      messages.push_back(type + " " + text);
    }
    if (std::string(c.command) == "pause") {
      ASSERT_GE(messages.size(), c.messages.size());
      messages.resize(c.messages.size());
    }
    EXPECT_EQ(messages, c.messages) << Tty();
    // Every frame went back to its track.
    EXPECT_EQ(video_->stats().out, 0);
    if (c.pictures == 0) {
      EXPECT_NE(access(storage_.Host(kOutput).c_str(), F_OK), 0);
      continue;
    }
    const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
    ASSERT_EQ(times.size(), c.pictures);
    for (size_t i = 0; i < times.size(); ++i) {
      EXPECT_NEAR(times[i], i * kFrameMs / 1000.0, 0.002) << "picture " << i;
    }
  }
}

// The page goes away during the set-up: the pictures of the set-up window are in the file.
TEST_F(RecorderTest, APageThatGoesAwayDuringTheSetUpKeepsItsPictures) {
  instance_->set_setup_notice_delay_for_testing(400);
  Send("start", StartData(false));
  Play(200);
  EXPECT_TRUE(Replies("start").empty());
  instance_.reset();
  const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
  ASSERT_EQ(times.size(), 5u);
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_NEAR(times[i], i * kFrameMs / 1000.0, 0.002) << "picture " << i;
  }
}

// The disk fills up under the last pictures before a stop. The muxer writes a cluster out once it
// spans 5 s, so a picture stamped 6 s after the ones before it, noisy enough to overflow the
// file's buffer, is written to the full disk in its own write. Whether that picture is the last
// or another follows it, the page hears of it once, and the stop still completes.
TEST_F(RecorderTest, AFullDiskUnderTheLastPicturesIsReportedAndTheStopCompletes) {
  for (const int pictures_after : {0, 1}) {
    SCOPED_TRACE(pictures_after);
    TearDown();
    video_ = std::make_unique<stand_in::ScriptedVideoTrack>();
    video_ms_ = 0;
    video_on_ = true;
    page_.Clear();
    SetUp();
    main_size_ = pp::Size(640, 480);
    StartRecording(false);
    std::vector<uint8_t> noise = NoiseI420(main_size_);
    for (int i = 0; i < 3; ++i) {
      video_ms_ += kFrameMs;
      noise[i] ^= 0xff;
      video_->DeliverFrame(video_ms_ / 1000.0, main_size_, noise);
      ASSERT_TRUE(clock_.Advance(kFrameMs));
    }
    ASSERT_TRUE(velmora_test::FillDiskUnder(storage_.Host(kOutput)));
    video_ms_ += 6000;
    for (int i = 0; i <= pictures_after; ++i) {
      video_->DeliverFrame(video_ms_ / 1000.0, main_size_, main_y_);
      video_ms_ += kFrameMs;
      ASSERT_TRUE(clock_.Advance(kFrameMs));
    }
    video_on_ = false;
    Send("stop", pp::VarDictionary());
    for (int i = 0; i < 400 && Replies("stop").empty(); ++i) Play(20);
    EXPECT_EQ(Replies("stop"), std::vector<std::string>{"false"});
    EXPECT_EQ(StateTexts().back(), "closed");
    std::vector<std::string> errors;
    for (const pp::Var& error : page_.DataOfType("error")) errors.push_back(error.AsString());
    EXPECT_EQ(errors, std::vector<std::string>{"out_of_disk_space"}) << Tty();
    EXPECT_TRUE(TtyHas("looks like we ran out of disk space..."));
  }
}

// A set-up that outlasts the room for its pictures (60 of them at most, fewer for large
// pictures): the first 60 are recorded, the ones after them until the set-up is done are not,
// and the recording goes on from there. No frame is kept from its track meanwhile.
TEST_F(RecorderTest, ALongSetUpKeepsThePicturesThatFitItsRoom) {
  instance_->set_setup_notice_delay_for_testing(3000);
  Send("start", StartData(false));
  for (int i = 0; i < 170; ++i) {
    Play(20);
    ASSERT_EQ(video_->stats().out, 0) << "step " << i;
  }
  ASSERT_EQ(Replies("start"), std::vector<std::string>{"false"});
  Play(400);
  StopAndProbe();
  const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
  ASSERT_GT(times.size(), 62u);
  for (size_t i = 0; i < 60; ++i) {
    EXPECT_NEAR(times[i], i * kFrameMs / 1000.0, 0.002) << "picture " << i;
  }
  // The next picture is one that came once the set-up was done.
  EXPECT_GE(times[60], 3.0 - 0.002);
  EXPECT_NEAR(times[61] - times[60], kFrameMs / 1000.0, 0.002);
}

namespace {

// An encoder that makes no headway (the pipeline held back, or the encoder itself stalled with a
// picture it has not encoded and the pipeline behind it): the page hears of "stop" and "pause" by
// their force timers, and a page that goes away is not kept waiting either. What was not encoded
// is dropped with one line, a pause drops nothing, and the file still plays to its end.
TEST_F(RecorderTest, AStopIsBoundedWhateverTheEncodersPace) {
  const struct {
    const char* command;   // or "destruction"
    bool encoder_stalled;  // the encoder too, not only the pipeline in front of it
    int64_t quiet_ms;      // no reply within this long
    int64_t reply_ms;      // the reply by then
  } cases[] = {
      // The force timer, then the pipeline's grace to finish what it has.
      {"stop", false, 6400, 6700}, {"pause", false, 400, 600}, {"destruction", false, 0, 0},
      {"stop", true, 6400, 6700},  {"pause", true, 400, 600},  {"destruction", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.encoder_stalled ? ", encoder stalled" : ""));
    Reload();
    StartRecording();
    Play(1000);
    if (c.encoder_stalled) {
      // What came before the stall is in the file whatever the machine's pace.
      instance_->wait_encoded_for_testing();
      velmora::EncodingThreadWriter::HoldEncodingForTesting(true);
      // One picture reaches the stalled encoder, the rest wait in front of it.
      Play(2 * 20);
    }
    instance_->set_pipeline_held_for_testing(true);
    Play(1000);
    const std::string command = c.command;
    if (command == "destruction") {
      instance_.reset();
    } else {
      Send(command, pp::VarDictionary());
      Play(c.quiet_ms);
      EXPECT_TRUE(Replies(command).empty());
      Play(c.reply_ms - c.quiet_ms);
      ASSERT_EQ(Replies(command), std::vector<std::string>{"false"});
    }
    if (command == "pause") {
      // Nothing was dropped: once the encoder goes on, the recording does too.
      EXPECT_FALSE(TtyHas("dropped "));
      velmora::EncodingThreadWriter::HoldEncodingForTesting(false);
      instance_->set_pipeline_held_for_testing(false);
      Send("resume", pp::VarDictionary());
      Play(1000);
      StopAndProbe();
    } else {
      const std::string tty = Tty();
      const size_t at = tty.find("dropped ");
      ASSERT_NE(at, std::string::npos) << tty;
      EXPECT_NE(tty.find(" pictures that the encoder had not reached by the stop's deadline\n", at),
                std::string::npos);
      if (!c.encoder_stalled) {
        EXPECT_GT(std::stoi(tty.substr(at + 8)), 12);
      }
    }
    velmora::EncodingThreadWriter::HoldEncodingForTesting(false);
    EXPECT_FALSE(velmora_test::Probe(storage_.Host(kOutput)).isNull());
    int status = 0;
    EXPECT_EQ(velmora_test::DecodeErrors(storage_.Host(kOutput), &status), "");
    EXPECT_EQ(status, 0);
    const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
    ASSERT_FALSE(times.empty());
    EXPECT_GT(times.back(), 0.9);
  }
}

// A command takes effect when it comes: its stop time is that of the newest picture taken, also
// while pictures still wait for the pipeline, and every picture up to it is recorded, none after.
TEST_F(RecorderTest, ACommandsStopTimeIsTheNewestPictureTakenWhenItCame) {
  for (const char* command : {"stop", "pause", "replaceTracks"}) {
    SCOPED_TRACE(command);
    Reload();
    StartRecording(false);
    Play(1000);
    // 12 picture tasks queue up, and three more pictures wait behind them.
    instance_->set_pipeline_held_for_testing(true);
    Play(600);
    auto replacement = std::make_unique<stand_in::ScriptedVideoTrack>();
    const std::string type = command;
    Send(type, type == "replaceTracks" ? pp::Var(Dict({{"videoTrack", replacement->var()}}))
                                       : pp::Var(pp::VarDictionary()));
    const std::vector<int64_t> stops = ScheduledStops();
    ASSERT_EQ(stops.size(), 1u);
    // The newest picture: the last one the track delivered.
    const int64_t newest = (video_ms_ - 1) / kFrameMs * kFrameMs;
    EXPECT_EQ(stops[0], newest);
    Play(100);
    instance_->set_pipeline_held_for_testing(false);
    for (int i = 0; i < 50 && Replies(type).empty(); ++i) Play(20);
    ASSERT_EQ(Replies(type), std::vector<std::string>{"false"});
    if (type == "stop") {
      EXPECT_EQ(StateTexts().back(), "closed");
    } else {
      if (type == "pause") Send("resume", pp::VarDictionary());
      if (type == "replaceTracks") {
        std::swap(video_, replacement);
        video_ms_ = 0;
      }
      Play(400);
      StopAndProbe();
    }
    EXPECT_FALSE(TtyHas("dropped "));
    const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
    ASSERT_GT(times.size(), 39u);
    // No hole before the stop time, and nothing of the old track after it.
    // (The new track's first picture comes when the switch is done.)
    for (size_t i = 1; i < times.size(); ++i) {
      if (type == "replaceTracks" && times[i] > newest / 1000.0) break;
      EXPECT_LT(times[i] - times[i - 1], 0.1) << i << " at " << times[i];
    }
    const size_t pictures_to_stop = static_cast<size_t>(newest / kFrameMs) + 1;
    size_t up_to_stop = 0;
    while (up_to_stop < times.size() && times[up_to_stop] <= newest / 1000.0 + 0.0005) ++up_to_stop;
    EXPECT_EQ(up_to_stop, pictures_to_stop);
    if (type == "stop") {
      EXPECT_EQ(times.size(), pictures_to_stop);
    }
  }
}

// The disk fills up while recording with sound: once the page has heard "out_of_disk_space",
// the sound that goes on coming is not kept for a file that takes no more, and a stop completes
// at once instead of waiting for media paths that can no longer reach it.
TEST_F(RecorderTest, AfterTheDiskIsFullNothingGrowsAndTheStopDoesNotWait) {
  main_size_ = pp::Size(640, 480);
  StartRecording();
  Play(500);
  ASSERT_TRUE(velmora_test::FillDiskUnder(storage_.Host(kOutput)));
  std::vector<uint8_t> noise = NoiseI420(main_size_);
  // Noisy pictures fill the file's buffer, so that the full disk is met within a few seconds.
  for (int i = 0; i < 300 && page_.DataOfType("error").empty(); ++i) {
    noise[i] ^= 0xff;
    video_->DeliverFrame(video_ms_ / 1000.0, main_size_, noise);
    const bool was_on = video_on_;
    video_on_ = false;
    Play(kFrameMs);
    video_on_ = was_on;
  }
  std::vector<std::string> errors;
  for (const pp::Var& error : page_.DataOfType("error")) errors.push_back(error.AsString());
  ASSERT_EQ(errors, std::vector<std::string>{"out_of_disk_space"});
  Play(100);
  const size_t queued = instance_->queued_audio_samples_for_testing();
  Play(3000);
  EXPECT_LE(instance_->queued_audio_samples_for_testing(), queued);
  Send("stop", pp::VarDictionary());
  Play(100);
  EXPECT_EQ(Replies("stop"), std::vector<std::string>{"false"});
  EXPECT_EQ(StateTexts().back(), "closed");
}

// A microphone that ends: the silence that stands in for its sound counts as dropped audio, and a
// stop or a pause does not wait for sound that cannot come.
TEST_F(RecorderTest, AnEndedMicrophonesSilenceIsCountedAndItsStopDoesNotWait) {
  for (const char* command : {"stop", "pause"}) {
    SCOPED_TRACE(command);
    Reload();
    StartRecording();
    Play(1000);
    audio_->End();
    audio_on_ = false;
    Play(2000);
    EXPECT_NEAR(States().back().Get("droppedAudioTime").AsDouble(), 2.0, 0.1);
    const std::string type = command;
    Send(type, pp::VarDictionary());
    // The next picture reaches the stop time.
    Play(100);
    ASSERT_EQ(Replies(type), std::vector<std::string>{"false"});
    EXPECT_FALSE(TtyHas("force stopping"));
    if (type == "pause") {
      Send("resume", pp::VarDictionary());
      Play(1000);
      StopAndProbe();
      EXPECT_FALSE(TtyHas("force stopping"));
    }
    const double video = VideoFrameTimes(storage_.Host(kOutput)).back();
    const double audio = velmora_test::CountAudioSamples(storage_.Host(kOutput)) / double(kRate);
    EXPECT_NEAR(audio, video, 0.05);
    EXPECT_NEAR(video, type == "pause" ? 4.0 : 3.0, 0.1);
  }
}

// A microphone that stalls (open, but no buffers) for three seconds while the pictures go on:
// silence stands in for it from half a second into the stall, so the queue and the graph hold no
// more than that, and the silence counts as dropped audio. The sound that comes back goes on right
// after the silence, where it was captured, whether it is stamped with that time (as a browser
// does), with stamps that fell behind by the stall (as a microphone that counts its samples
// does), or with that time after a first buffer that began before the stall and carries its
// stamp: sound and picture stay together after the stall and only the stall is silence.
TEST_F(RecorderTest, AStalledMicrophoneIsStoodInForAndItsSoundComesBackAtItsTime) {
  enum class Stamps { kCapture, kFallBehind, kFirstFromBefore };
  const struct {
    const char* name;
    Stamps stamps;
  } cases[] = {{"capture stamps", Stamps::kCapture},
               {"stamps fall behind", Stamps::kFallBehind},
               {"first buffer from before the stall", Stamps::kFirstFromBefore}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool stamps_fall_behind = c.stamps == Stamps::kFallBehind;
    Reload();
    StartRecording();
    Play(1000);
    audio_on_ = false;
    size_t most_queued = 0;
    for (int i = 0; i < 15; ++i) {
      Play(200);
      most_queued = std::max(most_queued, instance_->queued_audio_samples_for_testing());
    }
    EXPECT_TRUE(TtyHas("silence stands in for it"));
    // Less than a stall's half second of stereo samples, plus a buffer.
    EXPECT_LT(most_queued, static_cast<size_t>(kRate * kChannels * 6 / 10));
    EXPECT_NEAR(States().back().Get("droppedAudioTime").AsDouble(), 2.5, 0.1);
    if (c.stamps == Stamps::kFirstFromBefore) {
      // It comes when the next one would have, and that one a buffer later.
      audio_->DeliverBuffer(1.0, kRate * kBufferMs / 1000, kRate, kChannels, 1000);
      Play(20);
    }
    audio_on_ = true;
    if (stamps_fall_behind) audio_ms_ -= 3000;
    Play(c.stamps == Stamps::kFirstFromBefore ? 980 : 1000);
    EXPECT_NEAR(States().back().Get("droppedAudioTime").AsDouble(), 3.0, 0.1);
    EXPECT_EQ(TtyHas("time stamps fell"), stamps_fall_behind);
    StopAndProbe();
    const std::string host = storage_.Host(kOutput);
    const double video = VideoFrameTimes(host).back();
    const double audio = velmora_test::CountAudioSamples(host) / double(kRate);
    EXPECT_NEAR(video, 5.0, 0.1);
    EXPECT_NEAR(audio, video, 0.05);
    // The silence lies where the stall was, and the sound after it is all there.
    const std::string detected =
        velmora_test::RunCommand("ffmpeg -nostdin -v info -i " + velmora_test::ShellQuote(host) +
                                 " -af silencedetect=noise=-60dB:duration=0.05 -f null - 2>&1");
    const size_t start_at = detected.find("silence_start: ");
    const size_t end_at = detected.find("silence_end: ");
    ASSERT_NE(start_at, std::string::npos) << detected;
    ASSERT_NE(end_at, std::string::npos) << detected;
    EXPECT_NEAR(std::stod(detected.substr(start_at + 15)), 1.0, 0.1);
    EXPECT_NEAR(std::stod(detected.substr(end_at + 13)), 4.0, 0.1);
    EXPECT_EQ(detected.find("silence_start: ", start_at + 1), std::string::npos) << detected;
  }
}

// The last report's time is the recording's length: the clock stops at the stop time, also when
// the stop waited for its force timer or the file takes long to close.
TEST_F(RecorderTest, TheClosedReportsTimeIsTheRecordingsLength) {
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced" : "reached");
    Reload();
    StartRecording(false);
    Play(2000);
    if (forced) video_on_ = false;
    StopAndProbe();
    EXPECT_EQ(TtyHas("force stopping"), forced);
    const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
    ASSERT_FALSE(times.empty());
    EXPECT_NEAR(States().back().Get("time").AsDouble(), times.back(), 0.05);
  }
}

// However long the recorder's set-up takes, the recording clock runs with the media time lines
// from the first picture on: a replacement track's first picture goes where it came, with no
// picture of it dropped as "before the last one" and no hole at the switch.
TEST_F(RecorderTest, AReplacementAfterALongSetUpGoesWhereItCame) {
  for (const int64_t setup_ms : {0, 1000}) {
    SCOPED_TRACE(setup_ms);
    Reload();
    instance_->set_setup_notice_delay_for_testing(setup_ms);
    Send("start", StartData(true));
    audio_on_ = true;
    for (int i = 0; i < 100 && Replies("start").empty(); ++i) Play(20);
    ASSERT_EQ(Replies("start"), std::vector<std::string>{"false"});
    Play(2000);
    auto replacement = std::make_unique<stand_in::ScriptedVideoTrack>();
    Send("replaceTracks", Dict({{"videoTrack", replacement->var()}}));
    for (int i = 0; i < 25 && Replies("replaceTracks").size() < 1; ++i) Play(20);
    ASSERT_EQ(Replies("replaceTracks"), std::vector<std::string>{"false"});
    const int64_t switched_ms = video_ms_;
    std::swap(video_, replacement);
    video_ms_ = 70000;
    Play(1000);
    EXPECT_FALSE(TtyHas("smaller than last")) << Tty();
    EXPECT_FALSE(TtyHas("before stop time")) << Tty();
    StopAndProbe();
    const std::vector<double> times = VideoFrameTimes(storage_.Host(kOutput));
    ASSERT_FALSE(times.empty());
    for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i] - times[i - 1], 0.1) << i;
    // The old track's time line, then the new track's second of pictures.
    EXPECT_NEAR(times.back(), (switched_ms + 1000) / 1000.0, 0.1);
    const double audio = velmora_test::CountAudioSamples(storage_.Host(kOutput)) / double(kRate);
    EXPECT_NEAR(audio, times.back(), 0.1);
  }
}

}  // namespace
