// The platform side of the media tracks: the objects behind `pp::MediaStreamVideoTrack`,
// `pp::MediaStreamAudioTrack`, `pp::VideoFrame` and `pp::AudioBuffer`, and the calls through which
// a source (an FFmpeg input of the embedder, a scripted test track) feeds them. A source calls the
// Deliver and End calls from its own thread; the track hands what fits to the outstanding request
// or keeps it for the next one, and drops what finds no room, so a source never waits.
// Every call may come from any thread.
#ifndef STAND_IN_MEDIA_TRACK_H_
#define STAND_IN_MEDIA_TRACK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ppapi/cpp/completion_callback.h"
#include "ppapi/cpp/resource.h"
#include "ppapi/cpp/size.h"

struct AVFrame;

namespace pp {
class AudioBuffer;
class VideoFrame;
}  // namespace pp

namespace stand_in {

class TrackState;

// What a test may look at in a track.
struct TrackStats {
  int64_t delivered = 0;  // frames or buffers that the source offered
  int64_t dropped = 0;    // of those, dropped for want of room
  int out = 0;            // handed to the plug-in and not recycled
  int waiting = 0;        // kept for the next request
  int capacity = 0;       // the configured number of frames or buffers
  bool request_pending = false;
  int configures = 0;  // accepted configure requests
  bool ended = false;
};

// The bytes of a packed I420 picture of `size`: the chroma planes take half of each side, rounded
// up.
size_t PackedI420Bytes(pp::Size size);

// One picture: packed I420 at `size`.
class VideoFrameObject : public pp::ResourceObject {
 public:
  VideoFrameObject(const TrackState* track, double timestamp, pp::Size size);
  const TrackState* track() const { return track_; }
  double timestamp() const { return timestamp_; }
  pp::Size size() const { return size_; }
  std::vector<uint8_t>& data() { return data_; }

 private:
  const TrackState* const track_;
  const double timestamp_;
  const pp::Size size_;
  std::vector<uint8_t> data_;
};

// One buffer of interleaved signed 16-bit samples.
class AudioBufferObject : public pp::ResourceObject {
 public:
  AudioBufferObject(const TrackState* track, double timestamp, int sample_rate, int channels);
  const TrackState* track() const { return track_; }
  double timestamp() const { return timestamp_; }
  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  std::vector<int16_t>& samples() { return samples_; }

 private:
  const TrackState* const track_;
  const double timestamp_;
  const int sample_rate_;
  const int channels_;
  std::vector<int16_t> samples_;
};

class VideoTrackObject : public pp::ResourceObject {
 public:
  VideoTrackObject();
  ~VideoTrackObject() override;

  // The calls of `pp::MediaStreamVideoTrack`.
  int32_t Configure(const int32_t attrib_list[], const pp::CompletionCallback& callback);
  int32_t GetFrame(const pp::CompletionCallbackWithOutput<pp::VideoFrame>& callback);
  int32_t RecycleFrame(const pp::VideoFrame& frame);
  bool HasEnded() const;
  void Close();

  // Source side. True when a picture offered now would be kept: a source may skip converting a
  // picture that would be dropped (and call `NoteDropped`).
  bool WantsPicture() const;
  // Converts `picture` (any pixel format FFmpeg knows) to I420 at the configured size and offers
  // it with its time stamp in seconds from the track's start. False when it was dropped.
  bool DeliverPicture(const AVFrame* picture, double timestamp);
  // The same for a packed I420 picture of `size`.
  bool DeliverI420(pp::Size size, const uint8_t* data, double timestamp);
  void NoteDropped();
  // The source has ended: once the waiting frames are taken, requests fail.
  void End();
  // Runs `handler` once, at the track's first configure or request (on that caller's thread), so
  // that a source starts reading only when the track is used. Set before the track is handed out.
  void SetFirstUseHandler(std::function<void()> handler);

  // Test hooks: the next GetFrame is accepted and completes with `code`, or is refused at once
  // with `code`; the same for the next Configure.
  void FailNextRequest(int32_t code);
  void RefuseNextRequest(int32_t code);
  void FailNextConfigure(int32_t code);
  void RefuseNextConfigure(int32_t code);
  // The next accepted Configure takes effect at once but completes only `ms` later.
  void DelayNextConfigure(int64_t ms);
  TrackStats stats() const;
  // The configured size; 0 x 0 keeps the source's size.
  pp::Size configured_size() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

class AudioTrackObject : public pp::ResourceObject {
 public:
  AudioTrackObject();
  ~AudioTrackObject() override;

  // The calls of `pp::MediaStreamAudioTrack`.
  int32_t Configure(const int32_t attrib_list[], const pp::CompletionCallback& callback);
  int32_t GetBuffer(const pp::CompletionCallbackWithOutput<pp::AudioBuffer>& callback);
  int32_t RecycleBuffer(const pp::AudioBuffer& buffer);
  bool HasEnded() const;
  void Close();

  // Source side. Sound as it comes (`samples_per_channel` interleaved sets of `channels` values,
  // the first captured at `capture_seconds`): the track cuts it into buffers of the configured
  // duration (at least one sample), each stamped with the time its first sample was captured, as
  // a browser stamps them. A change of rate or channel count starts a new buffer.
  void DeliverSamples(const int16_t* interleaved, int samples_per_channel, int sample_rate,
                      int channels, double capture_seconds);
  // One whole buffer with a chosen time stamp, delivered as it is (scripted tracks). False when it
  // was dropped.
  bool DeliverBuffer(double timestamp, const int16_t* interleaved, int samples_per_channel,
                     int sample_rate, int channels);
  void End();
  // Runs `handler` once, at the track's first configure or request (on that caller's thread), so
  // that a source starts reading only when the track is used. Set before the track is handed out.
  void SetFirstUseHandler(std::function<void()> handler);

  // Test hooks, as for video.
  void FailNextRequest(int32_t code);
  void RefuseNextRequest(int32_t code);
  void FailNextConfigure(int32_t code);
  void RefuseNextConfigure(int32_t code);
  TrackStats stats() const;
  // The configured buffer length in milliseconds.
  int buffer_duration_ms() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace stand_in

#endif  // STAND_IN_MEDIA_TRACK_H_
