// The recording's scheduled stop, shared by "stop", "pause" and a replacement of the main track:
// it fixes a stop time from the newest picture and the queued sound, lets each media path reach it,
// forces it when they do not in time, and then completes what the stop is for (the pause, the
// switch to the replacement track, or the close of the file). The close is bounded: the pipeline
// gets until the stop's deadline to encode what it has, and what it has not reached by then is
// dropped, so that the page hears of the stop in time.
//
// Owned by the recording instance; worker thread only (and the instance's destruction once that
// thread is gone). PostVideoStopReached and PostAudioStopReached may be called on any thread.
#ifndef VELMORA_SCHEDULED_STOP_H_
#define VELMORA_SCHEDULED_STOP_H_

#include <cstdint>

#include <boost/optional.hpp>

#include "ppapi/utility/completion_callback_factory.h"
#include "recording_host.h"
#include "stop_deadline.h"

namespace velmora {

class AudioPath;
class CameraPath;
class MainVideoPath;
class RecorderPipeline;
class WaitingPictures;

class ScheduledStop {
 public:
  // What a stop is for; each kind waits its own time for the media paths. A replacement of the
  // main track stops the video side only.
  enum class Kind { kStop, kPause, kTrackReplacement };

  // The longest a stop's close takes from its command: the force timer, then the grace the
  // pipeline gets to encode what it still has.
  static const int kLongestCloseMs;

  ScheduledStop(RecordingHost* host, AudioPath* audio, MainVideoPath* video, CameraPath* camera,
                WaitingPictures* waiting, RecorderPipeline* recorder);
  ScheduledStop(const ScheduledStop&) = delete;
  ScheduledStop& operator=(const ScheduledStop&) = delete;

  void Reset();
  // The close of a "stop" that came now has to be done by kLongestCloseMs from now.
  void ArmCloseDeadline();
  // A command that waited for the recorder's set-up takes effect from the newest picture taken
  // when it came (none: the newest now).
  void set_newest_at_arrival(boost::optional<int64_t> newest) { newest_at_arrival_ = newest; }
  void Schedule(Kind kind);
  // The file takes nothing more: the stop does not wait for the media paths.
  void ForceNow();
  // "stop" while paused: both paths stand at the pause's stop already.
  void StopFromPause() { OnStopReached(0); }

  // The media paths have reached their side of the stop (any thread).
  void PostVideoStopReached();
  void PostAudioStopReached();

  // The close is under way and may wait for room in the pipeline.
  bool closing() const { return closing_; }
  // The close task has been posted: only its notice is left.
  bool close_posted() const { return close_posted_; }
  void ContinueClose();
  void OnEncoderClosed();
  // Drops the pictures that wait for the pipeline and its queued picture tasks, with one line
  // that counts them.
  void DropUnencoded();

 private:
  void OnVideoStopReached(int32_t result);
  void OnAudioStopReached(int32_t result);
  void ForceStop(int32_t result, int timer_id);
  void OnStopReached(int64_t stop_ms);
  void FlushAudio();
  void CloseEncoder();
  void OnCloseDeadline(int32_t result, int serial);

  RecordingHost* const host_;
  AudioPath* const audio_;
  MainVideoPath* const video_;
  CameraPath* const camera_;
  WaitingPictures* const waiting_;
  RecorderPipeline* const recorder_;
  boost::optional<int64_t> newest_at_arrival_;
  int stop_timer_id_ = 0;
  // Force timers are numbered across the whole life of the instance, so that a timer of an
  // earlier stop never matches a later one.
  int stop_timer_serial_ = 0;
  // The stop's close: by when, and how far it has come.
  StopDeadline close_deadline_;
  bool closing_ = false;
  bool close_posted_ = false;
  int close_serial_ = 0;
  pp::CompletionCallbackFactory<ScheduledStop, pp::ThreadSafeThreadTraits> callback_factory_;
};

}  // namespace velmora

#endif  // VELMORA_SCHEDULED_STOP_H_
