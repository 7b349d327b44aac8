// The camera overlay's size: a share of the largest size at which the camera picture fits into
// the recording, its sides multiples of 4, and none for a recording too small to hold one.
#include "camera_path.h"

#include <gtest/gtest.h>

namespace {

using velmora::CameraPath;

TEST(CameraPathTest, OverlaySize) {
  struct Case {
    pp::Size recording;
    pp::Size cam;
    pp::Size overlay;
  };
  for (const Case& c : {
           // The height bounds a 4:3 camera in a 16:9 recording.
           Case{{1920, 1080}, {640, 480}, {432, 324}},
           Case{{1280, 720}, {1280, 720}, {384, 216}},
           // 307x230 down to multiples of 4.
           Case{{1366, 768}, {640, 480}, {304, 228}},
           // A portrait recording: the width bounds.
           Case{{730, 1280}, {1280, 720}, {216, 120}},
           // A few pixels leave no room.
           Case{{10, 10}, {640, 480}, {0, 0}},
       }) {
    SCOPED_TRACE(testing::Message() << c.recording.width() << "x" << c.recording.height());
    const pp::Size overlay = CameraPath::OverlaySize(c.recording, c.cam);
    EXPECT_EQ(overlay.width(), c.overlay.width());
    EXPECT_EQ(overlay.height(), c.overlay.height());
  }
}

}  // namespace
