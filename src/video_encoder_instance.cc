#include "video_encoder_instance.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "ppapi/c/pp_errors.h"
#include "ppapi/cpp/instance_handle.h"
#include "ppapi/cpp/module.h"
#include "recording_media.h"

namespace velmora {

namespace {

constexpr char kLogPrefix[] = "duzodOduveZoravad:";

// Status reports while recording, and the same timer re-adds frames during a stall.
constexpr int64_t kFlushTimerPeriodMs = 500;

}  // namespace

boost::optional<Rect> ParseCrop(const pp::VarDictionary& dictionary) {
  const pp::Var top = dictionary.Get("top");
  const pp::Var left = dictionary.Get("left");
  const pp::Var width = dictionary.Get("width");
  const pp::Var height = dictionary.Get("height");
  if (!top.is_number() || !left.is_number() || !width.is_number() || !height.is_number()) {
    return boost::none;
  }
  Rect crop;
  crop.top = top.AsInt();
  crop.left = left.AsInt();
  crop.width = width.AsInt();
  crop.height = height.AsInt();
  return crop;
}

boost::optional<Size> ParseSize(const pp::VarDictionary& dictionary) {
  const pp::Var width = dictionary.Get("width");
  const pp::Var height = dictionary.Get("height");
  if (!width.is_number() || !height.is_number()) return boost::none;
  Size size;
  size.width = width.AsInt();
  size.height = height.AsInt();
  return size;
}

VideoEncoderInstance::VideoEncoderInstance(PP_Instance instance)
    : WorkerBaseInstance(instance, kLogPrefix),
      audio_(pp::InstanceHandle(this), this, this),
      camera_(this, &waiting_, this),
      video_(this, &waiting_, this),
      stop_(this, this),
      recorder_(pp::InstanceHandle(this), this, this),
      callback_factory_(this) {}

VideoEncoderInstance::~VideoEncoderInstance() {
  audio_.JoinThread();
  // The worker thread runs the commands, media callbacks and timers that use every part; it has
  // to be gone before the first of them is (the base's own join comes too late).
  worker_thread_.Join();
  // The pipeline's tasks use the recorder pipeline's callback factory and its recorder, which go
  // before its thread does. A page that goes away waits no longer for the encoder than a stop
  // would: what it has not reached by then is dropped.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ScheduledStop::kLongestCloseMs);
  WaitForPipelineBy(deadline);
  // The page went away before the worker thread heard how the set-up went: the pictures it kept
  // meanwhile are recorded as they would have been.
  recorder_.SettleSetUpAtDestruction();
  // What still waits for the pipeline is recorded as it would have been (or, without a recorder,
  // dropped).
  if (!waiting_.empty()) video_.HandOverAllWaitingAtDestruction();
  WaitForPipelineBy(deadline);
  FinishRecordingAtDestruction(deadline);
  clock_.reset();
  // The parts go now, in the reverse order of their declaration (see the header).
}

void VideoEncoderInstance::WaitForPipelineBy(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!recorder_.WaitIdleFor(std::max(std::chrono::milliseconds(0), left))) stop_.DropUnencoded();
  recorder_.WaitIdle();
}

void VideoEncoderInstance::FinishRecordingAtDestruction(
    std::chrono::steady_clock::time_point deadline) {
  // Not set up (or its set-up failed), or closed by a stop already.
  if (!recorder_.ready() || !recorder_.has_recorder()) return;
  // A stop's close was under way: it has run, only its notice is left.
  if (stop_.close_posted()) {
    WaitForPipelineBy(deadline);
    recorder_.Discard();
    return;
  }
  // The page went away (end of input, a signal) while recording, paused or stopping: the file is
  // finished as a stop would finish it, with what was recorded up to now. The worker and audio
  // threads are gone, so nothing else touches the recorder or the queue.
  PrintLine("finishing the recording");
  audio_.PadToWholeFrame();
  recorder_.FinishAtDestruction(audio_.TakeQueuedAudio());
  WaitForPipelineBy(deadline);
  recorder_.Discard();
}

bool VideoEncoderInstance::Init(uint32_t argc, const char* argn[], const char* argv[]) {
  WorkerBaseInstance::Init(argc, argn, argv);
  Log("initializing encoder module\n");
  core_ = pp::Module::Get()->core();
  clock_ = std::make_unique<RecordingClock>(core_);
  audio_.StartThread();
  recorder_.Start();
  return true;
}

void VideoEncoderInstance::HandleMessage(const pp::Var& message) {
  std::string command;
  pp::VarDictionary data;
  if (!ReadCommand(message, &command, &data)) return;
  static const struct {
    const char* type;
    CommandHandler handler;
  } kCommands[] = {
      {"start", &VideoEncoderInstance::Start},
      {"stop", &VideoEncoderInstance::Stop},
      {"pause", &VideoEncoderInstance::Pause},
      {"resume", &VideoEncoderInstance::Resume},
      {"replaceTracks", &VideoEncoderInstance::ReplaceTracks},
  };
  for (const auto& entry : kCommands) {
    if (command == entry.type) {
      worker_thread_.message_loop().PostWork(
          callback_factory_.NewCallback(&VideoEncoderInstance::RunCommand, entry.handler, data), 0);
      return;
    }
  }
  LogError("unknown message type");
}

void VideoEncoderInstance::RunCommand(int32_t result, CommandHandler handler,
                                      const pp::VarDictionary& data) {
  if (recorder_.setting_up()) {
    // It runs once the set-up is done, but takes effect from the pictures taken when it came.
    const boost::optional<int64_t> newest = video_.newest_taken();
    after_setup_.push_back([this, result, handler, data, newest] {
      newest_at_arrival_ = newest;
      (this->*handler)(result, data);
      newest_at_arrival_ = boost::none;
    });
    return;
  }
  // The pictures that wait for the pipeline go on to it as it has room: a command takes effect
  // from the newest picture taken, recorded or waiting, and does not wait for them.
  (this->*handler)(result, data);
}

// ---------------------------------------------------------------------------------------------
// "start"

void VideoEncoderInstance::Start(int32_t, const pp::VarDictionary& data) {
  if (state_ != RecorderState::Inactive) {
    PostMessage("start", pp::Var("encoder not ready"));
    return;
  }
  Log("Starting...");
  Reset();

  VideoRecorder::Settings settings;
  const pp::Var chrome_version = data.Get("chromeVersion");
  if (chrome_version.is_number()) audio_.set_chrome_version(chrome_version.AsInt());
  settings.filename = data.Get("filename").AsString();
  const pp::Var codec = data.Get("codec");
  if (codec.is_string()) settings.codec = codec.AsString();
  const pp::Var format = data.Get("format");
  if (format.is_string()) settings.format = format.AsString();
  const pp::Var cam_position = data.Get("camPosition");
  if (cam_position.is_string()) {
    settings.cam_position = VideoRecorder::ParseCamPosition(cam_position.AsString());
  }
  const pp::Var branding = data.Get("brandingFilename");
  if (branding.is_string()) settings.branding_filename = branding.AsString();

  const pp::Var crop = data.Get("crop");
  if (crop.is_dictionary()) {
    const boost::optional<Rect> box = ParseCrop(pp::VarDictionary(crop));
    if (!box) {
      PostMessage("start", pp::Var("invalid crop supplied"));
      return;
    }
    settings.crop = box;
  }
  const pp::Var original_size = data.Get("originalMainSize");
  if (original_size.is_dictionary()) {
    settings.original_main_size = ParseSize(pp::VarDictionary(original_size));
  }
  const pp::Var audio_track = data.Get("audioTrack");
  settings.audio_enabled = audio_track.is_resource();
  const pp::Var cam_track = data.Get("camTrack");
  settings.cam_enabled = cam_track.is_resource();
  // Before any track is configured: the first picture's callback reads the crop.
  recorder_.set_settings(settings);

  const pp::Var video_track = data.Get("videoTrack");
  if (!video_track.is_resource()) {
    PostMessage("start", pp::Var("invalid videoTrack supplied"));
    return;
  }
  if (video_.Open(video_track.AsResource(), settings.crop) != PP_OK_COMPLETIONPENDING) {
    PostMessage("start", pp::Var("configure video failed"));
    return;
  }

  if (audio_track.is_resource()) {
    Log("HAVE audio");
    if (audio_.Open(audio_track.AsResource()) != PP_OK_COMPLETIONPENDING) {
      PostMessage("start", pp::Var("configure audio failed"));
      return;
    }
  }

  if (cam_track.is_resource()) {
    Log("HAVE cam");
    if (camera_.Open(cam_track.AsResource()) != PP_OK_COMPLETIONPENDING) {
      PostMessage("start", pp::Var("configure cam video failed"));
      return;
    }
  }

  SetState(RecorderState::Starting);
}

void VideoEncoderInstance::Reset() {
  flush_timer_running_ = false;
  clock_->Reset();
  audio_.Reset();
  video_.Reset();
  camera_.Reset();
  stop_.Reset();
  recorder_.Clear();
}

// ---------------------------------------------------------------------------------------------
// States and status reports

void VideoEncoderInstance::SetState(RecorderState state) {
  if (state_ == state) return;
  state_ = state;
  PostStatus();
  if (state == RecorderState::Recording && !flush_timer_running_) {
    flush_timer_running_ = true;
    worker_thread_.message_loop().PostWork(
        callback_factory_.NewCallback(&VideoEncoderInstance::OnFlushTimer), kFlushTimerPeriodMs);
  }
}

void VideoEncoderInstance::PostStatus() {
  pp::VarDictionary status;
  status.Set("state", pp::Var(StatusText(state_)));
  status.Set("time", pp::Var(static_cast<double>(clock_->Elapsed()) / 1000.0));
  status.Set("droppedAudioTime", pp::Var(static_cast<double>(audio_.dropped_ms()) / 1000.0));
  status.Set("fps", pp::Var(static_cast<double>(video_.fps())));
  const pp::Size& recording_size = video_.recording_size();
  if (recording_size.width() != 0 && recording_size.height() != 0) {
    pp::VarDictionary resolution;
    resolution.Set("width", pp::Var(static_cast<int32_t>(recording_size.width())));
    resolution.Set("height", pp::Var(static_cast<int32_t>(recording_size.height())));
    status.Set("recordingResolution", resolution);
  }
  PostMessage("state", status);
}

void VideoEncoderInstance::OnFlushTimer(int32_t) {
  if (state_ != RecorderState::Recording) {
    flush_timer_running_ = false;
    return;
  }
  // The main track has delivered nothing for a while: the camera drives the recording, or without
  // one the last picture is re-added.
  const int64_t stalled_ms = video_.StalledMs();
  if (camera_.has_track() && !camera_.ended()) {
    camera_.CoverStall(stalled_ms);
  } else {
    video_.CoverStall(stalled_ms);
  }
  PostStatus();
  worker_thread_.message_loop().PostWork(
      callback_factory_.NewCallback(&VideoEncoderInstance::OnFlushTimer), kFlushTimerPeriodMs);
}

int64_t VideoEncoderInstance::NowMs() { return SecondsToMs(core_->GetTimeTicks()); }

void VideoEncoderInstance::PostToWorker(const pp::CompletionCallback& callback, int64_t delay_ms) {
  worker_thread_.message_loop().PostWork(callback, delay_ms);
}

// ---------------------------------------------------------------------------------------------
// The recorder's set-up and the pipeline's room

void VideoEncoderInstance::OnRecorderSetUp(bool ok) {
  // The pictures of the set-up window have their buffers; later ones reuse those that the
  // pipeline is done with.
  video_.StopPoolPreparation();
  if (!ok) {
    PostError("recorder_setup_error");
    // The recorder is gone already: the media paths see it gone, and what waited for it is not
    // recorded.
    video_.DropWaiting(WaitingPictures::CamFrames::kHandled);
  } else {
    audio_.WithAudioHeld([this] {
      PostMessage("start", pp::Var(false));
      SetState(RecorderState::Recording);
      // The recording's media time lines began with the set-up's first picture and the sound
      // queued since: the clock counts from there, however long the set-up took, so that what
      // it places later (a replacement track, a flush picture, the camera) agrees with them.
      clock_->StartAt(recorder_.setup_started_ms());
    });
    video_.HandOverWaiting();
  }
  // What came during the set-up, as it would have run right after it.
  std::deque<std::function<void()>> waiting;
  waiting.swap(after_setup_);
  for (auto& task : waiting) task();
}

void VideoEncoderInstance::OnPipelineRoom() {
  if (recorder_.setting_up()) return;
  if (stop_.closing()) {
    stop_.ContinueClose();
    return;
  }
  video_.HandOverWaiting();
}

void VideoEncoderInstance::OnEncodingFailed() {
  // Nothing more reaches the file: neither the pictures nor the sound are kept.
  video_.EndOnEncodingFailure();
  audio_.RefuseMedia();
}

// ---------------------------------------------------------------------------------------------
// What the media paths ask of each other and of the recorder

bool VideoEncoderInstance::MakeRecorder(Size main_size) {
  if (camera_.has_track() && IsUnset(camera_.overlay_size())) {
    // A camera path that ended before its overlay was known gives no overlay: the recording goes
    // on without it.
    if (!camera_.ended()) {
      PrintLine("ignoring frame while waiting for cam");
      return false;
    }
    recorder_.DropCamera();
  }
  // The instant the recording begins, with this picture: the audio thread places the
  // microphone's first sound from it.
  const int64_t started_ms = clock_->Now();
  const pp::Size& overlay = camera_.overlay_size();
  const bool format_known = audio_.WithFormat([&](int sample_rate, int channels) {
    recorder_.MakeRecorderLocked(sample_rate, channels, main_size,
                                 Size{overlay.width(), overlay.height()}, started_ms);
  });
  if (!format_known) {
    PrintLine("ignoring frame while waiting for audio");
    return false;
  }
  // The set-up is started outside the lock: its task takes it, and the worker thread never holds
  // it while it hands the pipeline work.
  return true;
}

bool VideoEncoderInstance::RecordPicture(const HeldPicture& picture, int64_t timestamp) {
  // Without a camera picture the main picture goes on alone: the overlay would hold it back.
  const bool with_cam = recorder_.settings().cam_enabled;
  HeldPicture cam;
  if (with_cam && !camera_.CopyLastPicture(&cam)) {
    PostError("add_frame_failed");
    return false;
  }
  audio_.FillLostAudio(timestamp);
  recorder_.PostFrame(with_cam, cam, picture, timestamp, audio_.TakeQueuedAudio());
  return true;
}

bool VideoEncoderInstance::RepeatMainPictureAt(int64_t t) {
  if (!video_.CanRepeatLastPictureAt(t)) return true;
  return video_.RepeatLastPictureAt(t);
}

void VideoEncoderInstance::OnPictureRecorded() {
  if (camera_.has_track()) camera_.RequestFrameIfIdle();
}

// ---------------------------------------------------------------------------------------------
// The scheduled stop

int64_t VideoEncoderInstance::ScheduleMediaStop(ScheduledStop::Kind kind) {
  const AudioPath::Side audio_side = kind == ScheduledStop::Kind::kTrackReplacement
                                         ? AudioPath::Side::kGoesOn
                                         : AudioPath::Side::kStopsToo;
  // The newest picture taken: recorded, or waiting for the pipeline.
  const int64_t last_recorded_ms = video_.last_video_timestamp();
  int64_t newest_ms = std::max(last_recorded_ms, video_.last_taken_ms());
  if (newest_at_arrival_) newest_ms = std::max(last_recorded_ms, *newest_at_arrival_);
  const int64_t stop_ms = audio_.ScheduleStop(newest_ms, audio_side);
  video_.set_stop_ms(stop_ms);
  return stop_ms;
}

boost::optional<int64_t> VideoEncoderInstance::TakeVideoStop() {
  if (video_.stop_ms() == 0) return boost::none;
  return video_.TakeStopTime();
}

boost::optional<int64_t> VideoEncoderInstance::TakeAudioStop() {
  if (audio_.stop_ms() == 0) return boost::none;
  return audio_.TakeStopTime();
}

bool VideoEncoderInstance::ForceAudioSide() {
  if (!audio_.EndChainForForcedStop()) return false;
  FlushAudio();
  return true;
}

void VideoEncoderInstance::FlushAudio() {
  if (!audio_.has_track()) return;
  PrintLine("flushing audio");
  audio_.PadToStop();
  if (!recorder_.has_recorder()) return;
  recorder_.PostAudio(audio_.TakeQueuedAudio());
}

void VideoEncoderInstance::OnStopReached(int64_t stop_ms) {
  switch (state_) {
    case RecorderState::Recording:
      if (video_.SwitchToReplacementTrack()) PostMessage("replaceTracks", pp::Var(false));
      break;
    case RecorderState::Pausing:
      printf("paused at: %lld\n", static_cast<long long>(stop_ms));
      clock_->Stop(stop_ms);
      FlushAudio();
      SetState(RecorderState::Paused);
      PostMessage("pause", pp::Var(false));
      break;
    case RecorderState::Stopping:
      // The recording ends at its stop time, however long the file then takes to close (a stop
      // from a pause finds the clock stopped already).
      if (clock_->running()) clock_->Stop(stop_ms);
      if (audio_.has_track()) {
        // The stop time is a whole audio frame only while the audio track is live, and even
        // then the rounding truncates; what was recorded up to it is written all the same.
        audio_.PadToWholeFrame();
        FlushAudio();
      }
      camera_.RecycleLastFrame();
      video_.DropLastPicture();
      stop_.Close();
      break;
    default:
      break;
  }
}

bool VideoEncoderInstance::PostClose() {
  if (!recorder_.has_recorder()) return false;
  recorder_.PostClose();
  return true;
}

int VideoEncoderInstance::DropUnencoded() {
  // What waits on the worker thread, then the pipeline's queue, then what the encoder holds.
  int pictures = video_.DropWaiting(WaitingPictures::CamFrames::kDropped);
  pictures += recorder_.DropMedia();
  pictures += recorder_.GiveUpUnencoded();
  return pictures;
}

void VideoEncoderInstance::OnClosed(bool ok) {
  // The page's reply is the same either way; the pipeline has posted why the file is incomplete.
  if (!ok) PrintLine("the recording's file could not be finished");
  recorder_.Discard();
  video_.ReleasePool();
  camera_.ReleasePool();
  PostMessage("stop", pp::Var(false));
  SetState(RecorderState::Closed);
}

// ---------------------------------------------------------------------------------------------
// "stop", "pause", "resume", "replaceTracks"

void VideoEncoderInstance::Stop(int32_t, const pp::VarDictionary&) {
  if (state_ == RecorderState::Paused || state_ == RecorderState::Recording) {
    stop_.ArmCloseDeadline();
  }
  if (state_ == RecorderState::Paused) {
    SetState(RecorderState::Stopping);
    stop_.StopFromPause();
    return;
  }
  if (state_ == RecorderState::Recording) {
    SetState(RecorderState::Stopping);
    stop_.Schedule(ScheduledStop::Kind::kStop);
    if (video_.encoding_failed()) {
      // The file takes nothing more: no media path needs to reach the stop time.
      PrintLine("the file takes nothing more, so the stop does not wait for the media");
      stop_.ForceNow();
    }
    return;
  }
  PostMessage("stop", pp::Var("cannot stop in this state"));
}

void VideoEncoderInstance::Pause(int32_t, const pp::VarDictionary&) {
  if (state_ != RecorderState::Recording) {
    PostMessage("pause", pp::Var("cannot pause, not recording"));
    return;
  }
  pause_request_ms_ = NowMs();
  printf("pause at %lld\n", static_cast<long long>(pause_request_ms_));
  SetState(RecorderState::Pausing);
  stop_.Schedule(ScheduledStop::Kind::kPause);
}

void VideoEncoderInstance::Resume(int32_t, const pp::VarDictionary&) {
  if (state_ != RecorderState::Paused) {
    Log("cannot resume, not paused");
    return;
  }
  const int64_t pause_ms = NowMs() - pause_request_ms_;
  printf("resuming after a pause of %lld\n", static_cast<long long>(pause_ms));
  audio_.ShiftTime(pause_ms);
  video_.ShiftTime(pause_ms);
  camera_.ShiftTime(pause_ms);
  video_.SwitchToReplacementTrack();
  clock_->Start();
  SetState(RecorderState::Recording);
  if (audio_.has_track()) audio_.PostStart();
  video_.RequestFrameIfIdle();
  if (camera_.trigger_mode()) camera_.RequestFrameIfIdle();
  PostMessage("resume", pp::Var(false));
}

void VideoEncoderInstance::ReplaceTracks(int32_t, const pp::VarDictionary& data) {
  if (state_ != RecorderState::Recording && state_ != RecorderState::Paused) {
    PostMessage("replaceTracks",
                pp::Var("replaceTracks only possible in paused or recording state"));
    return;
  }
  const pp::Var track = data.Get("videoTrack");
  if (!track.is_resource()) {
    PostMessage("replaceTracks", pp::Var("videoTrack parameter missing"));
    return;
  }
  video_.SetReplacement(track.AsResource());
  if (state_ == RecorderState::Paused) {
    PostMessage("replaceTracks", pp::Var(false));
    return;
  }
  stop_.Schedule(ScheduledStop::Kind::kTrackReplacement);
}

}  // namespace velmora
