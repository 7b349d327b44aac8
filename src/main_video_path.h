// The recording's main-video path: configures the main track and asks it for one frame at a time,
// maps each frame's time to recording time (with the resume and order gates), fixes the recording's
// size from the first frame, keeps the frame-rate estimate, and hands each picture to the recorder
// pipeline with the camera's picture and the queued sound. A picture that comes during the
// recorder's set-up, or finds the pipeline's queue full, waits in WaitingPictures instead, so that
// the worker thread never waits while the track drops pictures. Also holds the video side of a
// scheduled stop and the replacement of the main track.
//
// Owned by the recording instance, which it asks for the recorder, the camera's picture and the
// sound through Events. Worker thread only, except the hand-over at the instance's destruction,
// once that thread is gone. Requests, configures and callbacks carry a generation: a
// callback of another generation belongs to a track that has been replaced since.
#ifndef VELMORA_MAIN_VIDEO_PATH_H_
#define VELMORA_MAIN_VIDEO_PATH_H_

#include <cstdint>
#include <memory>

#include <boost/optional.hpp>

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

class MainVideoPath {
 public:
  // Whether a picture at recording time `t` is recorded: not while it lies at or before the stop
  // time it resumes after (`resume_ms`, 0 for none), nor, once a picture has been taken
  // (`after_first`), at or before the newest one (`last_ms`), which would go back in time.
  enum class FrameTime { kRecorded, kBeforeResume, kNotAfterLast };
  static FrameTime JudgeFrameTime(int64_t t, int64_t resume_ms, bool after_first, int64_t last_ms);
  // The frame-rate estimate after a picture `interval_ms` after the one before (`fps` <= 0: none
  // yet). Intervals under 1 ms or of a second or more leave it as it is.
  static float NextFps(float fps, int64_t interval_ms);

  // What the path asks and tells its owner, on the worker thread.
  class Events {
   public:
    virtual RecorderStage CurrentRecorderStage() = 0;
    // The recorder, from the settings completed by the first picture's size; false while the
    // camera or the sound has still to tell theirs.
    virtual bool MakeRecorder(Size main_size) = 0;
    virtual void StartRecorderSetUp() = 0;
    // True when a picture would not wait for the pipeline now; otherwise the owner hears when
    // there is room.
    virtual bool PipelineHasRoom() = 0;
    // The picture goes to the pipeline at recording time `timestamp`, with the camera's picture
    // and the sound up to it; false when it cannot.
    virtual bool RecordPicture(const HeldPicture& picture, int64_t timestamp) = 0;
    // A picture lies past the video side's stop time: the side has reached its stop.
    virtual void OnVideoStopReached() = 0;
    // The first picture has fixed the recording's size (unset: the next one is to tell).
    virtual void OnRecordingSize(const pp::Size& size) = 0;
    // The main track delivers: the camera no longer drives the recording.
    virtual void OnMainTrackDelivers() = 0;
    // A new main picture has gone to the pipeline: the camera is asked for its next frame.
    virtual void OnPictureRecorded() = 0;
    // A camera frame among the media that leave the waiting pictures.
    virtual void OnWaitingCamFrame(int32_t result, const pp::VideoFrame& frame,
                                   WaitingPictures::CamFrames what) = 0;

   protected:
    ~Events() = default;
  };

  MainVideoPath(RecordingHost* host, WaitingPictures* waiting, Events* events);
  MainVideoPath(const MainVideoPath&) = delete;
  MainVideoPath& operator=(const MainVideoPath&) = delete;

  void Reset();
  // The "start" track, and the page's crop of its pictures; the configure's outcome asks for its
  // first frame.
  int32_t Open(const pp::Resource& track, const boost::optional<Rect>& crop);
  // The track that takes the place of the current one at the next stop or resume.
  void SetReplacement(const pp::Resource& track);
  // Makes the replacement the current track; false when there is none or it cannot be configured.
  bool SwitchToReplacementTrack();
  // Takes a pause of `ms` out of the track's time line.
  void ShiftTime(int64_t ms) { video_time_.Shift(ms); }
  // Asks for the next frame unless a request is out.
  void RequestFrameIfIdle();
  // The video side still takes frames: recording, or a stop under way that it has not reached.
  bool VideoSideOpen() const;

  // The pictures that wait go to the pipeline, in the order they came, as its queue has room; the
  // worker thread goes on meanwhile and hears of room from the pipeline. The camera frames among
  // them are handled in their turn. A picture that the recorder refuses ends the main-video path.
  void HandOverWaiting();
  // The same for a close: the camera frames among the pictures are dropped. True once nothing
  // waits.
  bool HandOverWaitingForClose();
  // The instance goes away: everything goes now, waiting for room; camera frames are dropped.
  void HandOverAllWaitingAtDestruction();
  // Nothing of what waits is recorded: the camera frames among it are handled or dropped as
  // `cam_frames` says; the number of main pictures dropped.
  int DropWaiting(WaitingPictures::CamFrames cam_frames);
  // The recorder's set-up is done: the set-up window's buffers are ready, later pictures reuse
  // those that the pipeline is done with.
  void StopPoolPreparation();

  // The newest picture the worker thread has taken for the recording (recorded or waiting), by
  // which a command's stop is scheduled; none before the first.
  boost::optional<int64_t> newest_taken() const;
  int64_t last_video_timestamp() const { return last_video_timestamp_; }
  int64_t last_taken_ms() const { return last_taken_ms_; }
  // The video side's stop time, 0 for none.
  int64_t stop_ms() const { return video_stop_ms_; }
  void set_stop_ms(int64_t ms) { video_stop_ms_ = ms; }
  // The video side has reached its stop: its time, which frames must come after from now on.
  int64_t TakeStopTime();
  // A forced stop: the request that is out loses its purpose when the video side has a stop still
  // to reach; whether it had.
  bool EndRequestsForForcedStop();

  // How long the main track has delivered nothing for the recording (0 while pictures wait for
  // the pipeline: it has not stalled, the last one recorded only lags behind them).
  int64_t StalledMs() const;
  // A stall of `stalled_ms` that no camera drives: past a while the last picture is re-added.
  void CoverStall(int64_t stalled_ms);
  bool CanRepeatLastPictureAt(int64_t t) const;
  // The last picture once more, at recording time `t`; false when the recorder takes no more.
  bool RepeatLastPictureAt(int64_t t) { return AddVideoFrame(last_video_frame_, t); }
  // With the final stop.
  void DropLastPicture();
  // The pipeline refused something of this recording: no more pictures reach the file.
  void EndOnEncodingFailure();
  bool encoding_failed() const { return encoding_failed_; }
  void ReleasePool() {
    VELMORA_DCHECK_THREAD(thread_checker_);
    main_pool_.reset();
  }

  float fps() const { return fps_; }
  const pp::Size& recording_size() const { return recording_size_; }

 private:
  // How what waits leaves: to the pipeline as it has room or all at once, or not recorded.
  enum class Pace { kAsRoomAllows, kAllNow, kDropped };

  int32_t ConfigureVideo();
  void OnVideoConfigured(int32_t result, int generation);
  void RequestVideoFrame();
  void OnVideoFrame(int32_t result, pp::VideoFrame frame, int generation);
  void RecycleAndRequestFrame(pp::VideoFrame frame);
  bool DetermineRecordingSize(const pp::VideoFrame& frame);
  // The recorder's settings are complete: its set-up begins. False while it is not ready.
  bool EnsureRecorder();
  void StartRecorderSetUp();
  // While recording with no stop scheduled, a picture may wait for room in the pipeline.
  bool MayHoldPictures() const;
  // A picture that came during the set-up, or while pictures wait for the pipeline, or that finds
  // its queue full: kept in a pool copy behind those that wait, if there is room or it can make
  // some.
  void HoldPicture(pp::VideoFrame frame, Size size, int64_t recording_ms);
  // The one way out of the waiting pictures; the main pictures dropped.
  int HandOver(Pace pace, WaitingPictures::CamFrames cam_frames);
  // Maps a frame's track time to recording time and applies the resume and order gates, with
  // their lines; false when the frame is not recorded.
  bool RecordingTime(int64_t timestamp_ms, int64_t* t);
  bool AddVideoFrame(const HeldPicture& picture, int64_t timestamp);
  void UpdateFps(int64_t timestamp);

  RecordingHost* const host_;
  WaitingPictures* const waiting_;
  Events* const events_;
  boost::optional<Rect> crop_;

  pp::MediaStreamVideoTrack video_track_;
  pp::MediaStreamVideoTrack replacement_video_track_;
  // Where the main pictures are copied to, one pool per picture size.
  std::unique_ptr<FramePool> main_pool_;
  HeldPicture last_video_frame_;
  TimeTracker video_time_;
  // The pipeline refused something of this recording: the path takes no more frames.
  bool encoding_failed_ = false;
  int64_t last_video_timestamp_ = 0;
  int64_t video_stop_ms_ = 0;
  int64_t video_resume_ms_ = 0;
  float fps_ = -1;
  bool video_frame_pending_ = false;
  int video_generation_ = 0;
  // The frame request that is out: its generation (0 for none) and the track it was made on. A
  // track takes one request at a time, so a new request on the same track waits for that one to
  // return.
  int video_request_generation_ = 0;
  PP_Resource video_request_track_ = 0;
  // The generation of the last configure of the main track, which its callback carries.
  int video_configure_generation_ = 0;
  pp::Size main_frame_size_;
  pp::Size recording_size_;
  // A main frame has reached the recorder in this recording: later ones must come after it.
  bool video_frame_recorded_ = false;
  bool picture_taken_ = false;
  int64_t last_taken_ms_ = 0;
  ThreadChecker thread_checker_;
  pp::CompletionCallbackFactory<MainVideoPath, pp::ThreadSafeThreadTraits> callback_factory_;
};

}  // namespace velmora

#endif  // VELMORA_MAIN_VIDEO_PATH_H_
