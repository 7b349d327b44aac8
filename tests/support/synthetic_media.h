// Frames made in memory for tests and benchmarks: I420 pictures of a moving pattern and
// planar-float (or interleaved 16-bit) tones, in the formats the writers take.
#ifndef VELMORA_TESTS_SUPPORT_SYNTHETIC_MEDIA_H_
#define VELMORA_TESTS_SUPPORT_SYNTHETIC_MEDIA_H_

#include <cstdint>

#include "ffmpeg_ptr.h"

namespace velmora_test {

// An I420 picture whose pattern moves with `index`, time stamped `pts`.
velmora::AVFramePtr MakePicture(int width, int height, int index, int64_t pts);

// `samples` samples per channel of a 440 Hz stereo tone in `format` (planar float or interleaved
// 16-bit), starting at sample `pts` of the tone, time stamped `pts`.
velmora::AVFramePtr MakeTone(AVSampleFormat format, int sample_rate, int samples, int64_t pts);

}  // namespace velmora_test

#endif  // VELMORA_TESTS_SUPPORT_SYNTHETIC_MEDIA_H_
