#include "branding_writer.h"

#include <cassert>
#include <cstdio>
#include <exception>

#include <Magick++.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include "nacl_io/page_path.h"
#include "utils.h"

namespace velmora {

BrandingWriter::BrandingWriter(VideoWriter* writer) : writer_(writer) {
  EnsureMagickInitialized();
}

BrandingWriter::~BrandingWriter() {
  writer_.reset();
  FreeFrame();
}

void BrandingWriter::FreeFrame() {
  if (!frame_) return;
  av_freep(&frame_->data[0]);
  av_frame_free(&frame_);
}

int BrandingWriter::Open(const std::string& path, int width, int height) {
  // ImageMagick reads "|command", "@list" and "coder:" forms too; only a page's own file may
  // reach it.
  if (!nacl_io_page_path_allowed(path.c_str())) {
    fprintf(stderr, "failed to read image %s", (path + ": Permission denied").c_str());
    return -1;
  }
  Magick::Image image;
  try {
    image.read(path);
  } catch (const Magick::Exception& e) {
    fprintf(stderr, "failed to read image %s", e.what());
    return -1;
  }

  int w = 0;
  int h = 0;
  try {
    image.resize(Magick::Geometry(width, height));
    w = static_cast<int>(image.columns());
    h = static_cast<int>(image.rows());
  } catch (const std::exception& e) {
    fprintf(stderr, "failed to fit image %s\n", e.what());
    return -1;
  }

  frame_ = av_frame_alloc();
  if (!frame_) {
    fprintf(stderr, "Could not allocate video frame\n");
    return -1;
  }
  frame_->pts = 0;
  frame_->width = w;
  frame_->height = h;
  frame_->format = AV_PIX_FMT_RGBA;
  // Alignment 1: rows of exactly 4 x w bytes, as the pixel export writes them.
  constexpr int kPackedRows = 1;
  if (av_image_alloc(frame_->data, frame_->linesize, w, h, AV_PIX_FMT_RGBA, kPackedRows) < 0) {
    return -1;
  }

  try {
    image.write(0, 0, w, h, "RGBA", Magick::CharPixel, frame_->data[0]);
  } catch (const std::exception& e) {
    fprintf(stderr, "failed to fit image %s\n", e.what());
    return -1;
  }

  assert(writer_->pixel_format() == frame_->format);
  if (writer_->Open(w, h, 0) < 0) return -1;
  return 0;
}

int BrandingWriter::Write() {
  if (writer_->WriteVideoFrame(frame_) < 0) return -1;
  if (writer_->Close() < 0) return -1;
  FreeFrame();
  return 0;
}

}  // namespace velmora
