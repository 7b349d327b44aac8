#include "output_container.h"

#include <cstring>

namespace velmora {
namespace {

// Each of these writes its header, packets and index into the one file the writer opened, and
// opens nothing else with the options the writer leaves at their defaults. A list of the good
// ones rather than of the bad: FFmpeg adds muxers, and a new one is refused until it is known.
constexpr const char* kSingleFileContainers[] = {"webm", "matroska", "mp4", "mov", "ogg"};

}  // namespace

const char* SingleFileContainerNames() { return "webm, matroska, mp4, mov, ogg"; }

bool WritesOneFile(const AVOutputFormat* format) {
  if (format == nullptr || (format->flags & AVFMT_NOFILE)) return false;
  for (const char* name : kSingleFileContainers) {
    if (strcmp(format->name, name) == 0) return true;
  }
  return false;
}
bool ContainerHolds(const AVOutputFormat* format, AVCodecID codec) {
  // 0 is "no", a negative code "don't know": only 1 is a yes.
  return avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) == 1;
}

}  // namespace velmora
