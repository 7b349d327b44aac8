// The settings of one edit, as the page's edit configuration gives them. A plain value record:
// the edit job keeps a copy and the graph builder takes another. It checks nothing itself; the
// edit run and the filter graph deal with odd values.
#ifndef VELMORA_EDIT_CONFIG_H_
#define VELMORA_EDIT_CONFIG_H_

#include <string>

#include <boost/optional.hpp>

#include "media_types.h"

namespace velmora {

// What the edit writes.
enum class OutFormat : int {
  // A video file whose container follows the output file name.
  kVideo = 0,
  // An animated GIF.
  kGif = 1,
};

struct EditConfig {
  // The stretch of the input to keep, in seconds as the text gave them; absent: all of it.
  boost::optional<TimeRange> trim;
  // Crop box in pixels of the input picture; absent: no crop.
  boost::optional<Rect> crop;
  // Upper bound of the output picture in pixels; absent: no scaling.
  boost::optional<Size> scale;
  std::string in_filename;
  std::string out_filename;
  OutFormat out_format = OutFormat::kVideo;
};

}  // namespace velmora

#endif  // VELMORA_EDIT_CONFIG_H_
