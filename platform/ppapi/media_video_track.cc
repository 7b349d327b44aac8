// The video track object, its frames, and the `pp::MediaStreamVideoTrack` and `pp::VideoFrame`
// wrappers around them.
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "ppapi/c/ppb_media_stream_video_track.h"
#include "ppapi/cpp/media_stream_video_track.h"
#include "ppapi/cpp/video_frame.h"
#include "stand_in/media_track.h"
#include "track_core.h"

namespace stand_in {
namespace {

// Limits that Configure checks: 1 to 16 buffered frames (default 4), and each side at most 8192
// pixels.
constexpr int kDefaultBufferedFrames = 4;
constexpr int kMaxBufferedFrames = 16;
constexpr int kMaxFrameSide = 8192;

}  // namespace

// Size of a packed I420 picture: the full luma plane plus two chroma planes of half width and half
// height, rounded up. A 5x3 picture gives 15 + 2*(3*2) = 27 bytes.
size_t PackedI420Bytes(pp::Size size) {
  const size_t luma = static_cast<size_t>(size.width()) * size.height();
  const size_t chroma =
      static_cast<size_t>((size.width() + 1) / 2) * static_cast<size_t>((size.height() + 1) / 2);
  return luma + 2 * chroma;
}

// The data is sized for the packed layout that Convert and DeliverI420 fill.
VideoFrameObject::VideoFrameObject(const TrackState* track, double timestamp, pp::Size size)
    : track_(track), timestamp_(timestamp), size_(size), data_(PackedI420Bytes(size)) {}

class VideoTrackObject::Impl : public TrackCore<VideoFrameObject, pp::VideoFrame> {
 public:
  Impl() : TrackCore(kDefaultBufferedFrames) {}
  // The cached scaler lives as long as the track and is freed with it.
  ~Impl() override { sws_freeContext(scaler_); }

  // The attribute list is key/value pairs ended by NONE. A width and height of 0 (the default)
  // means frames take each picture's own size. Only I420 or UNKNOWN is accepted as the format.
  int32_t Configure(const int32_t attrib_list[], const pp::CompletionCallback& callback) {
    int buffered = kDefaultBufferedFrames;
    int width = 0;
    int height = 0;
    int format = PP_VIDEOFRAME_FORMAT_I420;
    int32_t refusal = PP_OK;
    bool same_size = false;
    for (const int32_t* attrib = attrib_list;
         attrib && *attrib != PP_MEDIASTREAMVIDEOTRACK_ATTRIB_NONE; attrib += 2) {
      switch (attrib[0]) {
        case PP_MEDIASTREAMVIDEOTRACK_ATTRIB_BUFFERED_FRAMES:
          buffered = attrib[1];
          break;
        case PP_MEDIASTREAMVIDEOTRACK_ATTRIB_WIDTH:
          width = attrib[1];
          break;
        case PP_MEDIASTREAMVIDEOTRACK_ATTRIB_HEIGHT:
          height = attrib[1];
          break;
        case PP_MEDIASTREAMVIDEOTRACK_ATTRIB_FORMAT:
          format = attrib[1];
          break;
        default:
          refusal = PP_ERROR_BADARGUMENT;
          break;
      }
      if (refusal != PP_OK) break;
    }
    return TrackCore::Configure(
        callback, refusal,
        [&] {
          // The sides must be both 0, or both from 1 to 8192. For example, width 640 with height 0
          // is refused.
          const bool size_ok =
              (width == 0 && height == 0) ||
              (width > 0 && height > 0 && width <= kMaxFrameSide && height <= kMaxFrameSide);
          const bool format_ok =
              format == PP_VIDEOFRAME_FORMAT_I420 || format == PP_VIDEOFRAME_FORMAT_UNKNOWN;
          if (!size_ok || !format_ok || buffered < 1 || buffered > kMaxBufferedFrames) {
            return static_cast<int32_t>(PP_ERROR_BADARGUMENT);
          }
          capacity_ = buffered;
          // This is compared before size_ is overwritten. The second lambda hands the result to
          // the core.
          same_size = size_ == pp::Size(width, height);
          size_ = pp::Size(width, height);
          return static_cast<int32_t>(PP_OK);
        },
        [&] { return same_size; });
  }

  pp::Size ConfiguredSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
  }

  // Checks for room before converting, so a full track costs no scaling work. Each refusal after
  // the picture check counts as dropped.
  bool DeliverPicture(const AVFrame* picture, double timestamp) {
    if (!picture || picture->width <= 0 || picture->height <= 0) return false;
    if (!HasRoom()) {
      NoteDropped();
      return false;
    }
    pp::Size target = ConfiguredSize();
    // With no configured size, the frame keeps the picture's size and needs no scaling.
    if (target.width() == 0) target = pp::Size(picture->width, picture->height);
    auto frame = std::make_shared<VideoFrameObject>(this, timestamp, target);
    if (!Convert(picture, frame.get())) {
      NoteDropped();
      return false;
    }
    // A configure between the look at the size and here: the picture no longer fits.
    const pp::Size now = ConfiguredSize();
    // An unsized configuration accepts any target, so only a changed, nonzero size drops the
    // frame.
    if (now.width() != 0 && now != target) {
      NoteDropped();
      return false;
    }
    return Deliver(std::move(frame));
  }

 private:
  // Points the plane arrays into the frame's own buffer with alignment 1, which matches
  // PackedI420Bytes. A YUV420P picture of the same size is copied plane by plane. Anything else
  // goes through a bilinear swscale context, which sws_getCachedContext reuses while the
  // parameters stay the same.
  bool Convert(const AVFrame* picture, VideoFrameObject* frame) {
    std::lock_guard<std::mutex> lock(convert_mutex_);
    const int width = frame->size().width();
    const int height = frame->size().height();
    uint8_t* planes[4] = {};
    int strides[4] = {};
    if (av_image_fill_arrays(planes, strides, frame->data().data(), AV_PIX_FMT_YUV420P, width,
                             height, 1) < 0) {
      return false;
    }
    if (picture->format == AV_PIX_FMT_YUV420P && picture->width == width &&
        picture->height == height) {
      av_image_copy(planes, strides, const_cast<const uint8_t**>(picture->data), picture->linesize,
                    AV_PIX_FMT_YUV420P, width, height);
      return true;
    }
    scaler_ = sws_getCachedContext(scaler_, picture->width, picture->height,
                                   static_cast<AVPixelFormat>(picture->format), width, height,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) return false;
    // sws_scale returns the height of the output it wrote, so 0 means nothing was produced.
    return sws_scale(scaler_, picture->data, picture->linesize, 0, picture->height, planes,
                     strides) > 0;
  }

  pp::Size size_;  // guarded by mutex_
  std::mutex convert_mutex_;
  SwsContext* scaler_ = nullptr;  // guarded by convert_mutex_
};

VideoTrackObject::VideoTrackObject() : impl_(std::make_shared<Impl>()) {}
VideoTrackObject::~VideoTrackObject() { impl_->End(true); }

int32_t VideoTrackObject::Configure(const int32_t attrib_list[],
                                    const pp::CompletionCallback& callback) {
  return impl_->Configure(attrib_list, callback);
}
int32_t VideoTrackObject::GetFrame(
    const pp::CompletionCallbackWithOutput<pp::VideoFrame>& callback) {
  return impl_->Request(callback);
}
int32_t VideoTrackObject::RecycleFrame(const pp::VideoFrame& frame) {
  return impl_->Recycle(frame.object_as<VideoFrameObject>());
}
bool VideoTrackObject::HasEnded() const { return impl_->HasEnded(); }
void VideoTrackObject::Close() { impl_->End(true); }
// Lets a source skip decoding or copying when a picture would only be dropped.
bool VideoTrackObject::WantsPicture() const { return impl_->HasRoom(); }
bool VideoTrackObject::DeliverPicture(const AVFrame* picture, double timestamp) {
  return impl_->DeliverPicture(picture, timestamp);
}
// Wraps packed I420 data in a stack frame without copying. The plane pointers are computed with
// alignment 1, so data must hold PackedI420Bytes(size) bytes. The rest of the path is the same as
// DeliverPicture.
bool VideoTrackObject::DeliverI420(pp::Size size, const uint8_t* data, double timestamp) {
  if (size.width() <= 0 || size.height() <= 0 || !data) return false;
  AVFrame picture{};
  picture.width = size.width();
  picture.height = size.height();
  picture.format = AV_PIX_FMT_YUV420P;
  if (av_image_fill_arrays(picture.data, picture.linesize, data, AV_PIX_FMT_YUV420P, size.width(),
                           size.height(), 1) < 0) {
    return false;
  }
  return impl_->DeliverPicture(&picture, timestamp);
}
void VideoTrackObject::NoteDropped() { impl_->NoteDropped(); }
void VideoTrackObject::End() { impl_->End(false); }
void VideoTrackObject::SetFirstUseHandler(std::function<void()> handler) {
  impl_->SetFirstUseHandler(std::move(handler));
}
void VideoTrackObject::FailNextRequest(int32_t code) { impl_->FailNextRequest(code); }
void VideoTrackObject::RefuseNextRequest(int32_t code) { impl_->RefuseNextRequest(code); }
void VideoTrackObject::FailNextConfigure(int32_t code) { impl_->FailNextConfigure(code); }
void VideoTrackObject::RefuseNextConfigure(int32_t code) { impl_->RefuseNextConfigure(code); }
void VideoTrackObject::DelayNextConfigure(int64_t ms) { impl_->DelayNextConfigure(ms); }
TrackStats VideoTrackObject::stats() const { return impl_->Stats(); }
pp::Size VideoTrackObject::configured_size() const { return impl_->ConfiguredSize(); }

}  // namespace stand_in

namespace pp {

MediaStreamVideoTrack::MediaStreamVideoTrack() = default;
MediaStreamVideoTrack::MediaStreamVideoTrack(const Resource& resource) : Resource(resource) {}
MediaStreamVideoTrack::MediaStreamVideoTrack(const MediaStreamVideoTrack& other) = default;
MediaStreamVideoTrack& MediaStreamVideoTrack::operator=(const MediaStreamVideoTrack& other) =
    default;
MediaStreamVideoTrack::~MediaStreamVideoTrack() = default;

// Each pp wrapper gives PP_ERROR_BADRESOURCE when the resource holds no video track object.
int32_t MediaStreamVideoTrack::Configure(const int32_t attrib_list[],
                                         const CompletionCallback& callback) {
  const auto track = object_as<stand_in::VideoTrackObject>();
  return track ? track->Configure(attrib_list, callback) : PP_ERROR_BADRESOURCE;
}

int32_t MediaStreamVideoTrack::GetFrame(const CompletionCallbackWithOutput<VideoFrame>& callback) {
  const auto track = object_as<stand_in::VideoTrackObject>();
  return track ? track->GetFrame(callback) : PP_ERROR_BADRESOURCE;
}

int32_t MediaStreamVideoTrack::RecycleFrame(const VideoFrame& frame) {
  const auto track = object_as<stand_in::VideoTrackObject>();
  return track ? track->RecycleFrame(frame) : PP_ERROR_BADRESOURCE;
}

bool MediaStreamVideoTrack::HasEnded() const {
  const auto track = object_as<stand_in::VideoTrackObject>();
  return !track || track->HasEnded();
}

void MediaStreamVideoTrack::Close() {
  if (const auto track = object_as<stand_in::VideoTrackObject>()) track->Close();
}

VideoFrame::VideoFrame() = default;
VideoFrame::VideoFrame(const Resource& resource)
    : Resource(resource.object_as<stand_in::VideoFrameObject>()) {}
VideoFrame::VideoFrame(const VideoFrame& other) = default;
VideoFrame& VideoFrame::operator=(const VideoFrame& other) = default;
VideoFrame::~VideoFrame() = default;

PP_TimeDelta VideoFrame::GetTimestamp() const {
  const auto frame = object_as<stand_in::VideoFrameObject>();
  return frame ? frame->timestamp() : 0;
}

// Frames are stored only as packed I420, so every non-null frame reports I420.
PP_VideoFrame_Format VideoFrame::GetFormat() const {
  return is_null() ? PP_VIDEOFRAME_FORMAT_UNKNOWN : PP_VIDEOFRAME_FORMAT_I420;
}

// Fails for a null frame or a null output pointer, and leaves *size untouched in that case.
bool VideoFrame::GetSize(Size* size) const {
  const auto frame = object_as<stand_in::VideoFrameObject>();
  if (!frame || !size) return false;
  *size = frame->size();
  return true;
}

void* VideoFrame::GetDataBuffer() {
  const auto frame = object_as<stand_in::VideoFrameObject>();
  return frame ? frame->data().data() : nullptr;
}

// For 640x480: 307200 + 2*76800 = 460800 bytes.
uint32_t VideoFrame::GetDataBufferSize() const {
  const auto frame = object_as<stand_in::VideoFrameObject>();
  return frame ? static_cast<uint32_t>(frame->data().size()) : 0;
}

}  // namespace pp
