/*
 * Default audio answers: 1024-sample frames and channels counted from the layout mask.
 */
#include "video_writer.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace velmora {

int VideoWriter::frame_size() { return 1024; }

int VideoWriter::channels() {
  AVChannelLayout layout;
  // A mask the library rejects counts as 0 channels.
  if (av_channel_layout_from_mask(&layout, channel_layout()) < 0) return 0;
  const int count = layout.nb_channels;
  av_channel_layout_uninit(&layout);
  return count;
}

}  // namespace velmora
