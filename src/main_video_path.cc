#include "main_video_path.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <utility>

#include "ppapi/c/pp_errors.h"

namespace velmora {

namespace {

// A main track that no camera drives and that has delivered nothing for this long has its last
// frame re-added (backdated, so it lands between the status timer's ticks).
constexpr int64_t kFlushStallMs = 2000;
constexpr int64_t kFlushFrameBackdateMs = 500;
// The share of the old frame-rate estimate that one second of new intervals keeps.
constexpr float kFpsDecayPerSecond = 0.4f;

}  // namespace

MainVideoPath::MainVideoPath(RecordingHost* host, WaitingPictures* waiting, Events* events)
    : host_(host), waiting_(waiting), events_(events), callback_factory_(this) {
  video_time_.Reset();
}

void MainVideoPath::Reset() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  video_time_.Reset();
  crop_ = boost::none;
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

int32_t MainVideoPath::Open(const pp::Resource& track, const boost::optional<Rect>& crop) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  crop_ = crop;
  video_track_ = pp::MediaStreamVideoTrack(track);
  return ConfigureVideo();
}

void MainVideoPath::SetReplacement(const pp::Resource& track) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  replacement_video_track_ = pp::MediaStreamVideoTrack(track);
}

bool MainVideoPath::SwitchToReplacementTrack() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (replacement_video_track_.is_null()) return false;
  PrintLine("setting video track to replacement");
  events_->OnMainTrackDelivers();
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
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!video_frame_pending_) RequestVideoFrame();
}

boost::optional<int64_t> MainVideoPath::newest_taken() const {
  return picture_taken_ ? boost::optional<int64_t>(last_taken_ms_) : boost::none;
}

int64_t MainVideoPath::TakeStopTime() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const int64_t stop_ms = video_stop_ms_;
  video_stop_ms_ = 0;
  video_resume_ms_ = stop_ms;
  // The pictures taken after the stop time are not recorded: the next ones need only come after
  // the stop.
  last_taken_ms_ = std::min(last_taken_ms_, stop_ms);
  return stop_ms;
}

bool MainVideoPath::EndRequestsForForcedStop() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (video_stop_ms_ == 0) return false;
  ++video_generation_;
  return true;
}

int64_t MainVideoPath::StalledMs() const {
  VELMORA_DCHECK_THREAD(thread_checker_);
  return waiting_->empty() ? host_->clock().Elapsed() - last_video_timestamp_ : 0;
}

void MainVideoPath::CoverStall(int64_t stalled_ms) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (stalled_ms > kFlushStallMs && !last_video_frame_.is_null()) {
    const int64_t timestamp = host_->clock().Elapsed() - kFlushFrameBackdateMs;
    assert(timestamp > last_video_timestamp_);
    AddVideoFrame(last_video_frame_, timestamp);
  }
}

bool MainVideoPath::CanRepeatLastPictureAt(int64_t t) const {
  return !last_video_frame_.is_null() && t > last_video_timestamp_ && VideoSideOpen();
}

void MainVideoPath::DropLastPicture() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (last_video_frame_.is_null()) return;
  PrintLine("recycling last frame");
  last_video_frame_ = HeldPicture();
}

void MainVideoPath::EndOnEncodingFailure() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  encoding_failed_ = true;
  // Nothing more reaches the file: the pictures that wait are not kept either.
  waiting_->DropPictures();
}

void MainVideoPath::StopPoolPreparation() {
  VELMORA_DCHECK_THREAD(thread_checker_);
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
  VELMORA_DCHECK_THREAD(thread_checker_);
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
  VELMORA_DCHECK_THREAD(thread_checker_);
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
    events_->OnRecordingSize(recording_size_);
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

  events_->OnMainTrackDelivers();

  if (!EnsureRecorder()) {
    switch (events_->CurrentRecorderStage()) {
      case RecorderStage::kGone:
        // The recorder could not be set up: it takes nothing more, so no more frames are asked
        // for.
        video_track_.RecycleFrame(frame);
        return;
      case RecorderStage::kNone:
        RecycleAndRequestFrame(frame);
        return;
      case RecorderStage::kSettingUp:
      case RecorderStage::kReady:
        break;
    }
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
  if (events_->CurrentRecorderStage() == RecorderStage::kSettingUp || !waiting_->empty() ||
      (MayHoldPictures() && !events_->PipelineHasRoom())) {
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
  if (!ok) return;
  events_->OnPictureRecorded();
  RequestVideoFrame();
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
  if (crop_) {
    const Rect& crop = *crop_;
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
  const RecorderStage stage = events_->CurrentRecorderStage();
  if (stage != RecorderStage::kNone) return stage == RecorderStage::kReady;
  if (IsUnset(recording_size_)) return false;
  if (!events_->MakeRecorder(Size{main_frame_size_.width(), main_frame_size_.height()})) {
    return false;
  }
  StartRecorderSetUp();
  return false;
}

void MainVideoPath::StartRecorderSetUp() {
  const Size picture_size{main_frame_size_.width(), main_frame_size_.height()};
  // At large sizes each of the set-up window's copies into fresh memory would take the worker
  // thread longer than a picture's time; the pool makes their buffers ready beside it.
  const size_t prepared = WaitingPictures::PreparedBuffers(PackedI420Bytes(picture_size));
  if (prepared > 0) PoolOfSize(picture_size, &main_pool_).Prepare(prepared);
  events_->StartRecorderSetUp();
}

bool MainVideoPath::MayHoldPictures() const {
  // Also while a stop is under way: the worker thread never waits for the pipeline, so that the
  // force timer comes in time whatever the encoder's pace.
  return VideoSideOpen() && !encoding_failed_;
}

void MainVideoPath::HoldPicture(pp::VideoFrame frame, Size size, int64_t recording_ms) {
  const int64_t timestamp_ms = SecondsToMs(frame.GetTimestamp());
  const WaitingPictures::Window window =
      events_->CurrentRecorderStage() == RecorderStage::kSettingUp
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

void MainVideoPath::HandOverWaiting() {
  HandOver(Pace::kAsRoomAllows, WaitingPictures::CamFrames::kHandled);
}

bool MainVideoPath::HandOverWaitingForClose() {
  HandOver(Pace::kAsRoomAllows, WaitingPictures::CamFrames::kDropped);
  return waiting_->pictures() == 0;
}

void MainVideoPath::HandOverAllWaitingAtDestruction() {
  HandOver(Pace::kAllNow, WaitingPictures::CamFrames::kDropped);
}

int MainVideoPath::DropWaiting(WaitingPictures::CamFrames cam_frames) {
  return HandOver(Pace::kDropped, cam_frames);
}

int MainVideoPath::HandOver(Pace pace, WaitingPictures::CamFrames cam_frames) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  int dropped = 0;
  while (!waiting_->empty()) {
    if (!waiting_->front().is_cam && pace == Pace::kAsRoomAllows && !events_->PipelineHasRoom()) {
      break;
    }
    WaitingPictures::Media held = waiting_->PopFront();
    if (held.is_cam) {
      events_->OnWaitingCamFrame(held.cam_result, held.cam_frame, cam_frames);
      continue;
    }
    if (pace == Pace::kDropped) {
      ++dropped;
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
    if (cam_frames == WaitingPictures::CamFrames::kHandled) events_->OnPictureRecorded();
  }
  return dropped;
}

bool MainVideoPath::AddVideoFrame(const HeldPicture& picture, int64_t timestamp) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const RecorderStage stage = events_->CurrentRecorderStage();
  if ((stage != RecorderStage::kSettingUp && stage != RecorderStage::kReady) || encoding_failed_) {
    return false;
  }
  // A picture at the stop time itself was taken before the stop's command.
  if (video_stop_ms_ != 0 && timestamp > video_stop_ms_) {
    events_->OnVideoStopReached();
    return false;
  }
  UpdateFps(timestamp);
  if (!events_->RecordPicture(picture, timestamp)) return false;
  last_video_timestamp_ = timestamp;
  video_frame_recorded_ = true;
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
