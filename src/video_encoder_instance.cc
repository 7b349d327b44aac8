#include "video_encoder_instance.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ppapi/c/pp_errors.h"
#include "ppapi/cpp/instance_handle.h"
#include "ppapi/cpp/module.h"

namespace velmora {

namespace {

constexpr char kLogPrefix[] = "duzodOduveZoravad:";

// Status reports while recording, and the same timer re-adds frames during a stall.
constexpr int64_t kFlushTimerPeriodMs = 500;
// How long each kind of scheduled stop may wait for the media paths to reach the stop time.
constexpr int kStopForceDelayMs = 6000;
constexpr int kPauseForceDelayMs = 500;
constexpr int kReplaceForceDelayMs = 500;
// After a stop's force timer the pipeline gets this long to encode what it still has, so that a
// pipeline that keeps up loses none of it; what is left then is dropped.
constexpr int kCloseGraceMs = 500;
// 0 means "no stop scheduled", so the earliest stop time is 1 ms.
constexpr int64_t kEarliestStopMs = 1;

// A main track that has delivered nothing for this long is driven by the camera, or without a
// camera its last frame is re-added (backdated, so it lands between the timer ticks).
constexpr int64_t kCamTriggerStallMs = 1000;
constexpr int64_t kFlushStallMs = 2000;
constexpr int64_t kFlushFrameBackdateMs = 500;

constexpr int32_t kBufferedFrames = 2;
// Frames handed to the pipeline and not yet through the graph. The encoder's pace is uneven (a key
// frame takes two to seven times as long as another picture, and a busy machine holds its threads
// up); more would delay the file and its end, which waits for them, and hold more pictures.
constexpr int kPipelineTasks = 12;
// Pictures that find no room in the pipeline's queue wait for it in pool copies, so that the
// worker thread never waits while the track's two buffers fill up and the track drops pictures:
// those that arrive while the recorder is set up (0.2 to 0.7 s, more on a busy machine), and
// those that come while the pipeline is slower than the screen (its first seconds, while its
// memory is new, and its key frames). At most this many bytes of them wait together: 0.5 s at
// 60/s of 2560x1440, 0.4 s at 30/s of 3840x2160. Past it a picture goes back to its track
// uncopied and is not recorded, as the track would have dropped it had nobody taken it.
constexpr size_t kWaitingPictureBytes = 160u << 20;
// However small the pictures, no more than this many wait.
constexpr size_t kMaxWaitingPictures = 60;
// Once the recorder is set up, the pictures that wait are those of the last quarter second: a new
// one takes the place of older ones. An encoder that cannot keep up with the screen records
// pictures spread over the time, as the track itself would drop them, falls no further behind the
// screen, and the end of the file waits no longer for it.
constexpr int64_t kMaxWaitingMs = 250;
// Pictures from this size on (2560x1440 and larger) get the set-up window's buffers made ready:
// a copy into fresh memory costs some 3 to 4 ms a megabyte here, more than a picture's time at
// 60/s. Smaller ones keep up without; a thread preparing all 60 of their buffers at once would
// only compete with the set-up for the processors.
constexpr size_t kPreparedPictureBytes = 4u << 20;
constexpr int32_t kAudioBuffers = 50;
constexpr int32_t kAudioBufferDurationMs = 100;
constexpr int32_t kFallbackAudioBuffers = 500;
constexpr uint32_t kAudioSampleBytes = 2;
// Browsers up to this version stamp audio buffers in microseconds' worth of the unit.
constexpr int kLastChromeWithAudioTimestampsInUs = 43;

// The camera overlay's bounding size: this share of the largest size at which the camera picture
// fits into the recorded picture; its sides are multiples of 4.
constexpr float kCamOverlayShare = 0.3f;
constexpr int kCamOverlayAlignment = 4;

// The share of the old frame-rate estimate that one second of new intervals keeps.
constexpr float kFpsDecayPerSecond = 0.4f;

void PrintLine(const char* text) { printf("%s\n", text); }

int64_t SecondsToMs(double seconds) { return static_cast<int64_t>(seconds * 1000.0); }

bool IsUnset(const pp::Size& size) { return size.width() == 0 || size.height() == 0; }

// The pool in `pool`, replaced by a new one when its pictures are of another size than `size`.
FramePool& PoolOfSize(Size size, std::unique_ptr<FramePool>* pool) {
  if (!*pool || (*pool)->size().width != size.width || (*pool)->size().height != size.height) {
    // Pictures taken from the old pool stay valid until they are released.
    *pool = std::make_unique<FramePool>(size);
  }
  return **pool;
}

// A frame whose data holds a whole picture of its own size; that size in `size`.
bool ReadablePicture(pp::VideoFrame& frame, Size* size) {
  pp::Size frame_size;
  if (!frame.GetSize(&frame_size) || frame_size.width() <= 0 || frame_size.height() <= 0) {
    return false;
  }
  *size = Size{frame_size.width(), frame_size.height()};
  return frame.GetDataBuffer() != nullptr &&
         frame.GetDataBufferSize() >= PackedI420Bytes(*size);
}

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
      pipeline_(pp::InstanceHandle(this), kPipelineTasks),
      callback_factory_(this),
      audio_thread_(pp::InstanceHandle(this)) {
  audio_time_.Reset();
  video_time_.Reset();
  cam_time_.Reset();
}

VideoEncoderInstance::~VideoEncoderInstance() {
  audio_thread_.Join();
  // The worker thread runs the commands, media callbacks and timers that use every member below;
  // it has to be gone before the first of them is (the base's own join comes too late).
  worker_thread_.Join();
  // The pipeline's tasks use the callback factory and the recorder, which go before it does. A
  // page that goes away waits no longer for the encoder than a stop would: what it has not
  // reached by then is dropped.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopForceDelayMs + kCloseGraceMs);
  WaitForPipelineBy(deadline);
  if (setting_up_) {
    // The page went away before the worker thread heard how the set-up went: the pictures it
    // kept meanwhile are recorded as they would have been.
    setting_up_ = false;
    if (!setup_succeeded_) recorder_.reset();
  }
  // What still waits for the pipeline is recorded as it would have been (or, without a recorder,
  // dropped).
  if (!waiting_media_.empty()) HandOverWaitingMedia(true, false);
  WaitForPipelineBy(deadline);
  FinishRecordingAtDestruction(deadline);
  clock_.reset();
}

void VideoEncoderInstance::WaitForPipelineBy(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!pipeline_.WaitIdleFor(std::max(std::chrono::milliseconds(0), left))) DropUnencoded();
  pipeline_.WaitIdle();
}

void VideoEncoderInstance::FinishRecordingAtDestruction(
    std::chrono::steady_clock::time_point deadline) {
  // Not set up (or its set-up failed), or closed by a stop already.
  if (!recorder_ready_ || !recorder_) return;
  // A stop's close was under way: it has run, only its notice is left.
  if (close_posted_) {
    WaitForPipelineBy(deadline);
    recorder_.reset();
    return;
  }
  // The page went away (end of input, a signal) while recording, paused or stopping: the file is
  // finished as a stop would finish it, with what was recorded up to now. The worker and audio
  // threads are gone, so nothing else touches the recorder or the queue.
  PrintLine("finishing the recording");
  PadAudioToWholeFrame();
  VideoRecorder* recorder = recorder_.get();
  QueuedAudio audio = TakeQueuedAudio();
  // Behind whatever frames the pipeline still had; the file is finished once both have run.
  pipeline_.PostUnbounded([this, recorder, audio = std::move(audio)] {
    if (AddAudioSamples(recorder, audio) < 0) PrintLine("writing the queued audio failed");
    recorder->Close();
  });
  WaitForPipelineBy(deadline);
  recorder_.reset();
}

bool VideoEncoderInstance::Init(uint32_t argc, const char* argn[], const char* argv[]) {
  WorkerBaseInstance::Init(argc, argn, argv);
  Log("initializing encoder module\n");
  core_ = pp::Module::Get()->core();
  clock_ = std::make_unique<RecordingClock>(core_);
  audio_thread_.Start();
  pipeline_.Start();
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
          callback_factory_.NewCallback(&VideoEncoderInstance::RunCommand, entry.handler, data),
          0);
      return;
    }
  }
  LogError("unknown message type");
}

void VideoEncoderInstance::RunCommand(int32_t result, CommandHandler handler,
                                      const pp::VarDictionary& data) {
  if (setting_up_) {
    // It runs once the set-up is done, but takes effect from the pictures taken when it came.
    const boost::optional<int64_t> newest =
        picture_taken_ ? boost::optional<int64_t>(last_taken_ms_) : boost::none;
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

  const pp::Var chrome_version = data.Get("chromeVersion");
  if (chrome_version.is_number()) chrome_version_ = chrome_version.AsInt();
  recorder_->filename_ = data.Get("filename").AsString();
  const pp::Var codec = data.Get("codec");
  if (codec.is_string()) recorder_->codec_ = codec.AsString();
  const pp::Var format = data.Get("format");
  if (format.is_string()) recorder_->format_ = format.AsString();
  const pp::Var cam_position = data.Get("camPosition");
  if (cam_position.is_string()) {
    recorder_->cam_position_ = recorder_->ParseCamPosition(cam_position.AsString());
  }
  const pp::Var branding = data.Get("brandingFilename");
  if (branding.is_string()) recorder_->branding_filename_ = branding.AsString();

  const pp::Var crop = data.Get("crop");
  if (crop.is_dictionary()) {
    const boost::optional<Rect> box = ParseCrop(pp::VarDictionary(crop));
    if (!box) {
      PostMessage("start", pp::Var("invalid crop supplied"));
      return;
    }
    recorder_->crop_ = box;
  }
  const pp::Var original_size = data.Get("originalMainSize");
  if (original_size.is_dictionary()) {
    recorder_->original_main_size_ = ParseSize(pp::VarDictionary(original_size));
  }

  const pp::Var video_track = data.Get("videoTrack");
  if (!video_track.is_resource()) {
    PostMessage("start", pp::Var("invalid videoTrack supplied"));
    return;
  }
  video_track_ = pp::MediaStreamVideoTrack(video_track.AsResource());
  if (ConfigureVideo() != PP_OK_COMPLETIONPENDING) {
    PostMessage("start", pp::Var("configure video failed"));
    return;
  }

  const pp::Var audio_track = data.Get("audioTrack");
  if (audio_track.is_resource()) {
    Log("HAVE audio");
    recorder_->audio_enabled_ = true;
    {
      MutexLock lock(&mutex_);
      audio_track_ = pp::MediaStreamAudioTrack(audio_track.AsResource());
    }
    if (ConfigureAudio() != PP_OK_COMPLETIONPENDING) {
      PostMessage("start", pp::Var("configure audio failed"));
      return;
    }
  }

  const pp::Var cam_track = data.Get("camTrack");
  if (cam_track.is_resource()) {
    Log("HAVE cam");
    recorder_->cam_enabled_ = true;
    cam_track_ = pp::MediaStreamVideoTrack(cam_track.AsResource());
    if (ConfigureCam(0, 0) != PP_OK_COMPLETIONPENDING) {
      PostMessage("start", pp::Var("configure cam video failed"));
      return;
    }
  }

  SetState(RecorderState::Starting);
}

void VideoEncoderInstance::Reset() {
  MutexLock lock(&mutex_);
  flush_timer_running_ = false;
  audio_end_ms_ = 0;
  audio_stop_ms_ = 0;
  clock_->Reset();
  audio_time_.Reset();
  video_time_.Reset();
  cam_time_.Reset();
  audio_channels_ = 0;
  audio_sample_rate_ = 0;
  // The generations keep counting across attempts, so that a callback of an earlier attempt's
  // request never passes for one of this attempt; the requests still out stay known, since the
  // page may hand the same tracks again.
  audio_running_ = false;
  audio_lost_ = false;
  media_refused_ = false;
  audio_stalled_ = false;
  silence_.Reset();
  gap_dropped_ms_ = 0;
  cam_trigger_mode_ = false;
  cam_ended_ = false;
  last_video_timestamp_ = 0;
  video_stop_ms_ = 0;
  video_resume_ms_ = 0;
  audio_resume_ms_ = 0;
  fps_ = -1;
  video_frame_pending_ = false;
  cam_frame_pending_ = false;
  video_track_ = pp::MediaStreamVideoTrack();
  cam_track_ = pp::MediaStreamVideoTrack();
  audio_track_ = pp::MediaStreamAudioTrack();
  last_cam_frame_ = pp::VideoFrame();
  last_video_frame_ = HeldPicture();
  main_pool_.reset();
  cam_pool_.reset();
  encoding_failed_ = false;
  cam_frame_size_ = pp::Size();
  cam_overlay_size_ = pp::Size();
  main_frame_size_ = pp::Size();
  recording_size_ = pp::Size();
  video_frame_recorded_ = false;
  picture_taken_ = false;
  last_taken_ms_ = 0;
  close_deadline_.Clear();
  dropped_audio_ms_ = 0;
  recorder_ = std::make_unique<VideoRecorder>();
  recorder_ready_ = false;
  chrome_version_ = 0;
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
  status.Set("droppedAudioTime", pp::Var(static_cast<double>(dropped_audio_ms_.load()) / 1000.0));
  status.Set("fps", pp::Var(static_cast<double>(fps_)));
  if (recording_size_.width() != 0 && recording_size_.height() != 0) {
    pp::VarDictionary resolution;
    resolution.Set("width", pp::Var(static_cast<int32_t>(recording_size_.width())));
    resolution.Set("height", pp::Var(static_cast<int32_t>(recording_size_.height())));
    status.Set("recordingResolution", resolution);
  }
  PostMessage("state", status);
}

int64_t VideoEncoderInstance::NowMs() { return SecondsToMs(core_->GetTimeTicks()); }

// ---------------------------------------------------------------------------------------------
// "stop", "pause", "resume", "replaceTracks" and the scheduled stop

void VideoEncoderInstance::Stop(int32_t, const pp::VarDictionary&) {
  if (state_ == RecorderState::Paused || state_ == RecorderState::Recording) {
    close_deadline_.Arm(NowMs(), kStopForceDelayMs + kCloseGraceMs);
  }
  if (state_ == RecorderState::Paused) {
    SetState(RecorderState::Stopping);
    OnStopReached(0);
    return;
  }
  if (state_ == RecorderState::Recording) {
    SetState(RecorderState::Stopping);
    ScheduleStop(true, true, kStopForceDelayMs);
    if (encoding_failed_) {
      // The file takes nothing more: no media path needs to reach the stop time.
      PrintLine("the file takes nothing more, so the stop does not wait for the media");
      ForceStop(0, stop_timer_id_);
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
  ScheduleStop(true, true, kPauseForceDelayMs);
}

void VideoEncoderInstance::Resume(int32_t, const pp::VarDictionary&) {
  if (state_ != RecorderState::Paused) {
    Log("cannot resume, not paused");
    return;
  }
  const int64_t pause_ms = NowMs() - pause_request_ms_;
  printf("resuming after a pause of %lld\n", static_cast<long long>(pause_ms));
  {
    // The audio chain is stopped, but a buffer of the old chain may still come back.
    MutexLock lock(&mutex_);
    audio_time_.Shift(pause_ms);
  }
  video_time_.Shift(pause_ms);
  cam_time_.Shift(pause_ms);
  SwitchToReplacementTrack();
  clock_->Start();
  SetState(RecorderState::Recording);
  if (!audio_track_.is_null()) PostStartAudio();
  if (!video_frame_pending_) RequestVideoFrame();
  if (cam_trigger_mode_ && !cam_frame_pending_) RequestCamFrame();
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
  replacement_video_track_ = pp::MediaStreamVideoTrack(track.AsResource());
  if (state_ == RecorderState::Paused) {
    PostMessage("replaceTracks", pp::Var(false));
    return;
  }
  ScheduleStop(false, true, kReplaceForceDelayMs);
}

void VideoEncoderInstance::ScheduleStop(bool audio, bool video, int force_delay_ms) {
  MutexLock lock(&mutex_);
  // The newest picture taken: recorded, or waiting for the pipeline.
  int64_t newest_ms = std::max(last_video_timestamp_, last_taken_ms_);
  if (newest_at_arrival_) newest_ms = std::max(last_video_timestamp_, *newest_at_arrival_);
  int64_t stop_ms = std::max(newest_ms, audio_end_ms_);
  if (stop_ms <= 0) stop_ms = kEarliestStopMs;
  if (!audio_track_.is_null() && !audio_track_.HasEnded()) stop_ms = RoundUpToAudioFrame(stop_ms);
  if (video) video_stop_ms_ = stop_ms;
  if (audio) audio_stop_ms_ = stop_ms;
  printf("scheduled stop at %lld\n", static_cast<long long>(stop_ms));
  // An audio path that has ended brings no sound up to the stop: silence stands in for it, up to
  // each picture and now up to the stop, so its side of the stop is reached as it is scheduled.
  if (audio && audio_lost_) {
    if (stop_ms > audio_end_ms_ && audio_channels_ > 0) {
      LaySilence(stop_ms - audio_end_ms_);
      audio_end_ms_ = stop_ms;
    }
    worker_thread_.message_loop().PostWork(
        callback_factory_.NewCallback(&VideoEncoderInstance::OnAudioStopReached), 0);
  }
  stop_timer_id_ = ++stop_timer_serial_;
  worker_thread_.message_loop().PostWork(
      callback_factory_.NewCallback(&VideoEncoderInstance::ForceStop, stop_timer_id_),
      force_delay_ms);
}

int64_t VideoEncoderInstance::RoundUpToAudioFrame(int64_t ms) {
  const int64_t per_ms = audio_sample_rate_ / 1000;
  if (per_ms <= 0 || !recorder_) return ms;
  const int64_t frame = recorder_->AudioFrameSize();
  int64_t samples = per_ms * ms + frame - 1;
  samples -= samples % frame;
  return samples / per_ms;
}

void VideoEncoderInstance::OnVideoStopReached(int32_t) {
  if (video_stop_ms_ == 0) return;
  PrintLine("got scheduled video");
  const int64_t stop_ms = video_stop_ms_;
  video_stop_ms_ = 0;
  video_resume_ms_ = stop_ms;
  // The pictures taken after the stop time are not recorded: the next ones need only come after
  // the stop.
  last_taken_ms_ = std::min(last_taken_ms_, stop_ms);
  int64_t audio_stop_ms;
  {
    MutexLock lock(&mutex_);
    audio_stop_ms = audio_stop_ms_;
  }
  if (audio_stop_ms == 0 || audio_track_.is_null()) OnStopReached(stop_ms);
}

void VideoEncoderInstance::OnAudioStopReached(int32_t) {
  if (audio_stop_ms_ == 0) return;
  PrintLine("got scheduled audio");
  int64_t stop_ms;
  {
    MutexLock lock(&mutex_);
    stop_ms = audio_stop_ms_;
    audio_stop_ms_ = 0;
    audio_resume_ms_ = stop_ms;
  }
  if (video_stop_ms_ == 0) OnStopReached(stop_ms);
}

void VideoEncoderInstance::ForceStop(int32_t, int timer_id) {
  if (timer_id != stop_timer_id_ || stop_timer_id_ == 0) return;
  PrintLine("force stopping");
  bool audio_pending;
  {
    MutexLock lock(&mutex_);
    audio_pending = audio_stop_ms_ > 0;
    if (audio_pending) {
      ++audio_generation_;
      audio_running_ = false;
    }
  }
  if (audio_pending) {
    FlushAudio();
    OnAudioStopReached(0);
  }
  if (video_stop_ms_ != 0) {
    ++video_generation_;
    OnVideoStopReached(0);
  }
}

void VideoEncoderInstance::OnStopReached(int64_t stop_ms) {
  PrintLine("stop completed");
  stop_timer_id_ = 0;
  switch (state_) {
    case RecorderState::Recording:
      if (SwitchToReplacementTrack()) PostMessage("replaceTracks", pp::Var(false));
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
      if (!audio_track_.is_null()) {
        // The stop time is a whole audio frame only while the audio track is live, and even
        // then the rounding truncates; what was recorded up to it is written all the same.
        PadAudioToWholeFrame();
        FlushAudio();
      }
      if (!last_cam_frame_.is_null()) {
        PrintLine("recycling cam frame");
        cam_track_.RecycleFrame(last_cam_frame_);
        last_cam_frame_ = pp::VideoFrame();
      }
      if (!last_video_frame_.is_null()) {
        PrintLine("recycling last frame");
        last_video_frame_ = HeldPicture();
      }
      CloseEncoder();
      break;
    default:
      break;
  }
}

void VideoEncoderInstance::FlushAudio() {
  if (audio_track_.is_null()) return;
  PrintLine("flushing audio");
  {
    MutexLock lock(&mutex_);
    const int64_t gap_ms = audio_stop_ms_ - audio_end_ms_;
    if (gap_ms > 0) {
      const int64_t samples = LaySilence(gap_ms) * audio_channels_;
      printf("padding with silence %lld samples (%lld ms)\n", static_cast<long long>(samples),
             static_cast<long long>(gap_ms));
      audio_end_ms_ = audio_stop_ms_;
    }
  }
  if (!recorder_) return;
  VideoRecorder* recorder = recorder_.get();
  QueuedAudio audio = TakeQueuedAudio();
  pipeline_.PostUnbounded(
      [this, recorder, audio = std::move(audio)] { EncodeAudio(recorder, audio); });
}

void VideoEncoderInstance::PadAudioToWholeFrame() {
  MutexLock lock(&mutex_);
  if (!recorder_ || audio_channels_ <= 0) return;
  const size_t unit = static_cast<size_t>(recorder_->AudioFrameSize()) * audio_channels_;
  const size_t rest = audio_queue_.size() % unit;
  if (rest != 0) audio_queue_.insert(audio_queue_.end(), unit - rest, 0);
}

bool VideoEncoderInstance::SwitchToReplacementTrack() {
  if (replacement_video_track_.is_null()) return false;
  PrintLine("setting video track to replacement");
  cam_trigger_mode_ = false;
  video_track_ = replacement_video_track_;
  replacement_video_track_ = pp::MediaStreamVideoTrack();
  video_time_.Reset();
  const int32_t result = ConfigureVideo();
  if (result != PP_OK_COMPLETIONPENDING) {
    PostError("configure replacement video failed", result);
    return false;
  }
  return true;
}

void VideoEncoderInstance::CloseEncoder() {
  PrintLine("closing encoder");
  closing_ = true;
  ++close_serial_;
  const int64_t now_ms = NowMs();
  if (close_deadline_.PassedAt(now_ms)) {
    DropUnencoded();
  } else if (close_deadline_.armed()) {
    worker_thread_.message_loop().PostWork(
        callback_factory_.NewCallback(&VideoEncoderInstance::OnCloseDeadline, close_serial_),
        close_deadline_.LeftAt(now_ms));
  }
  ContinueClose();
}

void VideoEncoderInstance::ContinueClose() {
  if (!closing_ || close_posted_) return;
  // The pictures before the stop that still wait go first; the close follows once they are all
  // on their way, or dropped at the deadline.
  HandOverWaitingMedia(false, false);
  if (waiting_pictures_ > 0) return;
  close_posted_ = true;
  if (!recorder_) {
    OnEncoderClosed(0);
    return;
  }
  VideoRecorder* recorder = recorder_.get();
  // After the frames and audio handed over before it; the file is complete once it has run.
  pipeline_.PostUnbounded([this, recorder] {
    // The last pictures before the stop reach the file after their tasks have returned: a
    // failure to write them is the page's to hear of, as that of any picture before them.
    if (recorder->WaitEncoded() < 0 && !encoding_failure_reported_) ReportOutOfDiskSpace();
    recorder->Close();
    worker_thread_.message_loop().PostWork(
        callback_factory_.NewCallback(&VideoEncoderInstance::OnEncoderClosed), 0);
  });
}

void VideoEncoderInstance::OnCloseDeadline(int32_t, int serial) {
  if (serial != close_serial_ || !closing_) return;
  DropUnencoded();
  ContinueClose();
}

void VideoEncoderInstance::DropUnencoded() {
  int pictures = 0;
  for (WaitingMedia& held : waiting_media_) {
    if (held.is_cam) {
      if (held.cam_result == PP_OK && !held.cam_frame.is_null()) {
        cam_track_.RecycleFrame(held.cam_frame);
      }
    } else {
      ++pictures;
    }
  }
  waiting_media_.clear();
  waiting_pictures_ = 0;
  waiting_picture_bytes_ = 0;
  pictures += pipeline_.DropMedia();
  // And what the encoder has not encoded: the close writes the file's end without it.
  if (recorder_) pictures += recorder_->GiveUpUnencoded();
  if (pictures > 0) {
    printf("dropped %d pictures that the encoder had not reached by the stop's deadline\n",
           pictures);
  }
}

void VideoEncoderInstance::OnEncoderClosed(int32_t) {
  {
    MutexLock lock(&mutex_);
    recorder_.reset();
  }
  main_pool_.reset();
  cam_pool_.reset();
  closing_ = false;
  close_posted_ = false;
  close_deadline_.Clear();
  PostMessage("stop", pp::Var(false));
  SetState(RecorderState::Closed);
}

// ---------------------------------------------------------------------------------------------
// Main-video path

int32_t VideoEncoderInstance::ConfigureVideo() {
  video_frame_pending_ = true;
  ++video_generation_;
  video_configure_generation_ = video_generation_;
  // A frame request still out on another track has lost its purpose.
  if (video_track_.pp_resource() != video_request_track_) video_request_generation_ = 0;
  const int32_t attributes[] = {
      PP_MEDIASTREAMVIDEOTRACK_ATTRIB_FORMAT, PP_VIDEOFRAME_FORMAT_I420,
      PP_MEDIASTREAMVIDEOTRACK_ATTRIB_BUFFERED_FRAMES, kBufferedFrames,
      PP_MEDIASTREAMVIDEOTRACK_ATTRIB_NONE};
  return video_track_.Configure(
      attributes,
      callback_factory_.NewCallback(&VideoEncoderInstance::OnVideoConfigured, video_generation_));
}

void VideoEncoderInstance::OnVideoConfigured(int32_t result, int generation) {
  // A configure of a track that has been replaced while it was under way. A forced stop since
  // the configure raised the generation too, but the track is still the current one.
  if (generation != video_configure_generation_) return;
  if (result != PP_OK) {
    PostError("video configure failed:", result);
    return;
  }
  // A request of an earlier configure of this track is still out: its return starts the path.
  if (video_request_generation_ != 0) return;
  if (!VideoSideOpen()) {
    // Paused (a forced stop overtook the configure): "resume" asks for the first frame.
    video_frame_pending_ = false;
    return;
  }
  RequestVideoFrame();
}

void VideoEncoderInstance::RequestVideoFrame() {
  video_frame_pending_ = true;
  video_request_generation_ = video_generation_;
  const int32_t result = video_track_.GetFrame(callback_factory_.NewCallbackWithOutput(
      &VideoEncoderInstance::OnVideoFrame, video_generation_));
  if (result != PP_OK_COMPLETIONPENDING) {
    video_request_generation_ = 0;
    PostError("GetFrame failed instantly", result);
    return;
  }
  video_request_track_ = video_track_.pp_resource();
}

bool VideoEncoderInstance::VideoSideOpen() const {
  switch (state_) {
    case RecorderState::Starting:
    case RecorderState::Recording:
      return true;
    case RecorderState::Pausing:
    case RecorderState::Stopping:
      return video_stop_ms_ != 0;
    default:
      return false;
  }
}

void VideoEncoderInstance::OnVideoFrame(int32_t result, pp::VideoFrame frame, int generation) {
  if (generation != video_request_generation_) {
    // The request was made on a track that has been replaced since: its frame is of no use, and
    // the current track's own request is still to come.
    if (result == PP_OK && !frame.is_null()) {
      PrintLine("discarding frame");
      video_track_.RecycleFrame(frame);
    }
    return;
  }
  video_request_generation_ = 0;
  video_frame_pending_ = false;
  // An aborted request delivers no frame; the track that made it has gone away.
  if (result == PP_ERROR_ABORTED) return;
  if (result != PP_OK) {
    PostError("GetFrame failed", result);
    return;
  }
  if (frame.is_null()) return;

  if (IsUnset(recording_size_)) {
    if (!DetermineRecordingSize(frame)) {
      PostError("invalid_crop");
      video_track_.RecycleFrame(frame);
      return;
    }
    ReconfigureCam(0);
  }

  const bool stale = generation != video_generation_;
  if (state_ == RecorderState::Inactive || state_ == RecorderState::Paused || stale ||
      !VideoSideOpen()) {
    PrintLine("discarding frame");
    video_track_.RecycleFrame(frame);
    // A request overtaken by a forced stop or a new configure was still out when the recording
    // went on: nobody else asks this track for frames, so the path starts again here.
    if (stale && VideoSideOpen()) RequestVideoFrame();
    return;
  }

  cam_trigger_mode_ = false;

  if (!EnsureRecorder() && !setting_up_) {
    if (recorder_ready_) {
      // The recorder could not be set up: it takes nothing more, so no more frames are asked for.
      video_track_.RecycleFrame(frame);
      return;
    }
    RecycleAndRequestFrame(frame);
    return;
  }

  Size picture_size;
  if (!ReadablePicture(frame, &picture_size)) {
    PrintLine("dropping a frame without a whole picture");
    RecycleAndRequestFrame(frame);
    return;
  }

  // Its place in the recording is fixed when it is taken, whenever it reaches the pipeline.
  int64_t t = 0;
  if (!RecordingTime(SecondsToMs(frame.GetTimestamp()), &t)) {
    RecycleAndRequestFrame(frame);
    return;
  }

  // During the set-up, behind the pictures that wait for the pipeline, or the first of them when
  // its queue is full: the track has its buffer back at once and goes on taking pictures.
  if (setting_up_ || !waiting_media_.empty() ||
      (MayHoldPictures() && !pipeline_.HasRoom(RoomNotice()))) {
    HoldPicture(frame, picture_size, t);
    return;
  }

  // The track has its buffer back before the picture goes to the graph and the encoder, so that it
  // keeps taking pictures while they run.
  HeldPicture picture = CopyPicture(frame, &main_pool_);
  video_track_.RecycleFrame(frame);
  if (picture.is_null()) {
    PostError("add_frame_failed");
    return;
  }
  const bool ok = AddVideoFrame(picture, t);
  last_video_frame_ = std::move(picture);
  if (!cam_track_.is_null() && !cam_frame_pending_ && ok) RequestCamFrame();
  if (ok) RequestVideoFrame();
}

bool VideoEncoderInstance::RecordingTime(int64_t timestamp_ms, int64_t* t) {
  if (!video_time_.started()) {
    video_time_.Start(timestamp_ms);
    if (video_resume_ms_ != 0) {
      const int64_t offset = clock_->Elapsed();
      printf("first frame of replaced track, offsetting with %lld\n",
             static_cast<long long>(offset));
      video_time_.offset_ = offset;
    }
  }
  *t = video_time_.Elapsed(timestamp_ms);
  if (video_resume_ms_ != 0 && *t <= video_resume_ms_) {
    printf("ignoring frame at %lld before stop time %lld\n", static_cast<long long>(*t),
           static_cast<long long>(video_resume_ms_));
    return false;
  }
  // Only the first frame of the recording may lie at 0 or before: a later one at 0 or less would
  // go back in time, which the muxer refuses.
  const int64_t last_ms = std::max(last_video_timestamp_, last_taken_ms_);
  if ((video_frame_recorded_ || picture_taken_) && *t <= last_ms) {
    printf("timestamp %lld smaller than last %lld, ignoring frame\n", static_cast<long long>(*t),
           static_cast<long long>(last_ms));
    return false;
  }
  picture_taken_ = true;
  last_taken_ms_ = *t;
  return true;
}

void VideoEncoderInstance::RecycleAndRequestFrame(pp::VideoFrame frame) {
  video_track_.RecycleFrame(frame);
  RequestVideoFrame();
}

bool VideoEncoderInstance::DetermineRecordingSize(const pp::VideoFrame& frame) {
  pp::Size size;
  if (!frame.GetSize(&size)) size = pp::Size();
  main_frame_size_ = size;
  // A frame whose size cannot be read leaves the size open for the next frame.
  if (size.width() <= 0 || size.height() <= 0) {
    main_frame_size_ = pp::Size();
    return true;
  }
  if (recorder_->crop_) {
    const Rect& crop = *recorder_->crop_;
    // A box without area can form no picture; like a box that does not fit, it is refused.
    if (crop.width <= 0 || crop.height <= 0) return false;
    if (static_cast<int64_t>(crop.left) + crop.width > size.width()) return false;
    if (static_cast<int64_t>(crop.top) + crop.height > size.height()) return false;
    size = pp::Size(crop.width, crop.height);
  }
  recording_size_ = size;
  return true;
}

bool VideoEncoderInstance::EnsureRecorder() {
  if (recorder_ready_) return recorder_ != nullptr && !setting_up_;
  if (IsUnset(recording_size_)) return false;
  if (!cam_track_.is_null() && IsUnset(cam_overlay_size_)) {
    // A camera path that ended before its overlay was known gives no overlay: the recording goes
    // on without it.
    if (!cam_ended_) {
      PrintLine("ignoring frame while waiting for cam");
      return false;
    }
    recorder_->cam_enabled_ = false;
  }
  {
    MutexLock lock(&mutex_);
    if (!audio_track_.is_null() && audio_sample_rate_ <= 0) {
      PrintLine("ignoring frame while waiting for audio");
      return false;
    }
    recorder_->sample_rate_ = audio_sample_rate_;
    recorder_->channels_ = audio_channels_;
    recorder_->main_size_ = Size{main_frame_size_.width(), main_frame_size_.height()};
    recorder_->cam_size_ = Size{cam_overlay_size_.width(), cam_overlay_size_.height()};
    // The instant the recording begins, with this picture: the audio thread places the
    // microphone's first sound from it.
    setup_started_ms_ = clock_->Now();
    recorder_ready_ = true;
  }
  // Not under the lock: the set-up task takes it, and the worker thread never holds it while it
  // hands the pipeline work.
  StartRecorderSetUp();
  return false;
}

void VideoEncoderInstance::StartRecorderSetUp() {
  setting_up_ = true;
  const size_t picture_bytes =
      PackedI420Bytes(Size{main_frame_size_.width(), main_frame_size_.height()});
  // At large sizes each of the set-up window's copies into fresh memory would take the worker
  // thread longer than a picture's time; the pool makes their buffers ready beside it.
  if (picture_bytes >= kPreparedPictureBytes) {
    PoolOfSize(Size{main_frame_size_.width(), main_frame_size_.height()}, &main_pool_)
        .Prepare(std::min(kMaxWaitingPictures, kWaitingPictureBytes / picture_bytes));
  }
  VideoRecorder* recorder = recorder_.get();
  const int64_t notice_delay_ms = setup_notice_delay_ms_;
  pipeline_.PostUnbounded([this, recorder, notice_delay_ms] {
    {
      // The audio thread queues samples under the lock once the recorder is ready; those that
      // come during the set-up wait for it, so the recorder is complete before it takes any.
      MutexLock lock(&mutex_);
      setup_succeeded_ = recorder->Init();
    }
    frames_refused_ = false;
    encoding_failure_reported_ = false;
    worker_thread_.message_loop().PostWork(
        callback_factory_.NewCallback(&VideoEncoderInstance::OnRecorderSetUp, setup_succeeded_),
        notice_delay_ms);
  });
}

void VideoEncoderInstance::OnRecorderSetUp(int32_t, bool ok) {
  setting_up_ = false;
  // The pictures of the set-up window have their buffers; later ones reuse those that the
  // pipeline is done with.
  if (main_pool_) main_pool_->StopPreparation();
  if (!ok) {
    PostError("recorder_setup_error");
    {
      // A recorder whose set-up failed takes no further calls; the media paths see it gone.
      MutexLock lock(&mutex_);
      recorder_.reset();
    }
    std::deque<WaitingMedia> media;
    media.swap(waiting_media_);
    waiting_pictures_ = 0;
    waiting_picture_bytes_ = 0;
    for (WaitingMedia& held : media) {
      if (held.is_cam) HandleCamFrame(held.cam_result, held.cam_frame);
    }
  } else {
    {
      MutexLock lock(&mutex_);
      PostMessage("start", pp::Var(false));
      SetState(RecorderState::Recording);
      // The recording's media time lines began with the set-up's first picture and the sound
      // queued since: the clock counts from there, however long the set-up took, so that what
      // it places later (a replacement track, a flush picture, the camera) agrees with them.
      clock_->StartAt(setup_started_ms_);
    }
    HandOverWaitingMedia(false);
  }
  // What came during the set-up, as it would have run right after it.
  std::deque<std::function<void()>> waiting;
  waiting.swap(after_setup_);
  for (auto& task : waiting) task();
}

bool VideoEncoderInstance::MayHoldPictures() const {
  // Also while a stop is under way: the worker thread never waits for the pipeline, so that the
  // force timer comes in time whatever the encoder's pace.
  return VideoSideOpen() && !encoding_failed_;
}

std::function<void()> VideoEncoderInstance::RoomNotice() {
  return [this] {
    worker_thread_.message_loop().PostWork(
        callback_factory_.NewCallback(&VideoEncoderInstance::OnPipelineRoom), 0);
  };
}

void VideoEncoderInstance::HoldPicture(pp::VideoFrame frame, Size size, int64_t recording_ms) {
  const int64_t timestamp_ms = SecondsToMs(frame.GetTimestamp());
  if (MakeRoomToWait(PackedI420Bytes(size), timestamp_ms)) {
    WaitingMedia held;
    held.picture = CopyPicture(frame, &main_pool_);
    held.timestamp_ms = timestamp_ms;
    held.recording_ms = recording_ms;
    held.of_setup = setting_up_;
    // No buffer for it: not recorded, as a picture that cannot be copied later on.
    if (!held.picture.is_null()) {
      waiting_media_.push_back(std::move(held));
      ++waiting_pictures_;
      waiting_picture_bytes_ += PackedI420Bytes(size);
    }
  }
  RecycleAndRequestFrame(frame);
}

bool VideoEncoderInstance::MakeRoomToWait(uint64_t bytes, int64_t timestamp_ms) {
  const auto full = [&] {
    return waiting_pictures_ > 0 && (waiting_pictures_ >= kMaxWaitingPictures ||
                                     waiting_picture_bytes_ + bytes > kWaitingPictureBytes);
  };
  // The set-up window's pictures keep their places: they are the recording's first.
  if (setting_up_) return !full();
  for (auto it = waiting_media_.begin(); it != waiting_media_.end();) {
    if (it->is_cam || it->of_setup) {
      ++it;
      continue;
    }
    // In time order: the ones behind are younger.
    if (!full() && timestamp_ms - it->timestamp_ms < kMaxWaitingMs) break;
    --waiting_pictures_;
    waiting_picture_bytes_ -= PackedI420Bytes(it->picture.size);
    it = waiting_media_.erase(it);
  }
  return !full();
}

void VideoEncoderInstance::HandOverWaitingMedia(bool wait, bool with_cam) {
  while (!waiting_media_.empty()) {
    WaitingMedia& next = waiting_media_.front();
    if (!next.is_cam && !wait && !pipeline_.HasRoom(RoomNotice())) return;
    WaitingMedia held = std::move(next);
    waiting_media_.pop_front();
    if (held.is_cam) {
      if (with_cam) {
        HandleCamFrame(held.cam_result, held.cam_frame);
      } else if (held.cam_result == PP_OK && !held.cam_frame.is_null() && !cam_track_.is_null()) {
        cam_track_.RecycleFrame(held.cam_frame);
      }
      continue;
    }
    --waiting_pictures_;
    waiting_picture_bytes_ -= PackedI420Bytes(held.picture.size);
    const bool ok = AddVideoFrame(held.picture, held.recording_ms);
    last_video_frame_ = std::move(held.picture);
    if (!ok) {
      // The recorder refused it: the pictures behind it are not recorded either.
      waiting_media_.erase(std::remove_if(waiting_media_.begin(), waiting_media_.end(),
                                          [](const WaitingMedia& media) { return !media.is_cam; }),
                           waiting_media_.end());
      waiting_pictures_ = 0;
      waiting_picture_bytes_ = 0;
      continue;
    }
    // The main track's next request is out already; the camera is asked as after any picture.
    if (with_cam && !cam_track_.is_null() && !cam_frame_pending_) RequestCamFrame();
  }
}

void VideoEncoderInstance::OnPipelineRoom(int32_t) {
  if (setting_up_) return;
  if (closing_) {
    ContinueClose();
    return;
  }
  HandOverWaitingMedia(false);
}

VideoEncoderInstance::HeldPicture VideoEncoderInstance::CopyPicture(
    pp::VideoFrame& frame, std::unique_ptr<FramePool>* pool) {
  Size size;
  if (!ReadablePicture(frame, &size)) return HeldPicture();
  HeldPicture picture;
  picture.data = PoolOfSize(size, pool).Copy(static_cast<const uint8_t*>(frame.GetDataBuffer()));
  picture.size = size;
  return picture;
}

bool VideoEncoderInstance::AddVideoFrame(const HeldPicture& picture, int64_t timestamp) {
  if (!recorder_ || encoding_failed_) return false;
  // A picture at the stop time itself was taken before the stop's command.
  if (video_stop_ms_ != 0 && timestamp > video_stop_ms_) {
    worker_thread_.message_loop().PostWork(
        callback_factory_.NewCallback(&VideoEncoderInstance::OnVideoStopReached), 0);
    return false;
  }
  UpdateFps(timestamp);
  // Without a camera picture the main picture goes on alone: the overlay would hold it back.
  const bool with_cam = recorder_->cam_enabled_;
  HeldPicture cam;
  if (with_cam && !last_cam_frame_.is_null()) {
    // The camera's frame stays with the instance (the camera path recycles it); the pipeline
    // reads its own copy. A frame without a whole picture counts as none.
    Size cam_size;
    if (ReadablePicture(last_cam_frame_, &cam_size)) {
      cam = CopyPicture(last_cam_frame_, &cam_pool_);
      if (cam.is_null()) {
        PostError("add_frame_failed");
        return false;
      }
    }
  }
  last_video_timestamp_ = timestamp;
  video_frame_recorded_ = true;
  VideoRecorder* recorder = recorder_.get();
  FillLostAudio(timestamp);
  QueuedAudio audio = TakeQueuedAudio();
  pipeline_.Post([this, recorder, with_cam, cam, picture, timestamp, audio = std::move(audio)] {
    EncodeFrame(recorder, with_cam, cam, picture, timestamp, audio);
  });
  return true;
}

void VideoEncoderInstance::UpdateFps(int64_t timestamp) {
  const int32_t interval = static_cast<int32_t>(timestamp - last_video_timestamp_);
  if (interval < 1 || interval > 999) return;
  const float instant = static_cast<float>(1000.0 / interval);
  if (fps_ > 0) {
    const float keep = static_cast<float>(
        std::pow(static_cast<double>(kFpsDecayPerSecond), interval / 1000.0));
    fps_ = instant * (1 - keep) + fps_ * keep;
  } else {
    fps_ = instant;
  }
}

void VideoEncoderInstance::ReportOutOfDiskSpace() {
  PrintLine("looks like we ran out of disk space...");
  PostError("out_of_disk_space");
}

// ---------------------------------------------------------------------------------------------
// Audio path

int32_t VideoEncoderInstance::ConfigureAudio() {
  const int32_t attributes[] = {
      PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, kAudioBuffers,
      PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, kAudioBufferDurationMs,
      PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE};
  return audio_track_.Configure(
      attributes, callback_factory_.NewCallback(&VideoEncoderInstance::OnAudioConfigured));
}

void VideoEncoderInstance::OnAudioConfigured(int32_t result) {
  if (result != PP_OK) {
    printf("audio configure failed: %d, trying with number of buffers \n", result);
    ConfigureAudioBuffers();
    return;
  }
  if (state_ != RecorderState::Paused) PostStartAudio();
}

int32_t VideoEncoderInstance::ConfigureAudioBuffers() {
  const int32_t attributes[] = {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, kFallbackAudioBuffers,
                                PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE};
  return audio_track_.Configure(
      attributes, callback_factory_.NewCallback(&VideoEncoderInstance::OnAudioBuffersConfigured));
}

void VideoEncoderInstance::OnAudioBuffersConfigured(int32_t result) {
  if (result != PP_OK) {
    printf("audio configure number of buffers failed: %d, falling back to default \n", result);
  } else {
    PrintLine("audio config number of buffers succeeded");
  }
  if (state_ != RecorderState::Paused) PostStartAudio();
}

void VideoEncoderInstance::PostStartAudio() {
  audio_thread_.message_loop().PostWork(
      callback_factory_.NewCallback(&VideoEncoderInstance::StartAudio), 0);
}

void VideoEncoderInstance::StartAudio(int32_t) {
  MutexLock lock(&mutex_);
  ++audio_generation_;
  audio_running_ = true;
  audio_lost_ = false;
  // A request of an older chain is still out (a forced stop does not wait for it); the track takes
  // one request at a time, so the new chain begins when that one comes back.
  if (audio_request_generation_ != 0 && audio_request_track_ == audio_track_.pp_resource()) return;
  const int32_t result = audio_track_.GetBuffer(callback_factory_.NewCallbackWithOutput(
      &VideoEncoderInstance::OnAudioBuffer, audio_generation_));
  if (result != PP_OK_COMPLETIONPENDING) {
    LoseAudio();
    PostError("audio failed", result);
    return;
  }
  audio_request_generation_ = audio_generation_;
  audio_request_track_ = audio_track_.pp_resource();
}

bool VideoEncoderInstance::RequestAudioBuffer() {
  const int32_t result = audio_track_.GetBuffer(callback_factory_.NewCallbackWithOutput(
      &VideoEncoderInstance::OnAudioBuffer, audio_generation_));
  if (result != PP_OK_COMPLETIONPENDING) {
    LoseAudio();
    return false;
  }
  audio_request_generation_ = audio_generation_;
  audio_request_track_ = audio_track_.pp_resource();
  return true;
}

void VideoEncoderInstance::LoseAudio() {
  audio_running_ = false;
  if (audio_lost_) return;
  audio_lost_ = true;
  silence_.StartOver();
}

void VideoEncoderInstance::FillLostAudio(int64_t timestamp_ms) {
  if (audio_track_.is_null()) return;
  MutexLock lock(&mutex_);
  if (audio_channels_ <= 0 || timestamp_ms <= audio_end_ms_) return;
  if (!audio_lost_) {
    // A live microphone that stalled: silence stands in for what it has not delivered, up to a
    // little before the picture; its sound, when it comes back, goes at its own time.
    const int64_t stalled_ms = SilenceSpan::StalledMs(audio_end_ms_, timestamp_ms);
    if (stalled_ms <= 0 || audio_stop_ms_ != 0) return;
    if (!audio_stalled_) {
      printf("the microphone has delivered nothing for %lld ms: silence stands in for it\n",
             static_cast<long long>(timestamp_ms - audio_end_ms_));
      audio_stalled_ = true;
    }
    LaySilence(stalled_ms);
    audio_end_ms_ += stalled_ms;
    return;
  }
  if (media_refused_) {
    audio_end_ms_ = timestamp_ms;
    return;
  }
  LaySilence(timestamp_ms - audio_end_ms_);
  audio_end_ms_ = timestamp_ms;
}

int64_t VideoEncoderInstance::LaySilence(int64_t ms) {
  const int64_t samples_per_channel = silence_.Take(ms, audio_sample_rate_);
  dropped_audio_ms_ = static_cast<int>(gap_dropped_ms_ + silence_.counted_ms());
  if (!media_refused_ && audio_channels_ > 0) {
    audio_queue_.insert(audio_queue_.end(),
                        static_cast<size_t>(samples_per_channel * audio_channels_), 0);
  }
  return samples_per_channel;
}

void VideoEncoderInstance::OnAudioBuffer(int32_t result, pp::AudioBuffer buffer, int generation) {
  // When the buffer came: the lock may be held by the recorder's set-up for a while.
  const int64_t arrived_ms = clock_->Now();
  MutexLock lock(&mutex_);
  if (generation != audio_request_generation_) {
    // A request on a track of an earlier attempt.
    if (result == PP_OK && !buffer.is_null()) audio_track_.RecycleBuffer(buffer);
    return;
  }
  audio_request_generation_ = 0;
  if (result == PP_ERROR_ABORTED || (result == PP_OK && buffer.is_null())) {
    LoseAudio();
    return;
  }
  if (result != PP_OK) {
    LogError("GetBuffer failed", result);
    LoseAudio();
    return;
  }
  if (buffer.GetSampleSize() != kAudioSampleBytes) {
    PostError("unsupported audio sample size");
    audio_track_.RecycleBuffer(buffer);
    LoseAudio();
    return;
  }
  const int channels = static_cast<int>(buffer.GetNumberOfChannels());
  const int sample_rate = static_cast<int>(buffer.GetSampleRate());
  if (audio_channels_ <= 0 && channels > 0 && sample_rate > 0) {
    audio_channels_ = channels;
    audio_sample_rate_ = sample_rate;
    printf("Audio: #channels: %d, sample rate: %d\n", audio_channels_, audio_sample_rate_);
  }
  if (channels != audio_channels_ || sample_rate != audio_sample_rate_) {
    PostError("got invalid audio buffer");
    audio_track_.RecycleBuffer(buffer);
    LoseAudio();
    return;
  }
  if (generation != audio_generation_) {
    PrintLine("discarding audio sample");
    audio_track_.RecycleBuffer(buffer);
    // A chain started while this request was out goes on from here.
    if (audio_running_) RequestAudioBuffer();
    return;
  }
  if (!recorder_ready_) {
    audio_track_.RecycleBuffer(buffer);
    RequestAudioBuffer();
    return;
  }
  if (!recorder_) {
    // The set-up failed or the recording is closed: nothing would ever drain the queue.
    audio_track_.RecycleBuffer(buffer);
    audio_running_ = false;
    return;
  }

  int64_t timestamp_ms = SecondsToMs(buffer.GetTimestamp());
  if (chrome_version_ <= kLastChromeWithAudioTimestampsInUs) timestamp_ms /= 1000;
  if (!audio_time_.started()) {
    audio_time_.Start(timestamp_ms);
    // The recording began with its first picture, not with this buffer: a microphone hands a
    // buffer on once it is full, so its sound began a buffer before it came, earlier or later than
    // that picture. Sound from before the picture is cut, silence stands before sound from after.
    const int64_t duration_ms = static_cast<int64_t>(buffer.GetDataBufferSize()) /
                                kAudioSampleBytes * 1000 /
                                (static_cast<int64_t>(audio_sample_rate_) * audio_channels_);
    const int64_t lead_ms = std::max(arrived_ms - duration_ms - setup_started_ms_, -duration_ms);
    audio_time_.offset_ = lead_ms;
    if (lead_ms > 0 && !media_refused_) {
      const int64_t per_ms = static_cast<int64_t>(audio_sample_rate_) * audio_channels_ / 1000;
      audio_queue_.insert(audio_queue_.end(), static_cast<size_t>(lead_ms * per_ms), 0);
    }
    audio_end_ms_ = lead_ms;
  }
  const int64_t t = audio_time_.Elapsed(timestamp_ms);
  const bool ok = AddBuffer(&buffer, t);
  // A first buffer wholly from before the picture has queued nothing.
  audio_end_ms_ = std::max<int64_t>(audio_end_ms_, 0);
  audio_track_.RecycleBuffer(buffer);
  if (ok) {
    RequestAudioBuffer();
  } else {
    audio_running_ = false;
  }
}

bool VideoEncoderInstance::AddBuffer(pp::AudioBuffer* buffer, int64_t timestamp) {
  const int64_t n = buffer->GetDataBufferSize() / kAudioSampleBytes;
  const int64_t buffer_duration_ms =
      n * 1000 / (static_cast<int64_t>(audio_sample_rate_) * audio_channels_);
  const int64_t distance = std::llabs(timestamp - audio_end_ms_);
  const int64_t start = 2 * distance < buffer_duration_ms ? audio_end_ms_ : timestamp;
  const int64_t end = start + buffer_duration_ms;
  // Sound from before the resume, or from a stall that silence has stood in for already, is not
  // recorded: the queue goes on from its end.
  const int64_t covered_ms = start < audio_end_ms_ ? std::max(audio_resume_ms_, audio_end_ms_)
                                                   : audio_resume_ms_;
  if (end <= covered_ms) return true;

  const int64_t offset_ms = std::max<int64_t>(covered_ms - start, 0);
  audio_stalled_ = false;
  assert(offset_ms <= buffer_duration_ms);
  const int64_t per_ms = static_cast<int64_t>(audio_sample_rate_) * audio_channels_ / 1000;

  const int64_t gap_ms = start - audio_end_ms_;
  if (gap_ms * per_ms > 0) {
    printf("dropped %d samples (%d ms) of audio samples\n", static_cast<int>(gap_ms * per_ms),
           static_cast<int>(gap_ms));
    gap_dropped_ms_ += gap_ms;
    dropped_audio_ms_ = static_cast<int>(gap_dropped_ms_ + silence_.counted_ms());
    if (!media_refused_) {
      audio_queue_.insert(audio_queue_.end(), static_cast<size_t>(gap_ms * per_ms), 0);
    }
  }

  const bool reached = audio_stop_ms_ != 0 && end >= audio_stop_ms_;
  int64_t count;
  if (reached) {
    count = (audio_stop_ms_ - start) * per_ms;
    audio_end_ms_ = audio_stop_ms_;
  } else {
    count = n;
    audio_end_ms_ = end;
  }
  count = std::min(count, n);
  const int64_t skip = offset_ms * per_ms;
  if (skip < count && !media_refused_) {
    const int16_t* samples = static_cast<const int16_t*>(buffer->GetDataBuffer());
    audio_queue_.insert(audio_queue_.end(), samples + skip, samples + count);
  }
  if (reached) {
    worker_thread_.message_loop().PostWork(
        callback_factory_.NewCallback(&VideoEncoderInstance::OnAudioStopReached), 0);
    return false;
  }
  return true;
}

VideoEncoderInstance::QueuedAudio VideoEncoderInstance::TakeQueuedAudio() {
  QueuedAudio audio;
  if (audio_track_.is_null()) return audio;
  MutexLock lock(&mutex_);
  if (!recorder_ || audio_channels_ <= 0) return audio;
  const size_t unit = static_cast<size_t>(recorder_->AudioFrameSize()) * audio_channels_;
  const size_t take = audio_queue_.size() - audio_queue_.size() % unit;
  if (take == 0) return audio;
  audio.samples.assign(audio_queue_.begin(), audio_queue_.begin() + take);
  audio.channels = audio_channels_;
  audio_queue_.erase(audio_queue_.begin(), audio_queue_.begin() + take);
  return audio;
}

// ---------------------------------------------------------------------------------------------
// Pipeline tasks

void VideoEncoderInstance::EncodeFrame(VideoRecorder* recorder, bool with_cam,
                                       const HeldPicture& cam, const HeldPicture& main,
                                       int64_t timestamp, const QueuedAudio& audio) {
  if (frames_refused_) {
    // The main-video path has ended at an earlier frame; the audio is kept, as a stop would
    // write it, but the failure has been reported once already.
    AddAudioSamples(recorder, audio);
    recorder->Process();
    return;
  }
  if (with_cam) {
    int added = 0;
    if (cam.is_null()) {
      added = recorder->AddNoCamFrame(timestamp);
    } else if (AVBufferRef* shared = FramePool::NewReference(cam.data, cam.size)) {
      added = recorder->AddCamFrame(shared, cam.size, timestamp);
    } else {
      added = recorder->AddCamFrame(cam.data.get(), cam.size, timestamp);
    }
    if (added != 0) {
      ReportEncodingFailure("add_frame_failed");
      return;
    }
  }
  // A source that changed its size is scaled into the size the recording was set up with.
  // The graph keeps a reference to the pool's copy rather than copying it once more.
  AVBufferRef* shared = FramePool::NewReference(main.data, main.size);
  const int added = shared ? recorder->AddFrame(shared, main.size, timestamp)
                           : recorder->AddFrame(main.data.get(), main.size, timestamp);
  if (added != 0) {
    ReportEncodingFailure("add_frame_failed");
    return;
  }
  if (AddAudioSamples(recorder, audio) != 0) {
    ReportEncodingFailure("add_audio_failed");
    return;
  }
  if (recorder->Process() < 0) {
    encoding_failure_reported_ = true;
    PrintLine("looks like we ran out of disk space...");
    ReportEncodingFailure("out_of_disk_space");
  }
}

void VideoEncoderInstance::EncodeAudio(VideoRecorder* recorder, const QueuedAudio& audio) {
  if (AddAudioSamples(recorder, audio) < 0) PostError("add_audio_failed");
  if (recorder->Process() < 0) {
    encoding_failure_reported_ = true;
    ReportOutOfDiskSpace();
  }
}

int VideoEncoderInstance::AddAudioSamples(VideoRecorder* recorder, const QueuedAudio& audio) {
  if (audio.samples.empty()) return 0;
  return recorder->AddAudio(audio.samples.data(),
                            static_cast<int>(audio.samples.size() / audio.channels));
}

void VideoEncoderInstance::ReportEncodingFailure(const char* error) {
  frames_refused_ = true;
  PostError(error);
  worker_thread_.message_loop().PostWork(
      callback_factory_.NewCallback(&VideoEncoderInstance::OnEncodingFailed), 0);
}

void VideoEncoderInstance::OnEncodingFailed(int32_t) {
  encoding_failed_ = true;
  // Nothing more reaches the file: neither the sound nor the pictures that wait are kept.
  {
    MutexLock lock(&mutex_);
    media_refused_ = true;
    audio_queue_.clear();
  }
  waiting_media_.erase(std::remove_if(waiting_media_.begin(), waiting_media_.end(),
                                      [](const WaitingMedia& media) { return !media.is_cam; }),
                       waiting_media_.end());
  waiting_pictures_ = 0;
  waiting_picture_bytes_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Camera path and flush timer

void VideoEncoderInstance::OnFlushTimer(int32_t) {
  if (state_ != RecorderState::Recording) {
    flush_timer_running_ = false;
    return;
  }
  // While pictures wait for the pipeline, the main track has not stalled: the last one recorded
  // only lags behind them.
  const int64_t gap_ms =
      waiting_media_.empty() ? clock_->Elapsed() - last_video_timestamp_ : 0;
  if (!cam_track_.is_null() && !cam_ended_) {
    if (gap_ms > kCamTriggerStallMs && !cam_trigger_mode_) {
      PrintLine("enabling cam trigger mode");
      cam_trigger_mode_ = true;
      if (!cam_frame_pending_) RequestCamFrame();
    }
  } else if (gap_ms > kFlushStallMs && !last_video_frame_.is_null()) {
    AddFlushFrame();
  }
  PostStatus();
  worker_thread_.message_loop().PostWork(
      callback_factory_.NewCallback(&VideoEncoderInstance::OnFlushTimer), kFlushTimerPeriodMs);
}

void VideoEncoderInstance::AddFlushFrame() {
  const int64_t timestamp = clock_->Elapsed() - kFlushFrameBackdateMs;
  assert(timestamp > last_video_timestamp_);
  AddVideoFrame(last_video_frame_, timestamp);
}

int32_t VideoEncoderInstance::ConfigureCam(int width, int height) {
  const int32_t attributes[] = {
      PP_MEDIASTREAMVIDEOTRACK_ATTRIB_FORMAT, PP_VIDEOFRAME_FORMAT_I420,
      PP_MEDIASTREAMVIDEOTRACK_ATTRIB_WIDTH, width,
      PP_MEDIASTREAMVIDEOTRACK_ATTRIB_HEIGHT, height,
      PP_MEDIASTREAMVIDEOTRACK_ATTRIB_BUFFERED_FRAMES, kBufferedFrames,
      PP_MEDIASTREAMVIDEOTRACK_ATTRIB_NONE};
  return cam_track_.Configure(
      attributes, callback_factory_.NewCallback(&VideoEncoderInstance::OnCamConfigured));
}

void VideoEncoderInstance::OnCamConfigured(int32_t result) {
  if (result != PP_OK) {
    PostError("cam video configure failed:", result);
    cam_ended_ = true;
    return;
  }
  RequestCamFrame();
}

void VideoEncoderInstance::RequestCamFrame() {
  // Every accepted main frame asks for the next camera frame; an ended path stays ended.
  if (cam_ended_) return;
  cam_frame_pending_ = true;
  const int32_t result = cam_track_.GetFrame(
      callback_factory_.NewCallbackWithOutput(&VideoEncoderInstance::OnCamFrame));
  if (result != PP_OK_COMPLETIONPENDING) {
    PostError("GetCamFrame failed instantly", result);
    cam_ended_ = true;
  }
}

void VideoEncoderInstance::OnCamFrame(int32_t result, pp::VideoFrame frame) {
  // In their turn among the main pictures that wait.
  if (setting_up_ || !waiting_media_.empty()) {
    WaitingMedia held;
    held.is_cam = true;
    held.cam_result = result;
    held.cam_frame = frame;
    waiting_media_.push_back(std::move(held));
    return;
  }
  HandleCamFrame(result, frame);
}

void VideoEncoderInstance::HandleCamFrame(int32_t result, pp::VideoFrame frame) {
  cam_frame_pending_ = false;
  // An aborted request delivers no frame.
  if (result == PP_ERROR_ABORTED) return;
  if (result != PP_OK) {
    PostError("GetCamFrame failed", result);
    cam_ended_ = true;
    return;
  }
  if (frame.is_null()) return;

  if (IsUnset(cam_frame_size_)) {
    pp::Size size;
    if (!frame.GetSize(&size)) size = pp::Size();
    cam_frame_size_ = size;
    cam_frame_pending_ = true;
    cam_track_.RecycleFrame(frame);
    worker_thread_.message_loop().PostWork(
        callback_factory_.NewCallback(&VideoEncoderInstance::ReconfigureCam), 0);
    return;
  }
  if (!recorder_ready_) {
    PrintLine("ignoring cam frame while waiting for recorder");
    cam_track_.RecycleFrame(frame);
    RequestCamFrame();
    return;
  }
  Size cam_size;
  if (!ReadablePicture(frame, &cam_size)) {
    cam_track_.RecycleFrame(frame);
    RequestCamFrame();
    return;
  }

  const int64_t timestamp_ms = SecondsToMs(frame.GetTimestamp());
  if (!cam_time_.started()) {
    cam_time_.Start(timestamp_ms);
    cam_time_.offset_ = clock_->Elapsed();
  }
  const int64_t t = cam_time_.Elapsed(timestamp_ms);

  bool go_on = cam_trigger_mode_;
  if (!last_cam_frame_.is_null()) {
    if (cam_trigger_mode_) {
      if (t >= 0 && !last_video_frame_.is_null() && t > last_video_timestamp_ && VideoSideOpen()) {
        go_on = AddVideoFrame(last_video_frame_, t);
      }
    } else {
      go_on = false;
    }
    cam_track_.RecycleFrame(last_cam_frame_);
  }
  last_cam_frame_ = frame;
  if (go_on && state_ == RecorderState::Recording) RequestCamFrame();
}

void VideoEncoderInstance::ReconfigureCam(int32_t) {
  if (IsUnset(cam_frame_size_) || IsUnset(recording_size_)) return;
  // Both sides call this; the first call that finds both sizes fixes the overlay, and a second
  // configure while the first is under way would only be refused.
  if (!IsUnset(cam_overlay_size_) || cam_ended_) return;
  const float kw = static_cast<float>(recording_size_.width()) / cam_frame_size_.width();
  const float kh = static_cast<float>(recording_size_.height()) / cam_frame_size_.height();
  const float k = std::min(kh, kw) * kCamOverlayShare;
  int width = static_cast<int>(cam_frame_size_.width() * k);
  int height = static_cast<int>(k * cam_frame_size_.height());
  width -= width % kCamOverlayAlignment;
  height -= height % kCamOverlayAlignment;
  if (width <= 0 || height <= 0) {
    // A recording a few pixels wide leaves no room for the camera: it records without it rather
    // than wait for an overlay that can never be.
    printf("the camera overlay would be %dx%d in a %dx%d recording: recording without the camera\n",
           width, height, recording_size_.width(), recording_size_.height());
    cam_ended_ = true;
    cam_frame_pending_ = false;
    return;
  }
  printf("re-configureing cam to %dx%d\n", width, height);
  cam_overlay_size_ = pp::Size(width, height);
  ConfigureCam(width, height);
}

}  // namespace velmora
