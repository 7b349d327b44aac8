// The recording worker's instance: takes the page's main-video, camera and audio tracks and records
// them into one file, with pause and resume, replacement of the main-video track, scheduled and
// forced stops, and "state" reports at every state change and twice a second while recording.
// It runs the commands and the state machine, and is the one place that changes the state and
// answers the page's commands. Each media path, the scheduled stop and the recorder's pipeline is
// a part of its own that it owns: a part knows no other part, reports to the instance through its
// Events, and asks it for what it needs of another (the README's "How it works" draws them).
//
// Owned by the platform: constructed, initialised and destroyed on the main thread, where
// HandleMessage only checks a message's shape and posts the command to the worker thread. The
// worker thread runs the commands, the media callbacks, the timers and the status reports; the
// audio path takes its buffers on a thread of its own, and the recorder runs on the pipeline
// thread (see each class for what it shares across threads).
#ifndef VELMORA_VIDEO_ENCODER_INSTANCE_H_
#define VELMORA_VIDEO_ENCODER_INSTANCE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <boost/optional.hpp>

#include "audio_path.h"
#include "camera_path.h"
#include "main_video_path.h"
#include "media_types.h"
#include "ppapi/cpp/core.h"
#include "ppapi/cpp/var.h"
#include "ppapi/cpp/var_dictionary.h"
#include "ppapi/utility/completion_callback_factory.h"
#include "recorder_pipeline.h"
#include "recorder_state.h"
#include "recording_clock.h"
#include "recording_host.h"
#include "scheduled_stop.h"
#include "waiting_pictures.h"
#include "worker_base_instance.h"

namespace velmora {

// The "crop" and "originalMainSize" dictionaries of "start": present only when every member is a
// number (truncated toward zero).
boost::optional<Rect> ParseCrop(const pp::VarDictionary& dictionary);
boost::optional<Size> ParseSize(const pp::VarDictionary& dictionary);

class VideoEncoderInstance : public WorkerBaseInstance,
                             private RecordingHost,
                             private AudioPath::Events,
                             private CameraPath::Events,
                             private MainVideoPath::Events,
                             private ScheduledStop::Events,
                             private RecorderPipeline::Events {
 public:
  explicit VideoEncoderInstance(PP_Instance instance);
  ~VideoEncoderInstance() override;

  bool Init(uint32_t argc, const char* argn[], const char* argv[]) override;
  void HandleMessage(const pp::Var& message) override;

  // The worker thread hears of the recorder's set-up this long after it is done, as if it took
  // that much longer: lets a test on the manual clock act while the set-up is under way.
  void set_setup_notice_delay_for_testing(int64_t ms) {
    recorder_.set_setup_notice_delay_for_testing(ms);
  }
  // While held, the pipeline begins no picture: an encoder that makes no headway.
  void set_pipeline_held_for_testing(bool held) { recorder_.HoldMediaForTesting(held); }
  // Waits until the encoder has written every picture handed to the pipeline so far; while the
  // worker thread is idle.
  void wait_encoded_for_testing() { recorder_.WaitEncodedForTesting(); }
  // Samples waiting in the audio queue.
  size_t queued_audio_samples_for_testing() { return audio_.queued_samples(); }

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

  // Changes the state and reports it to the page; entering "recording" starts the status timer.
  void SetState(RecorderState state);
  // Status reports; the same (flush) timer covers a stalled main track.
  void PostStatus();
  void OnFlushTimer(int32_t result);
  // Brings the sound up to the stop time and hands what is queued to the pipeline.
  void FlushAudio();
  // Destruction during a recording: the file keeps what was recorded up to then.
  void FinishRecordingAtDestruction(std::chrono::steady_clock::time_point deadline);
  // Destruction: waits for the pipeline, dropping what it has not encoded by `deadline`.
  void WaitForPipelineBy(std::chrono::steady_clock::time_point deadline);

  // RecordingHost.
  RecorderState state() const override { return state_; }
  RecordingClock& clock() override { return *clock_; }
  int64_t NowMs() override;
  WorkerBaseInstance& page() override { return *this; }
  void PostToWorker(const pp::CompletionCallback& callback, int64_t delay_ms) override;

  // AudioPath::Events.
  bool RecorderMadeLocked() override { return recorder_.ready(); }
  bool HasRecorderLocked() override { return recorder_.has_recorder(); }
  int AudioFrameSizeLocked() override { return recorder_.AudioFrameSize(); }
  int64_t RecordingStartedMsLocked() override { return recorder_.setup_started_ms(); }
  void OnAudioStopReached() override { stop_.PostAudioStopReached(); }

  // CameraPath::Events and MainVideoPath::Events.
  RecorderStage CurrentRecorderStage() override { return recorder_.stage(); }
  bool RepeatMainPictureAt(int64_t t) override;
  bool MakeRecorder(Size main_size) override;
  void StartRecorderSetUp() override { recorder_.StartSetUp(); }
  bool PipelineHasRoom() override { return recorder_.HasRoom(); }
  bool RecordPicture(const HeldPicture& picture, int64_t timestamp) override;
  void OnVideoStopReached() override { stop_.PostVideoStopReached(); }
  void OnRecordingSize(const pp::Size& size) override { camera_.SetRecordingSize(size); }
  void OnMainTrackDelivers() override { camera_.LeaveTriggerMode(); }
  void OnPictureRecorded() override;
  void OnWaitingCamFrame(int32_t result, const pp::VideoFrame& frame,
                         WaitingPictures::CamFrames what) override {
    camera_.TakeWaitingFrame(result, frame, what);
  }

  // ScheduledStop::Events.
  int64_t ScheduleMediaStop(ScheduledStop::Kind kind) override;
  boost::optional<int64_t> TakeVideoStop() override;
  boost::optional<int64_t> TakeAudioStop() override;
  bool VideoStopPending() override { return video_.stop_ms() != 0; }
  bool AudioStopPending() override { return audio_.has_track() && audio_.stop_ms() != 0; }
  bool ForceVideoSide() override { return video_.EndRequestsForForcedStop(); }
  bool ForceAudioSide() override;
  void OnStopReached(int64_t stop_ms) override;
  bool HandOverWaitingForClose() override { return video_.HandOverWaitingForClose(); }
  bool PostClose() override;
  int DropUnencoded() override;
  void OnClosed(bool ok) override;

  // RecorderPipeline::Events.
  void OnRecorderSetUp(bool ok) override;
  void OnEncodingFailed() override;
  void OnPipelineRoom() override;
  void OnEncoderClosed(bool ok) override { stop_.OnEncoderClosed(ok); }
  void WithAudioLocked(const std::function<void()>& task) override { audio_.WithAudioHeld(task); }

  RecorderState state_ = RecorderState::Inactive;
  pp::Core* core_ = nullptr;
  std::unique_ptr<RecordingClock> clock_;
  bool flush_timer_running_ = false;
  int64_t pause_request_ms_ = 0;
  // A command that waited for the recorder's set-up takes effect from the newest picture taken
  // when it came (none: the newest now).
  boost::optional<int64_t> newest_at_arrival_;
  // The commands that came during the recorder's set-up; they run after the pictures of its
  // window, as they would have had the set-up held the worker thread up.
  std::deque<std::function<void()>> after_setup_;

  // The parts, in the order they are built; none is used before Init, and they go in the reverse
  // order once the destructor has joined every thread but the pipeline's and left that one idle.
  // The recorder pipeline goes first: its pipeline thread, then its recorder. The audio path goes
  // last, since the recorder is set up and replaced under its lock.
  AudioPath audio_;
  WaitingPictures waiting_;
  CameraPath camera_;
  MainVideoPath video_;
  ScheduledStop stop_;
  RecorderPipeline recorder_;
  pp::CompletionCallbackFactory<VideoEncoderInstance, pp::ThreadSafeThreadTraits> callback_factory_;
};

}  // namespace velmora

#endif  // VELMORA_VIDEO_ENCODER_INSTANCE_H_
