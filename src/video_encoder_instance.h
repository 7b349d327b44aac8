// The recording worker's instance: takes the page's main-video, camera and audio tracks and records
// them into one file through a VideoRecorder, with pause and resume, replacement of the main-video
// track, scheduled and forced stops, and "state" reports at every state change and twice a second
// while recording.
//
// Owned by the platform: constructed, initialised and destroyed on the main thread, where
// HandleMessage only checks a message's shape and posts the command to the worker thread. The
// worker thread runs the commands, the video and camera callbacks, the timers and the status
// reports; the instance's own audio thread takes the audio buffers and queues their samples. The
// two meet under `mutex_` (see the members it guards). The recorder's graph runs on the pipeline
// thread, its encoder on a thread of its own behind it: after the recorder's set-up, the worker
// thread copies each picture out of its track's frame and hands it over with the camera picture
// and the queued audio, and every call into the recorder is such a task, in the order the worker
// thread made them. While the pipeline's queue is full the copies wait on the worker thread
// instead, so that it never waits while its track drops pictures.
#ifndef VELMORA_VIDEO_ENCODER_INSTANCE_H_
#define VELMORA_VIDEO_ENCODER_INSTANCE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/optional.hpp>

#include "frame_pool.h"
#include "media_types.h"
#include "pipeline_thread.h"
#include "ppapi/cpp/audio_buffer.h"
#include "ppapi/cpp/core.h"
#include "ppapi/cpp/media_stream_audio_track.h"
#include "ppapi/cpp/media_stream_video_track.h"
#include "ppapi/cpp/size.h"
#include "ppapi/cpp/var.h"
#include "ppapi/cpp/var_dictionary.h"
#include "ppapi/cpp/video_frame.h"
#include "ppapi/utility/completion_callback_factory.h"
#include "ppapi/utility/threading/simple_thread.h"
#include "recorder_state.h"
#include "recording_clock.h"
#include "silence_span.h"
#include "stop_deadline.h"
#include "threading.h"
#include "time_tracker.h"
#include "video_recorder.h"
#include "worker_base_instance.h"

namespace velmora {

// The "crop" and "originalMainSize" dictionaries of "start": present only when every member is a
// number (truncated toward zero).
boost::optional<Rect> ParseCrop(const pp::VarDictionary& dictionary);
boost::optional<Size> ParseSize(const pp::VarDictionary& dictionary);

class VideoEncoderInstance : public WorkerBaseInstance {
 public:
  explicit VideoEncoderInstance(PP_Instance instance);
  ~VideoEncoderInstance() override;

  bool Init(uint32_t argc, const char* argn[], const char* argv[]) override;
  void HandleMessage(const pp::Var& message) override;

  // The worker thread hears of the recorder's set-up this long after it is done, as if it took
  // that much longer: lets a test on the manual clock act while the set-up is under way.
  void set_setup_notice_delay_for_testing(int64_t ms) { setup_notice_delay_ms_ = ms; }
  // While held, the pipeline begins no picture: an encoder that makes no headway.
  void set_pipeline_held_for_testing(bool held) { pipeline_.HoldMediaForTesting(held); }
  // Waits until the encoder has written every picture handed to the pipeline so far.
  void wait_encoded_for_testing() {
    pipeline_.PostUnbounded([this] {
      if (recorder_ready_ && recorder_) recorder_->WaitEncoded();
    });
    pipeline_.WaitIdle();
  }
  // Samples waiting in the audio queue.
  size_t queued_audio_samples_for_testing() {
    MutexLock lock(&mutex_);
    return audio_queue_.size();
  }

 private:
  using CommandHandler = void (VideoEncoderInstance::*)(int32_t, const pp::VarDictionary&);
  // Runs a command, or keeps it for the end of the recorder's set-up while that is under way.
  void RunCommand(int32_t result, CommandHandler handler, const pp::VarDictionary& data);
  // Commands (worker thread).
  void Start(int32_t result, const pp::VarDictionary& data);
  void Stop(int32_t result, const pp::VarDictionary& data);
  void Pause(int32_t result, const pp::VarDictionary& data);
  void Resume(int32_t result, const pp::VarDictionary& data);
  void ReplaceTracks(int32_t result, const pp::VarDictionary& data);
  void Reset();

  // State and reports.
  void SetState(RecorderState state);
  void PostStatus();
  int64_t NowMs();

  // The scheduled stop shared by "stop", "pause" and a track replacement.
  void ScheduleStop(bool audio, bool video, int force_delay_ms);
  int64_t RoundUpToAudioFrame(int64_t ms);
  void OnVideoStopReached(int32_t result);
  void OnAudioStopReached(int32_t result);
  void ForceStop(int32_t result, int timer_id);
  void OnStopReached(int64_t stop_ms);
  void FlushAudio();
  // With the final stop: silence after the queued audio, up to a whole audio frame.
  void PadAudioToWholeFrame();
  bool SwitchToReplacementTrack();
  // The close of a stop runs on the pipeline behind what it still has; by the stop's deadline
  // what it has not encoded is dropped, so that the page hears of the stop in time.
  void CloseEncoder();
  void ContinueClose();
  void OnCloseDeadline(int32_t result, int serial);
  void OnEncoderClosed(int32_t result);
  // Drops the pictures that wait for the pipeline, its queued picture tasks and what the encoder
  // has not encoded, with one line that counts them.
  void DropUnencoded();
  // Destruction: waits for the pipeline, dropping what it has not encoded by `deadline`.
  void WaitForPipelineBy(std::chrono::steady_clock::time_point deadline);
  // Destruction during a recording: the file keeps what was recorded up to then.
  void FinishRecordingAtDestruction(std::chrono::steady_clock::time_point deadline);

  // A picture copied out of a track's frame; the frame itself went back to its track.
  struct HeldPicture {
    std::shared_ptr<uint8_t> data;
    Size size;
    bool is_null() const { return data == nullptr; }
  };

  // Main-video path (worker thread).
  int32_t ConfigureVideo();
  void OnVideoConfigured(int32_t result, int generation);
  void RequestVideoFrame();
  void OnVideoFrame(int32_t result, pp::VideoFrame frame, int generation);
  void RecycleAndRequestFrame(pp::VideoFrame frame);
  bool DetermineRecordingSize(const pp::VideoFrame& frame);
  bool EnsureRecorder();
  // The recorder's set-up runs on the pipeline thread; the worker thread goes on taking pictures
  // meanwhile and hears of the outcome here.
  void StartRecorderSetUp();
  void OnRecorderSetUp(int32_t result, bool ok);
  // While recording with no stop scheduled, a picture may wait for room in the pipeline.
  bool MayHoldPictures() const;
  // What the pipeline calls, on its own thread, once it has room: OnPipelineRoom on the worker
  // thread.
  std::function<void()> RoomNotice();
  // A picture that came during the set-up, or while pictures wait for the pipeline, or that finds
  // its queue full: kept in a pool copy behind those that wait, if there is room or it can make
  // some.
  void HoldPicture(pp::VideoFrame frame, Size size, int64_t recording_ms);
  bool MakeRoomToWait(uint64_t bytes, int64_t timestamp_ms);
  // What waits goes to the recorder, in the order it came, as the pipeline's queue has room; the
  // worker thread goes on meanwhile, and hears of room in OnPipelineRoom. With `wait` everything
  // goes now, the worker thread waiting for room. A picture that the recorder refuses ends the
  // main-video path. Without `with_cam` (the instance goes away) the camera frames are dropped.
  void HandOverWaitingMedia(bool wait, bool with_cam = true);
  void OnPipelineRoom(int32_t result);
  // Maps a frame's track time to recording time and applies the resume and order gates, with
  // their lines; false when the frame is not recorded.
  bool RecordingTime(int64_t timestamp_ms, int64_t* t);
  // Copies the frame's picture out of the track's buffer; null when it holds no whole picture or
  // no buffer can be had.
  HeldPicture CopyPicture(pp::VideoFrame& frame, std::unique_ptr<FramePool>* pool);
  bool AddVideoFrame(const HeldPicture& picture, int64_t timestamp);
  void UpdateFps(int64_t timestamp);
  void ReportOutOfDiskSpace();
  // The video side still takes frames: recording, or a stop under way that it has not reached.
  bool VideoSideOpen() const;

  // Audio path: configure on the worker thread, buffers on the audio thread.
  int32_t ConfigureAudio();
  void OnAudioConfigured(int32_t result);
  int32_t ConfigureAudioBuffers();
  void OnAudioBuffersConfigured(int32_t result);
  void PostStartAudio();
  void StartAudio(int32_t result);
  // With mutex_ held: asks for the next buffer of the current chain.
  bool RequestAudioBuffer();
  // With mutex_ held: the chain has ended for good (the track failed or ended, or its format
  // changed); silence stands in for its sound from here on.
  void LoseAudio();
  // Silence up to `timestamp_ms` in place of the sound of a lost chain, or up to a little before
  // it in place of a stalled one, so that the graph, which takes a picture only once the sound
  // has caught up with it, does not hold every later picture back until the stop.
  void FillLostAudio(int64_t timestamp_ms);
  // With mutex_ held: queues `ms` of silence in place of sound and counts it; the samples per
  // channel laid.
  int64_t LaySilence(int64_t ms);
  void OnAudioBuffer(int32_t result, pp::AudioBuffer buffer, int generation);
  bool AddBuffer(pp::AudioBuffer* buffer, int64_t timestamp);
  // Whole audio frames of interleaved samples, taken from the queue for the pipeline to write.
  struct QueuedAudio {
    std::vector<int16_t> samples;
    int channels = 0;
  };
  QueuedAudio TakeQueuedAudio();

  // Pipeline tasks (pipeline thread): what AddVideoFrame and FlushAudio hand over, written into
  // the recorder and moved through its graph into the file. A failure is posted to the page at
  // once and reported to the worker thread, where it ends the main-video path.
  void EncodeFrame(VideoRecorder* recorder, bool with_cam, const HeldPicture& cam,
                   const HeldPicture& main, int64_t timestamp, const QueuedAudio& audio);
  void EncodeAudio(VideoRecorder* recorder, const QueuedAudio& audio);
  int AddAudioSamples(VideoRecorder* recorder, const QueuedAudio& audio);
  void ReportEncodingFailure(const char* error);
  // Worker thread: the pipeline refused a frame, its audio or the file's growth.
  void OnEncodingFailed(int32_t result);

  // Camera path and flush timer (worker thread).
  void OnFlushTimer(int32_t result);
  void AddFlushFrame();
  int32_t ConfigureCam(int width, int height);
  void OnCamConfigured(int32_t result);
  void RequestCamFrame();
  void OnCamFrame(int32_t result, pp::VideoFrame frame);
  // A camera frame in its turn: at once, or after the main pictures that came before it.
  void HandleCamFrame(int32_t result, pp::VideoFrame frame);
  void ReconfigureCam(int32_t result);

  std::atomic<bool> recorder_ready_{false};
  RecorderState state_ = RecorderState::Inactive;
  std::unique_ptr<VideoRecorder> recorder_;
  // Runs every call into recorder_ after its set-up; declared after it so that it is gone, with
  // its tasks run, before the recorder is.
  PipelineThread pipeline_;
  // Where the main and camera pictures are copied to (worker thread), one pool per picture size.
  std::unique_ptr<FramePool> main_pool_;
  std::unique_ptr<FramePool> cam_pool_;
  // The pipeline refused something of this recording: the main-video path takes no more frames.
  bool encoding_failed_ = false;
  // Worker thread: the recorder's set-up is under way on the pipeline thread. The main pictures
  // and camera frames that come meanwhile wait in `waiting_media_` and are recorded once it is
  // done, in their order; the commands wait in `after_setup_` and run after them, as they would
  // have had the set-up held the worker thread up.
  bool setting_up_ = false;
  // Worker thread: media for the pipeline, in its order, that came during the set-up or found the
  // pipeline's queue full, or came behind such; `waiting_pictures_` main pictures of
  // `waiting_picture_bytes_` together among them.
  struct WaitingMedia {
    HeldPicture picture;
    int64_t timestamp_ms = 0;
    // Its place in the recording, fixed when it was taken.
    int64_t recording_ms = 0;
    // A picture of the set-up window.
    bool of_setup = false;
    // A camera frame instead of a main picture, with its callback's result.
    bool is_cam = false;
    int32_t cam_result = 0;
    pp::VideoFrame cam_frame;
  };
  std::deque<WaitingMedia> waiting_media_;
  size_t waiting_pictures_ = 0;
  uint64_t waiting_picture_bytes_ = 0;
  std::deque<std::function<void()>> after_setup_;
  // Written by the set-up task, read on the worker thread after its notice or, at destruction,
  // once the pipeline is idle.
  bool setup_succeeded_ = false;
  int64_t setup_notice_delay_ms_ = 0;
  // When the set-up began, with the recording's first picture, on the recording clock's platform
  // scale (guarded by mutex_: the audio thread places the first sound from it).
  int64_t setup_started_ms_ = 0;
  // Pipeline thread only: a frame task failed, so the frames queued behind it are not written
  // (their audio is), as if the path had ended at the failure.
  bool frames_refused_ = false;
  // Pipeline thread only: the graph or the encoder has failed and the page has heard of it.
  bool encoding_failure_reported_ = false;
  pp::MediaStreamVideoTrack video_track_;
  // Written under mutex_: the audio thread uses it.
  pp::MediaStreamAudioTrack audio_track_;
  pp::MediaStreamVideoTrack replacement_video_track_;
  pp::CompletionCallbackFactory<VideoEncoderInstance, pp::ThreadSafeThreadTraits> callback_factory_;
  pp::SimpleThread audio_thread_;
  HeldPicture last_video_frame_;
  pp::MediaStreamVideoTrack cam_track_;
  pp::VideoFrame last_cam_frame_;
  // Guarded by mutex_: the queue, the audio format and times, the scheduled stop and resume times,
  // the audio generation and request, dropped_audio_ms_ (written), and the recorder's set-up.
  std::deque<int16_t> audio_queue_;
  Mutex mutex_;
  int audio_channels_ = 0;
  int audio_sample_rate_ = 0;
  int64_t audio_end_ms_ = 0;
  int64_t last_video_timestamp_ = 0;
  int64_t video_stop_ms_ = 0;
  int64_t audio_stop_ms_ = 0;
  int64_t video_resume_ms_ = 0;
  int64_t audio_resume_ms_ = 0;
  pp::Core* core_ = nullptr;
  int64_t pause_request_ms_ = 0;
  bool flush_timer_running_ = false;
  float fps_ = -1;
  int stop_timer_id_ = 0;
  bool video_frame_pending_ = false;
  bool cam_frame_pending_ = false;
  bool cam_trigger_mode_ = false;
  // The camera path has ended on a failure: the camera is asked for no more frames, and the
  // flush timer treats the recording as one without a camera.
  bool cam_ended_ = false;
  TimeTracker audio_time_;
  TimeTracker video_time_;
  TimeTracker cam_time_;
  int video_generation_ = 0;
  int audio_generation_ = 0;
  std::unique_ptr<RecordingClock> clock_;
  pp::Size cam_frame_size_;
  pp::Size cam_overlay_size_;
  pp::Size main_frame_size_;
  pp::Size recording_size_;
  // Read by the status report without the lock.
  std::atomic<int> dropped_audio_ms_{0};
  int chrome_version_ = 0;

  // A main frame has reached the recorder in this recording: later ones must come after it.
  bool video_frame_recorded_ = false;
  // The newest picture the worker thread has taken for the recording (recorded or waiting), by
  // which a command's stop is scheduled.
  bool picture_taken_ = false;
  int64_t last_taken_ms_ = 0;
  // A command that waited for the set-up: the newest picture when it came.
  boost::optional<int64_t> newest_at_arrival_;
  // The stop's close: by when, and how far it has come.
  StopDeadline close_deadline_;
  bool closing_ = false;
  bool close_posted_ = false;
  int close_serial_ = 0;
  // Force timers are numbered across the whole life of the instance, so that a timer of an
  // earlier stop never matches a later one.
  int stop_timer_serial_ = 0;
  // The frame request that is out: its generation (0 for none) and the track it was made on. A
  // callback of another generation belongs to a track that has been replaced since; a track takes
  // one request at a time, so a new request on the same track waits for that one to return.
  int video_request_generation_ = 0;
  // The generation of the last configure of the main track, which its callback carries.
  int video_configure_generation_ = 0;
  PP_Resource video_request_track_ = 0;
  // The same for the audio track (guarded by mutex_).
  int audio_request_generation_ = 0;
  PP_Resource audio_request_track_ = 0;
  // The current audio chain wants buffers: set by StartAudio, cleared where the chain ends (the
  // stop, a forced stop, a failure), so that a request that returns for an older chain picks up a
  // chain that was started while it was out.
  bool audio_running_ = false;
  // The current chain ended on a failure while the recorder may take sound (guarded by
  // mutex_); StartAudio clears it. The silence put in its place keeps exact pace with the
  // pictures (silence_).
  bool audio_lost_ = false;
  SilenceSpan silence_;
  // The gaps between buffers filled with silence (guarded by mutex_); with silence_'s count the
  // page's "droppedAudioTime".
  int64_t gap_dropped_ms_ = 0;
  // The pipeline refused the file's growth (guarded by mutex_): no sound is queued any more.
  bool media_refused_ = false;
  // Silence stands in for a live chain that has delivered nothing for a while (guarded by
  // mutex_), until its sound comes back.
  bool audio_stalled_ = false;
};

}  // namespace velmora

#endif  // VELMORA_VIDEO_ENCODER_INSTANCE_H_
