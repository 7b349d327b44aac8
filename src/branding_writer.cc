#include "branding_writer.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <Magick++.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "stand_in_hook/page_path.h"
#include "utils.h"

namespace velmora {

namespace {

// A logo is a small picture; a larger file is not read into memory.
constexpr long kMaxBrandingFileBytes = 32L * 1024 * 1024;
// The largest logo decoded, 4096 x 4096 pixels: its pixel cache (8 bytes a pixel) of 128 MiB
// stays within ImageMagick's memory limit, so that no logo spills into a temporary file. A small
// file may claim a far larger picture; its header is read first and such a claim refused.
constexpr size_t kMaxBrandingPixels = 4096 * 4096;

// The ImageMagick coder of a raster picture, told by its first bytes; empty for anything else.
// Vector and script formats (SVG, MVG, MSL) draw in other files named inside them, from outside
// the page's storage too, so a branding image is decoded only by a raster coder chosen here,
// whatever its name says.
std::string RasterCoder(const std::string& bytes) {
  const auto head = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  if (n >= 8 && memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return "PNG";
  if (n >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) return "JPEG";
  if (n >= 6 && (memcmp(head, "GIF87a", 6) == 0 || memcmp(head, "GIF89a", 6) == 0)) return "GIF";
  if (n >= 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WEBP", 4) == 0) return "WEBP";
  if (n >= 2 && head[0] == 'B' && head[1] == 'M') return "BMP";
  return std::string();
}

// The whole file at the page's `path`, opened as the file it names and nothing else; false with
// the reason in *error.
bool ReadPageFile(const std::string& path, std::string* bytes, std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
  if (!file) {
    *error = strerror(errno);
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    bytes->append(buffer, n);
    if (static_cast<long>(bytes->size()) > kMaxBrandingFileBytes) {
      *error = "larger than " + std::to_string(kMaxBrandingFileBytes) + " bytes";
      return false;
    }
  }
  if (ferror(file.get())) {
    *error = strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

BrandingWriter::BrandingWriter(std::unique_ptr<VideoWriter> writer) : writer_(std::move(writer)) {
  EnsureMagickInitialized();
}

BrandingWriter::~BrandingWriter() = default;

int BrandingWriter::Open(const std::string& path, int width, int height) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  // Only a file of the page's own storage is read.
  if (!nacl_io_page_path_allowed(path.c_str())) {
    fprintf(stderr, "failed to read image %s\n", (path + ": Permission denied").c_str());
    return -1;
  }
  // ImageMagick never sees the page's name, which it would read as "[frames]", "coder:" and
  // "@list" forms: it gets the bytes of the file the name names, and the coder their content
  // calls for.
  std::string bytes;
  std::string error;
  if (!ReadPageFile(path, &bytes, &error)) {
    fprintf(stderr, "failed to read image %s\n", (path + ": " + error).c_str());
    return -1;
  }
  const std::string coder = RasterCoder(bytes);
  if (coder.empty()) {
    fprintf(stderr, "failed to read image %s\n",
            (path + ": not a PNG, JPEG, GIF, WebP or BMP picture").c_str());
    return -1;
  }
  Magick::Image image;
  // The logo is the first picture of an animated image. Reading the others as well would hold
  // every one of them at once, which for a long or large animation is more than ImageMagick's
  // pixel cache allows.
  image.subImage(0);
  image.subRange(1);
  const Magick::Blob blob(bytes.data(), bytes.size());
  try {
    image.magick(coder);
    image.ping(blob);
    if (image.columns() * image.rows() > kMaxBrandingPixels) {
      fprintf(stderr, "failed to read image %s\n",
              (path + ": " + std::to_string(image.columns()) + "x" + std::to_string(image.rows()) +
               " is larger than " + std::to_string(kMaxBrandingPixels) + " pixels")
                  .c_str());
      return -1;
    }
    image.read(blob);
  } catch (const Magick::Exception& e) {
    fprintf(stderr, "failed to read image %s\n", e.what());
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

  frame_.reset(av_frame_alloc());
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
  if (av_frame_get_buffer(frame_.get(), kPackedRows) < 0) return -1;
  assert(frame_->linesize[0] == 4 * w);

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
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (writer_->WriteVideoFrame(frame_.get()) < 0) return -1;
  if (writer_->Close() < 0) return -1;
  frame_.reset();
  return 0;
}

}  // namespace velmora
