/*
 * Scripted video and audio tracks hold a shared track object, hand it to the page as a Var or as a
 * typed track resource, and feed it flat pictures or sample buffers either at once or after a
 * delay. Immediate deliveries check their sizes, forward to the object and return its answer;
 * delayed ones run on a timeline thread of each track's own, holding their own reference to the
 * object and their own data. Each destructor resets the timeline before closing the object. The
 * calls that script failures, refusals and delays, and the stats and settings read back, forward
 * to the object as they are.
 */
#include "stand_in/scripted_track.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "ppapi/cpp/instance_handle.h"
#include "ppapi/utility/threading/simple_thread.h"
#include "stand_in/completion.h"

namespace stand_in {

// Runs scripted deliveries at platform-clock times, on a thread of its own whose loop the manual
// clock waits for like any other.
class ScriptedTimeline {
 public:
  // The thread is made here but started only by the first delayed delivery, in After.
  ScriptedTimeline() : thread_(pp::InstanceHandle(PP_Instance(0))) {}
  ~ScriptedTimeline() { thread_.Join(); }

  void After(int64_t delay_ms, std::function<void()> action) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // started_ keeps Start's result, so a Start that failed is tried again on the next After.
      if (!started_) started_ = thread_.Start();
    }
    // Posted outside the lock; the loop runs the copied action once `delay_ms` has passed, and the
    // callback's result argument is ignored.
    thread_.message_loop().PostWork(MakeCallback([action](int32_t) { action(); }), delay_ms);
  }

 private:
  std::mutex mutex_;
  bool started_ = false;
  pp::SimpleThread thread_;
};

// The Y plane takes `y`; the bytes after it split in half, the first half `u`, the second `v`. If
// PackedI420Bytes gave 12 for a 4x2 picture, luma would be 8 and chroma 2: bytes 8 and 9 take u,
// 10 and 11 take v.
std::vector<uint8_t> FlatI420(pp::Size size, uint8_t y, uint8_t u, uint8_t v) {
  const size_t luma = static_cast<size_t>(size.width()) * size.height();
  std::vector<uint8_t> picture(PackedI420Bytes(size), y);
  const size_t chroma = (picture.size() - luma) / 2;
  std::fill(picture.begin() + luma, picture.begin() + luma + chroma, u);
  std::fill(picture.begin() + luma + chroma, picture.end(), v);
  return picture;
}

ScriptedVideoTrack::ScriptedVideoTrack()
    : object_(std::make_shared<VideoTrackObject>()),
      timeline_(std::make_unique<ScriptedTimeline>()) {}

ScriptedVideoTrack::~ScriptedVideoTrack() {
  // Resetting the timeline first joins its thread before the object is closed.
  timeline_.reset();
  object_->Close();
}

pp::Var ScriptedVideoTrack::var() const { return pp::Var(pp::Resource(object_)); }
pp::MediaStreamVideoTrack ScriptedVideoTrack::track() const {
  return pp::MediaStreamVideoTrack(pp::Resource(object_));
}

bool ScriptedVideoTrack::DeliverFrame(double timestamp, pp::Size size, uint8_t y, uint8_t u,
                                      uint8_t v) {
  return DeliverFrame(timestamp, size, FlatI420(size, y, u, v));
}

bool ScriptedVideoTrack::DeliverFrame(double timestamp, pp::Size size,
                                      const std::vector<uint8_t>& i420) {
  // A buffer shorter than a packed picture is refused before the object sees it; a longer one
  // passes.
  if (i420.size() < PackedI420Bytes(size)) return false;
  return object_->DeliverI420(size, i420.data(), timestamp);
}

void ScriptedVideoTrack::DeliverFrameAfter(int64_t delay_ms, double timestamp, pp::Size size,
                                           uint8_t y, uint8_t u, uint8_t v) {
  std::shared_ptr<VideoTrackObject> object = object_;
  std::vector<uint8_t> picture = FlatI420(size, y, u, v);
  // The lambda captures its own copies of the object pointer and the picture, so it does not
  // depend on the track's members when it runs; DeliverI420's result is dropped.
  timeline_->After(delay_ms, [object, picture, size, timestamp] {
    object->DeliverI420(size, picture.data(), timestamp);
  });
}

void ScriptedVideoTrack::End() { object_->End(); }
void ScriptedVideoTrack::FailNextRequest(int32_t code) { object_->FailNextRequest(code); }
void ScriptedVideoTrack::RefuseNextRequest(int32_t code) { object_->RefuseNextRequest(code); }
void ScriptedVideoTrack::FailNextConfigure(int32_t code) { object_->FailNextConfigure(code); }
void ScriptedVideoTrack::RefuseNextConfigure(int32_t code) { object_->RefuseNextConfigure(code); }
void ScriptedVideoTrack::DelayNextConfigure(int64_t ms) { object_->DelayNextConfigure(ms); }
TrackStats ScriptedVideoTrack::stats() const { return object_->stats(); }
pp::Size ScriptedVideoTrack::configured_size() const { return object_->configured_size(); }

ScriptedAudioTrack::ScriptedAudioTrack()
    : object_(std::make_shared<AudioTrackObject>()),
      timeline_(std::make_unique<ScriptedTimeline>()) {}

ScriptedAudioTrack::~ScriptedAudioTrack() {
  timeline_.reset();
  object_->Close();
}

pp::Var ScriptedAudioTrack::var() const { return pp::Var(pp::Resource(object_)); }
pp::MediaStreamAudioTrack ScriptedAudioTrack::track() const {
  return pp::MediaStreamAudioTrack(pp::Resource(object_));
}

bool ScriptedAudioTrack::DeliverBuffer(double timestamp, int samples_per_channel, int sample_rate,
                                       int channels, int16_t sample) {
  // Zero or negative counts are refused before any samples are built.
  if (samples_per_channel <= 0 || channels <= 0) return false;
  // Interleaved, every sample the same: 480 samples per channel with 2 channels gives 960 values.
  const std::vector<int16_t> samples(static_cast<size_t>(samples_per_channel) * channels, sample);
  return DeliverBuffer(timestamp, samples, sample_rate, channels);
}

bool ScriptedAudioTrack::DeliverBuffer(double timestamp, const std::vector<int16_t>& interleaved,
                                       int sample_rate, int channels) {
  if (channels <= 0) return false;
  // Samples per channel is truncated: 961 interleaved values with 2 channels give 480.
  return object_->DeliverBuffer(timestamp, interleaved.data(),
                                static_cast<int>(interleaved.size()) / channels, sample_rate,
                                channels);
}

void ScriptedAudioTrack::DeliverBufferAfter(int64_t delay_ms, double timestamp,
                                            int samples_per_channel, int sample_rate, int channels,
                                            int16_t sample) {
  // Invalid counts schedule nothing, and no failure is reported.
  if (samples_per_channel <= 0 || channels <= 0) return;
  std::shared_ptr<AudioTrackObject> object = object_;
  timeline_->After(delay_ms, [object, timestamp, samples_per_channel, sample_rate, channels,
                              sample] {
    // The samples are built when the action runs, not when it is scheduled.
    const std::vector<int16_t> samples(static_cast<size_t>(samples_per_channel) * channels, sample);
    object->DeliverBuffer(timestamp, samples.data(), samples_per_channel, sample_rate, channels);
  });
}

void ScriptedAudioTrack::End() { object_->End(); }
void ScriptedAudioTrack::FailNextRequest(int32_t code) { object_->FailNextRequest(code); }
void ScriptedAudioTrack::RefuseNextRequest(int32_t code) { object_->RefuseNextRequest(code); }
void ScriptedAudioTrack::FailNextConfigure(int32_t code) { object_->FailNextConfigure(code); }
void ScriptedAudioTrack::RefuseNextConfigure(int32_t code) { object_->RefuseNextConfigure(code); }
TrackStats ScriptedAudioTrack::stats() const { return object_->stats(); }
int ScriptedAudioTrack::buffer_duration_ms() const { return object_->buffer_duration_ms(); }

}  // namespace stand_in
