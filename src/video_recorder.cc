#include "video_recorder.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include <sys/stat.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "branding_writer.h"
#include "encoding_thread_writer.h"
#include "simple_video_writer.h"
#include "utils.h"

namespace velmora {

namespace {

// The branding box is a fifth of the picture each way, but never smaller than this.
constexpr int kMinBrandingBox = 20;
constexpr double kBrandingShare = 0.2;

// Filtered pictures that may wait for the encoder (the one being encoded included): enough for
// the graph to work ahead by one picture, few enough that the file lags the screen little.
constexpr int kEncoderPictures = 2;

int BrandingBoxSide(int picture_side) {
  return std::max(kMinBrandingBox, static_cast<int>(picture_side * kBrandingShare));
}

// The overlay filter downstream of a buffer source, past any conversion the graph put between.
AVFilterContext* OverlayFedBy(AVFilterContext* source) {
  AVFilterContext* filter = source;
  while (filter && filter->nb_outputs > 0 && filter->outputs[0]) {
    filter = filter->outputs[0]->dst;
    if (filter && std::string(filter->filter->name) == "overlay") return filter;
  }
  return nullptr;
}

}  // namespace

VideoRecorder::VideoRecorder(const Settings& settings) : settings_(settings) {}

VideoRecorder::~VideoRecorder() = default;

bool VideoRecorder::Init() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  // The page may name no file at all; that is a set-up failure, not a broken invariant.
  if (settings_.filename.empty()) {
    fprintf(stderr, "no output file name given\n");
    return false;
  }
  // The libraries read a path only up to a zero byte: "x.webm\0.txt" would record into x.webm.
  if (settings_.filename.find('\0') != std::string::npos) {
    fprintf(stderr, "the output file name holds a zero byte\n");
    return false;
  }
  // A set-up that fails after the output file was created (its header refused, the branding not
  // written) leaves no empty or partial file behind; a file that was there before stays.
  struct stat existing;
  const bool existed = stat(settings_.filename.c_str(), &existing) == 0;
  if (BuildPipeline()) return true;
  if (RemoveCreatedFile(settings_.filename, existed)) {
    fprintf(stderr, "removed the output file of the failed set-up\n");
  }
  return false;
}

bool VideoRecorder::BuildPipeline() {
  assert(!settings_.main_size.IsEmpty());
  assert(!settings_.audio_enabled || settings_.sample_rate > 0);

  auto output = std::make_unique<SimpleVideoWriter>(settings_.filename);
  if (!settings_.codec.empty() && !output->SetVideoCodec(settings_.codec)) return false;
  output->set_format_name(settings_.format);
  output->set_picture_rate(kFastestScreenRate);
  output->set_cutoff(cutoff_);
  SimpleVideoWriter* file_writer = output.get();
  // The encoder runs behind the graph on a thread of its own, so that filtering the next picture
  // overlaps encoding this one.
  auto encoder =
      std::make_unique<EncodingThreadWriter>(std::move(output), kEncoderPictures, cutoff_);

  auto main_input = std::make_unique<GraphInputWriter>();
  main_input->set_audio_time_base({1, settings_.sample_rate});
  main_input->set_sample_format(AV_SAMPLE_FMT_S16);
  if (settings_.channels == 2) {
    main_input->set_channel_layout(AV_CH_LAYOUT_STEREO);
  } else if (settings_.channels == 1) {
    main_input->set_channel_layout(AV_CH_LAYOUT_MONO);
  } else if (settings_.audio_enabled) {
    fprintf(stderr, "unsupported number of channels: %d\n", settings_.channels);
    return false;
  }
  main_input_ = main_input.get();
  main_video_writer_ = std::make_unique<RawVideoWriter>(std::move(main_input));
  if (main_video_writer_->Open(settings_.main_size,
                               settings_.audio_enabled ? settings_.sample_rate : 0) < 0)
    return false;

  GraphInputWriter* cam_input = nullptr;
  if (settings_.cam_enabled) {
    assert(!settings_.cam_size.IsEmpty());
    auto input = std::make_unique<GraphInputWriter>();
    input->set_video_input_name("cam_writer");
    cam_input = input.get();
    cam_video_writer_ = std::make_unique<RawVideoWriter>(std::move(input));
    if (cam_video_writer_->Open(settings_.cam_size, 0) < 0) return false;
  }

  // The branding objects live only for the set-up: the logo is written once, below.
  std::unique_ptr<BrandingWriter> branding;
  GraphInputWriter* brand_input = nullptr;
  if (!settings_.branding_filename.empty()) {
    auto input = std::make_unique<GraphInputWriter>();
    input->set_video_input_name("brand");
    input->set_pixel_format(AV_PIX_FMT_RGBA);
    brand_input = input.get();
    branding = std::make_unique<BrandingWriter>(std::move(input));
    if (branding->Open(settings_.branding_filename, BrandingBoxSide(settings_.main_size.width),
                       BrandingBoxSide(settings_.main_size.height)) < 0) {
      fprintf(stderr, "failed open branding writer\n");
      return false;
    }
  }

  VideoGraphFilter::Settings graph;
  graph.graph_description = BuildGraphDescription();
  encoder_ = encoder.get();
  output_ = file_writer;
  graph.writer = std::move(encoder);
  filter_ = std::make_unique<VideoGraphFilter>(std::move(graph));

  if (filter_->AddInput(main_input_) < 0) return false;
  if (cam_input && filter_->AddInput(cam_input) < 0) return false;
  if (brand_input && filter_->AddInput(brand_input) < 0) return false;

  if (filter_->InitFiltering() < 0) {
    fprintf(stderr, "graph initialization failed\n");
    return false;
  }
  if (cam_input) {
    cam_overlay_ = OverlayFedBy(cam_input->video_filter_ctx_);
    blank_cam_picture_.assign(PackedI420Bytes(settings_.cam_size), 0);
  }

  if (branding && branding->Write() < 0) {
    fprintf(stderr, "failed to write branding\n");
    return false;
  }
  return true;
}

std::string VideoRecorder::BuildGraphDescription() {
  std::string description = "[in_writer]";
  if (!settings_.crop) {
    description += "null[main]";
  } else {
    if (settings_.original_main_size &&
        (settings_.original_main_size->width != settings_.main_size.width ||
         settings_.original_main_size->height != settings_.main_size.height)) {
      description += "scale=h=" + std::to_string(settings_.original_main_size->height) +
                     ":w=" + std::to_string(settings_.original_main_size->width) + ",";
    }
    description += "crop=h=" + std::to_string(settings_.crop->height) +
                   ":w=" + std::to_string(settings_.crop->width) +
                   ":x=" + std::to_string(settings_.crop->left) +
                   ":y=" + std::to_string(settings_.crop->top) + "[main]";
  }

  std::string label = "main";
  if (settings_.cam_enabled) {
    description += AppendCamOverlay();
    label = "out";
  }
  if (!settings_.branding_filename.empty()) description += AppendBrandingOverlay(label);
  if (settings_.audio_enabled) {
    description +=
        settings_.format == "mp4" ? ";[in_writer_a]aresample=44100" : ";[in_writer_a]anull";
  }

  fprintf(stdout, "using encoder graph: %s\n", description.c_str());
  return description;
}

std::string VideoRecorder::AppendCamOverlay() {
  const char* position = "x=main_w-overlay_w:y=main_h-overlay_h";
  switch (settings_.cam_position) {
    case 1:
      position = "x=0:y=main_h-overlay_h";
      break;
    case 2:
      position = "x=0:y=0";
      break;
    case 3:
      position = "x=main_w-overlay_w:y=0";
      break;
    default:
      break;
  }
  return std::string(",[main][cam_writer]overlay=") + position + "[out]";
}

std::string VideoRecorder::AppendBrandingOverlay(const std::string& label) {
  return ";[" + label + "][brand]overlay=x=main_w-overlay_w:y=0[bout]";
}

int VideoRecorder::ParseCamPosition(const std::string& text) {
  if (text == "topRight") return 3;
  if (text == "topLeft") return 2;
  if (text == "bottomLeft") return 1;
  return 0;
}

int VideoRecorder::AddFrame(uint8_t* data, int64_t pts_ms) {
  return main_video_writer_->AddFrame(data, pts_ms);
}

int VideoRecorder::AddCamFrame(uint8_t* data, int64_t pts_ms) {
  assert(cam_video_writer_ != nullptr);
  return cam_video_writer_->AddFrame(data, pts_ms);
}

int VideoRecorder::AddFrame(const uint8_t* data, Size size, int64_t pts_ms) {
  return AddPicture(Picture::kMain, data, size, pts_ms);
}

int VideoRecorder::AddCamFrame(const uint8_t* data, Size size, int64_t pts_ms) {
  return AddPicture(Picture::kCam, data, size, pts_ms);
}

int VideoRecorder::AddFrame(AVBufferRef* buffer, Size size, int64_t pts_ms) {
  return AddPicture(Picture::kMain, buffer, size, pts_ms);
}

int VideoRecorder::AddCamFrame(AVBufferRef* buffer, Size size, int64_t pts_ms) {
  return AddPicture(Picture::kCam, buffer, size, pts_ms);
}

RawVideoWriter* VideoRecorder::WriterOf(Picture picture) {
  if (picture == Picture::kMain) return main_video_writer_.get();
  assert(cam_video_writer_ != nullptr);
  return cam_video_writer_.get();
}

Size VideoRecorder::SizeOf(Picture picture) const {
  return picture == Picture::kMain ? settings_.main_size : settings_.cam_size;
}

int VideoRecorder::AddPicture(Picture picture, const uint8_t* data, Size size, int64_t pts_ms) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (picture == Picture::kCam) {
    const int shown = ShowCam(true);
    if (shown < 0) return shown;
  }
  const Size input_size = SizeOf(picture);
  if (size.width == input_size.width && size.height == input_size.height) {
    return WriterOf(picture)->AddFrame(const_cast<uint8_t*>(data), pts_ms);
  }
  std::unique_ptr<PictureFitter>& fitter = picture == Picture::kMain ? main_fitter_ : cam_fitter_;
  if (!fitter) fitter = std::make_unique<PictureFitter>(input_size);
  const uint8_t* fitted = fitter->Fit(data, size);
  if (!fitted) return -1;
  return WriterOf(picture)->AddFrame(const_cast<uint8_t*>(fitted), pts_ms);
}

int VideoRecorder::AddPicture(Picture picture, AVBufferRef* buffer, Size size, int64_t pts_ms) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const Size input_size = SizeOf(picture);
  if (size.width != input_size.width || size.height != input_size.height) {
    const int added = AddPicture(picture, buffer->data, size, pts_ms);
    av_buffer_unref(&buffer);
    return added;
  }
  if (picture == Picture::kCam) {
    const int shown = ShowCam(true);
    if (shown < 0) {
      av_buffer_unref(&buffer);
      return shown;
    }
  }
  return WriterOf(picture)->AddFrame(buffer, pts_ms);
}

int VideoRecorder::AddNoCamFrame(int64_t pts_ms) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const int hidden = ShowCam(false);
  if (hidden < 0) return hidden;
  return AddCamFrame(blank_cam_picture_.data(), pts_ms);
}

int VideoRecorder::ShowCam(bool show) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (show == cam_shown_) return 0;
  // The overlay waits for a camera picture for every main picture; without a real one it is
  // given a blank one and switched off, so that it passes the main picture through untouched.
  // (A graph whose overlay cannot be found shows the blank picture rather than stall.)
  if (!cam_overlay_) return 0;
  const int err = avfilter_process_command(cam_overlay_, "enable", show ? "1" : "0", nullptr, 0, 0);
  if (err < 0) {
    LogAvError("switching the camera overlay failed", err);
    return err;
  }
  cam_shown_ = show;
  return 0;
}

int VideoRecorder::AddAudio(const int16_t* samples, int num_samples) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  return main_video_writer_->AddAudio(samples, num_samples);
}

int VideoRecorder::Process() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  return filter_->FilterAvailable();
}

int VideoRecorder::Close() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const int result = CloseGraphAndOutput();
  if (PicturesInFile() == 0) RemoveFileWithoutPictures();
  return result;
}

int VideoRecorder::CloseGraphAndOutput() {
  Process();
  if (main_video_writer_->Close() < 0) {
    fprintf(stderr, "closing main writer failed\n");
    return -1;
  }
  if (cam_video_writer_ && cam_video_writer_->Close() < 0) {
    fprintf(stderr, "closing cam writer failed\n");
    return -1;
  }
  if (Process() < 0) return -1;
  if (!filter_->ended()) {
    fprintf(stderr, "filtering not done on close\n");
  }
  // The writer is closed first and goes only after it has been asked what reached the file: the
  // encoders' drain may still write pictures.
  const int closed = encoder_ ? encoder_->Close() : -1;
  pictures_closed_ = output_ ? output_->pictures_written() : 0;
  filter_->AbandonOutput();
  encoder_ = nullptr;
  output_ = nullptr;
  if (closed < 0) {
    fprintf(stderr, "closing filtering failed\n");
    return -1;
  }
  return 0;
}

int64_t VideoRecorder::PicturesInFile() {
  if (!output_) return pictures_closed_;
  // A failed step left the writer open: what it has written by the time its thread is idle is
  // all the file will hold.
  if (encoder_) encoder_->Wait();
  return output_->pictures_written();
}

void VideoRecorder::RemoveFileWithoutPictures() {
  filter_->AbandonOutput();
  encoder_ = nullptr;
  output_ = nullptr;
  // The file's name was taken over from the header on, so it is this recording's own file.
  if (RemoveCreatedFile(settings_.filename, false)) {
    fprintf(stderr, "removed %s: no picture reached it\n", settings_.filename.c_str());
  }
}

WriterFailure VideoRecorder::OutputFailure() const {
  return output_ ? output_->failure() : WriterFailure::kNone;
}

int VideoRecorder::GiveUpUnencoded() { return cutoff_->Cut(); }

int VideoRecorder::WaitEncoded() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  return encoder_ ? encoder_->Wait() : 0;
}

int VideoRecorder::AudioFrameSize() {
  if (main_input_) return main_input_->frame_size();
  return GraphInputWriter().frame_size();
}

}  // namespace velmora
