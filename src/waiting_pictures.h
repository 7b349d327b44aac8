// The media that waits on the worker thread for the recorder's pipeline, in the order it came: main
// pictures (pool copies) that came during the recorder's set-up or found the pipeline's queue full,
// or came behind such, and the camera frames that came among them. Holds every bound on what
// waits: how many pictures, how many bytes, how old, and how many buffers the set-up window gets
// made ready.
//
// Owned by the recording instance; the main-video path fills and drains it, the camera path queues
// its frames in it. Worker thread only (and the instance's destruction once that thread is gone).
// A container with its bounds: it calls nothing.
#ifndef VELMORA_WAITING_PICTURES_H_
#define VELMORA_WAITING_PICTURES_H_

#include <cstddef>
#include <cstdint>
#include <deque>

#include "ppapi/cpp/video_frame.h"
#include "recording_media.h"
#include "thread_checker.h"

namespace velmora {

class WaitingPictures {
 public:
  // Pictures that find no room in the pipeline's queue wait for it in pool copies, so that the
  // worker thread never waits while the track's two buffers fill up and the track drops pictures:
  // those that arrive while the recorder is set up (0.2 to 0.7 s, more on a busy machine), and
  // those that come while the pipeline is slower than the screen (its first seconds, while its
  // memory is new, and its key frames). At most this many bytes of them wait together: 0.5 s at
  // 60/s of 2560x1440, 0.4 s at 30/s of 3840x2160. Past it a picture goes back to its track
  // uncopied and is not recorded, as the track would have dropped it had nobody taken it.
  static constexpr size_t kWaitingPictureBytes = 160u << 20;
  // However small the pictures, no more than this many wait.
  static constexpr size_t kMaxWaitingPictures = 60;
  // Once the recorder is set up, the pictures that wait are those of the last quarter second: a
  // new one takes the place of older ones. An encoder that cannot keep up with the screen records
  // pictures spread over the time, as the track itself would drop them, falls no further behind
  // the screen, and the end of the file waits no longer for it.
  static constexpr int64_t kMaxWaitingMs = 250;
  // Pictures from this size on (2560x1440 and larger) get the set-up window's buffers made ready:
  // a copy into fresh memory costs some 3 to 4 ms a megabyte here, more than a picture's time at
  // 60/s. Smaller ones keep up without; a thread preparing all 60 of their buffers at once would
  // only compete with the set-up for the processors.
  static constexpr size_t kPreparedPictureBytes = 4u << 20;

  // The buffers to make ready for the set-up window's pictures of `picture_bytes` each: as many
  // as may wait, or none for pictures small enough to keep up without.
  static size_t PreparedBuffers(size_t picture_bytes);
  // Whether `pictures` waiting pictures of `bytes` together leave no room for one more of
  // `more_bytes`. A first picture always finds room, however large.
  static bool Full(size_t pictures, uint64_t bytes, uint64_t more_bytes);

  // Which window a picture comes in: the set-up window's pictures are the recording's first and
  // keep their places; later ones make room by pushing out older ones.
  enum class Window { kSetUp, kRecording };

  // What becomes of the camera frames among the media that leaves: handled in their turn, or given
  // back to the camera's track unrecorded.
  enum class CamFrames { kHandled, kDropped };

  struct Media {
    HeldPicture picture;
    int64_t timestamp_ms = 0;
    // Its place in the recording, fixed when it was taken.
    int64_t recording_ms = 0;
    // A picture of the set-up window.
    bool of_setup = false;
    // A camera frame instead of a main picture, with its callback's result.
    bool is_cam = false;
    int32_t cam_result = 0;
    pp::VideoFrame cam_frame;
  };

  bool empty() const {
    VELMORA_DCHECK_THREAD(thread_checker_);
    return media_.empty();
  }
  // Main pictures among what waits, and their bytes together.
  size_t pictures() const {
    VELMORA_DCHECK_THREAD(thread_checker_);
    return waiting_pictures_;
  }
  uint64_t picture_bytes() const {
    VELMORA_DCHECK_THREAD(thread_checker_);
    return waiting_picture_bytes_;
  }

  // Makes room for a picture of `bytes` taken at track time `timestamp_ms`, dropping the older
  // pictures of the recording window that the bounds leave no room for; false when there is none.
  bool MakeRoom(uint64_t bytes, int64_t timestamp_ms, Window window);
  void AddPicture(HeldPicture picture, int64_t timestamp_ms, int64_t recording_ms, Window window);
  void AddCamFrame(int32_t result, const pp::VideoFrame& frame);
  const Media& front() const {
    VELMORA_DCHECK_THREAD(thread_checker_);
    return media_.front();
  }
  Media PopFront();
  // The main pictures go, the camera frames among them stay.
  void DropPictures();

 private:
  std::deque<Media> media_;
  size_t waiting_pictures_ = 0;
  uint64_t waiting_picture_bytes_ = 0;
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_WAITING_PICTURES_H_
