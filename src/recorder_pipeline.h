// The recording's recorder and the pipeline thread in front of it: the recorder's set-up, and
// every call into it as a pipeline task (a picture with its camera picture and sound, sound alone,
// the close), in the order the worker thread posts them. Every failure goes one way: the page
// hears of a refused picture, refused sound or a file that cannot be written once each per
// recording, the frames behind the failure are not written, and the owner hears of it on the
// worker thread; the close's outcome reaches the owner with its notice.
//
// Owned by the recording instance, one for its whole life (a recorder per "start"). Its
// operations run on the worker thread, or at the instance's destruction once that thread is gone;
// the tasks run on the pipeline thread. The recorder is made, set up and discarded under the lock
// the audio thread takes to queue sound (Events::WithAudioLocked), since that thread asks whether
// there is one.
#ifndef VELMORA_RECORDER_PIPELINE_H_
#define VELMORA_RECORDER_PIPELINE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "pipeline_thread.h"
#include "ppapi/cpp/instance_handle.h"
#include "ppapi/utility/completion_callback_factory.h"
#include "recording_host.h"
#include "recording_media.h"
#include "thread_checker.h"
#include "video_recorder.h"

namespace velmora {

class RecorderPipeline {
 public:
  // What the pipeline tells and asks its owner; on the worker thread but where it says otherwise.
  class Events {
   public:
    // After a failed set-up the recorder is gone already.
    virtual void OnRecorderSetUp(bool ok) = 0;
    // The recorder refused a picture, sound or the file's growth: it takes no more frames.
    virtual void OnEncodingFailed() = 0;
    // The pipeline's queue has room again after HasRoom said it had none.
    virtual void OnPipelineRoom() = 0;
    // The close has run: the file is complete (`ok`), or could not be finished.
    virtual void OnEncoderClosed(bool ok) = 0;
    // Any thread: runs `task` under the lock that the audio thread takes to queue sound.
    virtual void WithAudioLocked(const std::function<void()>& task) = 0;

   protected:
    ~Events() = default;
  };

  RecorderPipeline(const pp::InstanceHandle& instance, RecordingHost* host, Events* events);
  RecorderPipeline(const RecorderPipeline&) = delete;
  RecorderPipeline& operator=(const RecorderPipeline&) = delete;

  void Start() { pipeline_.Start(); }

  // A new attempt at a "start": no recorder, no settings.
  void Clear();
  // The page's settings of a "start"; the recorder is made from them once the first picture and
  // sound have told the rest.
  void set_settings(const VideoRecorder::Settings& settings) { settings_ = settings; }
  const VideoRecorder::Settings& settings() const { return settings_; }
  // The camera path ended before its overlay was known: the recording goes on without it.
  void DropCamera() { settings_.cam_enabled = false; }
  // With the audio lock held: the recorder, from the settings completed by the first
  // picture and the sound's format; ready for its set-up.
  // `started_ms`: the instant the recording begins, with its first picture, on the recording
  // clock's platform scale.
  void MakeRecorderLocked(int sample_rate, int channels, Size main_size, Size cam_size,
                          int64_t started_ms);
  // The recorder goes; the media paths see it gone.
  void Discard();
  // Where the recorder stands (worker thread).
  RecorderStage stage() const;
  // The recorder has been made and its set-up is (to be) under way (any thread).
  bool ready() const { return recorder_ready_; }
  // Worker thread; the audio thread asks under the audio lock.
  bool has_recorder() const { return recorder_ != nullptr; }
  // Samples per channel of the recorder's audio frames, 0 without a recorder; under the audio
  // lock.
  int AudioFrameSize() { return recorder_ ? recorder_->AudioFrameSize() : 0; }

  // The set-up runs on the pipeline thread; the worker thread goes on taking pictures meanwhile
  // and hears of the outcome through Events::OnRecorderSetUp.
  void StartSetUp();
  bool setting_up() const { return setting_up_; }
  // When the set-up began, with the recording's first picture, on the recording clock's platform
  // scale. Under the audio lock from the audio thread, which places the first sound from it.
  int64_t setup_started_ms() const { return setup_started_ms_; }
  // The page went away before the worker thread heard how the set-up went (the pipeline is idle):
  // a failed set-up leaves no recorder.
  void SettleSetUpAtDestruction();

  // True when a frame task would not wait now; otherwise Events::OnPipelineRoom comes once there
  // is room.
  bool HasRoom();
  void PostFrame(bool with_cam, const HeldPicture& cam, const HeldPicture& main, int64_t timestamp,
                 QueuedAudio audio);
  void PostAudio(QueuedAudio audio);
  // After the frames and audio posted before it; Events::OnEncoderClosed once it has run.
  void PostClose();
  // Destruction during a recording: the last audio, then the file is finished, behind what the
  // pipeline still has; the caller waits for it and then discards the recorder.
  void FinishAtDestruction(QueuedAudio audio);
  // Drops the frame tasks that have not begun; the number dropped.
  int DropMedia() { return pipeline_.DropMedia(); }
  // Any thread: the encoder gives up what it has not encoded, and the close skips its drain; the
  // number of pictures given up.
  int GiveUpUnencoded() { return recorder_ ? recorder_->GiveUpUnencoded() : 0; }
  void WaitIdle() { pipeline_.WaitIdle(); }
  bool WaitIdleFor(std::chrono::milliseconds limit) { return pipeline_.WaitIdleFor(limit); }

  void set_setup_notice_delay_for_testing(int64_t ms) { setup_notice_delay_ms_ = ms; }
  // Worker thread, or a test's while the worker thread is idle.
  void HoldMediaForTesting(bool held) { pipeline_.HoldMediaForTesting(held); }
  // Waits until the encoder has written every picture handed to the pipeline so far.
  void WaitEncodedForTesting() {
    pipeline_.PostUnbounded([this] {
      if (recorder_ready_ && recorder_) recorder_->WaitEncoded();
    });
    pipeline_.WaitIdle();
  }

 private:
  // What the recorder refused, each with the page's text.
  enum class Failure { kPicture, kSound, kFile };

  void OnSetUp(int32_t result, bool ok);
  void OnRoom(int32_t result);
  void OnClosed(int32_t result, bool ok);
  void OnFailed(int32_t result);

  // Pipeline thread.
  void EncodeFrame(VideoRecorder* recorder, bool with_cam, const HeldPicture& cam,
                   const HeldPicture& main, int64_t timestamp, const QueuedAudio& audio);
  void EncodeAudio(VideoRecorder* recorder, const QueuedAudio& audio);
  int AddAudioSamples(VideoRecorder* recorder, const QueuedAudio& audio);
  // Process, and the failure a negative result of it says.
  void Process(VideoRecorder* recorder);
  // The one way of a failure: the page hears of each kind once per recording, the frames after
  // it are not written, and the worker thread hears of it once.
  void Fail(Failure failure);
  // The kind of a failure of the graph or the file's writer, by what failed in it.
  static Failure OutputFailureOf(VideoRecorder* recorder);

  RecordingHost* const host_;
  Events* const events_;
  // Before the pipeline thread, whose last tasks still check theirs.
  ThreadChecker worker_checker_;
  ThreadChecker pipeline_checker_;
  VideoRecorder::Settings settings_;
  std::atomic<bool> recorder_ready_{false};
  std::unique_ptr<VideoRecorder> recorder_;
  // Runs every call into recorder_ after its set-up; declared after it so that it is gone, with
  // its tasks run, before the recorder is.
  PipelineThread pipeline_;
  // Worker thread: the recorder's set-up is under way on the pipeline thread.
  bool setting_up_ = false;
  // Written by the set-up task, read on the worker thread after its notice or, at destruction,
  // once the pipeline is idle.
  bool setup_succeeded_ = false;
  int64_t setup_notice_delay_ms_ = 0;
  // Written with the recorder, under the audio lock.
  int64_t setup_started_ms_ = 0;
  // Pipeline thread only: a task failed, so the frames queued behind it are not written (their
  // audio is), as if the path had ended at the failure.
  bool frames_refused_ = false;
  // Pipeline thread only: the failures the page has heard of in this recording, a bit per kind.
  unsigned failures_reported_ = 0;
  // The tasks post through it, so it goes before the pipeline thread that runs them.
  pp::CompletionCallbackFactory<RecorderPipeline, pp::ThreadSafeThreadTraits> callback_factory_;
};

}  // namespace velmora

#endif  // VELMORA_RECORDER_PIPELINE_H_
