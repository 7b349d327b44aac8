#include "frame_pool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
}

namespace velmora {

namespace {

// FFmpeg's references to a picture hold one reference of the picture's own between them: FFmpeg's
// count orders its threads among themselves, and the picture's count orders the last of them with
// the picture's other holders.
void ReleasePictureHolder(void* holder, uint8_t*) {
  delete static_cast<std::shared_ptr<uint8_t>*>(holder);
}

// The size of a huge page, and the least buffer that asks for them: a smaller one would waste most
// of its page.
constexpr size_t kHugePage = 2u << 20;

}  // namespace

class FramePool::Store {
 public:
  explicit Store(size_t bytes) : bytes_(bytes) {}
  ~Store() {
    for (const Idle& idle : idle_) free(idle.buffer);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A buffer for the next copy: the one released last, else a fresh one; null when none can be
  // had. Buffers that have waited too long go first.
  uint8_t* Take() {
    std::vector<uint8_t*> cold;
    uint8_t* buffer = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++copies_;
      // Released last at the back: the front has waited longest.
      while (!idle_.empty() && copies_ - idle_.front().since > kIdleCopies) {
        cold.push_back(idle_.front().buffer);
        idle_.pop_front();
        --buffers_;
      }
      if (!idle_.empty()) {
        buffer = idle_.back().buffer;
        idle_.pop_back();
      } else {
        ++buffers_;
      }
    }
    for (uint8_t* old : cold) free(old);
    if (buffer) return buffer;
    buffer = NewBuffer();
    if (!buffer) {
      std::lock_guard<std::mutex> lock(mutex_);
      --buffers_;
    }
    return buffer;
  }

  // A picture's buffer, back from its last holder on any thread.
  void Give(uint8_t* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back({buffer, copies_});
  }

  // Counts one more buffer towards `count` for the preparation; false once the store has that
  // many or the preparation is to end.
  bool ReserveForPreparation(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || buffers_ >= count) return false;
    ++buffers_;
    return true;
  }
  void UnreservePreparation() {
    std::lock_guard<std::mutex> lock(mutex_);
    --buffers_;
  }
  void StopPreparation() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }

  size_t idle_buffers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
  }

  uint8_t* NewBuffer() const {
    if (bytes_ < kHugePage) return static_cast<uint8_t*>(malloc(bytes_));
    const size_t bytes = (bytes_ + kHugePage - 1) / kHugePage * kHugePage;
    void* buffer = aligned_alloc(kHugePage, bytes);
    // Only advice: without huge pages the buffer is as good, its first touch only dearer.
    if (buffer) madvise(buffer, bytes, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(buffer);
  }

 private:
  struct Idle {
    uint8_t* buffer;
    // The copy count when it was released.
    uint64_t since;
  };

  const size_t bytes_;
  mutable std::mutex mutex_;
  // Guarded by mutex_: the buffers not in a picture, in the order they were released; copies
  // made; buffers made or under preparation, idle or in pictures; whether preparation is to end.
  std::deque<Idle> idle_;
  uint64_t copies_ = 0;
  size_t buffers_ = 0;
  bool stopping_ = false;
};

FramePool::FramePool(Size size)
    : size_(size),
      picture_bytes_(PackedI420Bytes(size)),
      store_(picture_bytes_ > 0 ? std::make_shared<Store>(picture_bytes_) : nullptr) {}

FramePool::~FramePool() {
  StopPreparation();
  if (preparer_.joinable()) preparer_.join();
}

void FramePool::Prepare(size_t count) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!store_ || preparing_) return;
  preparing_ = true;
  preparer_ = std::thread([this, count] { PrepareBuffers(count); });
}

void FramePool::WaitForPreparation() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (preparer_.joinable()) preparer_.join();
}

void FramePool::StopPreparation() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (store_) store_->StopPreparation();
}

void FramePool::PrepareBuffers(size_t count) {
  while (store_->ReserveForPreparation(count)) {
    uint8_t* buffer = store_->NewBuffer();
    if (!buffer) {
      store_->UnreservePreparation();
      return;
    }
    // The pages are mapped here rather than under the first copy into them.
    memset(buffer, 0, picture_bytes_);
    store_->Give(buffer);
  }
}

std::shared_ptr<uint8_t> FramePool::Copy(const uint8_t* data) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!store_ || !data) return nullptr;
  uint8_t* buffer = store_->Take();
  if (!buffer) return nullptr;
  memcpy(buffer, data, picture_bytes_);
  return std::shared_ptr<uint8_t>(buffer, [store = store_](uint8_t* held) { store->Give(held); });
}

size_t FramePool::idle_buffers() const { return store_ ? store_->idle_buffers() : 0; }

AVBufferRef* FramePool::NewReference(const std::shared_ptr<uint8_t>& picture, Size size) {
  const size_t bytes = PackedI420Bytes(size);
  if (!picture || bytes == 0) return nullptr;
  auto* holder = new std::shared_ptr<uint8_t>(picture);
  AVBufferRef* buffer =
      av_buffer_create(holder->get(), bytes, ReleasePictureHolder, holder, AV_BUFFER_FLAG_READONLY);
  if (!buffer) delete holder;
  return buffer;
}

}  // namespace velmora
