// What the recording's paths hand each other: a picture copied out of a track's frame, and whole
// audio frames taken from the audio queue; where the recorder stands; with the few helpers the
// main-video and camera paths share to read a frame's picture.
//
// Plain values: a picture's bytes are shared (a pool copy), so a copy of a HeldPicture travels with
// a pipeline task while the worker thread keeps its own.
#ifndef VELMORA_RECORDING_MEDIA_H_
#define VELMORA_RECORDING_MEDIA_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "frame_pool.h"
#include "media_types.h"
#include "ppapi/cpp/size.h"
#include "ppapi/cpp/video_frame.h"

namespace velmora {

// A picture copied out of a track's frame; the frame itself went back to its track.
struct HeldPicture {
  std::shared_ptr<uint8_t> data;
  Size size;
  bool is_null() const { return data == nullptr; }
};

// Whole audio frames of interleaved samples, taken from the queue for the pipeline to write.
struct QueuedAudio {
  std::vector<int16_t> samples;
  int channels = 0;
};

// Where the recording's recorder stands, as the worker thread sees it.
enum class RecorderStage {
  // Not made yet: the first picture, the camera and the sound have still to complete its settings.
  kNone,
  // Made; its set-up runs on the pipeline thread.
  kSettingUp,
  // Set up: it takes the recording's media.
  kReady,
  // Its set-up failed, or the recording is closed: it takes nothing more.
  kGone,
};

// The frames each video track of the recording (main and camera) buffers for it.
constexpr int32_t kTrackBufferedFrames = 2;

inline void PrintLine(const char* text) { printf("%s\n", text); }

inline int64_t SecondsToMs(double seconds) { return static_cast<int64_t>(seconds * 1000.0); }

inline bool IsUnset(const pp::Size& size) { return size.width() == 0 || size.height() == 0; }

// The pool in `pool`, replaced by a new one when its pictures are of another size than `size`.
FramePool& PoolOfSize(Size size, std::unique_ptr<FramePool>* pool);

// A frame whose data holds a whole picture of its own size; that size in `size`.
bool ReadablePicture(pp::VideoFrame& frame, Size* size);

// Copies the frame's picture out of the track's buffer; null when it holds no whole picture or no
// buffer can be had.
HeldPicture CopyPicture(pp::VideoFrame& frame, std::unique_ptr<FramePool>* pool);

}  // namespace velmora

#endif  // VELMORA_RECORDING_MEDIA_H_
