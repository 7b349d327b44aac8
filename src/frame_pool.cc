#include "frame_pool.h"

#include <cstring>

extern "C" {
#include <libavutil/buffer.h>
}

namespace velmora {

namespace {

size_t PackedI420Bytes(Size size) {
  if (size.width <= 0 || size.height <= 0) return 0;
  const size_t chroma = static_cast<size_t>((size.width + 1) / 2) * ((size.height + 1) / 2);
  return static_cast<size_t>(size.width) * size.height + 2 * chroma;
}

// FFmpeg's references to a picture hold one reference of the picture's own between them: FFmpeg's
// count orders its threads among themselves, and the picture's count orders the last of them with
// the picture's other holders.
void ReleasePictureHolder(void* holder, uint8_t*) {
  delete static_cast<std::shared_ptr<uint8_t>*>(holder);
}

}  // namespace

FramePool::FramePool(Size size)
    : size_(size),
      picture_bytes_(PackedI420Bytes(size)),
      pool_(picture_bytes_ > 0 ? av_buffer_pool_init(picture_bytes_, nullptr) : nullptr) {}

// The pool itself goes once the last picture taken from it is released.
FramePool::~FramePool() { av_buffer_pool_uninit(&pool_); }

std::shared_ptr<uint8_t> FramePool::Copy(const uint8_t* data) {
  if (!pool_ || !data) return nullptr;
  AVBufferRef* buffer = av_buffer_pool_get(pool_);
  if (!buffer) return nullptr;
  memcpy(buffer->data, data, picture_bytes_);
  return std::shared_ptr<uint8_t>(buffer->data,
                                  [buffer](uint8_t*) mutable { av_buffer_unref(&buffer); });
}

AVBufferRef* FramePool::NewReference(const std::shared_ptr<uint8_t>& picture, Size size) {
  const size_t bytes = PackedI420Bytes(size);
  if (!picture || bytes == 0) return nullptr;
  auto* holder = new std::shared_ptr<uint8_t>(picture);
  AVBufferRef* buffer = av_buffer_create(holder->get(), bytes, ReleasePictureHolder, holder,
                                         AV_BUFFER_FLAG_READONLY);
  if (!buffer) delete holder;
  return buffer;
}

}  // namespace velmora
