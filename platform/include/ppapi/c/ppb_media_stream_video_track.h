/* Attributes of a video track's configuration: a list of attribute/value pairs ended by
 * PP_MEDIASTREAMVIDEOTRACK_ATTRIB_NONE. An attribute left out takes its default. */
#ifndef PPAPI_C_PPB_MEDIA_STREAM_VIDEO_TRACK_H_
#define PPAPI_C_PPB_MEDIA_STREAM_VIDEO_TRACK_H_

typedef enum {
  PP_MEDIASTREAMVIDEOTRACK_ATTRIB_NONE = 0,
  /* Frames held by the track for the plug-in, delivered or waiting to be: 1 to 16 (default 4). */
  PP_MEDIASTREAMVIDEOTRACK_ATTRIB_BUFFERED_FRAMES = 1,
  /* Size of the delivered frames in pixels; 0 x 0 (the default) keeps the source's size. Width and
   * height are both 0 or both positive, at most 8192. */
  PP_MEDIASTREAMVIDEOTRACK_ATTRIB_WIDTH = 2,
  PP_MEDIASTREAMVIDEOTRACK_ATTRIB_HEIGHT = 3,
  /* A PP_VideoFrame_Format; only PP_VIDEOFRAME_FORMAT_I420 (the default) is delivered. */
  PP_MEDIASTREAMVIDEOTRACK_ATTRIB_FORMAT = 4
} PP_MediaStreamVideoTrack_Attrib;

#endif /* PPAPI_C_PPB_MEDIA_STREAM_VIDEO_TRACK_H_ */
