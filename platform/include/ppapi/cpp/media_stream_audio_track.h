// An audio track granted to the page: a microphone, a file or a test tone. The track cuts the
// source's sound into buffers of the configured duration and delivers them one request at a time.
// The rules of `MediaStreamVideoTrack` hold here as well, with buffers for frames: requests
// complete on the requesting thread, a second outstanding request of a kind is refused with
// PP_ERROR_INPROGRESS, at most the configured number of buffers is out, sound that finds no room
// is dropped, a request after the end completes with PP_ERROR_FAILED.
// Copies refer to the same track; any thread may make requests.
#ifndef PPAPI_CPP_MEDIA_STREAM_AUDIO_TRACK_H_
#define PPAPI_CPP_MEDIA_STREAM_AUDIO_TRACK_H_

#include <cstdint>

#include "ppapi/c/ppb_media_stream_audio_track.h"
#include "ppapi/cpp/audio_buffer.h"
#include "ppapi/cpp/completion_callback.h"
#include "ppapi/cpp/resource.h"

namespace pp {

class MediaStreamAudioTrack : public Resource {
 public:
  // The null track: every request fails with PP_ERROR_BADRESOURCE.
  MediaStreamAudioTrack();
  // A track from a resource var's resource; a resource of another kind gives a track whose
  // requests fail with PP_ERROR_BADRESOURCE.
  explicit MediaStreamAudioTrack(const Resource& resource);
  MediaStreamAudioTrack(const MediaStreamAudioTrack& other);
  MediaStreamAudioTrack& operator=(const MediaStreamAudioTrack& other);
  ~MediaStreamAudioTrack() override;

  // Sets the track up from `attrib_list` (attribute/value pairs, see
  // ppb_media_stream_audio_track.h, ended by PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE). A list
  // without a duration gives 10 ms buffers. Buffers waiting in the track are dropped; buffers out
  // stay valid. PP_OK_COMPLETIONPENDING when accepted: `callback` then gets PP_OK, or
  // PP_ERROR_BADARGUMENT for a value out of range. An unknown attribute is refused at once with
  // PP_ERROR_BADARGUMENT.
  int32_t Configure(const int32_t attrib_list[], const CompletionCallback& callback);
  // The next buffer. PP_OK_COMPLETIONPENDING when accepted: `callback` then gets PP_OK and the
  // buffer, or an error code and the null buffer.
  int32_t GetBuffer(const CompletionCallbackWithOutput<AudioBuffer>& callback);
  // Gives a buffer back to the track it came from. PP_OK; PP_ERROR_BADRESOURCE for a buffer of
  // another track, one given back already or the null buffer (nothing changes then).
  int32_t RecycleBuffer(const AudioBuffer& buffer);
  // True once the source has ended or the track was closed.
  bool HasEnded() const;
  // Ends the track for every holder: an outstanding request completes with PP_ERROR_ABORTED.
  void Close();
};

}  // namespace pp

#endif  // PPAPI_CPP_MEDIA_STREAM_AUDIO_TRACK_H_
