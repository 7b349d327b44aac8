// The arithmetic of the recording's audio queue: how a stop time rounds up to a whole audio frame,
// how many queued samples make whole frames or complete the last one, and where an audio buffer
// goes in the queue's time line (what of it is recorded, the gap of silence before it, whether it
// reaches the stop).
//
// Pure functions, used by the audio path under its lock.
#ifndef VELMORA_AUDIO_FRAMING_H_
#define VELMORA_AUDIO_FRAMING_H_

#include <cstddef>
#include <cstdint>

namespace velmora {

// The length in ms of `samples` interleaved samples of `channels` channels at `sample_rate`,
// truncated.
int64_t AudioDurationMs(int64_t samples, int sample_rate, int channels);
// `ms` rounded up to the end of the audio frame (of `frame_size` samples per channel) it falls
// in, at `sample_rate`; unchanged below 1000 samples a second. Whole milliseconds: the result is
// truncated, so it may lie a fraction of a millisecond before the frame's end.
int64_t RoundUpToAudioFrame(int64_t ms, int sample_rate, int frame_size);
// Of `queued` interleaved samples, those that make whole frames.
size_t WholeFrameSamples(size_t queued, int frame_size, int channels);
// The zero samples that complete the last frame of `queued` interleaved samples.
size_t SamplesToWholeFrame(size_t queued, int frame_size, int channels);

// Where a buffer of `samples` interleaved samples stamped `timestamp_ms` (recording time) goes in
// a queue whose sound ends at `queue_end_ms`. A buffer that lies within half its length of the
// end follows on without a gap; one further off starts at its own time, the gap between filled
// with silence. Sound before `resume_ms`, or before the queue's end, is not recorded; sound past
// `stop_ms` (0: none scheduled) neither.
struct AudioBufferPlacement {
  // Something of the buffer is new to the queue; false: it all lies before what the queue covers
  // already, and the queue is left as it is.
  bool recorded = false;
  // Silence before it: its length and interleaved samples (0 for none).
  int64_t gap_ms = 0;
  int64_t gap_samples = 0;
  // The buffer's samples [first, end) go into the queue (none when first >= end).
  int64_t first = 0;
  int64_t end = 0;
  // The queue's sound ends here afterwards.
  int64_t queue_end_ms = 0;
  // The buffer reaches the stop time: the chain ends with it.
  bool reaches_stop = false;
};
AudioBufferPlacement PlaceAudioBuffer(int64_t timestamp_ms, int64_t samples, int sample_rate,
                                      int channels, int64_t queue_end_ms, int64_t resume_ms,
                                      int64_t stop_ms);

}  // namespace velmora

#endif  // VELMORA_AUDIO_FRAMING_H_
