// The recorder pipeline alone, against a fake owner: the stage it reports through a recording and
// a failed set-up, the file that the pictures and sound posted to it make, the room of its queue,
// and the one way each refusal goes (the page once, the owner once, the frames behind it not
// written). Every operation runs on the host's worker thread, as in the recording; the files are
// read back with ffprobe and ffmpeg.
#include "recorder_pipeline.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "ppapi/cpp/module.h"
#include "stand_in/clock.h"
#include "stand_in/page.h"
#include "stand_in/terminal.h"
#include "support/media_fixture.h"
#include "support/part_host.h"
#include "support/synthetic_media.h"

namespace {

using velmora::HeldPicture;
using velmora::QueuedAudio;
using velmora::RecorderPipeline;
using velmora::RecorderStage;
using velmora::Size;
using velmora::VideoRecorder;
using velmora_test::TempStorage;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrameMs = 40;
constexpr int kAudioFrame = 1024;
constexpr Size kMainSize = {160, 120};
constexpr Size kCamSize = {32, 24};
// The pipeline's bound: frame tasks queued or running before a poster would wait.
constexpr int kQueuedFrames = 12;

class TestModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance) override { return nullptr; }
};

// The owner: what it heard, in order, each call checked for the worker thread; the audio lock is
// a mutex of its own.
class FakeEvents : public RecorderPipeline::Events {
 public:
  virtual ~FakeEvents() = default;

  void OnRecorderSetUp(bool ok) override {
    // The owner asks for the stage as it hears the outcome, as the media paths then do.
    stage_when_set_up_ = pipeline_->stage();
    Note(ok ? "set up" : "set-up failed");
  }
  void OnEncodingFailed() override { Note("encoding failed"); }
  void OnPipelineRoom() override { Note("room"); }
  void OnEncoderClosed(bool ok) override { Note(ok ? "closed" : "close failed"); }
  void WithAudioLocked(const std::function<void()>& task) override {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    task();
  }

  void set_worker(std::thread::id worker) { worker_ = worker; }
  void set_pipeline(RecorderPipeline* pipeline) { pipeline_ = pipeline; }
  RecorderStage stage_when_set_up() const { return stage_when_set_up_; }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> off_worker() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return off_worker_;
  }

 private:
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    if (std::this_thread::get_id() != worker_) off_worker_.push_back(call);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> off_worker_;
  std::thread::id worker_;
  std::mutex audio_mutex_;
  RecorderPipeline* pipeline_ = nullptr;
  RecorderStage stage_when_set_up_ = RecorderStage::kNone;
};

// A packed I420 picture of the synthetic pattern `index`.
HeldPicture Picture(Size size, int index) {
  velmora::AVFramePtr frame = velmora_test::MakePicture(size.width, size.height, index, 0);
  const int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, size.width, size.height, 1);
  std::shared_ptr<uint8_t> data(new uint8_t[bytes], std::default_delete<uint8_t[]>());
  av_image_copy_to_buffer(data.get(), bytes, frame->data, frame->linesize, AV_PIX_FMT_YUV420P,
                          size.width, size.height, 1);
  return {data, size};
}

// A picture of noise, which the encoder cannot make small: a few of them overflow the file's
// buffer.
HeldPicture NoisePicture(Size size, uint32_t seed) {
  const size_t bytes = static_cast<size_t>(size.width) * size.height * 3 / 2;
  std::shared_ptr<uint8_t> data(new uint8_t[bytes], std::default_delete<uint8_t[]>());
  uint32_t state = seed;
  for (size_t i = 0; i < bytes; ++i) {
    state = state * 1103515245u + 12345u;
    data.get()[i] = static_cast<uint8_t>(state >> 24);
  }
  return {data, size};
}

// A stereo tone handed out in whole audio frames, as the audio queue hands it to the pipeline.
class Sound {
 public:
  // The whole frames that end the sound at or after `ms`.
  QueuedAudio Until(int64_t ms) {
    int samples = 0;
    while ((written_ + samples) * 1000 < ms * kRate) samples += kAudioFrame;
    return Take(samples);
  }
  QueuedAudio Take(int samples) {
    QueuedAudio audio;
    audio.channels = kChannels;
    if (samples == 0) return audio;
    velmora::AVFramePtr tone = velmora_test::MakeTone(AV_SAMPLE_FMT_S16, kRate, samples, written_);
    const int16_t* interleaved = reinterpret_cast<const int16_t*>(tone->data[0]);
    audio.samples.assign(interleaved, interleaved + static_cast<size_t>(samples) * kChannels);
    written_ += samples;
    return audio;
  }
  int64_t written() const { return written_; }

 private:
  int64_t written_ = 0;
};

VideoRecorder::Settings RecordingSettings(const std::string& filename, bool audio = true) {
  VideoRecorder::Settings settings;
  settings.filename = filename;
  settings.audio_enabled = audio;
  return settings;
}

class RecorderPipelineTest : public ::testing::Test {
 protected:
  RecorderPipelineTest() {
    host_.RunOnWorker([this] { events_.set_worker(std::this_thread::get_id()); });
    pipeline_ = std::make_unique<RecorderPipeline>(pp::InstanceHandle(&host_), &host_, &events_);
    events_.set_pipeline(pipeline_.get());
    pipeline_->Start();
  }

  void TearDown() override {
    // What the pipeline still holds runs before it goes.
    OnWorker([this] { pipeline_->HoldMediaForTesting(false); });
    Drain();
    EXPECT_EQ(events_.off_worker(), std::vector<std::string>{});
    pipeline_.reset();
  }

  void OnWorker(const std::function<void()>& step) { host_.RunOnWorker(step); }

  // The recorder from `settings`, its set-up under way; the owner hears of it once the pipeline
  // has run it and the worker thread its notice.
  void StartRecorder(const VideoRecorder::Settings& settings, Size main = kMainSize,
                     int64_t notice_delay_ms = 0) {
    OnWorker([&] {
      pipeline_->set_settings(settings);
      pipeline_->set_setup_notice_delay_for_testing(notice_delay_ms);
      events_.WithAudioLocked(
          [&] { pipeline_->MakeRecorderLocked(kRate, kChannels, main, kCamSize, host_.NowMs()); });
      pipeline_->StartSetUp();
    });
  }

  // The pipeline has run what it was given and the worker thread what that posted to it.
  void Drain() {
    pipeline_->WaitIdle();
    ASSERT_TRUE(clock_.Settle());
  }

  void PostFrame(const HeldPicture& main, int64_t timestamp, QueuedAudio audio,
                 bool with_cam = false, const HeldPicture& cam = HeldPicture()) {
    OnWorker([&] { pipeline_->PostFrame(with_cam, cam, main, timestamp, std::move(audio)); });
  }

  void Close() {
    OnWorker([this] { pipeline_->PostClose(); });
    Drain();
  }

  RecorderStage Stage() {
    RecorderStage stage = RecorderStage::kNone;
    OnWorker([&] { stage = pipeline_->stage(); });
    return stage;
  }

  std::vector<std::string> Errors() {
    std::vector<std::string> errors;
    for (const pp::Var& error : page_.DataOfType("error")) errors.push_back(error.AsString());
    return errors;
  }

  // How often `line` was written to the page's terminal.
  int TtyCount(const std::string& line) {
    stand_in::FlushTerminal();
    const std::string tty = page_.TtyText();
    int count = 0;
    for (size_t at = tty.find(line); at != std::string::npos; at = tty.find(line, at + 1)) ++count;
    return count;
  }

  TestModule module_;
  stand_in::ManualClock clock_;
  stand_in::RecordingPage page_;
  TempStorage storage_;
  velmora_test::PartHost host_;
  FakeEvents events_;
  std::unique_ptr<RecorderPipeline> pipeline_;
};

// The stage follows the recorder: none before it is made, setting up until the worker thread has
// heard how the set-up went (however long after the set-up itself that is), ready, and gone once
// discarded; a new attempt starts from none with no settings.
TEST_F(RecorderPipelineTest, TheStageFollowsTheRecorderThroughARecording) {
  EXPECT_EQ(Stage(), RecorderStage::kNone);
  VideoRecorder::Settings settings = RecordingSettings("/html5_persistent/stages.webm");
  settings.codec = "libvpx";
  StartRecorder(settings, kMainSize, 1000);
  Drain();
  EXPECT_EQ(Stage(), RecorderStage::kSettingUp);
  ASSERT_TRUE(clock_.Advance(999));
  EXPECT_EQ(Stage(), RecorderStage::kSettingUp);
  EXPECT_EQ(events_.calls(), std::vector<std::string>{});
  ASSERT_TRUE(clock_.Advance(1));
  EXPECT_EQ(events_.calls(), std::vector<std::string>{"set up"});
  EXPECT_EQ(events_.stage_when_set_up(), RecorderStage::kReady);
  EXPECT_EQ(Stage(), RecorderStage::kReady);

  OnWorker([this] {
    EXPECT_EQ(pipeline_->AudioFrameSize(), kAudioFrame);
    pipeline_->Discard();
    EXPECT_FALSE(pipeline_->has_recorder());
    EXPECT_EQ(pipeline_->AudioFrameSize(), 0);
  });
  EXPECT_EQ(Stage(), RecorderStage::kGone);
  OnWorker([this] {
    pipeline_->Clear();
    EXPECT_EQ(pipeline_->settings().codec, "");
    EXPECT_EQ(pipeline_->settings().filename, "");
  });
  EXPECT_EQ(Stage(), RecorderStage::kNone);
  EXPECT_EQ(Errors(), std::vector<std::string>{});
}

// A set-up that fails is heard as such, and the recorder is gone from then on: its owner, asking
// as it hears of it, sees nothing that would take the recording's media. The page's error is the
// owner's to post.
TEST_F(RecorderPipelineTest, AFailedSetUpLeavesNoRecorder) {
  const struct {
    const char* name;
    const char* filename;
    const char* codec;
  } cases[] = {
      {"an unknown codec", "/html5_persistent/codec.webm", "no_such_encoder"},
      {"an output it cannot open", "/tmp/velmora-pipeline-outside.webm", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page_.Clear();
    VideoRecorder::Settings settings = RecordingSettings(c.filename);
    settings.codec = c.codec;
    StartRecorder(settings);
    Drain();
    EXPECT_EQ(events_.calls().back(), "set-up failed");
    EXPECT_EQ(events_.stage_when_set_up(), RecorderStage::kGone);
    EXPECT_EQ(Stage(), RecorderStage::kGone);
    OnWorker([this] {
      EXPECT_FALSE(pipeline_->has_recorder());
      EXPECT_FALSE(pipeline_->setting_up());
      pipeline_->Discard();
      pipeline_->Clear();
    });
    EXPECT_EQ(Stage(), RecorderStage::kNone);
    EXPECT_EQ(Errors(), std::vector<std::string>{});
  }
  EXPECT_EQ(events_.calls(), (std::vector<std::string>{"set-up failed", "set-up failed"}));
}

// Pictures with their camera picture (or none) and sound, the last sound alone, then the close:
// the file holds every picture at its time and all the sound, and the owner hears that it is
// complete.
TEST_F(RecorderPipelineTest, PostedPicturesAndSoundMakeTheWholeFile) {
  VideoRecorder::Settings settings = RecordingSettings("/html5_persistent/whole.webm");
  settings.cam_enabled = true;
  StartRecorder(settings);
  Drain();
  ASSERT_EQ(events_.calls(), std::vector<std::string>{"set up"});

  constexpr int kPictures = 25;
  Sound sound;
  for (int i = 0; i < kPictures; ++i) {
    const int64_t t = i * kFrameMs;
    // A camera that has no picture for some of the main pictures leaves them uncovered.
    const HeldPicture cam = i % 3 == 2 ? HeldPicture() : Picture(kCamSize, i);
    PostFrame(Picture(kMainSize, i), t, sound.Until(t), true, cam);
  }
  OnWorker([&] { pipeline_->PostAudio(sound.Until(kPictures * kFrameMs)); });
  Close();
  EXPECT_EQ(events_.calls(), (std::vector<std::string>{"set up", "closed"}));
  EXPECT_EQ(Errors(), std::vector<std::string>{});

  const std::string host = storage_.Host(settings.filename);
  const Json::Value probe = velmora_test::Probe(host);
  const Json::Value video = velmora_test::ProbeStream(probe, "video");
  const Json::Value audio = velmora_test::ProbeStream(probe, "audio");
  EXPECT_EQ(video["codec_name"].asString(), "vp8");
  EXPECT_EQ(video["width"].asInt(), kMainSize.width);
  EXPECT_EQ(audio["codec_name"].asString(), "vorbis");
  EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), kPictures * kFrameMs / 1000.0,
              0.05);
  const std::vector<double> times = velmora_test::VideoFrameTimes(host);
  ASSERT_EQ(times.size(), static_cast<size_t>(kPictures));
  // The file's pictures may start a few ms in; they keep the times they were posted with.
  EXPECT_LT(times[0], 0.005);
  for (int i = 0; i < kPictures; ++i) {
    EXPECT_NEAR(times[i] - times[0], i * kFrameMs / 1000.0, 0.002) << i;
  }
  const int64_t decoded = velmora_test::CountAudioSamples(host);
  EXPECT_GE(decoded, sound.written());
  EXPECT_LE(decoded, sound.written() + 2048);
  int status = 0;
  EXPECT_EQ(velmora_test::DecodeErrors(host, &status), "");
  EXPECT_EQ(status, 0);
}

// A queue of frames that the encoder does not reach fills up at its bound; the owner hears once
// that there is room again when one has been taken, and nothing that waited is lost. Sound and the
// close never wait for room.
TEST_F(RecorderPipelineTest, AFullQueueSaysSoAndTellsOnceWhenItHasRoomAgain) {
  const VideoRecorder::Settings settings = RecordingSettings("/html5_persistent/room.webm", false);
  StartRecorder(settings);
  Drain();
  OnWorker([this] { pipeline_->HoldMediaForTesting(true); });
  for (int i = 0; i < kQueuedFrames; ++i) {
    bool room = false;
    OnWorker([&] { room = pipeline_->HasRoom(); });
    ASSERT_TRUE(room) << "frame " << i;
    PostFrame(Picture(kMainSize, i), i * kFrameMs, QueuedAudio());
  }
  OnWorker([this] {
    EXPECT_FALSE(pipeline_->HasRoom());
    // Asked again while full: still one notice.
    EXPECT_FALSE(pipeline_->HasRoom());
    pipeline_->PostClose();
  });
  ASSERT_TRUE(clock_.Settle());
  EXPECT_EQ(events_.calls(), std::vector<std::string>{"set up"});

  OnWorker([this] { pipeline_->HoldMediaForTesting(false); });
  Drain();
  EXPECT_EQ(events_.calls(), (std::vector<std::string>{"set up", "room", "closed"}));
  OnWorker([this] { EXPECT_TRUE(pipeline_->HasRoom()); });
  EXPECT_EQ(velmora_test::CountVideoFrames(storage_.Host(settings.filename)), kQueuedFrames);
}

// After a refused picture the recording's picture track ends there, as a path would end at the
// failure: the pictures behind it are not written, while the sound that came with them is.
TEST_F(RecorderPipelineTest, PicturesAfterARefusedOneAreNotWrittenButTheirSoundIs) {
  const VideoRecorder::Settings settings = RecordingSettings("/html5_persistent/after.webm");
  StartRecorder(settings);
  Drain();
  constexpr int kWritten = 5;
  constexpr int kPictures = 12;
  Sound sound;
  for (int i = 0; i < kPictures; ++i) {
    const int64_t t = i * kFrameMs;
    PostFrame(i == kWritten ? HeldPicture() : Picture(kMainSize, i), t, sound.Until(t));
  }
  OnWorker([&] { pipeline_->PostAudio(sound.Until(kPictures * kFrameMs)); });
  Close();
  EXPECT_EQ(Errors(), std::vector<std::string>{"add_frame_failed"});
  EXPECT_EQ(events_.calls(), (std::vector<std::string>{"set up", "encoding failed", "closed"}));

  const std::string host = storage_.Host(settings.filename);
  EXPECT_EQ(velmora_test::CountVideoFrames(host), kWritten);
  // The sound goes on to the end, far past the pictures (a file whose pictures end early may
  // lose a little of its last sound in the writer).
  const int64_t decoded = velmora_test::CountAudioSamples(host);
  EXPECT_GE(decoded, sound.written() - 2 * kAudioFrame);
  EXPECT_LE(decoded, sound.written() + 2048);
}

// Every kind of refusal goes one way: the page hears its text once however many refusals follow
// (a full disk after the console line that says so), the owner hears once that the encoding
// failed, and a close after it adds no report of its own, only whether the file was finished. A
// close that fails with nothing reported before reports the file's failure in the same way.
TEST_F(RecorderPipelineTest, EachRefusalIsReportedOnceAndTheCloseAddsNothing) {
  enum class Fault { kEncoder, kNullPicture, kSound, kDiskWhileRecording, kDiskBeforeClose };
  const struct {
    const char* name;
    const char* filename;
    const char* format;
    const char* codec;
    Fault fault;
    const char* error;
    const char* closed;  // what the owner hears of the close
  } cases[] = {
      {"an encoder that refuses the pictures", "/html5_persistent/rec.mkv", "matroska", "vc2",
       Fault::kEncoder, "add_frame_failed", "close failed"},
      {"null pictures", "/html5_persistent/null.webm", "", "", Fault::kNullPicture,
       "add_frame_failed", "closed"},
      {"sound of no whole audio frame", "/html5_persistent/sound.webm", "", "", Fault::kSound,
       "add_audio_failed", "closed"},
      {"a disk that fills up while recording", "/html5_persistent/full.webm", "", "",
       Fault::kDiskWhileRecording, "out_of_disk_space", "close failed"},
      {"a disk that fills up before the close", "/html5_persistent/end.webm", "", "",
       Fault::kDiskBeforeClose, "out_of_disk_space", "close failed"},
  };
  constexpr Size kLarge = {640, 480};
  constexpr int kRefusals = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in::FlushTerminal();
    page_.Clear();
    OnWorker([this] { pipeline_->Clear(); });
    VideoRecorder::Settings settings = RecordingSettings(c.filename, c.fault == Fault::kSound);
    settings.format = c.format;
    settings.codec = c.codec;
    const size_t before = events_.calls().size();
    StartRecorder(settings, kLarge);
    Drain();
    ASSERT_EQ(events_.calls().size(), before + 1);
    ASSERT_EQ(events_.calls().back(), "set up");

    int64_t t = 0;
    Sound sound;
    const auto sound_until = [&](int64_t ms) {
      return settings.audio_enabled ? sound.Until(ms) : QueuedAudio();
    };
    for (int i = 0; i < 2; ++i, t += kFrameMs) {
      PostFrame(c.fault == Fault::kEncoder ? Picture(kLarge, i) : NoisePicture(kLarge, i + 1), t,
                sound_until(t));
    }
    pipeline_->WaitEncodedForTesting();
    const std::string host = storage_.Host(c.filename);
    if (c.fault == Fault::kDiskWhileRecording || c.fault == Fault::kDiskBeforeClose) {
      ASSERT_TRUE(velmora_test::FillDiskUnder(host));
    }
    if (c.fault != Fault::kDiskBeforeClose) {
      // Refusals until the page has heard of one, and a few more behind it. The muxer writes a
      // cluster out once it spans 5 s: a picture 6 s on writes the ones before to the disk.
      int refused = 0;
      for (int i = 2; i < 60 && refused < kRefusals; ++i) {
        HeldPicture picture = Picture(kLarge, i);
        QueuedAudio audio = sound_until(t);
        if (c.fault == Fault::kNullPicture) picture = HeldPicture();
        if (c.fault == Fault::kSound) audio = sound.Take(kAudioFrame / 2);
        if (c.fault == Fault::kDiskWhileRecording) {
          t += 6000;
          picture = NoisePicture(kLarge, i + 1);
        }
        PostFrame(picture, t, std::move(audio));
        t += kFrameMs;
        pipeline_->WaitEncodedForTesting();
        if (!Errors().empty()) ++refused;
      }
      Drain();
      EXPECT_EQ(Errors(), std::vector<std::string>{c.error});
      EXPECT_EQ(events_.calls().back(), "encoding failed");
    }
    Close();
    EXPECT_EQ(Errors(), std::vector<std::string>{c.error});
    const std::vector<std::string> calls = events_.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
              (std::vector<std::string>{"set up", "encoding failed", c.closed}));
    const bool disk = c.fault == Fault::kDiskWhileRecording || c.fault == Fault::kDiskBeforeClose;
    EXPECT_EQ(TtyCount("looks like we ran out of disk space...\n"), disk ? 1 : 0);
  }
}

}  // namespace
