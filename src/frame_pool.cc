#include "frame_pool.h"

#include <sys/mman.h>

#include <cstdlib>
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

// The size of a huge page, and the least buffer that asks for them: a smaller one would waste most
// of its page.
constexpr size_t kHugePage = 2u << 20;

void FreeBuffer(void*, uint8_t* data) { free(data); }

}  // namespace

FramePool::FramePool(Size size)
    : size_(size),
      picture_bytes_(PackedI420Bytes(size)),
      pool_(picture_bytes_ > 0 ? av_buffer_pool_init2(picture_bytes_, this, &FramePool::Allocate,
                                                      nullptr)
                               : nullptr) {}

FramePool::~FramePool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (preparer_.joinable()) preparer_.join();
  for (uint8_t* buffer : prepared_) free(buffer);
  // The pool itself goes once the last picture taken from it is released; it no longer allocates.
  av_buffer_pool_uninit(&pool_);
}

void FramePool::Prepare(size_t count) {
  if (!pool_ || preparing_) return;
  preparing_ = true;
  preparer_ = std::thread([this, count] { PrepareBuffers(count); });
}

void FramePool::WaitForPreparation() {
  if (preparer_.joinable()) preparer_.join();
}

void FramePool::PrepareBuffers(size_t count) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || buffers_ >= count) return;
      ++buffers_;
    }
    uint8_t* buffer = NewBuffer();
    if (!buffer) return;
    // The pages are mapped here rather than under the first copy into them.
    memset(buffer, 0, picture_bytes_);
    std::lock_guard<std::mutex> lock(mutex_);
    prepared_.push_back(buffer);
  }
}

uint8_t* FramePool::NewBuffer() const {
  if (picture_bytes_ < kHugePage) return static_cast<uint8_t*>(malloc(picture_bytes_));
  const size_t bytes = (picture_bytes_ + kHugePage - 1) / kHugePage * kHugePage;
  void* buffer = aligned_alloc(kHugePage, bytes);
  // Only advice: without huge pages the buffer is as good, its first touch only dearer.
  if (buffer) madvise(buffer, bytes, MADV_HUGEPAGE);
  return static_cast<uint8_t*>(buffer);
}

AVBufferRef* FramePool::Allocate(void* opaque, size_t bytes) {
  auto* pool = static_cast<FramePool*>(opaque);
  uint8_t* buffer = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool->mutex_);
    if (!pool->prepared_.empty()) {
      buffer = pool->prepared_.back();
      pool->prepared_.pop_back();
    } else {
      ++pool->buffers_;
    }
  }
  if (!buffer) buffer = pool->NewBuffer();
  if (!buffer) return nullptr;
  AVBufferRef* reference = av_buffer_create(buffer, bytes, FreeBuffer, nullptr, 0);
  if (!reference) free(buffer);
  return reference;
}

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
