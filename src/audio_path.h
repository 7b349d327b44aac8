// The recording's audio path: configures the audio track, takes its buffers on an audio thread of
// its own and queues their samples, in recording time, for the pictures to take along to the
// pipeline. Silence stands in for sound the microphone does not deliver (a gap between buffers, a
// chain that ended or stalled, the rest up to a stop), and is counted for the page's
// "droppedAudioTime". Also holds the audio side of a scheduled stop: its stop and resume times.
//
// Owned by the recording instance, which it asks for the recorder and tells of its stop through
// Events. Configured, started and drained from the worker thread; the buffers arrive on the audio
// thread. The two meet under `mutex_`, which guards every member below it; the recorder is made,
// set up and discarded under the same lock (see WithAudioHeld).
#ifndef VELMORA_AUDIO_PATH_H_
#define VELMORA_AUDIO_PATH_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>

#include "ppapi/cpp/audio_buffer.h"
#include "ppapi/cpp/instance_handle.h"
#include "ppapi/cpp/media_stream_audio_track.h"
#include "ppapi/utility/completion_callback_factory.h"
#include "ppapi/utility/threading/simple_thread.h"
#include "recording_host.h"
#include "recording_media.h"
#include "silence_span.h"
#include "threading.h"
#include "time_tracker.h"

namespace velmora {

class AudioPath {
 public:
  // What the path asks and tells its owner.
  class Events {
   public:
    // With the path's lock held, on the worker or the audio thread (the recorder is made, set up
    // and discarded under the same lock): the recorder has been made for this recording (it may
    // have gone since); it is there now; the samples per channel of its audio frames (0 when it
    // is not there); when the recording began, with its first picture, on the recording clock's
    // platform scale.
    virtual bool RecorderMadeLocked() = 0;
    virtual bool HasRecorderLocked() = 0;
    virtual int AudioFrameSizeLocked() = 0;
    virtual int64_t RecordingStartedMsLocked() = 0;
    // Any thread: the audio side has reached its stop.
    virtual void OnAudioStopReached() = 0;

   protected:
    ~Events() = default;
  };

  AudioPath(const pp::InstanceHandle& instance, RecordingHost* host, Events* events);
  AudioPath(const AudioPath&) = delete;
  AudioPath& operator=(const AudioPath&) = delete;

  void StartThread() { audio_thread_.Start(); }
  void JoinThread() { audio_thread_.Join(); }
  // Runs `task` with the lock held, so that the audio thread waits meanwhile.
  void WithAudioHeld(const std::function<void()>& task);

  // The audio format, once a buffer has told it; false while the track is still to tell it. `then`
  // runs with the lock held, so that the audio thread queues nothing before the recorder is ready.
  bool WithFormat(const std::function<void(int sample_rate, int channels)>& then);

  // A new attempt: no track, no format, nothing queued or counted.
  void Reset();
  void set_chrome_version(int version) { chrome_version_ = version; }
  // The "start" track; the configure's outcome starts the chain.
  int32_t Open(const pp::Resource& track);
  bool has_track() const { return !audio_track_.is_null(); }
  // Starts a new chain of buffers on the audio thread.
  void PostStart();
  // Takes a pause of `ms` out of the track's time line.
  void ShiftTime(int64_t ms);

  // Whether a scheduled stop stops the audio path too (a replacement of the main track does not).
  enum class Side { kStopsToo, kGoesOn };
  // The stop time for a stop scheduled now, with `newest_ms` the newest picture taken: no earlier
  // than the queued sound, rounded up to a whole audio frame while the track is live. With
  // Side::kStopsToo the audio path stops there; an ended chain reaches it at once, on silence.
  int64_t ScheduleStop(int64_t newest_ms, Side side);
  // Worker thread: the audio side's stop time, 0 for none.
  int64_t stop_ms() const { return audio_stop_ms_; }
  // The audio side has reached its stop: its time, which sound must come after from now on.
  int64_t TakeStopTime();
  // A forced stop: ends the chain when the audio side has a stop still to reach; whether it had.
  bool EndChainForForcedStop();
  // Silence from the queued sound's end up to the stop time.
  void PadToStop();
  // With the final stop: silence after the queued audio, up to a whole audio frame.
  void PadToWholeFrame();
  // Silence up to `timestamp_ms` in place of the sound of a lost chain, or up to a little before
  // it in place of a stalled one, so that the graph, which takes a picture only once the sound
  // has caught up with it, does not hold every later picture back until the stop.
  void FillLostAudio(int64_t timestamp_ms);
  // The whole audio frames queued so far, for the pipeline.
  QueuedAudio TakeQueuedAudio();
  // The pipeline refused the file's growth: nothing is queued any more.
  void RefuseMedia();

  // Any thread: the page's "droppedAudioTime" in ms.
  int dropped_ms() const { return dropped_audio_ms_; }
  size_t queued_samples();

 private:
  int32_t ConfigureAudio();
  void OnAudioConfigured(int32_t result);
  int32_t ConfigureAudioBuffers();
  void OnAudioBuffersConfigured(int32_t result);
  void StartAudio(int32_t result);
  // With mutex_ held: asks for the next buffer of the current chain.
  bool RequestAudioBuffer();
  // With mutex_ held: the chain has ended for good (the track failed or ended, or its format
  // changed); silence stands in for its sound from here on.
  void LoseAudio();
  // With mutex_ held: queues `ms` of silence in place of sound and counts it; the samples per
  // channel laid.
  int64_t LaySilence(int64_t ms);
  void OnAudioBuffer(int32_t result, pp::AudioBuffer buffer, int generation);
  // With mutex_ held: starts the track's time line at its first buffer, placed by when it came.
  void PlaceFirstBuffer(const pp::AudioBuffer& buffer, int64_t timestamp_ms, int64_t arrived_ms);
  // With mutex_ held: the recording time of a buffer stamped `timestamp` (recording time) that
  // came at `arrived_ms` after a stall that silence stood in for. Sound that lies behind that
  // silence goes where it came back; when the next buffer lies as far behind, the track's time
  // line moves up to there. Other sound stays where its stamp puts it.
  int64_t PlaceAfterStall(int64_t timestamp, int64_t duration_ms, int64_t arrived_ms);
  bool AddBuffer(pp::AudioBuffer* buffer, int64_t timestamp, int64_t arrived_ms);

  RecordingHost* const host_;
  Events* const events_;
  pp::SimpleThread audio_thread_;
  // Read by the status report without the lock.
  std::atomic<int> dropped_audio_ms_{0};
  int chrome_version_ = 0;

  Mutex mutex_;
  // Written under mutex_ on the worker thread, which also reads it without.
  pp::MediaStreamAudioTrack audio_track_;
  std::deque<int16_t> audio_queue_;
  int audio_channels_ = 0;
  int audio_sample_rate_ = 0;
  int64_t audio_end_ms_ = 0;
  // Written on the worker thread only, which also reads it without the lock.
  int64_t audio_stop_ms_ = 0;
  int64_t audio_resume_ms_ = 0;
  TimeTracker audio_time_;
  int audio_generation_ = 0;
  // The buffer request that is out: its generation (0 for none) and the track it was made on.
  int audio_request_generation_ = 0;
  PP_Resource audio_request_track_ = 0;
  // The current audio chain wants buffers: set by StartAudio, cleared where the chain ends (the
  // stop, a forced stop, a failure), so that a request that returns for an older chain picks up a
  // chain that was started while it was out.
  bool audio_running_ = false;
  // The current chain ended on a failure while the recorder may take sound; StartAudio clears it.
  // The silence put in its place keeps exact pace with the pictures (silence_).
  bool audio_lost_ = false;
  SilenceSpan silence_;
  // The gaps between buffers filled with silence; with silence_'s count the page's
  // "droppedAudioTime".
  int64_t gap_dropped_ms_ = 0;
  // The pipeline refused the file's growth: no sound is queued any more.
  bool media_refused_ = false;
  // Silence stands in for a live chain that has delivered nothing for a while, until its sound
  // comes back.
  bool audio_stalled_ = false;
  // For the last buffer placed by its stamp: the platform time it came at less the recording time
  // its sound ends at (kNoArrivalLead before the first). Where sound that comes back after a stall
  // belongs when its stamps fell behind by the stall, as those of a microphone that counts its
  // samples do.
  static constexpr int64_t kNoArrivalLead = INT64_MIN;
  int64_t arrival_lead_ms_ = kNoArrivalLead;
  // The first buffer after a stall lay behind the silence: the next one tells whether the stamps
  // fell behind.
  bool behind_after_stall_ = false;
  pp::CompletionCallbackFactory<AudioPath, pp::ThreadSafeThreadTraits> callback_factory_;
};

}  // namespace velmora

#endif  // VELMORA_AUDIO_PATH_H_
