// Small value types that both workers share: picture sizes, crop boxes, trim ranges and what the
// probe learns of a media file, and the size of a packed picture. Plain records, copied by value;
// they check nothing themselves.
#ifndef VELMORA_MEDIA_TYPES_H_
#define VELMORA_MEDIA_TYPES_H_

#include <cstddef>
#include <cstdint>

namespace velmora {

// A picture size in pixels. Only 0 x 0 counts as empty (0 x 5 is a size, if a useless one).
struct Size {
  int width = 0;
  int height = 0;
  bool IsEmpty() const { return width == 0 && height == 0; }
};

// The bytes of a packed I420 picture of `size`, the layout the tracks deliver: the Y plane, then
// the U and the V plane, each of half the width and half the height rounded up. 0 for a size
// without pixels.
inline size_t PackedI420Bytes(Size size) {
  if (size.width <= 0 || size.height <= 0) return 0;
  const size_t chroma = static_cast<size_t>((size.width + 1) / 2) * ((size.height + 1) / 2);
  return static_cast<size_t>(size.width) * size.height + 2 * chroma;
}

// A crop box in pixels of the source picture.
struct Rect {
  int top = 0;
  int left = 0;
  int width = 0;
  int height = 0;
};

// A stretch of a media file in seconds; users treat a bound of 0 or less as not given.
struct TimeRange {
  double start = 0;
  double end = 0;
};

// What ReadMetadata learns from a container's header.
struct VideoMetadata {
  int64_t duration_ms = 0;
  int video_streams = 0;
  int audio_streams = 0;
  int width = 0;  // of the last video stream; 0 when there is none
  int height = 0;
};

}  // namespace velmora

#endif  // VELMORA_MEDIA_TYPES_H_
