// A video track granted to the page: a screen, a camera, a file or a test picture. The track
// delivers frames one request at a time. Rules that callers rely on:
// - a request (`Configure`, `GetFrame`) completes on the thread whose message loop made it; a
//   thread without a loop gets PP_ERROR_NO_MESSAGE_LOOP at once;
// - a second request of the same kind while one is outstanding is refused at once with
//   PP_ERROR_INPROGRESS; the outstanding one is not disturbed;
// - at most the configured number of frames is out of the track (delivered and not recycled, or
//   waiting for a request) at once; a picture that finds no room is dropped, so a live source never
//   waits and memory stays bounded;
// - once the source has ended and the waiting frames are taken, `GetFrame` completes with
//   PP_ERROR_FAILED; after `Close` requests complete with PP_ERROR_ABORTED.
// Copies refer to the same track; any thread may make requests.
#ifndef PPAPI_CPP_MEDIA_STREAM_VIDEO_TRACK_H_
#define PPAPI_CPP_MEDIA_STREAM_VIDEO_TRACK_H_

#include <cstdint>

#include "ppapi/c/ppb_media_stream_video_track.h"
#include "ppapi/cpp/completion_callback.h"
#include "ppapi/cpp/resource.h"
#include "ppapi/cpp/video_frame.h"

namespace pp {

class MediaStreamVideoTrack : public Resource {
 public:
  // The null track: every request fails with PP_ERROR_BADRESOURCE.
  MediaStreamVideoTrack();
  // A track from a resource var's resource; a resource of another kind gives a track whose
  // requests fail with PP_ERROR_BADRESOURCE.
  explicit MediaStreamVideoTrack(const Resource& resource);
  MediaStreamVideoTrack(const MediaStreamVideoTrack& other);
  MediaStreamVideoTrack& operator=(const MediaStreamVideoTrack& other);
  ~MediaStreamVideoTrack() override;

  // Sets the track up from `attrib_list` (attribute/value pairs, see
  // ppb_media_stream_video_track.h, ended by PP_MEDIASTREAMVIDEOTRACK_ATTRIB_NONE). Frames waiting
  // in the track are dropped; frames already out stay valid. PP_OK_COMPLETIONPENDING when
  // accepted: `callback` then gets PP_OK, or PP_ERROR_BADARGUMENT for a value out of range.
  // An unknown attribute is refused at once with PP_ERROR_BADARGUMENT.
  int32_t Configure(const int32_t attrib_list[], const CompletionCallback& callback);
  // The next frame. PP_OK_COMPLETIONPENDING when accepted: `callback` then gets PP_OK and the
  // frame, or an error code and the null frame.
  int32_t GetFrame(const CompletionCallbackWithOutput<VideoFrame>& callback);
  // Gives a frame back to the track it came from. PP_OK; PP_ERROR_BADRESOURCE for a frame of
  // another track, one given back already or the null frame (nothing changes then).
  int32_t RecycleFrame(const VideoFrame& frame);
  // True once the source has ended or the track was closed.
  bool HasEnded() const;
  // Ends the track for every holder: an outstanding request completes with PP_ERROR_ABORTED.
  void Close();
};

}  // namespace pp

#endif  // PPAPI_CPP_MEDIA_STREAM_VIDEO_TRACK_H_
