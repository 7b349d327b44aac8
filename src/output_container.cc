#include "output_container.h"

namespace velmora {
bool ContainerHolds(const AVOutputFormat* format, AVCodecID codec) {
  // 0 is "no", a negative code "don't know": only 1 is a yes.
  return avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) == 1;
}

}  // namespace velmora
