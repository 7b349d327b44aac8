/*
 * Each function works in interleaved samples and whole milliseconds, truncating wherever it
 * divides.
 */
#include "audio_framing.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace velmora {

int64_t AudioDurationMs(int64_t samples, int sample_rate, int channels) {
  // 4800 samples at 48000 Hz and 2 channels: 4800000 / 96000 = 50 ms.
  return samples * 1000 / (static_cast<int64_t>(sample_rate) * channels);
}

int64_t RoundUpToAudioFrame(int64_t ms, int sample_rate, int frame_size) {
  const int64_t per_ms = sample_rate / 1000;
  if (per_ms <= 0 || frame_size <= 0) return ms;
  // 10 ms at 48000 Hz with 960-sample frames: per_ms 48, 480 + 959 = 1439, less 1439 % 960 gives
  // 960 samples, which is 20 ms.
  int64_t samples = per_ms * ms + frame_size - 1;
  samples -= samples % frame_size;
  return samples / per_ms;
}

size_t WholeFrameSamples(size_t queued, int frame_size, int channels) {
  const size_t unit = static_cast<size_t>(frame_size) * channels;
  // 2000 queued with 480-sample frames of 2 channels: the unit is 960, so 1920 are taken.
  return queued - queued % unit;
}

size_t SamplesToWholeFrame(size_t queued, int frame_size, int channels) {
  const size_t unit = static_cast<size_t>(frame_size) * channels;
  const size_t rest = queued % unit;
  // Continuing that case: 80 left over, 880 zeros complete the frame.
  return rest == 0 ? 0 : unit - rest;
}

AudioBufferPlacement PlaceAudioBuffer(int64_t timestamp_ms, int64_t samples, int sample_rate,
                                      int channels, int64_t queue_end_ms, int64_t resume_ms,
                                      int64_t stop_ms) {
  AudioBufferPlacement placement;
  placement.queue_end_ms = queue_end_ms;
  const int64_t duration_ms = AudioDurationMs(samples, sample_rate, channels);
  const int64_t distance = std::llabs(timestamp_ms - queue_end_ms);
  // Duration 100 ms, queue end 1000, stamp 1040: the distance is 40, and 80 < 100, so the buffer
  // starts at 1000.
  const int64_t start = 2 * distance < duration_ms ? queue_end_ms : timestamp_ms;
  const int64_t end = start + duration_ms;
  // Sound from before the resume, or from a stall that silence has stood in for already, is not
  // recorded: the queue goes on from its end.
  const int64_t covered_ms = start < queue_end_ms ? std::max(resume_ms, queue_end_ms) : resume_ms;
  if (end <= covered_ms) return placement;
  placement.recorded = true;

  // The samples at the head of the buffer that fall before what is covered are skipped.
  const int64_t offset_ms = std::max<int64_t>(covered_ms - start, 0);
  assert(offset_ms <= duration_ms);
  // Interleaved samples per ms: 48000 Hz with 2 channels gives 96.
  const int64_t per_ms = static_cast<int64_t>(sample_rate) * channels / 1000;
  const int64_t gap_ms = start - queue_end_ms;
  // Only a start after the queue's end leaves a gap; an overlap gives a negative gap_ms and no
  // silence.
  if (gap_ms * per_ms > 0) {
    placement.gap_ms = gap_ms;
    placement.gap_samples = gap_ms * per_ms;
  }
  placement.reaches_stop = stop_ms != 0 && end >= stop_ms;
  int64_t count;
  if (placement.reaches_stop) {
    // Start 1000, stop 1050, 96 per ms: 4800 samples up to the stop.
    count = (stop_ms - start) * per_ms;
    placement.queue_end_ms = stop_ms;
  } else {
    count = samples;
    placement.queue_end_ms = end;
  }
  placement.first = offset_ms * per_ms;
  // Capped at the buffer's own length, in case rounding of per_ms makes count exceed it.
  placement.end = std::min(count, samples);
  return placement;
}

}  // namespace velmora
