// One buffer of sound delivered by an audio track: interleaved signed 16-bit samples of every
// channel. A buffer stays readable as long as some reference to it is held, also after its track
// was reconfigured, replaced or closed; giving it back (`MediaStreamAudioTrack::RecycleBuffer`)
// makes room for the next buffer there. Any thread may read a buffer.
#ifndef PPAPI_CPP_AUDIO_BUFFER_H_
#define PPAPI_CPP_AUDIO_BUFFER_H_

#include <cstdint>

#include "ppapi/c/pp_time.h"
#include "ppapi/c/ppb_audio_buffer.h"
#include "ppapi/cpp/resource.h"

namespace pp {

class AudioBuffer : public Resource {
 public:
  // The null buffer: no sound, every read gives 0 or nothing.
  AudioBuffer();
  // `resource` must be a buffer; anything else reads as the null buffer.
  explicit AudioBuffer(const Resource& resource);
  AudioBuffer(const AudioBuffer& other);
  AudioBuffer& operator=(const AudioBuffer& other);
  ~AudioBuffer() override;

  // Seconds from the start of the buffer's track to its first sample.
  PP_TimeDelta GetTimestamp() const;
  // Hz.
  PP_AudioBuffer_SampleRate GetSampleRate() const;
  // Bytes per sample of one channel: 2.
  PP_AudioBuffer_SampleSize GetSampleSize() const;
  uint32_t GetNumberOfChannels() const;
  // Samples per channel.
  uint32_t GetNumberOfSamples() const;
  // The samples, interleaved: channel 0, channel 1, ..., channel 0, ...
  void* GetDataBuffer();
  // Bytes: samples per channel x channels x 2.
  uint32_t GetDataBufferSize() const;
};

}  // namespace pp

#endif  // PPAPI_CPP_AUDIO_BUFFER_H_
