#include "camera_path.h"

#include <algorithm>
#include <cstdio>

#include "ppapi/c/pp_errors.h"

namespace velmora {

namespace {

// The camera overlay's bounding size: this share of the largest size at which the camera picture
// fits into the recorded picture; its sides are multiples of 4.
constexpr float kCamOverlayShare = 0.3f;
constexpr int kCamOverlayAlignment = 4;
// A main track that has delivered nothing for this long is driven by the camera.
constexpr int64_t kCamTriggerStallMs = 1000;

}  // namespace

pp::Size CameraPath::OverlaySize(const pp::Size& recording, const pp::Size& cam) {
  const float kw = static_cast<float>(recording.width()) / cam.width();
  const float kh = static_cast<float>(recording.height()) / cam.height();
  const float k = std::min(kh, kw) * kCamOverlayShare;
  int width = static_cast<int>(cam.width() * k);
  int height = static_cast<int>(k * cam.height());
  width -= width % kCamOverlayAlignment;
  height -= height % kCamOverlayAlignment;
  return pp::Size(width, height);
}

CameraPath::CameraPath(RecordingHost* host, WaitingPictures* waiting, Events* events)
    : host_(host), waiting_(waiting), events_(events), callback_factory_(this) {
  cam_time_.Reset();
}

void CameraPath::Reset() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  cam_time_.Reset();
  cam_trigger_mode_ = false;
  cam_ended_ = false;
  cam_frame_pending_ = false;
  cam_track_ = pp::MediaStreamVideoTrack();
  last_cam_frame_ = pp::VideoFrame();
  cam_pool_.reset();
  cam_frame_size_ = pp::Size();
  cam_overlay_size_ = pp::Size();
  recording_size_ = pp::Size();
}

int32_t CameraPath::Open(const pp::Resource& track) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  cam_track_ = pp::MediaStreamVideoTrack(track);
  return ConfigureCam(0, 0);
}

void CameraPath::RequestFrameIfIdle() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!cam_frame_pending_) RequestCamFrame();
}

void CameraPath::CoverStall(int64_t stalled_ms) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (stalled_ms > kCamTriggerStallMs && !cam_trigger_mode_) EnterTriggerMode();
}

void CameraPath::EnterTriggerMode() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  PrintLine("enabling cam trigger mode");
  cam_trigger_mode_ = true;
  RequestFrameIfIdle();
}

void CameraPath::RecycleLastFrame() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (last_cam_frame_.is_null()) return;
  PrintLine("recycling cam frame");
  cam_track_.RecycleFrame(last_cam_frame_);
  last_cam_frame_ = pp::VideoFrame();
}

bool CameraPath::CopyLastPicture(HeldPicture* cam) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  *cam = HeldPicture();
  if (last_cam_frame_.is_null()) return true;
  // The camera's frame stays with the path (it recycles it); the pipeline reads its own copy. A
  // frame without a whole picture counts as none.
  Size cam_size;
  if (!ReadablePicture(last_cam_frame_, &cam_size)) return true;
  *cam = CopyPicture(last_cam_frame_, &cam_pool_);
  return !cam->is_null();
}

int32_t CameraPath::ConfigureCam(int width, int height) {
  const int32_t attributes[] = {PP_MEDIASTREAMVIDEOTRACK_ATTRIB_FORMAT,
                                PP_VIDEOFRAME_FORMAT_I420,
                                PP_MEDIASTREAMVIDEOTRACK_ATTRIB_WIDTH,
                                width,
                                PP_MEDIASTREAMVIDEOTRACK_ATTRIB_HEIGHT,
                                height,
                                PP_MEDIASTREAMVIDEOTRACK_ATTRIB_BUFFERED_FRAMES,
                                kTrackBufferedFrames,
                                PP_MEDIASTREAMVIDEOTRACK_ATTRIB_NONE};
  return cam_track_.Configure(attributes,
                              callback_factory_.NewCallback(&CameraPath::OnCamConfigured));
}

void CameraPath::OnCamConfigured(int32_t result) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (result != PP_OK) {
    host_->page().PostError("cam video configure failed:", result);
    cam_ended_ = true;
    return;
  }
  RequestCamFrame();
}

void CameraPath::RequestCamFrame() {
  // Every accepted main frame asks for the next camera frame; an ended path stays ended.
  if (cam_ended_) return;
  cam_frame_pending_ = true;
  const int32_t result =
      cam_track_.GetFrame(callback_factory_.NewCallbackWithOutput(&CameraPath::OnCamFrame));
  if (result != PP_OK_COMPLETIONPENDING) {
    host_->page().PostError("GetCamFrame failed instantly", result);
    cam_ended_ = true;
  }
}

void CameraPath::OnCamFrame(int32_t result, pp::VideoFrame frame) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  // In their turn among the main pictures that wait.
  if (events_->CurrentRecorderStage() == RecorderStage::kSettingUp || !waiting_->empty()) {
    waiting_->AddCamFrame(result, frame);
    return;
  }
  HandleCamFrame(result, frame);
}

void CameraPath::HandleCamFrame(int32_t result, pp::VideoFrame frame) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  cam_frame_pending_ = false;
  // An aborted request delivers no frame.
  if (result == PP_ERROR_ABORTED) return;
  if (result != PP_OK) {
    host_->page().PostError("GetCamFrame failed", result);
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
    host_->PostToWorker(callback_factory_.NewCallback(&CameraPath::ReconfigureCam), 0);
    return;
  }
  if (events_->CurrentRecorderStage() == RecorderStage::kNone) {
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
    cam_time_.StartAt(timestamp_ms, host_->clock().Elapsed());
  }
  const int64_t t = cam_time_.Elapsed(timestamp_ms);

  bool go_on = cam_trigger_mode_;
  if (!last_cam_frame_.is_null()) {
    if (cam_trigger_mode_) {
      if (t >= 0) go_on = events_->RepeatMainPictureAt(t);
    } else {
      go_on = false;
    }
    cam_track_.RecycleFrame(last_cam_frame_);
  }
  last_cam_frame_ = frame;
  if (go_on && host_->state() == RecorderState::Recording) RequestCamFrame();
}

void CameraPath::TakeWaitingFrame(int32_t result, const pp::VideoFrame& frame,
                                  WaitingPictures::CamFrames what) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (what == WaitingPictures::CamFrames::kHandled) {
    HandleCamFrame(result, frame);
  } else if (result == PP_OK && !frame.is_null() && has_track()) {
    cam_track_.RecycleFrame(frame);
  }
}

void CameraPath::SetRecordingSize(const pp::Size& size) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  recording_size_ = size;
  ReconfigureCam(0);
}

void CameraPath::ReconfigureCam(int32_t) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (IsUnset(cam_frame_size_) || IsUnset(recording_size_)) return;
  // Both sides call this; the first call that finds both sizes fixes the overlay, and a second
  // configure while the first is under way would only be refused.
  if (!IsUnset(cam_overlay_size_) || cam_ended_) return;
  const pp::Size overlay = OverlaySize(recording_size_, cam_frame_size_);
  const int width = overlay.width();
  const int height = overlay.height();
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
