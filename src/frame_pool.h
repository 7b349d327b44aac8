// Packed I420 pictures of one size, copied out of a track's frame so that the frame can go back to
// the track at once, while the copy waits for the graph and the encoder. The buffers come from a
// pool and go back to it when the last reference to a picture is dropped, so a recording at a
// steady pace allocates only as many buffers as pictures are alive at once.
//
// Owned by the recording instance, one per picture size; made and asked for copies on the worker
// thread. A picture is never written after the copy: it may be read and released on any thread,
// also after the pool is gone.
#ifndef VELMORA_FRAME_POOL_H_
#define VELMORA_FRAME_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "media_types.h"

struct AVBufferPool;
struct AVBufferRef;

namespace velmora {

class FramePool {
 public:
  explicit FramePool(Size size);
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  Size size() const { return size_; }
  // Bytes of one packed picture: full-size luma, chroma planes of half the size rounded up.
  size_t picture_bytes() const { return picture_bytes_; }

  // A picture holding a copy of the picture_bytes() at `data`; null when no buffer can be had.
  std::shared_ptr<uint8_t> Copy(const uint8_t* data);
  // A read-only FFmpeg buffer over `picture` (a whole packed picture of `size`), for handing it
  // to FFmpeg without a copy: FFmpeg copies before it would write, and the buffer keeps the
  // picture alive until FFmpeg's last reference to it is released, on whichever thread that is.
  // Null when no buffer can be had.
  static AVBufferRef* NewReference(const std::shared_ptr<uint8_t>& picture, Size size);

 private:
  const Size size_;
  const size_t picture_bytes_;
  AVBufferPool* pool_;
};

}  // namespace velmora

#endif  // VELMORA_FRAME_POOL_H_
