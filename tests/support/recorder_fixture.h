// The recording instance in this process, driven like a page would drive it: its page, the manual
// clock, a storage directory and scripted main, camera and audio tracks that a test plays step by
// step, with the helpers that send commands and read the replies, reports and printed lines.
// Test side: the test's own thread drives everything; the instance's threads run what the clock's
// steps make due.
#ifndef VELMORA_TESTS_SUPPORT_RECORDER_FIXTURE_H_
#define VELMORA_TESTS_SUPPORT_RECORDER_FIXTURE_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ppapi/cpp/module.h"
#include "ppapi/cpp/size.h"
#include "ppapi/cpp/var.h"
#include "ppapi/cpp/var_array.h"
#include "ppapi/cpp/var_dictionary.h"
#include "stand_in/clock.h"
#include "stand_in/page.h"
#include "stand_in/scripted_track.h"
#include "stand_in/terminal.h"
#include "support/media_fixture.h"
#include "video_encoder_instance.h"

namespace velmora_test {

using velmora::VideoEncoderInstance;
using velmora_test::VideoFrameTimes;

constexpr char kPrefix[] = "duzodOduveZoravad:";
constexpr char kOutput[] = "/html5_persistent/rec.webm";
const pp::Size kMainSize(160, 120);
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrameMs = 40;
constexpr int kBufferMs = 100;

class TestModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance instance) override { return nullptr; }
};

inline pp::VarDictionary Dict(std::initializer_list<std::pair<const char*, pp::Var>> entries) {
  pp::VarDictionary dictionary;
  for (const auto& entry : entries) dictionary.Set(entry.first, entry.second);
  return dictionary;
}

inline pp::VarDictionary Command(const std::string& type, const pp::Var& data) {
  return Dict({{"type", pp::Var(type)}, {"data", data}});
}

// One test's page, clock, storage, tracks and instance. The tracks play their sources on the
// manual clock: every Play step delivers what is due and moves the clock on.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_ = std::make_unique<VideoEncoderInstance>(stand_in::NewInstanceHandle());
    const char* none[] = {nullptr};
    ASSERT_TRUE(instance_->Init(0, none, none));
    ASSERT_TRUE(clock_.Settle());
    // What Init printed reaches the page now, not as a stray message in the middle of a test: the
    // terminal hands its text on from a thread of its own, which the clock does not wait for.
    stand_in::FlushTerminal();
    ASSERT_TRUE(clock_.Settle());
  }

  void TearDown() override { instance_.reset(); }

  // A fresh instance with fresh tracks whose media starts again at 0, as a page that is loaded
  // again; what the sources deliver (the on flags, sizes) stays the caller's.
  void Reload() {
    TearDown();
    video_ = std::make_unique<VideoTrack>();
    audio_ = std::make_unique<AudioTrack>();
    cam_ = std::make_unique<VideoTrack>();
    video_ms_ = audio_ms_ = cam_ms_ = 0;
    page_.Clear();
    SetUp();
  }

  void Send(const std::string& type, const pp::Var& data) {
    instance_->HandleMessage(Command(type, data));
    ASSERT_TRUE(clock_.Settle());
  }

  pp::VarDictionary StartData(bool audio = true, bool cam = false) {
    pp::VarDictionary data = Dict({{"filename", pp::Var(kOutput)},
                                   {"chromeVersion", pp::Var(44)},
                                   {"videoTrack", video_->var()}});
    if (audio) data.Set("audioTrack", audio_->var());
    if (cam) data.Set("camTrack", cam_->var());
    return data;
  }

  // Plays `ms` of media: main frames every 40 ms, audio buffers of 100 ms, camera frames every
  // 40 ms, each stamped with its own track's time, unless that source is stalled.
  void Play(int64_t ms) {
    for (int64_t step = 0; step < ms; step += 20) {
      if (video_on_ && video_ms_ % kFrameMs == 0) DeliverMainFrame();
      if (cam_on_ && cam_ms_ % kFrameMs == 0) cam_->DeliverFrame(cam_ms_ / 1000.0, cam_size_, 200);
      if (audio_on_ && audio_ms_ % kBufferMs == 0) DeliverAudioBuffer();
      ASSERT_TRUE(clock_.Advance(20));
      video_ms_ += 20;
      audio_ms_ += 20;
      cam_ms_ += 20;
    }
  }

  // What the main track and the microphone deliver at their own times: a flat picture and a
  // buffer of one sample value, unless a test plays other media.
  virtual void DeliverMainFrame() {
    video_->DeliverFrame(video_ms_ / 1000.0, main_size_, main_y_, 100, 150);
  }
  virtual void DeliverAudioBuffer() {
    audio_->DeliverBuffer(audio_ms_ / 1000.0, kRate * kBufferMs / 1000, kRate, kChannels, 1000);
  }

  std::vector<std::string> Replies(const std::string& type) {
    std::vector<std::string> texts;
    for (const pp::Var& data : page_.DataOfType(type)) {
      texts.push_back(data.is_bool() ? (data.AsBool() ? "true" : "false") : data.AsString());
    }
    return texts;
  }
  std::vector<pp::VarDictionary> States() {
    std::vector<pp::VarDictionary> states;
    for (const pp::Var& data : page_.DataOfType("state")) states.emplace_back(data);
    return states;
  }
  std::vector<std::string> StateTexts() {
    std::vector<std::string> texts;
    for (const auto& state : States()) texts.push_back(state.Get("state").AsString());
    return texts;
  }
  std::string Tty() {
    stand_in::FlushTerminal();
    return page_.TtyText();
  }
  bool TtyHas(const std::string& text) { return Tty().find(text) != std::string::npos; }
  // The times printed with "scheduled stop at %lld\n", in order.
  std::vector<int64_t> ScheduledStops() {
    const std::string tty = Tty();
    const std::string marker = "scheduled stop at ";
    std::vector<int64_t> stops;
    for (size_t at = tty.find(marker); at != std::string::npos; at = tty.find(marker, at + 1)) {
      stops.push_back(std::stoll(tty.substr(at + marker.size())));
    }
    return stops;
  }
  std::vector<std::string> ConsoleTexts() {
    std::vector<std::string> texts;
    for (const auto& line : page_.console()) texts.push_back(line.text);
    return texts;
  }

  // Start, and the media until the recorder is set up and the reply has come.
  void StartRecording(bool audio = true, bool cam = false) {
    Send("start", StartData(audio, cam));
    audio_on_ = audio;
    cam_on_ = cam;
    for (int i = 0; i < 20 && Replies("start").empty(); ++i) Play(20);
    ASSERT_EQ(Replies("start"), std::vector<std::string>{"false"});
  }

  // Stops, lets the tracks deliver until the stop completes, and reads the file back.
  Json::Value StopAndProbe() {
    Send("stop", pp::VarDictionary());
    for (int i = 0; i < 400 && Replies("stop").empty(); ++i) Play(20);
    EXPECT_EQ(Replies("stop"), std::vector<std::string>{"false"});
    EXPECT_EQ(StateTexts().back(), "closed");
    return velmora_test::Probe(storage_.Host(kOutput));
  }

  static double Duration(const Json::Value& stream) {
    return std::stod(stream["duration"].asString());
  }

  TestModule module_;
  stand_in::ManualClock clock_;
  stand_in::RecordingPage page_;
  velmora_test::TempStorage storage_;
  using VideoTrack = stand_in::ScriptedVideoTrack;
  using AudioTrack = stand_in::ScriptedAudioTrack;
  std::unique_ptr<VideoTrack> video_ = std::make_unique<VideoTrack>();
  std::unique_ptr<AudioTrack> audio_ = std::make_unique<AudioTrack>();
  std::unique_ptr<VideoTrack> cam_ = std::make_unique<VideoTrack>();
  pp::Size main_size_ = kMainSize;
  uint8_t main_y_ = 90;
  pp::Size cam_size_{64, 48};
  bool video_on_ = true;
  bool audio_on_ = false;
  bool cam_on_ = false;
  int64_t video_ms_ = 0;
  int64_t audio_ms_ = 0;
  int64_t cam_ms_ = 0;
  std::unique_ptr<VideoEncoderInstance> instance_;
};

}  // namespace velmora_test

#endif  // VELMORA_TESTS_SUPPORT_RECORDER_FIXTURE_H_
