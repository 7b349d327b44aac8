// Packed I420 pictures of one size, copied out of a track's frame so that the frame can go back to
// the track at once, while the copy waits for the graph and the encoder. A picture's buffer goes
// back to the pool when the last reference to it is dropped, and the next copy takes the buffer
// released last, so a recording at a steady pace keeps using as many buffers as pictures are alive
// at once. A buffer that no copy has taken for a while (after a burst) is freed.
//
// Fresh memory is dear where every page is first touched through a virtual machine's page tables
// (a 2560x1440 picture costs some 20 ms there, more than a picture's time at 60/s, against half a
// millisecond for a buffer used before): a pool can make buffers ready ahead of a burst on a
// thread of its own, and a large buffer asks for huge pages, so that one touch maps 2 MiB.
//
// Owned by the main or camera path, one per picture size; made and asked for copies on the worker
// thread. A picture is never written after the copy: it may be read and released on any thread,
// also after the pool is gone.
#ifndef VELMORA_FRAME_POOL_H_
#define VELMORA_FRAME_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "media_types.h"
#include "thread_checker.h"

struct AVBufferRef;

namespace velmora {

class FramePool {
 public:
  // A buffer left untaken while this many copies are made (10 s at 60/s) is freed: the burst of a
  // set-up window goes, the steady pace and its short bursts keep theirs.
  static constexpr uint64_t kIdleCopies = 600;

  explicit FramePool(Size size);
  // Waits for the buffers under preparation.
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  Size size() const { return size_; }
  // Bytes of one packed picture: full-size luma, chroma planes of half the size rounded up.
  size_t picture_bytes() const { return picture_bytes_; }

  // Makes buffers ready on a thread of its own, their memory touched, until the pool has `count`
  // of them (those that copies took meanwhile count too). Once only.
  void Prepare(size_t count);
  // Waits until the buffers asked for are ready (or could not be had).
  void WaitForPreparation();
  // Makes no more buffers ready (the burst they were for is over); those made stay.
  void StopPreparation();
  // A picture holding a copy of the picture_bytes() at `data`; null when no buffer can be had.
  std::shared_ptr<uint8_t> Copy(const uint8_t* data);
  // Buffers that the pool keeps for later copies, prepared or released.
  size_t idle_buffers() const;
  // A read-only FFmpeg buffer over `picture` (a whole packed picture of `size`), for handing it
  // to FFmpeg without a copy: FFmpeg copies before it would write, and the buffer keeps the
  // picture alive until FFmpeg's last reference to it is released, on whichever thread that is.
  // Null when no buffer can be had.
  static AVBufferRef* NewReference(const std::shared_ptr<uint8_t>& picture, Size size);

 private:
  // The buffers, shared with the pictures, which give theirs back also after the pool is gone.
  class Store;

  void PrepareBuffers(size_t count);

  const Size size_;
  const size_t picture_bytes_;
  const std::shared_ptr<Store> store_;
  // Worker thread only.
  bool preparing_ = false;
  std::thread preparer_;
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_FRAME_POOL_H_
