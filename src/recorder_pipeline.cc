#include "recorder_pipeline.h"

#include <utility>

#include "audio_path.h"

namespace velmora {

namespace {

// Frames handed to the pipeline and not yet through the graph. The encoder's pace is uneven (a key
// frame takes two to seven times as long as another picture, and a busy machine holds its threads
// up); more would delay the file and its end, which waits for them, and hold more pictures.
constexpr int kPipelineTasks = 12;

}  // namespace

RecorderPipeline::RecorderPipeline(const pp::InstanceHandle& instance, RecordingHost* host,
                                   AudioPath* audio, Events* events)
    : host_(host),
      audio_(audio),
      events_(events),
      pipeline_(instance, kPipelineTasks),
      callback_factory_(this) {}

void RecorderPipeline::Clear() {
  audio_->WithAudioHeld([this] {
    recorder_.reset();
    settings_ = VideoRecorder::Settings();
    recorder_ready_ = false;
  });
}

void RecorderPipeline::MakeRecorderLocked(int sample_rate, int channels, Size main_size,
                                          Size cam_size, int64_t started_ms) {
  settings_.sample_rate = sample_rate;
  settings_.channels = channels;
  settings_.main_size = main_size;
  settings_.cam_size = cam_size;
  recorder_ = std::make_unique<VideoRecorder>(settings_);
  setup_started_ms_ = started_ms;
  recorder_ready_ = true;
}

void RecorderPipeline::Discard() {
  audio_->WithAudioHeld([this] { recorder_.reset(); });
}

void RecorderPipeline::StartSetUp() {
  setting_up_ = true;
  VideoRecorder* recorder = recorder_.get();
  const int64_t notice_delay_ms = setup_notice_delay_ms_;
  pipeline_.PostUnbounded([this, recorder, notice_delay_ms] {
    // The audio thread queues samples under the lock once the recorder is ready; those that come
    // during the set-up wait for it, so the recorder is complete before it takes any.
    audio_->WithAudioHeld([this, recorder] { setup_succeeded_ = recorder->Init(); });
    frames_refused_ = false;
    encoding_failure_reported_ = false;
    host_->PostToWorker(callback_factory_.NewCallback(&RecorderPipeline::OnSetUp, setup_succeeded_),
                        notice_delay_ms);
  });
}

void RecorderPipeline::OnSetUp(int32_t, bool ok) {
  setting_up_ = false;
  events_->OnRecorderSetUp(ok);
}

void RecorderPipeline::SettleSetUpAtDestruction() {
  if (!setting_up_) return;
  setting_up_ = false;
  if (!setup_succeeded_) recorder_.reset();
}

bool RecorderPipeline::HasRoom() {
  return pipeline_.HasRoom(
      [this] { host_->PostToWorker(callback_factory_.NewCallback(&RecorderPipeline::OnRoom), 0); });
}

void RecorderPipeline::OnRoom(int32_t) { events_->OnPipelineRoom(); }

void RecorderPipeline::PostFrame(bool with_cam, const HeldPicture& cam, const HeldPicture& main,
                                 int64_t timestamp, QueuedAudio audio) {
  VideoRecorder* recorder = recorder_.get();
  pipeline_.Post([this, recorder, with_cam, cam, main, timestamp, audio = std::move(audio)] {
    EncodeFrame(recorder, with_cam, cam, main, timestamp, audio);
  });
}

void RecorderPipeline::PostAudio(QueuedAudio audio) {
  VideoRecorder* recorder = recorder_.get();
  pipeline_.PostUnbounded(
      [this, recorder, audio = std::move(audio)] { EncodeAudio(recorder, audio); });
}

void RecorderPipeline::PostClose() {
  VideoRecorder* recorder = recorder_.get();
  pipeline_.PostUnbounded([this, recorder] {
    // The last pictures before the stop reach the file after their tasks have returned: a
    // failure to write them is the page's to hear of, as that of any picture before them.
    if (recorder->WaitEncoded() < 0) ReportOutputFailure(recorder);
    recorder->Close();
    host_->PostToWorker(callback_factory_.NewCallback(&RecorderPipeline::OnClosed), 0);
  });
}

void RecorderPipeline::OnClosed(int32_t) { events_->OnEncoderClosed(); }

void RecorderPipeline::FinishAtDestruction(QueuedAudio audio) {
  VideoRecorder* recorder = recorder_.get();
  // Behind whatever frames the pipeline still had; the file is finished once both have run.
  pipeline_.PostUnbounded([this, recorder, audio = std::move(audio)] {
    if (AddAudioSamples(recorder, audio) < 0) PrintLine("writing the queued audio failed");
    recorder->Close();
  });
}

// ---------------------------------------------------------------------------------------------
// Pipeline tasks

void RecorderPipeline::EncodeFrame(VideoRecorder* recorder, bool with_cam, const HeldPicture& cam,
                                   const HeldPicture& main, int64_t timestamp,
                                   const QueuedAudio& audio) {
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
    ReportOutputFailure(recorder);
    EndFrames();
  }
}

void RecorderPipeline::EncodeAudio(VideoRecorder* recorder, const QueuedAudio& audio) {
  if (AddAudioSamples(recorder, audio) < 0) host_->page().PostError("add_audio_failed");
  if (recorder->Process() < 0) ReportOutputFailure(recorder);
}

int RecorderPipeline::AddAudioSamples(VideoRecorder* recorder, const QueuedAudio& audio) {
  if (audio.samples.empty()) return 0;
  return recorder->AddAudio(audio.samples.data(),
                            static_cast<int>(audio.samples.size() / audio.channels));
}

void RecorderPipeline::ReportEncodingFailure(const char* error) {
  host_->page().PostError(error);
  EndFrames();
}

void RecorderPipeline::EndFrames() {
  frames_refused_ = true;
  host_->PostToWorker(callback_factory_.NewCallback(&RecorderPipeline::OnFailed), 0);
}

void RecorderPipeline::OnFailed(int32_t) { events_->OnEncodingFailed(); }

void RecorderPipeline::ReportOutputFailure(VideoRecorder* recorder) {
  // The writer answers every call after its failure with that failure: the page hears of it once.
  if (encoding_failure_reported_) return;
  encoding_failure_reported_ = true;
  // An encoder that refuses the recording's pictures or sound is no full disk: the page hears
  // that the recorder refused them, as it would of a frame the graph refused.
  switch (recorder->OutputFailure()) {
    case WriterFailure::kVideoEncoder:
      host_->page().PostError("add_frame_failed");
      return;
    case WriterFailure::kAudioEncoder:
      host_->page().PostError("add_audio_failed");
      return;
    case WriterFailure::kNone:
    case WriterFailure::kOutputFile:
      break;
  }
  PrintLine("looks like we ran out of disk space...");
  host_->page().PostError("out_of_disk_space");
}

}  // namespace velmora
