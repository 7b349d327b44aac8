/*
 * Keeps the worker thread's queue of waiting media with running totals of its main pictures and
 * their bytes. AddPicture and PopFront change the totals for main pictures only; camera frames
 * share the deque but are never counted. MakeRoom runs before AddPicture and evicts old
 * recording-window pictures, while set-up pictures and camera frames are never evicted.
 */
#include "waiting_pictures.h"

#include <algorithm>
#include <utility>

namespace velmora {

size_t WaitingPictures::PreparedBuffers(size_t picture_bytes) {
  // Below 4 MiB no buffers are prepared; at 2560x1440 I420 (5,529,600 bytes), 160 MiB divided by
  // that gives 30, under the cap of 60.
  if (picture_bytes < kPreparedPictureBytes) return 0;
  return std::min(kMaxWaitingPictures, kWaitingPictureBytes / picture_bytes);
}

bool WaitingPictures::Full(size_t pictures, uint64_t bytes, uint64_t more_bytes) {
  // With no picture waiting the answer is false, so one picture larger than the byte bound still
  // gets in.
  return pictures > 0 &&
         (pictures >= kMaxWaitingPictures || bytes + more_bytes > kWaitingPictureBytes);
}

bool WaitingPictures::MakeRoom(uint64_t bytes, int64_t timestamp_ms, Window window) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const auto full = [&] { return Full(waiting_pictures_, waiting_picture_bytes_, bytes); };
  // The set-up window's pictures keep their places: they are the recording's first.
  if (window == Window::kSetUp) return !full();
  for (auto it = media_.begin(); it != media_.end();) {
    if (it->is_cam || it->of_setup) {
      ++it;
      continue;
    }
    // In time order: the ones behind are younger.
    if (!full() && timestamp_ms - it->timestamp_ms < kMaxWaitingMs) break;
    --waiting_pictures_;
    waiting_picture_bytes_ -= PackedI420Bytes(it->picture.size);
    it = media_.erase(it);
  }
  return !full();
}

void WaitingPictures::AddPicture(HeldPicture picture, int64_t timestamp_ms, int64_t recording_ms,
                                 Window window) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  Media held;
  held.picture = std::move(picture);
  held.timestamp_ms = timestamp_ms;
  held.recording_ms = recording_ms;
  held.of_setup = window == Window::kSetUp;
  waiting_picture_bytes_ += PackedI420Bytes(held.picture.size);
  ++waiting_pictures_;
  media_.push_back(std::move(held));
}

void WaitingPictures::AddCamFrame(int32_t result, const pp::VideoFrame& frame) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  Media held;
  held.is_cam = true;
  held.cam_result = result;
  held.cam_frame = frame;
  media_.push_back(std::move(held));
}

WaitingPictures::Media WaitingPictures::PopFront() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  Media held = std::move(media_.front());
  media_.pop_front();
  if (!held.is_cam) {
    --waiting_pictures_;
    waiting_picture_bytes_ -= PackedI420Bytes(held.picture.size);
  }
  return held;
}

void WaitingPictures::DropPictures() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  media_.erase(std::remove_if(media_.begin(), media_.end(),
                              [](const Media& media) { return !media.is_cam; }),
               media_.end());
  waiting_pictures_ = 0;
  waiting_picture_bytes_ = 0;
}

}  // namespace velmora
