// Small helpers that the media pipeline shares: FFmpeg error texts and reports, the trace hook
// around video encoding, copying a box between I420 pictures, starting ImageMagick once, and the
// probe of a media file. Called on the worker thread of their instance.
#ifndef VELMORA_UTILS_H_
#define VELMORA_UTILS_H_

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "ffmpeg_ptr.h"
#include "media_types.h"

namespace velmora {

// FFmpeg's description of an error code, at most 63 characters.
std::string AvErrorString(int err);

// Writes "<message> : <description> (<err>)\n" to standard error.
void LogAvError(const std::string& message, int err);

// A hook around video encoding for tracing tools; does nothing.
void TraceHook(const char* label);

// Starts ImageMagick before the first image object is made; later calls do nothing. Any thread:
// the recording worker's branding writer calls it on the pipeline thread, the editing worker's GIF
// writer and optimiser on its worker thread, and a call while another starts ImageMagick waits
// for that start.
void EnsureMagickInitialized();

// Where ImageMagick keeps its temporary files: the storage's temporary area.
constexpr char kMagickTemporaryPath[] = "/html5_temporary";
// ImageMagick's pixel cache limits for the whole process, sized for a machine of a few GiB of
// memory that runs a few workers at once.
constexpr uint64_t kMagickMemoryLimit = 256ull << 20;
constexpr uint64_t kMagickMapLimit = 512ull << 20;
constexpr uint64_t kMagickDiskLimit = 1ull << 30;
// Puts those limits and the temporary place in force; EnsureMagickInitialized calls it.
void SetMagickLimits();

// Removes the file at the page path `path` when `existed_before` is false and the file is there
// now: what a failed run created. True when a file was removed.
bool RemoveCreatedFile(const std::string& path, bool existed_before);

// Opens a page's media file for reading: the file protocol only, and only containers that hold
// their media themselves. 0, or a negative FFmpeg error (EACCES for a path outside the page's
// storage).
int OpenPageMedia(const std::string& filename, InputFormatContextPtr* context);

// The duration, stream counts and last video stream's size that a container's header states
// (duration 0 when the header states none).
// Absent (after a "Failed to read metadata" line on standard error) when the file cannot be
// opened or read, or when the path lies outside the page's file system.
boost::optional<VideoMetadata> ReadMetadata(const std::string& filename);

namespace utils {

// Copies a box_width x box_height box at (box_left, box_top) of a tightly packed I420 source to
// (dst_left, dst_top) of a tightly packed I420 destination. Sizes and the box must be even and the
// box must fit both pictures (fatal assertions); the destination position may be odd.
void CopyRectYuv(const uint8_t* src, int src_width, int src_height, uint8_t* dst, int dst_width,
                 int dst_height, int box_left, int box_top, int box_width, int box_height,
                 int dst_left, int dst_top);

}  // namespace utils
}  // namespace velmora

#endif  // VELMORA_UTILS_H_
