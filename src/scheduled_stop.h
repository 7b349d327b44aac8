// The recording's scheduled stop, shared by "stop", "pause" and a replacement of the main track:
// it has the media paths stop at a stop time, waits for each side to reach it, forces it when they
// do not in time, and then has the instance complete what the stop is for (the pause, the switch
// to the replacement track, or the close). The close is bounded: the pipeline gets until the
// stop's deadline to encode what it has, and what it has not reached by then is dropped, so that
// the page hears of the stop in time.
//
// Owned by the recording instance, which it asks for everything of the media paths and the
// recorder through Events. Worker thread only (and the instance's destruction once that thread is
// gone); PostVideoStopReached and PostAudioStopReached may be called on any thread.
#ifndef VELMORA_SCHEDULED_STOP_H_
#define VELMORA_SCHEDULED_STOP_H_

#include <cstdint>

#include <boost/optional.hpp>

#include "ppapi/utility/completion_callback_factory.h"
#include "recording_host.h"
#include "stop_deadline.h"
#include "thread_checker.h"

namespace velmora {

class ScheduledStop {
 public:
  // What a stop is for; each kind waits its own time for the media paths. A replacement of the
  // main track stops the video side only.
  enum class Kind { kStop, kPause, kTrackReplacement };

  // What the stop asks of the instance, on the worker thread.
  class Events {
   public:
    // The media paths stop at the time for a stop of `kind` scheduled now; that time.
    virtual int64_t ScheduleMediaStop(Kind kind) = 0;
    // A side that has reached its stop gives up its stop time (none when it has no stop to reach).
    virtual boost::optional<int64_t> TakeVideoStop() = 0;
    virtual boost::optional<int64_t> TakeAudioStop() = 0;
    // The side has a stop still to reach.
    virtual bool VideoStopPending() = 0;
    virtual bool AudioStopPending() = 0;
    // A forced stop ends the side's requests, and brings the audio side's sound up to its stop,
    // when the side has a stop still to reach; whether it had.
    virtual bool ForceVideoSide() = 0;
    virtual bool ForceAudioSide() = 0;
    // Both sides stand at the stop time `stop_ms`: what the stop is for is done now.
    virtual void OnStopReached(int64_t stop_ms) = 0;
    // The close hands the pipeline what waits for it as it has room; true once nothing waits.
    virtual bool HandOverWaitingForClose() = 0;
    // The close goes to the pipeline behind what was handed over; false without a recorder.
    virtual bool PostClose() = 0;
    // Drops what waits for the pipeline and what the pipeline has not encoded; the pictures
    // dropped.
    virtual int DropUnencoded() = 0;
    // The close has run: the file is finished (`ok`) or failed.
    virtual void OnClosed(bool ok) = 0;

   protected:
    ~Events() = default;
  };

  // The longest a stop's close takes from its command: the force timer, then the grace the
  // pipeline gets to encode what it still has.
  static const int kLongestCloseMs;

  ScheduledStop(RecordingHost* host, Events* events);
  ScheduledStop(const ScheduledStop&) = delete;
  ScheduledStop& operator=(const ScheduledStop&) = delete;

  void Reset();
  // The close of a "stop" that came now has to be done by kLongestCloseMs from now.
  void ArmCloseDeadline();
  void Schedule(Kind kind);
  // The file takes nothing more: the stop does not wait for the media paths.
  void ForceNow();
  // "stop" while paused: both paths stand at the pause's stop already.
  void StopFromPause() { OnStopReached(0); }
  // The final stop's media are in place: the file is closed, within the close's deadline.
  void Close();

  // The media paths have reached their side of the stop (any thread).
  void PostVideoStopReached();
  void PostAudioStopReached();

  // The close is under way and may wait for room in the pipeline.
  bool closing() const { return closing_; }
  // The close task has been posted: only its notice is left.
  bool close_posted() const { return close_posted_; }
  void ContinueClose();
  // The pipeline has run the close; `ok` unless the file could not be finished.
  void OnEncoderClosed(bool ok);
  // Drops the pictures that wait for the pipeline and its queued picture tasks, with one line
  // that counts them.
  void DropUnencoded();

 private:
  void OnVideoStopReached(int32_t result);
  void OnAudioStopReached(int32_t result);
  void ForceStop(int32_t result, int timer_id);
  void OnStopReached(int64_t stop_ms);
  void OnCloseDeadline(int32_t result, int serial);

  RecordingHost* const host_;
  Events* const events_;
  int stop_timer_id_ = 0;
  // Force timers are numbered across the whole life of the instance, so that a timer of an
  // earlier stop never matches a later one.
  int stop_timer_serial_ = 0;
  // The stop's close: by when, and how far it has come.
  StopDeadline close_deadline_;
  bool closing_ = false;
  bool close_posted_ = false;
  int close_serial_ = 0;
  ThreadChecker thread_checker_;
  pp::CompletionCallbackFactory<ScheduledStop, pp::ThreadSafeThreadTraits> callback_factory_;
};

}  // namespace velmora

#endif  // VELMORA_SCHEDULED_STOP_H_
