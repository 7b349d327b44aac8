#include "main_video_path.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <utility>

#include "audio_path.h"
#include "camera_path.h"
#include "ppapi/c/pp_errors.h"
#include "recorder_pipeline.h"
#include "scheduled_stop.h"

namespace velmora {

namespace {

// A main track that has delivered nothing for this long is driven by the camera, or without a
// camera its last frame is re-added (backdated, so it lands between the status timer's ticks).
constexpr int64_t kCamTriggerStallMs = 1000;
constexpr int64_t kFlushStallMs = 2000;
constexpr int64_t kFlushFrameBackdateMs = 500;
// The share of the old frame-rate estimate that one second of new intervals keeps.
constexpr float kFpsDecayPerSecond = 0.4f;

}  // namespace

MainVideoPath::MainVideoPath(RecordingHost* host, AudioPath* audio, CameraPath* camera,
                             WaitingPictures* waiting, RecorderPipeline* recorder,
                             ScheduledStop* stop)
    : host_(host),
      audio_(audio),
      camera_(camera),
      waiting_(waiting),
      recorder_(recorder),
      stop_(stop),
      callback_factory_(this) {
  video_time_.Reset();
}

void MainVideoPath::Reset() {
  video_time_.Reset();
  last_video_timestamp_ = 0;
  video_stop_ms_ = 0;
  video_resume_ms_ = 0;
  fps_ = -1;
  video_frame_pending_ = false;
  video_track_ = pp::MediaStreamVideoTrack();
  last_video_frame_ = HeldPicture();
  main_pool_.reset();
  encoding_failed_ = false;
  main_frame_size_ = pp::Size();
  recording_size_ = pp::Size();
  video_frame_recorded_ = false;
  picture_taken_ = false;
  last_taken_ms_ = 0;
}

int32_t MainVideoPath::Open(const pp::Resource& track) {
  video_track_ = pp::MediaStreamVideoTrack(track);
  return ConfigureVideo();
}

void MainVideoPath::SetReplacement(const pp::Resource& track) {
  replacement_video_track_ = pp::MediaStreamVideoTrack(track);
}

bool MainVideoPath::SwitchToReplacementTrack() {
  if (replacement_video_track_.is_null()) return false;
  PrintLine("setting video track to replacement");
  camera_->LeaveTriggerMode();
  video_track_ = replacement_video_track_;
  replacement_video_track_ = pp::MediaStreamVideoTrack();
  video_time_.Reset();
  const int32_t result = ConfigureVideo();
  if (result != PP_OK_COMPLETIONPENDING) {
    host_->page().PostError("configure replacement video failed", result);
    return false;
  }
  return true;
}

void MainVideoPath::RequestFrameIfIdle() {
  if (!video_frame_pending_) RequestVideoFrame();
}

boost::optional<int64_t> MainVideoPath::newest_taken() const {
  return picture_taken_ ? boost::optional<int64_t>(last_taken_ms_) : boost::none;
}

int64_t MainVideoPath::TakeStopTime() {
  const int64_t stop_ms = video_stop_ms_;
  video_stop_ms_ = 0;
  video_resume_ms_ = stop_ms;
  // The pictures taken after the stop time are not recorded: the next ones need only come after
  // the stop.
  last_taken_ms_ = std::min(last_taken_ms_, stop_ms);
  return stop_ms;
}

bool MainVideoPath::EndRequestsForForcedStop() {
  if (video_stop_ms_ == 0) return false;
  ++video_generation_;
  return true;
}

void MainVideoPath::CoverStall() {
  // While pictures wait for the pipeline, the main track has not stalled: the last one recorded
  // only lags behind them.
  const int64_t gap_ms = waiting_->empty() ? host_->clock().Elapsed() - last_video_timestamp_ : 0;
  if (camera_->has_track() && !camera_->ended()) {
    if (gap_ms > kCamTriggerStallMs && !camera_->trigger_mode()) camera_->EnterTriggerMode();
  } else if (gap_ms > kFlushStallMs && !last_video_frame_.is_null()) {
    const int64_t timestamp = host_->clock().Elapsed() - kFlushFrameBackdateMs;
    assert(timestamp > last_video_timestamp_);
    AddVideoFrame(last_video_frame_, timestamp);
  }
}

bool MainVideoPath::CanRepeatLastPictureAt(int64_t t) const {
  return !last_video_frame_.is_null() && t > last_video_timestamp_ && VideoSideOpen();
}

void MainVideoPath::DropLastPicture() {
  if (last_video_frame_.is_null()) return;
  PrintLine("recycling last frame");
  last_video_frame_ = HeldPicture();
}

void MainVideoPath::EndOnEncodingFailure() {
  encoding_failed_ = true;
  // Nothing more reaches the file: neither the sound nor the pictures that wait are kept.
  audio_->RefuseMedia();
  waiting_->DropPictures();
}

void MainVideoPath::StopPoolPreparation() {
  if (main_pool_) main_pool_->StopPreparation();
}

// ---------------------------------------------------------------------------------------------
// Track, requests and frames

int32_t MainVideoPath::ConfigureVideo() {
  video_frame_pending_ = true;
  ++video_generation_;
  video_configure_generation_ = video_generation_;
  // A frame request still out on another track has lost its purpose.
  if (video_track_.pp_resource() != video_request_track_) video_request_generation_ = 0;
  const int32_t attributes[] = {PP_MEDIASTREAMVIDEOTRACK_ATTRIB_FORMAT, PP_VIDEOFRAME_FORMAT_I420,
                                PP_MEDIASTREAMVIDEOTRACK_ATTRIB_BUFFERED_FRAMES,
                                kTrackBufferedFrames, PP_MEDIASTREAMVIDEOTRACK_ATTRIB_NONE};
  return video_track_.Configure(
      attributes,
      callback_factory_.NewCallback(&MainVideoPath::OnVideoConfigured, video_generation_));
}

void MainVideoPath::OnVideoConfigured(int32_t result, int generation) {
  // A configure of a track that has been replaced while it was under way. A forced stop since
  // the configure raised the generation too, but the track is still the current one.
  if (generation != video_configure_generation_) return;
  if (result != PP_OK) {
    host_->page().PostError("video configure failed:", result);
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

void MainVideoPath::RequestVideoFrame() {
  video_frame_pending_ = true;
  video_request_generation_ = video_generation_;
  const int32_t result = video_track_.GetFrame(
      callback_factory_.NewCallbackWithOutput(&MainVideoPath::OnVideoFrame, video_generation_));
  if (result != PP_OK_COMPLETIONPENDING) {
    video_request_generation_ = 0;
    host_->page().PostError("GetFrame failed instantly", result);
    return;
  }
  video_request_track_ = video_track_.pp_resource();
}

bool MainVideoPath::VideoSideOpen() const {
  switch (host_->state()) {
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

void MainVideoPath::OnVideoFrame(int32_t result, pp::VideoFrame frame, int generation) {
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
    host_->page().PostError("GetFrame failed", result);
    return;
  }
  if (frame.is_null()) return;

  if (IsUnset(recording_size_)) {
    if (!DetermineRecordingSize(frame)) {
      host_->page().PostError("invalid_crop");
      video_track_.RecycleFrame(frame);
      return;
    }
    camera_->ReconfigureCam(0);
  }

  const RecorderState state = host_->state();
  const bool stale = generation != video_generation_;
  if (state == RecorderState::Inactive || state == RecorderState::Paused || stale ||
      !VideoSideOpen()) {
    PrintLine("discarding frame");
    video_track_.RecycleFrame(frame);
    // A request overtaken by a forced stop or a new configure was still out when the recording
    // went on: nobody else asks this track for frames, so the path starts again here.
    if (stale && VideoSideOpen()) RequestVideoFrame();
    return;
  }

  camera_->LeaveTriggerMode();

  if (!EnsureRecorder() && !recorder_->setting_up()) {
    if (recorder_->ready()) {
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
  if (recorder_->setting_up() || !waiting_->empty() ||
      (MayHoldPictures() && !recorder_->HasRoom())) {
    HoldPicture(frame, picture_size, t);
    return;
  }

  // The track has its buffer back before the picture goes to the graph and the encoder, so that it
  // keeps taking pictures while they run.
  HeldPicture picture = CopyPicture(frame, &main_pool_);
  video_track_.RecycleFrame(frame);
  if (picture.is_null()) {
    host_->page().PostError("add_frame_failed");
    return;
  }
  const bool ok = AddVideoFrame(picture, t);
  last_video_frame_ = std::move(picture);
  if (camera_->has_track() && ok) camera_->RequestFrameIfIdle();
  if (ok) RequestVideoFrame();
}

bool MainVideoPath::RecordingTime(int64_t timestamp_ms, int64_t* t) {
  if (!video_time_.started()) {
    if (video_resume_ms_ != 0) {
      const int64_t offset = host_->clock().Elapsed();
      printf("first frame of replaced track, offsetting with %lld\n",
             static_cast<long long>(offset));
      video_time_.StartAt(timestamp_ms, offset);
    } else {
      video_time_.Start(timestamp_ms);
    }
  }
  *t = video_time_.Elapsed(timestamp_ms);
  const int64_t last_ms = std::max(last_video_timestamp_, last_taken_ms_);
  switch (JudgeFrameTime(*t, video_resume_ms_, video_frame_recorded_ || picture_taken_, last_ms)) {
    case FrameTime::kBeforeResume:
      printf("ignoring frame at %lld before stop time %lld\n", static_cast<long long>(*t),
             static_cast<long long>(video_resume_ms_));
      return false;
    case FrameTime::kNotAfterLast:
      printf("timestamp %lld smaller than last %lld, ignoring frame\n", static_cast<long long>(*t),
             static_cast<long long>(last_ms));
      return false;
    case FrameTime::kRecorded:
      break;
  }
  picture_taken_ = true;
  last_taken_ms_ = *t;
  return true;
}

void MainVideoPath::RecycleAndRequestFrame(pp::VideoFrame frame) {
  video_track_.RecycleFrame(frame);
  RequestVideoFrame();
}

bool MainVideoPath::DetermineRecordingSize(const pp::VideoFrame& frame) {
  pp::Size size;
  if (!frame.GetSize(&size)) size = pp::Size();
  main_frame_size_ = size;
  // A frame whose size cannot be read leaves the size open for the next frame.
  if (size.width() <= 0 || size.height() <= 0) {
    main_frame_size_ = pp::Size();
    return true;
  }
  const boost::optional<Rect>& box = recorder_->settings().crop;
  if (box) {
    const Rect& crop = *box;
    // A box without area can form no picture; like a box that does not fit, it is refused.
    if (crop.width <= 0 || crop.height <= 0) return false;
    if (static_cast<int64_t>(crop.left) + crop.width > size.width()) return false;
    if (static_cast<int64_t>(crop.top) + crop.height > size.height()) return false;
    size = pp::Size(crop.width, crop.height);
  }
  recording_size_ = size;
  return true;
}

bool MainVideoPath::EnsureRecorder() {
  if (recorder_->ready()) return recorder_->has_recorder() && !recorder_->setting_up();
  if (IsUnset(recording_size_)) return false;
  if (camera_->has_track() && IsUnset(camera_->overlay_size())) {
    // A camera path that ended before its overlay was known gives no overlay: the recording goes
    // on without it.
    if (!camera_->ended()) {
      PrintLine("ignoring frame while waiting for cam");
      return false;
    }
    recorder_->DropCamera();
  }
  // The instant the recording begins, with this picture: the audio thread places the
  // microphone's first sound from it.
  const int64_t started_ms = host_->clock().Now();
  const bool format_known = audio_->WithFormat([&](int sample_rate, int channels) {
    const pp::Size& overlay = camera_->overlay_size();
    recorder_->MakeRecorderLocked(sample_rate, channels,
                                  Size{main_frame_size_.width(), main_frame_size_.height()},
                                  Size{overlay.width(), overlay.height()}, started_ms);
  });
  if (!format_known) {
    PrintLine("ignoring frame while waiting for audio");
    return false;
  }
  // Not under the lock: the set-up task takes it, and the worker thread never holds it while it
  // hands the pipeline work.
  StartRecorderSetUp();
  return false;
}

void MainVideoPath::StartRecorderSetUp() {
  const Size picture_size{main_frame_size_.width(), main_frame_size_.height()};
  // At large sizes each of the set-up window's copies into fresh memory would take the worker
  // thread longer than a picture's time; the pool makes their buffers ready beside it.
  const size_t prepared = WaitingPictures::PreparedBuffers(PackedI420Bytes(picture_size));
  if (prepared > 0) PoolOfSize(picture_size, &main_pool_).Prepare(prepared);
  recorder_->StartSetUp();
}

bool MainVideoPath::MayHoldPictures() const {
  // Also while a stop is under way: the worker thread never waits for the pipeline, so that the
  // force timer comes in time whatever the encoder's pace.
  return VideoSideOpen() && !encoding_failed_;
}

void MainVideoPath::HoldPicture(pp::VideoFrame frame, Size size, int64_t recording_ms) {
  const int64_t timestamp_ms = SecondsToMs(frame.GetTimestamp());
  const WaitingPictures::Window window = recorder_->setting_up()
                                             ? WaitingPictures::Window::kSetUp
                                             : WaitingPictures::Window::kRecording;
  if (waiting_->MakeRoom(PackedI420Bytes(size), timestamp_ms, window)) {
    HeldPicture picture = CopyPicture(frame, &main_pool_);
    // No buffer for it: not recorded, as a picture that cannot be copied later on.
    if (!picture.is_null())
      waiting_->AddPicture(std::move(picture), timestamp_ms, recording_ms, window);
  }
  RecycleAndRequestFrame(frame);
}

void MainVideoPath::HandOverWaiting() { HandOver(Pace::kAsRoomAllows, CamFrames::kHandled); }

void MainVideoPath::HandOverWaitingForClose() {
  HandOver(Pace::kAsRoomAllows, CamFrames::kDropped);
}

void MainVideoPath::HandOverAllWaitingAtDestruction() {
  HandOver(Pace::kAllNow, CamFrames::kDropped);
}

void MainVideoPath::HandOver(Pace pace, CamFrames cam_frames) {
  const bool with_cam = cam_frames == CamFrames::kHandled;
  while (!waiting_->empty()) {
    if (!waiting_->front().is_cam && pace == Pace::kAsRoomAllows && !recorder_->HasRoom()) return;
    WaitingPictures::Media held = waiting_->PopFront();
    if (held.is_cam) {
      if (with_cam) {
        camera_->HandleCamFrame(held.cam_result, held.cam_frame);
      } else if (held.cam_result == PP_OK && !held.cam_frame.is_null() && camera_->has_track()) {
        camera_->RecycleFrame(held.cam_frame);
      }
      continue;
    }
    const bool ok = AddVideoFrame(held.picture, held.recording_ms);
    last_video_frame_ = std::move(held.picture);
    if (!ok) {
      // The recorder refused it: the pictures behind it are not recorded either.
      waiting_->DropPictures();
      continue;
    }
    // The main track's next request is out already; the camera is asked as after any picture.
    if (with_cam && camera_->has_track()) camera_->RequestFrameIfIdle();
  }
}

bool MainVideoPath::AddVideoFrame(const HeldPicture& picture, int64_t timestamp) {
  if (!recorder_->has_recorder() || encoding_failed_) return false;
  // A picture at the stop time itself was taken before the stop's command.
  if (video_stop_ms_ != 0 && timestamp > video_stop_ms_) {
    stop_->PostVideoStopReached();
    return false;
  }
  UpdateFps(timestamp);
  // Without a camera picture the main picture goes on alone: the overlay would hold it back.
  const bool with_cam = recorder_->settings().cam_enabled;
  HeldPicture cam;
  if (with_cam && !camera_->CopyLastPicture(&cam)) {
    host_->page().PostError("add_frame_failed");
    return false;
  }
  last_video_timestamp_ = timestamp;
  video_frame_recorded_ = true;
  audio_->FillLostAudio(timestamp);
  recorder_->PostFrame(with_cam, cam, picture, timestamp, audio_->TakeQueuedAudio());
  return true;
}

void MainVideoPath::UpdateFps(int64_t timestamp) {
  fps_ = NextFps(fps_, timestamp - last_video_timestamp_);
}

MainVideoPath::FrameTime MainVideoPath::JudgeFrameTime(int64_t t, int64_t resume_ms,
                                                       bool after_first, int64_t last_ms) {
  if (resume_ms != 0 && t <= resume_ms) return FrameTime::kBeforeResume;
  // Only the first frame of the recording may lie at 0 or before: a later one at 0 or less would
  // go back in time, which the muxer refuses.
  if (after_first && t <= last_ms) return FrameTime::kNotAfterLast;
  return FrameTime::kRecorded;
}

float MainVideoPath::NextFps(float fps, int64_t interval_ms) {
  const int32_t interval = static_cast<int32_t>(interval_ms);
  if (interval < 1 || interval > 999) return fps;
  const float instant = static_cast<float>(1000.0 / interval);
  if (fps <= 0) return instant;
  const float keep =
      static_cast<float>(std::pow(static_cast<double>(kFpsDecayPerSecond), interval / 1000.0));
  return instant * (1 - keep) + fps * keep;
}

}  // namespace velmora
