// Reads a logo image (the bytes of a raster picture from the page's storage, decoded by
// ImageMagick), fits it into a box keeping its aspect, and writes it once as an RGBA picture into
// the writer it owns (the "brand" graph input), then ends that input's stream.
//
// Exists only while VideoRecorder::Init sets the pipeline up, on the thread that runs it (the
// pipeline thread); no lock.
#ifndef VELMORA_BRANDING_WRITER_H_
#define VELMORA_BRANDING_WRITER_H_

#include <memory>
#include <string>

#include "ffmpeg_ptr.h"
#include "thread_checker.h"
#include "video_writer.h"

namespace velmora {

class BrandingWriter {
 public:
  // `writer`'s pixel format must be RGBA.
  explicit BrandingWriter(std::unique_ptr<VideoWriter> writer);
  ~BrandingWriter();
  BrandingWriter(const BrandingWriter&) = delete;
  BrandingWriter& operator=(const BrandingWriter&) = delete;

  // Reads the page's image at `path`, fits it into width x height and opens the writer with the
  // fitted size and no audio. 0 or -1.
  int Open(const std::string& path, int width, int height);
  // Writes the logo once and closes the writer. 0 or -1.
  int Write();

 private:
  std::unique_ptr<VideoWriter> writer_;
  // The logo in a picture buffer of its own, held between Open and Write.
  AVFramePtr frame_;
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_BRANDING_WRITER_H_
