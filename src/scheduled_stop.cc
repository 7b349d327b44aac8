#include "scheduled_stop.h"

#include <algorithm>
#include <cstdio>

#include "recording_media.h"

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

ScheduledStop::ScheduledStop(RecordingHost* host, Events* events)
    : host_(host), events_(events), callback_factory_(this) {}

void ScheduledStop::Reset() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  close_deadline_.Clear();
}

void ScheduledStop::ArmCloseDeadline() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  close_deadline_.Arm(host_->NowMs(), kLongestCloseMs);
}

void ScheduledStop::Schedule(Kind kind) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  int force_delay_ms = kStopForceDelayMs;
  if (kind == Kind::kPause) force_delay_ms = kPauseForceDelayMs;
  if (kind == Kind::kTrackReplacement) force_delay_ms = kReplaceForceDelayMs;
  const int64_t stop_ms = events_->ScheduleMediaStop(kind);
  printf("scheduled stop at %lld\n", static_cast<long long>(stop_ms));
  stop_timer_id_ = ++stop_timer_serial_;
  host_->PostToWorker(callback_factory_.NewCallback(&ScheduledStop::ForceStop, stop_timer_id_),
                      force_delay_ms);
}

void ScheduledStop::ForceNow() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  ForceStop(0, stop_timer_id_);
}

void ScheduledStop::PostVideoStopReached() {
  host_->PostToWorker(callback_factory_.NewCallback(&ScheduledStop::OnVideoStopReached), 0);
}

void ScheduledStop::PostAudioStopReached() {
  host_->PostToWorker(callback_factory_.NewCallback(&ScheduledStop::OnAudioStopReached), 0);
}

void ScheduledStop::OnVideoStopReached(int32_t) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const boost::optional<int64_t> stop_ms = events_->TakeVideoStop();
  if (!stop_ms) return;
  PrintLine("got scheduled video");
  if (!events_->AudioStopPending()) OnStopReached(*stop_ms);
}

void ScheduledStop::OnAudioStopReached(int32_t) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const boost::optional<int64_t> stop_ms = events_->TakeAudioStop();
  if (!stop_ms) return;
  PrintLine("got scheduled audio");
  if (!events_->VideoStopPending()) OnStopReached(*stop_ms);
}
void ScheduledStop::ForceStop(int32_t, int timer_id) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (timer_id != stop_timer_id_ || stop_timer_id_ == 0) return;
  PrintLine("force stopping");
  if (events_->ForceAudioSide()) OnAudioStopReached(0);
  if (events_->ForceVideoSide()) OnVideoStopReached(0);
}

void ScheduledStop::OnStopReached(int64_t stop_ms) {
  PrintLine("stop completed");
  stop_timer_id_ = 0;
  events_->OnStopReached(stop_ms);
}

void ScheduledStop::Close() {
  VELMORA_DCHECK_THREAD(thread_checker_);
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
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!closing_ || close_posted_) return;
  // The pictures before the stop that still wait go first; the close follows once they are all
  // on their way, or dropped at the deadline.
  if (!events_->HandOverWaitingForClose()) return;
  close_posted_ = true;
  // After the frames and audio handed over before it; the file is complete once it has run.
  if (!events_->PostClose()) OnEncoderClosed(true);
}

void ScheduledStop::OnCloseDeadline(int32_t, int serial) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (serial != close_serial_ || !closing_) return;
  DropUnencoded();
  ContinueClose();
}

void ScheduledStop::DropUnencoded() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  // What the encoder has not encoded goes too: the close writes the file's end without it.
  const int pictures = events_->DropUnencoded();
  if (pictures > 0) {
    printf("dropped %d pictures that the encoder had not reached by the stop's deadline\n",
           pictures);
  }
}

void ScheduledStop::OnEncoderClosed(bool ok) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  closing_ = false;
  close_posted_ = false;
  close_deadline_.Clear();
  events_->OnClosed(ok);
}

}  // namespace velmora
