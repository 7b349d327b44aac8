// Scripted media tracks for unit tests: a test makes one, hands `var()` to an instance where a page
// would hand it a granted track ({"videoTrack": <var>}), and then plays the source itself:
// delivers chosen pictures or sound with chosen time stamps, stalls by delivering nothing, ends the
// track, or makes the next request or configure fail (accepted, then completed with a code) or be
// refused at once. Deliveries follow the track rules (room, drops, completion on the requesting
// thread); with a `ManualClock`, `Advance`/`Settle` runs the completions they cause.
// `DeliverFrameAfter`/`DeliverBufferAfter` deliver once the platform clock has moved by a delay,
// so a test can lay out a timeline and let the manual clock play it.
// Test side; any thread.
#ifndef STAND_IN_SCRIPTED_TRACK_H_
#define STAND_IN_SCRIPTED_TRACK_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "ppapi/cpp/media_stream_audio_track.h"
#include "ppapi/cpp/media_stream_video_track.h"
#include "ppapi/cpp/size.h"
#include "ppapi/cpp/var.h"
#include "stand_in/media_track.h"

namespace stand_in {

class ScriptedTimeline;

// A flat I420 picture of one colour.
std::vector<uint8_t> FlatI420(pp::Size size, uint8_t y, uint8_t u, uint8_t v);

class ScriptedVideoTrack {
 public:
  ScriptedVideoTrack();
  ~ScriptedVideoTrack();
  ScriptedVideoTrack(const ScriptedVideoTrack&) = delete;
  ScriptedVideoTrack& operator=(const ScriptedVideoTrack&) = delete;

  // The resource var for the instance; every call gives the same track.
  pp::Var var() const;
  pp::MediaStreamVideoTrack track() const;

  // A flat picture of `size` (scaled to the configured size, if one is configured), time stamped
  // `timestamp` seconds. False when the track had no room for it.
  bool DeliverFrame(double timestamp, pp::Size size, uint8_t y = 128, uint8_t u = 128,
                    uint8_t v = 128);
  // A packed I420 picture of `size`.
  bool DeliverFrame(double timestamp, pp::Size size, const std::vector<uint8_t>& i420);
  // The flat picture, once the platform clock has moved `delay_ms` from now.
  void DeliverFrameAfter(int64_t delay_ms, double timestamp, pp::Size size, uint8_t y = 128,
                         uint8_t u = 128, uint8_t v = 128);
  // Ends the track: once the waiting frames are taken, requests complete with PP_ERROR_FAILED.
  void End();
  // The next GetFrame is accepted and completes with `code` (and no frame).
  void FailNextRequest(int32_t code);
  // The next GetFrame returns `code` at once.
  void RefuseNextRequest(int32_t code);
  void FailNextConfigure(int32_t code);
  void RefuseNextConfigure(int32_t code);
  // The next accepted configure completes only once the platform clock has moved `ms`.
  void DelayNextConfigure(int64_t ms);

  TrackStats stats() const;
  // What the last accepted configure asked for (0 x 0: the source's size).
  pp::Size configured_size() const;

 private:
  std::shared_ptr<VideoTrackObject> object_;
  std::unique_ptr<ScriptedTimeline> timeline_;
};

class ScriptedAudioTrack {
 public:
  ScriptedAudioTrack();
  ~ScriptedAudioTrack();
  ScriptedAudioTrack(const ScriptedAudioTrack&) = delete;
  ScriptedAudioTrack& operator=(const ScriptedAudioTrack&) = delete;

  pp::Var var() const;
  pp::MediaStreamAudioTrack track() const;

  // One buffer as it is (not cut to the configured duration): `samples_per_channel` sets of
  // `channels` interleaved samples, all of the value `sample`, time stamped `timestamp` seconds.
  // False when the track had no room for it.
  bool DeliverBuffer(double timestamp, int samples_per_channel, int sample_rate = 48000,
                     int channels = 2, int16_t sample = 0);
  // A buffer of chosen interleaved samples.
  bool DeliverBuffer(double timestamp, const std::vector<int16_t>& interleaved, int sample_rate,
                     int channels);
  // The buffer of the first form, once the platform clock has moved `delay_ms` from now.
  void DeliverBufferAfter(int64_t delay_ms, double timestamp, int samples_per_channel,
                          int sample_rate = 48000, int channels = 2, int16_t sample = 0);
  void End();
  void FailNextRequest(int32_t code);
  void RefuseNextRequest(int32_t code);
  void FailNextConfigure(int32_t code);
  void RefuseNextConfigure(int32_t code);

  TrackStats stats() const;
  // The configured buffer length in milliseconds (10 until a configure says otherwise).
  int buffer_duration_ms() const;

 private:
  std::shared_ptr<AudioTrackObject> object_;
  std::unique_ptr<ScriptedTimeline> timeline_;
};

}  // namespace stand_in

#endif  // STAND_IN_SCRIPTED_TRACK_H_
