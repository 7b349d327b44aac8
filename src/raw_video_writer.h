// Turns the recording worker's raw media into frames for the writer it owns: whole I420 pictures
// (read in place, never copied here) and interleaved signed 16-bit audio, cut into frames of the
// writer's frame size and stamped from the adapter's own audio clock.
//
// Owned by VideoRecorder, one for the main picture and audio and one for the camera picture; the
// writer behind it is a graph input, which copies a picture given as plain bytes and keeps a
// reference to one given in a reference-counted buffer. Called from one thread at a time; no lock.
#ifndef VELMORA_RAW_VIDEO_WRITER_H_
#define VELMORA_RAW_VIDEO_WRITER_H_

#include <cstdint>
#include <memory>

#include "ffmpeg_ptr.h"
#include "media_types.h"
#include "video_writer.h"

namespace velmora {

class RawVideoWriter {
 public:
  explicit RawVideoWriter(std::unique_ptr<VideoWriter> writer);
  ~RawVideoWriter();
  RawVideoWriter(const RawVideoWriter&) = delete;
  RawVideoWriter& operator=(const RawVideoWriter&) = delete;

  // Opens the writer with the picture size and the sample rate (0: no audio).
  int Open(Size size, int sample_rate);
  // `data` is one whole I420 picture of the Open size, planes packed without padding; it is read
  // during the call only.
  int AddFrame(uint8_t* data, int64_t pts_ms);
  // The same picture held in `buffer` (taken over: released here or by the writer behind), which
  // the writer behind may keep a reference to instead of copying it. -1 when the buffer is too
  // small for a picture of the Open size.
  int AddFrame(AVBufferRef* buffer, int64_t pts_ms);
  // `num_samples` per channel, a multiple of the writer's frame size; stamped from the samples
  // written before.
  int AddAudio(const int16_t* samples, int num_samples);
  // The same with an explicit time stamp in the writer's audio time base.
  int AddAudio(int64_t pts, const int16_t* samples, int num_samples);
  // Ends the writer's streams.
  int Close();

 private:
  // One frame of the writer's frame size; `count` is 16-bit values over all channels.
  int WriteAudioFrame(int64_t pts, const int16_t* data, int count);

  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<VideoWriter> writer_;
  int64_t audio_samples_ = 0;
  // Reused for every picture; its planes point into the caller's buffer.
  AVFramePtr av_frame_;
};

}  // namespace velmora

#endif  // VELMORA_RAW_VIDEO_WRITER_H_
