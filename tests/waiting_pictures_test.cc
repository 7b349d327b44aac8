// The bounds on what waits for the recorder's pipeline: how many pictures and bytes, how old, which
// pictures make room for a new one, and the buffers the set-up window gets made ready.
#include "waiting_pictures.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmora::HeldPicture;
using velmora::PackedI420Bytes;
using velmora::Size;
using velmora::WaitingPictures;
using Window = WaitingPictures::Window;

constexpr uint64_t kMiB = 1u << 20;

HeldPicture Picture(Size size) {
  HeldPicture picture;
  picture.data = std::make_shared<uint8_t>(0);
  picture.size = size;
  return picture;
}

// The track times of the main pictures that wait, in their order; -1 for a camera frame.
std::vector<int64_t> Order(WaitingPictures& waiting) {
  std::vector<int64_t> order;
  while (!waiting.empty()) {
    const WaitingPictures::Media media = waiting.PopFront();
    order.push_back(media.is_cam ? -1 : media.timestamp_ms);
  }
  return order;
}

TEST(WaitingPicturesTest, BoundsOnCountAndBytes) {
  struct Case {
    size_t pictures;
    uint64_t bytes;
    uint64_t more;
    bool full;
  };
  for (const Case& c : {
           // A first picture always finds room, however large.
           Case{0, 0, 400 * kMiB, false},
           Case{59, 59, 1, false},
           Case{60, 60, 1, true},
           Case{1, 100 * kMiB, 60 * kMiB, false},
           Case{1, 100 * kMiB, 60 * kMiB + 1, true},
       }) {
    SCOPED_TRACE(testing::Message() << c.pictures << " pictures, " << c.bytes << " + " << c.more);
    EXPECT_EQ(WaitingPictures::Full(c.pictures, c.bytes, c.more), c.full);
  }
}

TEST(WaitingPicturesTest, OnlyLargePicturesGetTheirBuffersMadeReady) {
  struct Case {
    Size size;
    size_t buffers;
  };
  for (const Case& c : {
           Case{{1280, 720}, 0},
           Case{{1920, 1080}, 0},
           // As many as may wait by their bytes: 160 MiB of 5.3 MiB pictures.
           Case{{2560, 1440}, 30},
           Case{{3840, 2160}, 13},
       }) {
    SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height);
    EXPECT_EQ(WaitingPictures::PreparedBuffers(PackedI420Bytes(c.size)), c.buffers);
  }
  // Right at the threshold the count bound holds too.
  EXPECT_EQ(WaitingPictures::PreparedBuffers(WaitingPictures::kPreparedPictureBytes), 40u);
  EXPECT_EQ(WaitingPictures::PreparedBuffers(kMiB), 0u);
}

TEST(WaitingPicturesTest, NewPicturesPushOutOldOnesButNotTheSetUpWindowOrTheCamera) {
  const Size size{640, 360};
  const uint64_t bytes = PackedI420Bytes(size);
  WaitingPictures waiting;
  waiting.AddPicture(Picture(size), 0, 0, Window::kSetUp);
  waiting.AddPicture(Picture(size), 100, 100, Window::kRecording);
  waiting.AddCamFrame(0, pp::VideoFrame());
  waiting.AddPicture(Picture(size), 200, 200, Window::kRecording);
  waiting.AddPicture(Picture(size), 300, 300, Window::kRecording);
  EXPECT_EQ(waiting.pictures(), 4u);
  EXPECT_EQ(waiting.picture_bytes(), 4 * bytes);

  // A picture at 460 ms: those of 100 and 200 ms are more than a quarter second older and go;
  // the set-up window's picture and the camera frame keep their places.
  ASSERT_TRUE(waiting.MakeRoom(bytes, 460, Window::kRecording));
  waiting.AddPicture(Picture(size), 460, 460, Window::kRecording);
  EXPECT_EQ(waiting.pictures(), 3u);
  EXPECT_EQ(waiting.picture_bytes(), 3 * bytes);
  EXPECT_EQ(Order(waiting), (std::vector<int64_t>{0, -1, 300, 460}));
  EXPECT_EQ(waiting.pictures(), 0u);
  EXPECT_EQ(waiting.picture_bytes(), 0u);
}

TEST(WaitingPicturesTest, AFullQueueMakesRoomOnlyOutsideTheSetUpWindow) {
  const Size size{64, 64};
  for (const Window window : {Window::kSetUp, Window::kRecording}) {
    SCOPED_TRACE(window == Window::kSetUp ? "set-up window" : "recording");
    WaitingPictures waiting;
    for (int64_t i = 0; i < static_cast<int64_t>(WaitingPictures::kMaxWaitingPictures); ++i) {
      ASSERT_TRUE(waiting.MakeRoom(PackedI420Bytes(size), i, window));
      waiting.AddPicture(Picture(size), i, i, window);
    }
    // Sixty pictures of the same 60 ms: none is too old, the count bound holds.
    const bool room = waiting.MakeRoom(PackedI420Bytes(size), 60, window);
    if (window == Window::kSetUp) {
      // The recording's first pictures are never pushed out.
      EXPECT_FALSE(room);
      EXPECT_EQ(waiting.pictures(), WaitingPictures::kMaxWaitingPictures);
    } else {
      // The oldest one goes to make room.
      EXPECT_TRUE(room);
      EXPECT_EQ(waiting.pictures(), WaitingPictures::kMaxWaitingPictures - 1);
      EXPECT_EQ(waiting.front().timestamp_ms, 1);
    }
  }
}

TEST(WaitingPicturesTest, DroppingPicturesKeepsTheCameraFramesInOrder) {
  const Size size{64, 64};
  WaitingPictures waiting;
  waiting.AddCamFrame(0, pp::VideoFrame());
  waiting.AddPicture(Picture(size), 10, 10, Window::kRecording);
  waiting.AddCamFrame(0, pp::VideoFrame());
  waiting.AddPicture(Picture(size), 20, 20, Window::kRecording);

  WaitingPictures::Media first = waiting.PopFront();
  EXPECT_TRUE(first.is_cam);
  EXPECT_EQ(waiting.pictures(), 2u);
  WaitingPictures::Media second = waiting.PopFront();
  EXPECT_FALSE(second.is_cam);
  EXPECT_EQ(waiting.pictures(), 1u);
  EXPECT_EQ(waiting.picture_bytes(), PackedI420Bytes(size));

  waiting.DropPictures();
  EXPECT_EQ(waiting.pictures(), 0u);
  EXPECT_EQ(waiting.picture_bytes(), 0u);
  EXPECT_EQ(Order(waiting), (std::vector<int64_t>{-1}));
  EXPECT_TRUE(waiting.empty());
}

}  // namespace
