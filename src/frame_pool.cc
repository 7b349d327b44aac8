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

// Gives the pool buffer back when the last holder of a picture lets go of it.
struct PooledBufferRelease {
  AVBufferRef* buffer;
  void operator()(uint8_t*) { av_buffer_unref(&buffer); }
};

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
  return std::shared_ptr<uint8_t>(buffer->data, PooledBufferRelease{buffer});
}

AVBufferRef* FramePool::NewReference(const std::shared_ptr<uint8_t>& picture) {
  const PooledBufferRelease* release = std::get_deleter<PooledBufferRelease>(picture);
  if (!release || !release->buffer) return nullptr;
  return av_buffer_ref(release->buffer);
}

}  // namespace velmora
