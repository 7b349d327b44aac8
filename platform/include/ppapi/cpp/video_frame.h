// One picture delivered by a video track. A frame stays readable as long as some reference to it
// is held, also after its track was reconfigured, replaced or closed; giving it back to its track
// (`MediaStreamVideoTrack::RecycleFrame`) makes room for the next frame there. Any thread may read
// a frame; one frame is not written by two threads at once.
#ifndef PPAPI_CPP_VIDEO_FRAME_H_
#define PPAPI_CPP_VIDEO_FRAME_H_

#include <cstdint>

#include "ppapi/c/pp_time.h"
#include "ppapi/c/ppb_video_frame.h"
#include "ppapi/cpp/resource.h"
#include "ppapi/cpp/size.h"

namespace pp {

class VideoFrame : public Resource {
 public:
  // The null frame: no picture, every read gives nothing.
  VideoFrame();
  // `resource` must be a frame; anything else reads as the null frame.
  explicit VideoFrame(const Resource& resource);
  VideoFrame(const VideoFrame& other);
  VideoFrame& operator=(const VideoFrame& other);
  ~VideoFrame() override;

  // Seconds from the start of the frame's track; 0 for the null frame.
  PP_TimeDelta GetTimestamp() const;
  PP_VideoFrame_Format GetFormat() const;
  // The picture's size; false (and *size untouched) for the null frame.
  bool GetSize(Size* size) const;
  // The picture: the Y plane (width x height bytes), then U and V ((width + 1) / 2 x
  // (height + 1) / 2 bytes each), packed. Null for the null frame.
  void* GetDataBuffer();
  uint32_t GetDataBufferSize() const;
};

}  // namespace pp

#endif  // PPAPI_CPP_VIDEO_FRAME_H_
