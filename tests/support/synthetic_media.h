// Frames made in memory for tests and benchmarks: I420 pictures of a moving pattern and
// planar-float (or interleaved 16-bit) tones, in the formats the writers take; colours of a
// picture whose rows change every other one.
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

// The colour (0xRRGGBB) of pixel (x, y) of picture `index`: rows that stay, every other one,
// between rows that change by more than a GIF export's colour fuzz from one picture to the next,
// both of hundreds of colours. Layers of such pictures span the whole picture with a full
// palette, and half of each becomes transparent.
uint32_t StripedColor(int index, int x, int y);

}  // namespace velmora_test

#endif  // VELMORA_TESTS_SUPPORT_SYNTHETIC_MEDIA_H_
