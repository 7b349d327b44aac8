// The recording's camera path: configures the camera track (first at its own size, then at the
// overlay's size once the recording's size is known), takes its frames and keeps the newest one for
// the main pictures to take along as their overlay. While the main track stalls, the camera drives
// the recording: each camera frame re-adds the last main picture (trigger mode).
//
// Owned by the recording instance, which it asks for the recorder's stage and the main picture
// through Events. Worker thread only. A camera frame that comes while main pictures wait for the
// pipeline waits in its turn among them.
#ifndef VELMORA_CAMERA_PATH_H_
#define VELMORA_CAMERA_PATH_H_

#include <cstdint>
#include <memory>

#include "frame_pool.h"
#include "ppapi/cpp/media_stream_video_track.h"
#include "ppapi/cpp/size.h"
#include "ppapi/cpp/video_frame.h"
#include "ppapi/utility/completion_callback_factory.h"
#include "recording_host.h"
#include "recording_media.h"
#include "thread_checker.h"
#include "time_tracker.h"
#include "waiting_pictures.h"

namespace velmora {

class CameraPath {
 public:
  // The overlay's size for camera pictures of `cam` in a recording of `recording`: a share of the
  // largest size at which the camera picture fits, its sides multiples of 4; unset (0x0 or less)
  // when the recording leaves no room for it.
  static pp::Size OverlaySize(const pp::Size& recording, const pp::Size& cam);

  // What the path asks of its owner, on the worker thread.
  class Events {
   public:
    virtual RecorderStage CurrentRecorderStage() = 0;
    // Trigger mode: the last main picture once more, at recording time `t`, when it can go there;
    // false once the recorder takes no more.
    virtual bool RepeatMainPictureAt(int64_t t) = 0;

   protected:
    ~Events() = default;
  };

  CameraPath(RecordingHost* host, WaitingPictures* waiting, Events* events);
  CameraPath(const CameraPath&) = delete;
  CameraPath& operator=(const CameraPath&) = delete;

  void Reset();
  // The "start" track, configured at its own size first.
  int32_t Open(const pp::Resource& track);
  bool has_track() const { return !cam_track_.is_null(); }
  // The camera path has ended on a failure: the camera is asked for no more frames, and the
  // recording goes on as one without a camera.
  bool ended() const { return cam_ended_; }
  // The overlay's size; unset until both the camera's and the recording's sizes are known.
  const pp::Size& overlay_size() const { return cam_overlay_size_; }

  // Asks for the next camera frame unless a request is out.
  void RequestFrameIfIdle();
  // The main track has delivered nothing for `stalled_ms`: past a while the camera drives the
  // recording.
  void CoverStall(int64_t stalled_ms);
  // A main picture came: the main track drives the recording again.
  void LeaveTriggerMode() { cam_trigger_mode_ = false; }
  bool trigger_mode() const { return cam_trigger_mode_; }
  // Takes a pause of `ms` out of the camera's time line.
  void ShiftTime(int64_t ms) { cam_time_.Shift(ms); }

  // A camera frame that waited among the main pictures: handled in its turn, or given back to its
  // track unrecorded.
  void TakeWaitingFrame(int32_t result, const pp::VideoFrame& frame,
                        WaitingPictures::CamFrames what);
  // With the final stop: the newest frame goes back to its track.
  void RecycleLastFrame();
  // A copy of the newest frame's picture for a main picture's overlay, in `cam` (null when the
  // camera has no whole picture); false when no buffer can be had for it.
  bool CopyLastPicture(HeldPicture* cam);
  // The recording's size is known (unset: still to be told): the overlay follows from it.
  void SetRecordingSize(const pp::Size& size);
  void ReleasePool() {
    VELMORA_DCHECK_THREAD(thread_checker_);
    cam_pool_.reset();
  }

 private:
  // The main track stalled: the camera drives the recording from now on.
  void EnterTriggerMode();
  // A camera frame in its turn: at once, or after the main pictures that came before it.
  void HandleCamFrame(int32_t result, pp::VideoFrame frame);
  // Fixes the overlay's size and configures the camera at it, once both sizes are known.
  void ReconfigureCam(int32_t result);
  int32_t ConfigureCam(int width, int height);
  void OnCamConfigured(int32_t result);
  void RequestCamFrame();
  void OnCamFrame(int32_t result, pp::VideoFrame frame);

  RecordingHost* const host_;
  WaitingPictures* const waiting_;
  Events* const events_;
  pp::MediaStreamVideoTrack cam_track_;
  pp::VideoFrame last_cam_frame_;
  // Where the camera pictures are copied to, one pool per picture size.
  std::unique_ptr<FramePool> cam_pool_;
  TimeTracker cam_time_;
  bool cam_frame_pending_ = false;
  bool cam_trigger_mode_ = false;
  bool cam_ended_ = false;
  pp::Size cam_frame_size_;
  pp::Size cam_overlay_size_;
  pp::Size recording_size_;
  ThreadChecker thread_checker_;
  pp::CompletionCallbackFactory<CameraPath, pp::ThreadSafeThreadTraits> callback_factory_;
};

}  // namespace velmora

#endif  // VELMORA_CAMERA_PATH_H_
