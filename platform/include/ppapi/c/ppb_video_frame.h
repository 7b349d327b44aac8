/* Picture formats of the frames that a video track delivers. */
#ifndef PPAPI_C_PPB_VIDEO_FRAME_H_
#define PPAPI_C_PPB_VIDEO_FRAME_H_

typedef enum {
  PP_VIDEOFRAME_FORMAT_UNKNOWN = 0,
  /* Planar YUV 4:2:0: the Y plane, then U, then V, each packed without row padding. */
  PP_VIDEOFRAME_FORMAT_I420 = 2
} PP_VideoFrame_Format;

#endif /* PPAPI_C_PPB_VIDEO_FRAME_H_ */
