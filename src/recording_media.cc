/*
 * Copies a track frame's picture into a pool buffer of its size: ReadablePicture checks that the
 * frame's data holds a whole packed I420 picture, PoolOfSize replaces the pool when the size
 * changes, and CopyPicture returns the copy with its size, or a null picture.
 */
#include "recording_media.h"

namespace velmora {

FramePool& PoolOfSize(Size size, std::unique_ptr<FramePool>* pool) {
  if (!*pool || (*pool)->size().width != size.width || (*pool)->size().height != size.height) {
    // Pictures taken from the old pool stay valid until they are released.
    *pool = std::make_unique<FramePool>(size);
  }
  return **pool;
}

bool ReadablePicture(pp::VideoFrame& frame, Size* size) {
  pp::Size frame_size;
  if (!frame.GetSize(&frame_size) || frame_size.width() <= 0 || frame_size.height() <= 0) {
    return false;
  }
  *size = Size{frame_size.width(), frame_size.height()};
  return frame.GetDataBuffer() != nullptr && frame.GetDataBufferSize() >= PackedI420Bytes(*size);
}

HeldPicture CopyPicture(pp::VideoFrame& frame, std::unique_ptr<FramePool>* pool) {
  Size size;
  if (!ReadablePicture(frame, &size)) return HeldPicture();
  HeldPicture picture;
  picture.data = PoolOfSize(size, pool).Copy(static_cast<const uint8_t*>(frame.GetDataBuffer()));
  picture.size = size;
  return picture;
}

}  // namespace velmora
