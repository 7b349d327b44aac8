#include "utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <Magick++.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "ffmpeg_ptr.h"
#include "staged_output_file.h"
#include "stand_in_hook/page_path.h"

namespace velmora {

std::string AvErrorString(int err) {
  char text[64] = {0};
  av_strerror(err, text, sizeof text);
  return text;
}

void LogAvError(const std::string& message, int err) {
  fprintf(stderr, "%s : %s (%d)\n", message.c_str(), AvErrorString(err).c_str(), err);
}

void TraceHook(const char* /*label*/) {}

void EnsureMagickInitialized() {
  static std::once_flag started;
  std::call_once(started, [] {
    Magick::InitializeMagick(nullptr);
    SetMagickLimits();
  });
}

void SetMagickLimits() {
  // Pixel caches beyond the memory limit, and coders that need a file, use temporary files. They
  // stay inside the worker's own storage, in its temporary area, never in the machine's /tmp;
  // without that area ImageMagick makes no such file and keeps the pictures in memory.
  MagickCore::ExceptionInfo* exception = MagickCore::AcquireExceptionInfo();
  MagickCore::SetImageRegistry(MagickCore::StringRegistryType, "temporary-path",
                               kMagickTemporaryPath, exception);
  MagickCore::DestroyExceptionInfo(exception);
  // Set here rather than left to the machine's policy file, which may allow more or be missing.
  // Pictures within the memory limit stay on the heap; up to the disk limit more go to files in
  // the temporary area, of which up to the map limit are mapped instead of read and written.
  MagickCore::SetMagickResourceLimit(MagickCore::MemoryResource, kMagickMemoryLimit);
  MagickCore::SetMagickResourceLimit(MagickCore::MapResource, kMagickMapLimit);
  MagickCore::SetMagickResourceLimit(MagickCore::DiskResource, kMagickDiskLimit);
}

bool RemoveCreatedFile(const std::string& path, bool existed_before) {
  struct stat created;
  return !existed_before && nacl_io_page_path_allowed(path.c_str()) &&
         stat(path.c_str(), &created) == 0 && unlink(path.c_str()) == 0;
}

int OpenPageMedia(const std::string& filename, InputFormatContextPtr* context) {
  // A staged file is an output still being written, no page's file.
  if (!nacl_io_page_path_allowed(filename.c_str()) || StagedOutputFile::NamesStagedFile(filename)) {
    return AVERROR(EACCES);
  }
  // Containers that hold their media themselves. Playlist and manifest demuxers (hls, dash,
  // concat) would open whatever files the page's file names, outside its storage too; the edit's
  // movie source opens only inputs that this probe accepted.
  constexpr char kSelfContainedFormats[] =
      "matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,ogg,avi,flv,mpegts,mpeg,wav,mp3,aac,flac,gif,ivf";
  AVFormatContext* raw_context = nullptr;
  AVDictionaryPtr options = FileProtocolOnly();
  AVDictionary* raw_options = options.release();
  av_dict_set(&raw_options, "format_whitelist", kSelfContainedFormats, 0);
  const int err = avformat_open_input(&raw_context, filename.c_str(), nullptr, &raw_options);
  options.reset(raw_options);
  if (err < 0) return err;
  context->reset(raw_context);
  return 0;
}

boost::optional<VideoMetadata> ReadMetadata(const std::string& filename) {
  InputFormatContextPtr context;
  const int err = OpenPageMedia(filename, &context);
  if (err < 0) {
    LogAvError("Failed to read metadata", err);
    return boost::none;
  }

  // The header's word only: no stream probing.
  VideoMetadata metadata;
  // A header without a duration (a live recording's WebM) leaves AV_NOPTS_VALUE, which is no
  // length at all: report 0 rather than a huge negative number.
  if (context->duration != AV_NOPTS_VALUE) metadata.duration_ms = context->duration / 1000;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters* params = context->streams[i]->codecpar;
    if (params->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++metadata.video_streams;
      metadata.width = params->width;
      metadata.height = params->height;
    } else if (params->codec_type == AVMEDIA_TYPE_AUDIO) {
      ++metadata.audio_streams;
    }
  }
  return metadata;
}

namespace utils {

void CopyRectYuv(const uint8_t* src, int src_width, int src_height, uint8_t* dst, int dst_width,
                 int dst_height, int box_left, int box_top, int box_width, int box_height,
                 int dst_left, int dst_top) {
  assert(src_width % 2 == 0 && src_height % 2 == 0 && dst_width % 2 == 0 && dst_height % 2 == 0 &&
         box_left % 2 == 0 && box_top % 2 == 0 && box_width % 2 == 0 && box_height % 2 == 0);
  assert(box_left + box_width <= src_width);
  assert(box_top + box_height <= src_height);
  assert(dst_left + box_width <= dst_width);
  assert(dst_top + box_height <= dst_height);
  // Negative offsets would address memory before the planes.
  assert(box_left >= 0 && box_top >= 0 && box_width >= 0 && box_height >= 0 && dst_left >= 0 &&
         dst_top >= 0);

  if (box_height > 0 && box_width > 0) {
    for (int r = 0; r < box_height; ++r) {
      memcpy(dst + (dst_top + r) * dst_width + dst_left, src + (box_top + r) * src_width + box_left,
             box_width);
    }
  }
  if (box_height >= 2 && box_width >= 2) {
    const uint8_t* src_u = src + src_width * src_height;
    const uint8_t* src_v = src_u + (src_height / 2) * (src_width / 2);
    uint8_t* dst_u = dst + dst_width * dst_height;
    uint8_t* dst_v = dst_u + (dst_height / 2) * (dst_width / 2);
    for (int r = 0; r < box_height / 2; ++r) {
      const int src_offset = (box_top / 2 + r) * (src_width / 2) + box_left / 2;
      const int dst_offset = (dst_top / 2 + r) * (dst_width / 2) + dst_left / 2;
      memcpy(dst_u + dst_offset, src_u + src_offset, box_width / 2);
      memcpy(dst_v + dst_offset, src_v + src_offset, box_width / 2);
    }
  }
}

}  // namespace utils
}  // namespace velmora
