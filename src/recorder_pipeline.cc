#include "recorder_pipeline.h"

#include <cstdio>
#include <utility>

namespace velmora {

namespace {

// Frames handed to the pipeline and not yet through the graph. The encoder's pace is uneven (a key
// frame takes two to seven times as long as another picture, and a busy machine holds its threads
// up); more would delay the file and its end, which waits for them, and hold more pictures.
constexpr int kPipelineTasks = 12;

}  // namespace

RecorderPipeline::RecorderPipeline(const pp::InstanceHandle& instance, RecordingHost* host,
                                   Events* events)
    : host_(host), events_(events), pipeline_(instance, kPipelineTasks), callback_factory_(this) {}

void RecorderPipeline::Clear() {
  VELMORA_DCHECK_THREAD(worker_checker_);
  events_->WithAudioLocked([this] {
    recorder_.reset();
    settings_ = VideoRecorder::Settings();
    recorder_ready_ = false;
  });
}

void RecorderPipeline::MakeRecorderLocked(int sample_rate, int channels, Size main_size,
                                          Size cam_size, int64_t started_ms) {
  VELMORA_DCHECK_THREAD(worker_checker_);
  settings_.sample_rate = sample_rate;
  settings_.channels = channels;
  settings_.main_size = main_size;
  settings_.cam_size = cam_size;
  recorder_ = std::make_unique<VideoRecorder>(settings_);
  setup_started_ms_ = started_ms;
  recorder_ready_ = true;
}

void RecorderPipeline::Discard() {
  VELMORA_DCHECK_THREAD(worker_checker_);
  events_->WithAudioLocked([this] { recorder_.reset(); });
}

RecorderStage RecorderPipeline::stage() const {
  VELMORA_DCHECK_THREAD(worker_checker_);
  if (!recorder_ready_) return RecorderStage::kNone;
  if (!recorder_) return RecorderStage::kGone;
  return setting_up_ ? RecorderStage::kSettingUp : RecorderStage::kReady;
}

void RecorderPipeline::StartSetUp() {
  VELMORA_DCHECK_THREAD(worker_checker_);
  setting_up_ = true;
  VideoRecorder* recorder = recorder_.get();
  const int64_t notice_delay_ms = setup_notice_delay_ms_;
  pipeline_.PostUnbounded([this, recorder, notice_delay_ms] {
    // The audio thread queues samples under the lock once the recorder is ready; those that come
    // during the set-up wait for it, so the recorder is complete before it takes any.
    VELMORA_DCHECK_THREAD(pipeline_checker_);
    events_->WithAudioLocked([this, recorder] { setup_succeeded_ = recorder->Init(); });
    frames_refused_ = false;
    failures_reported_ = 0;
    host_->PostToWorker(callback_factory_.NewCallback(&RecorderPipeline::OnSetUp, setup_succeeded_),
                        notice_delay_ms);
  });
}

void RecorderPipeline::OnSetUp(int32_t, bool ok) {
  VELMORA_DCHECK_THREAD(worker_checker_);
  setting_up_ = false;
  // A recorder whose set-up failed takes no further calls: it is gone before the owner hears of
  // it, so that nothing it or the media paths ask then finds it ready.
  if (!ok) Discard();
  events_->OnRecorderSetUp(ok);
}

void RecorderPipeline::SettleSetUpAtDestruction() {
  VELMORA_DCHECK_THREAD(worker_checker_);
  if (!setting_up_) return;
  setting_up_ = false;
  if (!setup_succeeded_) recorder_.reset();
}

bool RecorderPipeline::HasRoom() {
  VELMORA_DCHECK_THREAD(worker_checker_);
  return pipeline_.HasRoom(
      [this] { host_->PostToWorker(callback_factory_.NewCallback(&RecorderPipeline::OnRoom), 0); });
}

void RecorderPipeline::OnRoom(int32_t) { events_->OnPipelineRoom(); }

void RecorderPipeline::PostFrame(bool with_cam, const HeldPicture& cam, const HeldPicture& main,
                                 int64_t timestamp, QueuedAudio audio) {
  VELMORA_DCHECK_THREAD(worker_checker_);
  VideoRecorder* recorder = recorder_.get();
  pipeline_.Post([this, recorder, with_cam, cam, main, timestamp, audio = std::move(audio)] {
    EncodeFrame(recorder, with_cam, cam, main, timestamp, audio);
  });
}

void RecorderPipeline::PostAudio(QueuedAudio audio) {
  VELMORA_DCHECK_THREAD(worker_checker_);
  VideoRecorder* recorder = recorder_.get();
  pipeline_.PostUnbounded(
      [this, recorder, audio = std::move(audio)] { EncodeAudio(recorder, audio); });
}

void RecorderPipeline::PostClose() {
  VELMORA_DCHECK_THREAD(worker_checker_);
  VideoRecorder* recorder = recorder_.get();
  pipeline_.PostUnbounded([this, recorder] {
    VELMORA_DCHECK_THREAD(pipeline_checker_);
    // The last pictures before the stop reach the file after their tasks have returned: a
    // failure to write them is the page's to hear of, as that of any picture before them.
    if (recorder->WaitEncoded() < 0) Fail(OutputFailureOf(recorder));
    // A file whose end cannot be written is incomplete: the page hears why, unless it has heard
    // of a failure already, which a close fails on in turn.
    const bool ok = recorder->Close() >= 0;
    if (!ok && failures_reported_ == 0) Fail(OutputFailureOf(recorder));
    host_->PostToWorker(callback_factory_.NewCallback(&RecorderPipeline::OnClosed, ok), 0);
  });
}

void RecorderPipeline::OnClosed(int32_t, bool ok) {
  VELMORA_DCHECK_THREAD(worker_checker_);
  events_->OnEncoderClosed(ok);
}

void RecorderPipeline::FinishAtDestruction(QueuedAudio audio) {
  VELMORA_DCHECK_THREAD(worker_checker_);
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
  VELMORA_DCHECK_THREAD(pipeline_checker_);
  if (frames_refused_) {
    // The main-video path has ended at an earlier failure; the audio is kept, as a stop would
    // write it.
    if (AddAudioSamples(recorder, audio) != 0) Fail(Failure::kSound);
    Process(recorder);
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
      Fail(Failure::kPicture);
      return;
    }
  }
  // A source that changed its size is scaled into the size the recording was set up with.
  // The graph keeps a reference to the pool's copy rather than copying it once more.
  AVBufferRef* shared = FramePool::NewReference(main.data, main.size);
  const int added = shared ? recorder->AddFrame(shared, main.size, timestamp)
                           : recorder->AddFrame(main.data.get(), main.size, timestamp);
  if (added != 0) {
    Fail(Failure::kPicture);
    return;
  }
  if (AddAudioSamples(recorder, audio) != 0) {
    Fail(Failure::kSound);
    return;
  }
  Process(recorder);
}

void RecorderPipeline::EncodeAudio(VideoRecorder* recorder, const QueuedAudio& audio) {
  VELMORA_DCHECK_THREAD(pipeline_checker_);
  if (AddAudioSamples(recorder, audio) < 0) Fail(Failure::kSound);
  Process(recorder);
}

int RecorderPipeline::AddAudioSamples(VideoRecorder* recorder, const QueuedAudio& audio) {
  if (audio.samples.empty()) return 0;
  return recorder->AddAudio(audio.samples.data(),
                            static_cast<int>(audio.samples.size() / audio.channels));
}

void RecorderPipeline::Process(VideoRecorder* recorder) {
  if (recorder->Process() < 0) Fail(OutputFailureOf(recorder));
}

RecorderPipeline::Failure RecorderPipeline::OutputFailureOf(VideoRecorder* recorder) {
  // An encoder that refuses the recording's pictures or sound is no full disk: the page hears
  // that the recorder refused them, as it would of a frame the graph refused.
  switch (recorder->OutputFailure()) {
    case WriterFailure::kVideoEncoder:
      return Failure::kPicture;
    case WriterFailure::kAudioEncoder:
      return Failure::kSound;
    case WriterFailure::kNone:
    case WriterFailure::kOutputFile:
      break;
  }
  return Failure::kFile;
}

void RecorderPipeline::Fail(Failure failure) {
  VELMORA_DCHECK_THREAD(pipeline_checker_);
  // The recorder answers every call after its failure with that failure: the page hears of each
  // kind once.
  const unsigned bit = 1u << static_cast<unsigned>(failure);
  if ((failures_reported_ & bit) == 0) {
    failures_reported_ |= bit;
    switch (failure) {
      case Failure::kPicture:
        host_->page().PostError("add_frame_failed");
        break;
      case Failure::kSound:
        host_->page().PostError("add_audio_failed");
        break;
      case Failure::kFile:
        PrintLine("looks like we ran out of disk space...");
        host_->page().PostError("out_of_disk_space");
        break;
    }
  }
  if (frames_refused_) return;
  frames_refused_ = true;
  host_->PostToWorker(callback_factory_.NewCallback(&RecorderPipeline::OnFailed), 0);
}

void RecorderPipeline::OnFailed(int32_t) {
  VELMORA_DCHECK_THREAD(worker_checker_);
  events_->OnEncodingFailed();
}

}  // namespace velmora
