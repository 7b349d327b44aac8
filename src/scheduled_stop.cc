#include "scheduled_stop.h"

#include <algorithm>
#include <cstdio>

#include "audio_path.h"
#include "camera_path.h"
#include "main_video_path.h"
#include "ppapi/c/pp_errors.h"
#include "recorder_pipeline.h"
#include "waiting_pictures.h"

namespace velmora {

namespace {

// How long each kind of scheduled stop may wait for the media paths to reach the stop time.
constexpr int kStopForceDelayMs = 6000;
constexpr int kPauseForceDelayMs = 500;
constexpr int kReplaceForceDelayMs = 500;
// After a stop's force timer the pipeline gets this long to encode what it still has, so that a
// pipeline that keeps up loses none of it; what is left then is dropped.
constexpr int kCloseGraceMs = 500;

}  // namespace

const int ScheduledStop::kLongestCloseMs = kStopForceDelayMs + kCloseGraceMs;

ScheduledStop::ScheduledStop(RecordingHost* host, AudioPath* audio, MainVideoPath* video,
                             CameraPath* camera, WaitingPictures* waiting,
                             RecorderPipeline* recorder)
    : host_(host),
      audio_(audio),
      video_(video),
      camera_(camera),
      waiting_(waiting),
      recorder_(recorder),
      callback_factory_(this) {}

void ScheduledStop::Reset() { close_deadline_.Clear(); }

void ScheduledStop::ArmCloseDeadline() { close_deadline_.Arm(host_->NowMs(), kLongestCloseMs); }

void ScheduledStop::Schedule(Kind kind) {
  const AudioPath::Side audio_side =
      kind == Kind::kTrackReplacement ? AudioPath::Side::kGoesOn : AudioPath::Side::kStopsToo;
  int force_delay_ms = kStopForceDelayMs;
  if (kind == Kind::kPause) force_delay_ms = kPauseForceDelayMs;
  if (kind == Kind::kTrackReplacement) force_delay_ms = kReplaceForceDelayMs;
  // The newest picture taken: recorded, or waiting for the pipeline.
  const int64_t last_recorded_ms = video_->last_video_timestamp();
  int64_t newest_ms = std::max(last_recorded_ms, video_->last_taken_ms());
  if (newest_at_arrival_) newest_ms = std::max(last_recorded_ms, *newest_at_arrival_);
  const int64_t stop_ms = audio_->ScheduleStop(newest_ms, audio_side);
  video_->set_stop_ms(stop_ms);
  printf("scheduled stop at %lld\n", static_cast<long long>(stop_ms));
  stop_timer_id_ = ++stop_timer_serial_;
  host_->PostToWorker(callback_factory_.NewCallback(&ScheduledStop::ForceStop, stop_timer_id_),
                      force_delay_ms);
}

void ScheduledStop::ForceNow() { ForceStop(0, stop_timer_id_); }

void ScheduledStop::PostVideoStopReached() {
  host_->PostToWorker(callback_factory_.NewCallback(&ScheduledStop::OnVideoStopReached), 0);
}

void ScheduledStop::PostAudioStopReached() {
  host_->PostToWorker(callback_factory_.NewCallback(&ScheduledStop::OnAudioStopReached), 0);
}

void ScheduledStop::OnVideoStopReached(int32_t) {
  if (video_->stop_ms() == 0) return;
  PrintLine("got scheduled video");
  const int64_t stop_ms = video_->TakeStopTime();
  if (audio_->stop_ms() == 0 || !audio_->has_track()) OnStopReached(stop_ms);
}

void ScheduledStop::OnAudioStopReached(int32_t) {
  if (audio_->stop_ms() == 0) return;
  PrintLine("got scheduled audio");
  const int64_t stop_ms = audio_->TakeStopTime();
  if (video_->stop_ms() == 0) OnStopReached(stop_ms);
}

void ScheduledStop::ForceStop(int32_t, int timer_id) {
  if (timer_id != stop_timer_id_ || stop_timer_id_ == 0) return;
  PrintLine("force stopping");
  if (audio_->EndChainForForcedStop()) {
    FlushAudio();
    OnAudioStopReached(0);
  }
  if (video_->EndRequestsForForcedStop()) OnVideoStopReached(0);
}

void ScheduledStop::OnStopReached(int64_t stop_ms) {
  PrintLine("stop completed");
  stop_timer_id_ = 0;
  switch (host_->state()) {
    case RecorderState::Recording:
      if (video_->SwitchToReplacementTrack()) {
        host_->page().PostMessage("replaceTracks", pp::Var(false));
      }
      break;
    case RecorderState::Pausing:
      printf("paused at: %lld\n", static_cast<long long>(stop_ms));
      host_->clock().Stop(stop_ms);
      FlushAudio();
      host_->SetState(RecorderState::Paused);
      host_->page().PostMessage("pause", pp::Var(false));
      break;
    case RecorderState::Stopping:
      // The recording ends at its stop time, however long the file then takes to close (a stop
      // from a pause finds the clock stopped already).
      if (host_->clock().running()) host_->clock().Stop(stop_ms);
      if (audio_->has_track()) {
        // The stop time is a whole audio frame only while the audio track is live, and even
        // then the rounding truncates; what was recorded up to it is written all the same.
        audio_->PadToWholeFrame();
        FlushAudio();
      }
      camera_->RecycleLastFrame();
      video_->DropLastPicture();
      CloseEncoder();
      break;
    default:
      break;
  }
}

void ScheduledStop::FlushAudio() {
  if (!audio_->has_track()) return;
  PrintLine("flushing audio");
  audio_->PadToStop();
  if (!recorder_->has_recorder()) return;
  recorder_->PostAudio(audio_->TakeQueuedAudio());
}

void ScheduledStop::CloseEncoder() {
  PrintLine("closing encoder");
  closing_ = true;
  ++close_serial_;
  const int64_t now_ms = host_->NowMs();
  if (close_deadline_.PassedAt(now_ms)) {
    DropUnencoded();
  } else if (close_deadline_.armed()) {
    host_->PostToWorker(
        callback_factory_.NewCallback(&ScheduledStop::OnCloseDeadline, close_serial_),
        close_deadline_.LeftAt(now_ms));
  }
  ContinueClose();
}

void ScheduledStop::ContinueClose() {
  if (!closing_ || close_posted_) return;
  // The pictures before the stop that still wait go first; the close follows once they are all
  // on their way, or dropped at the deadline.
  video_->HandOverWaitingForClose();
  if (waiting_->pictures() > 0) return;
  close_posted_ = true;
  if (!recorder_->has_recorder()) {
    OnEncoderClosed();
    return;
  }
  // After the frames and audio handed over before it; the file is complete once it has run.
  recorder_->PostClose();
}

void ScheduledStop::OnCloseDeadline(int32_t, int serial) {
  if (serial != close_serial_ || !closing_) return;
  DropUnencoded();
  ContinueClose();
}

void ScheduledStop::DropUnencoded() {
  int pictures = 0;
  for (WaitingPictures::Media& held : waiting_->TakeAll()) {
    if (held.is_cam) {
      if (held.cam_result == PP_OK && !held.cam_frame.is_null()) {
        camera_->RecycleFrame(held.cam_frame);
      }
    } else {
      ++pictures;
    }
  }
  pictures += recorder_->DropMedia();
  // And what the encoder has not encoded: the close writes the file's end without it.
  pictures += recorder_->GiveUpUnencoded();
  if (pictures > 0) {
    printf("dropped %d pictures that the encoder had not reached by the stop's deadline\n",
           pictures);
  }
}

void ScheduledStop::OnEncoderClosed() {
  recorder_->Discard();
  video_->ReleasePool();
  camera_->ReleasePool();
  closing_ = false;
  close_posted_ = false;
  close_deadline_.Clear();
  host_->page().PostMessage("stop", pp::Var(false));
  host_->SetState(RecorderState::Closed);
}

}  // namespace velmora
