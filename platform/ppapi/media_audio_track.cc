// The audio track object, its buffers, and the `pp::MediaStreamAudioTrack` and `pp::AudioBuffer`
// wrappers around them.
#include <algorithm>
#include <cstring>

#include "ppapi/c/ppb_media_stream_audio_track.h"
#include "ppapi/cpp/audio_buffer.h"
#include "ppapi/cpp/media_stream_audio_track.h"
#include "stand_in/media_track.h"
#include "track_core.h"

namespace stand_in {
namespace {

// Limits that Configure checks: 1 to 1000 buffers (default 10) and 10 to 1000 ms per buffer
// (default 10). Both delivery paths refuse more than 8 channels.
constexpr int kDefaultBuffers = 10;
constexpr int kMaxBuffers = 1000;
constexpr int kDefaultDurationMs = 10;
constexpr int kMinDurationMs = 10;
constexpr int kMaxDurationMs = 1000;
constexpr int kMaxChannels = 8;

}  // namespace

// Holds the owning track, the capture time in seconds, the rate and the channel count. The callers
// fill the interleaved samples.
AudioBufferObject::AudioBufferObject(const TrackState* track, double timestamp, int sample_rate,
                                     int channels)
    : track_(track), timestamp_(timestamp), sample_rate_(sample_rate), channels_(channels) {}

// Adds two things to the shared track core for audio: a per-buffer duration, and the regrouping of
// incoming samples into buffers of that duration.
class AudioTrackObject::Impl : public TrackCore<AudioBufferObject, pp::AudioBuffer> {
 public:
  Impl() : TrackCore(kDefaultBuffers) {}

  // The attribute list is key/value pairs ended by NONE, and a null list leaves the defaults. For
  // example, {BUFFERS, 5, NONE} gives 5 buffers of 10 ms. An unknown key stops the scan and passes
  // PP_ERROR_BADARGUMENT to the core as the refusal.
  int32_t Configure(const int32_t attrib_list[], const pp::CompletionCallback& callback) {
    int buffers = kDefaultBuffers;
    int duration = kDefaultDurationMs;
    int32_t refusal = PP_OK;
    bool same_duration = false;
    for (const int32_t* attrib = attrib_list;
         attrib && *attrib != PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE; attrib += 2) {
      switch (attrib[0]) {
        case PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS:
          buffers = attrib[1];
          break;
        case PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION:
          duration = attrib[1];
          break;
        default:
          refusal = PP_ERROR_BADARGUMENT;
          break;
      }
      if (refusal != PP_OK) break;
    }
    return TrackCore::Configure(
        callback, refusal,
        [&] {
          // Values are range-checked only here, so a duration of 5 ms or 0 buffers fails with
          // PP_ERROR_BADARGUMENT and changes nothing.
          if (buffers < 1 || buffers > kMaxBuffers || duration < kMinDurationMs ||
              duration > kMaxDurationMs) {
            return static_cast<int32_t>(PP_ERROR_BADARGUMENT);
          }
          capacity_ = buffers;
          // This is compared before duration_ms_ is overwritten. The second lambda hands the
          // result to the core.
          same_duration = duration_ms_ == duration;
          // A buffer begun for another length is not finished.
          if (!same_duration) partial_.reset();
          duration_ms_ = duration;
          return static_cast<int32_t>(PP_OK);
        },
        [&] { return same_duration; });
  }

  // Read under mutex_ because Configure can change the duration from another thread.
  int DurationMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return duration_ms_;
  }

  // Cuts an incoming run into buffers of the configured duration. At 48000 Hz, 10 ms and 2
  // channels, a buffer holds 480 samples per channel (960 values). A call with 1000 samples per
  // channel delivers two buffers and leaves 40 in partial_ for the next call.
  void DeliverSamples(const int16_t* interleaved, int samples_per_channel, int rate, int channels,
                      double capture_seconds) {
    if (!interleaved || samples_per_channel <= 0 || rate <= 0 || channels <= 0 ||
        channels > kMaxChannels) {
      return;
    }
    // Held for the whole call, so two callers cannot interleave their samples in partial_ or race
    // on the source format.
    std::lock_guard<std::mutex> source_lock(source_mutex_);
    // An unfinished buffer in the old rate or channel count cannot take the new samples, so it is
    // discarded.
    if (rate != source_rate_ || channels != source_channels_) {
      source_rate_ = rate;
      source_channels_ = channels;
      std::lock_guard<std::mutex> lock(mutex_);
      partial_.reset();
    }
    int done = 0;
    while (done < samples_per_channel) {
      std::shared_ptr<AudioBufferObject> full;
      int take = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // At a rate so low that the configured duration holds less than a sample, a buffer holds
        // one: a buffer of none would never fill.
        const size_t per_buffer =
            std::max<size_t>(1, static_cast<size_t>(rate) * duration_ms_ / 1000) * channels;
        if (!partial_) {
          // A buffer carries the time its first sample was captured.
          const double timestamp = capture_seconds + static_cast<double>(done) / rate;
          partial_ = std::make_shared<AudioBufferObject>(this, timestamp, rate, channels);
          partial_->samples().reserve(per_buffer);
        }
        std::vector<int16_t>& samples = partial_->samples();
        // The free room counted in samples per channel, so a take never splits a frame of
        // interleaved channels.
        const size_t room = (per_buffer - samples.size()) / channels;
        take = static_cast<int>(std::min<size_t>(room, samples_per_channel - done));
        const int16_t* from = interleaved + static_cast<size_t>(done) * channels;
        samples.insert(samples.end(), from, from + static_cast<size_t>(take) * channels);
        // Moving the buffer out clears partial_, so the next pass starts a new buffer. The full
        // one is delivered after mutex_ is released.
        if (samples.size() >= per_buffer) full = std::move(partial_);
      }
      done += take;
      if (full) Deliver(std::move(full));
    }
  }

 private:
  // Changed only by Configure, and read by DeliverSamples when sizing each buffer.
  int duration_ms_ = kDefaultDurationMs;        // guarded by mutex_
  std::shared_ptr<AudioBufferObject> partial_;  // guarded by mutex_
  // The source's format; one source delivers at a time.
  std::mutex source_mutex_;
  // The format of the previous delivery. It starts at 0, so the first call always resets partial_.
  int source_rate_ = 0;
  int source_channels_ = 0;
};

AudioTrackObject::AudioTrackObject() : impl_(std::make_shared<Impl>()) {}
// The object ends its track the same way Close does. The source-side End passes false instead.
AudioTrackObject::~AudioTrackObject() { impl_->End(true); }

int32_t AudioTrackObject::Configure(const int32_t attrib_list[],
                                    const pp::CompletionCallback& callback) {
  return impl_->Configure(attrib_list, callback);
}
int32_t AudioTrackObject::GetBuffer(
    const pp::CompletionCallbackWithOutput<pp::AudioBuffer>& callback) {
  return impl_->Request(callback);
}
int32_t AudioTrackObject::RecycleBuffer(const pp::AudioBuffer& buffer) {
  return impl_->Recycle(buffer.object_as<AudioBufferObject>());
}
bool AudioTrackObject::HasEnded() const { return impl_->HasEnded(); }
void AudioTrackObject::Close() { impl_->End(true); }
void AudioTrackObject::DeliverSamples(const int16_t* interleaved, int samples_per_channel,
                                      int sample_rate, int channels, double capture_seconds) {
  impl_->DeliverSamples(interleaved, samples_per_channel, sample_rate, channels, capture_seconds);
}
// Delivers one buffer exactly as given. It bypasses partial_ and the configured duration, and
// returns what the core's Deliver reports. For example, 441 samples in stereo are copied as 882
// values.
bool AudioTrackObject::DeliverBuffer(double timestamp, const int16_t* interleaved,
                                     int samples_per_channel, int sample_rate, int channels) {
  if (!interleaved || samples_per_channel <= 0 || sample_rate <= 0 || channels <= 0 ||
      channels > kMaxChannels) {
    return false;
  }
  auto buffer = std::make_shared<AudioBufferObject>(impl_.get(), timestamp, sample_rate, channels);
  buffer->samples().assign(interleaved,
                           interleaved + static_cast<size_t>(samples_per_channel) * channels);
  return impl_->Deliver(std::move(buffer));
}
void AudioTrackObject::End() { impl_->End(false); }
void AudioTrackObject::SetFirstUseHandler(std::function<void()> handler) {
  impl_->SetFirstUseHandler(std::move(handler));
}
void AudioTrackObject::FailNextRequest(int32_t code) { impl_->FailNextRequest(code); }
void AudioTrackObject::RefuseNextRequest(int32_t code) { impl_->RefuseNextRequest(code); }
void AudioTrackObject::FailNextConfigure(int32_t code) { impl_->FailNextConfigure(code); }
void AudioTrackObject::RefuseNextConfigure(int32_t code) { impl_->RefuseNextConfigure(code); }
TrackStats AudioTrackObject::stats() const { return impl_->Stats(); }
int AudioTrackObject::buffer_duration_ms() const { return impl_->DurationMs(); }

}  // namespace stand_in

namespace pp {

MediaStreamAudioTrack::MediaStreamAudioTrack() = default;
MediaStreamAudioTrack::MediaStreamAudioTrack(const Resource& resource) : Resource(resource) {}
MediaStreamAudioTrack::MediaStreamAudioTrack(const MediaStreamAudioTrack& other) = default;
MediaStreamAudioTrack& MediaStreamAudioTrack::operator=(const MediaStreamAudioTrack& other) =
    default;
MediaStreamAudioTrack::~MediaStreamAudioTrack() = default;

int32_t MediaStreamAudioTrack::Configure(const int32_t attrib_list[],
                                         const CompletionCallback& callback) {
  // Each pp wrapper gives PP_ERROR_BADRESOURCE when the resource holds no audio track object.
  const auto track = object_as<stand_in::AudioTrackObject>();
  return track ? track->Configure(attrib_list, callback) : PP_ERROR_BADRESOURCE;
}

int32_t MediaStreamAudioTrack::GetBuffer(
    const CompletionCallbackWithOutput<AudioBuffer>& callback) {
  const auto track = object_as<stand_in::AudioTrackObject>();
  return track ? track->GetBuffer(callback) : PP_ERROR_BADRESOURCE;
}

int32_t MediaStreamAudioTrack::RecycleBuffer(const AudioBuffer& buffer) {
  const auto track = object_as<stand_in::AudioTrackObject>();
  return track ? track->RecycleBuffer(buffer) : PP_ERROR_BADRESOURCE;
}

bool MediaStreamAudioTrack::HasEnded() const {
  const auto track = object_as<stand_in::AudioTrackObject>();
  // A resource without a track counts as ended.
  return !track || track->HasEnded();
}

void MediaStreamAudioTrack::Close() {
  if (const auto track = object_as<stand_in::AudioTrackObject>()) track->Close();
}

AudioBuffer::AudioBuffer() = default;
AudioBuffer::AudioBuffer(const Resource& resource)
    : Resource(resource.object_as<stand_in::AudioBufferObject>()) {}
AudioBuffer::AudioBuffer(const AudioBuffer& other) = default;
AudioBuffer& AudioBuffer::operator=(const AudioBuffer& other) = default;
AudioBuffer::~AudioBuffer() = default;

PP_TimeDelta AudioBuffer::GetTimestamp() const {
  const auto buffer = object_as<stand_in::AudioBufferObject>();
  return buffer ? buffer->timestamp() : 0;
}

PP_AudioBuffer_SampleRate AudioBuffer::GetSampleRate() const {
  const auto buffer = object_as<stand_in::AudioBufferObject>();
  return buffer ? static_cast<PP_AudioBuffer_SampleRate>(buffer->sample_rate())
                : PP_AUDIOBUFFER_SAMPLERATE_UNKNOWN;
}

// Samples are stored as int16_t, so any non-null buffer reports 16 bits.
PP_AudioBuffer_SampleSize AudioBuffer::GetSampleSize() const {
  return is_null() ? PP_AUDIOBUFFER_SAMPLESIZE_UNKNOWN : PP_AUDIOBUFFER_SAMPLESIZE_16_BITS;
}

uint32_t AudioBuffer::GetNumberOfChannels() const {
  const auto buffer = object_as<stand_in::AudioBufferObject>();
  return buffer ? static_cast<uint32_t>(buffer->channels()) : 0;
}

// The stored value count divided by the channel count: 960 stereo values give 480.
uint32_t AudioBuffer::GetNumberOfSamples() const {
  const auto buffer = object_as<stand_in::AudioBufferObject>();
  return buffer && buffer->channels() > 0
             ? static_cast<uint32_t>(buffer->samples().size() / buffer->channels())
             : 0;
}

void* AudioBuffer::GetDataBuffer() {
  const auto buffer = object_as<stand_in::AudioBufferObject>();
  return buffer ? buffer->samples().data() : nullptr;
}

uint32_t AudioBuffer::GetDataBufferSize() const {
  const auto buffer = object_as<stand_in::AudioBufferObject>();
  // Size in bytes, for example 960 values * 2 = 1920.
  return buffer ? static_cast<uint32_t>(buffer->samples().size() * sizeof(int16_t)) : 0;
}

}  // namespace pp
