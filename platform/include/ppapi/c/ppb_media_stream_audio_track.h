/* Attributes of an audio track's configuration: a list of attribute/value pairs ended by
 * PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE. An attribute left out takes its default. */
#ifndef PPAPI_C_PPB_MEDIA_STREAM_AUDIO_TRACK_H_
#define PPAPI_C_PPB_MEDIA_STREAM_AUDIO_TRACK_H_

typedef enum {
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE = 0,
  /* Buffers held by the track for the plug-in, delivered or waiting to be: 1 to 1000 (default 10).
   */
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS = 1,
  /* Length of each buffer in milliseconds: 10 to 1000 (default 10). */
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION = 5
} PP_MediaStreamAudioTrack_Attrib;

#endif /* PPAPI_C_PPB_MEDIA_STREAM_AUDIO_TRACK_H_ */
