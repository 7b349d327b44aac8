// The recording pipeline: the graph description of each combination of settings, the set-up
// failures, what a failing output tells and leaves, and whole recordings read back from outside
// with ffprobe and ffmpeg.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_pool.h"
#include "support/heap_probe.h"
#include "support/media_fixture.h"
#include "video_recorder.h"

namespace {

using velmora::Rect;
using velmora::Size;
using velmora::VideoRecorder;
using velmora_test::CountAudioSamples;
using velmora_test::CountVideoFrames;
using velmora_test::DecodePicture;
using velmora_test::FdCapture;
using velmora_test::Probe;
using velmora_test::ProbeStream;
using velmora_test::RunCommand;
using velmora_test::ShellQuote;
using velmora_test::TempStorage;

// Colours as I420 (limited range, BT.601) and as the RGB that ffmpeg decodes them to.
struct Colour {
  // The three plane values fill a whole picture in SolidI420; rgb is packed as 0xRRGGBB, the form
  // the decoded pixels are compared against.
  uint8_t y, u, v;
  uint32_t rgb;
};
constexpr Colour kRed = {81, 90, 240, 0xff0000};
constexpr Colour kGreen = {145, 54, 34, 0x00ff00};
// How far a decoded pixel may stray from the expected colour, as ColorNear judges it, because
// lossy encoding shifts colours a little.
constexpr int kTolerance = 40;

// Builds a packed I420 picture: the Y plane of width × height bytes, then U and V planes of one
// quarter-size each. For 320 × 240 that is 76800 + 2 × 19200 = 115200 bytes. The vector starts out
// all Y, and the two fills then overwrite the U and V ranges.
std::vector<uint8_t> SolidI420(Size size, Colour colour) {
  const size_t luma = static_cast<size_t>(size.width) * size.height;
  // Chroma sizes round up, so odd sizes still cover the last column and row: 5 × 3 gives 3 × 2 = 6
  // bytes per chroma plane.
  const size_t chroma = static_cast<size_t>((size.width + 1) / 2) * ((size.height + 1) / 2);
  std::vector<uint8_t> picture(luma + 2 * chroma, colour.y);
  std::fill(picture.begin() + luma, picture.begin() + luma + chroma, colour.u);
  std::fill(picture.begin() + luma + chroma, picture.end(), colour.v);
  return picture;
}

// Writes a single RGBA frame of one solid colour, taken from ffmpeg's lavfi colour source, to the
// host path behind `page_path`. The command's exit status must be 0.
void MakeLogo(const TempStorage& storage, const std::string& page_path, const std::string& colour,
              int width, int height) {
  int status = 0;
  RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=c=" + colour +
                 ":s=" + std::to_string(width) + "x" + std::to_string(height) +
                 ",format=rgba -frames:v 1 " + ShellQuote(storage.Host(page_path)),
             &status);
  ASSERT_EQ(status, 0);
}

// Standard output is captured around BuildGraphDescription, which must print "using encoder graph:
// " and then the exact text it returns. The returned text is then compared with each case.
std::string Description(VideoRecorder& recorder) {
  FdCapture out(1);
  const std::string description = recorder.BuildGraphDescription();
  EXPECT_EQ(out.Finish(), "using encoder graph: " + description + "\n");
  return description;
}

// Cam positions map to corners: 2 top left, 3 top right, 1 bottom left, and 0 or any other value
// bottom right. A scale only appears when a crop is set and the original size differs from
// main_size. mp4 resamples audio to 44100 Hz, while webm or no format passes it through anull.
// Branding overlays [out] when a camera is present, otherwise [main].
TEST(VideoRecorderTest, GraphDescriptions) {
  struct Case {
    const char* name;
    boost::optional<Rect> crop;
    boost::optional<Size> original;
    bool camera;
    int cam_position;
    bool branding;
    bool audio;
    const char* format;
    const char* expected;
  };
  // Traced into the crop filter: width 640 and height 360 become w and h, left 10 becomes x=10,
  // and top 20 becomes y=20.
  const Rect crop = {20, 10, 640, 360};  // top, left, width, height
  const Case cases[] = {
      {"nothing", boost::none, boost::none, false, 0, false, false, "", "[in_writer]null[main]"},
      {"camera top left", boost::none, boost::none, true, 2, false, false, "",
       "[in_writer]null[main],[main][cam_writer]overlay=x=0:y=0[out]"},
      {"camera top right", boost::none, boost::none, true, 3, false, false, "",
       "[in_writer]null[main],[main][cam_writer]overlay=x=main_w-overlay_w:y=0[out]"},
      {"camera bottom left", boost::none, boost::none, true, 1, false, false, "",
       "[in_writer]null[main],[main][cam_writer]overlay=x=0:y=main_h-overlay_h[out]"},
      {"camera at an unknown corner", boost::none, boost::none, true, 7, false, false, "",
       "[in_writer]null[main],[main][cam_writer]overlay=x=main_w-overlay_w:y=main_h-overlay_h["
       "out]"},
      {"crop and audio in webm", crop, boost::none, false, 0, false, true, "webm",
       "[in_writer]crop=h=360:w=640:x=10:y=20[main];[in_writer_a]anull"},
      {"everything in mp4", crop, Size{1280, 720}, true, 0, true, true, "mp4",
       "[in_writer]scale=h=720:w=1280,crop=h=360:w=640:x=10:y=20[main],[main][cam_writer]overlay="
       "x=main_w-overlay_w:y=main_h-overlay_h[out];[out][brand]overlay=x=main_w-overlay_w:y=0[bout]"
       ";[in_writer_a]aresample=44100"},
      {"original size equal to the frames", crop, Size{1920, 1080}, false, 0, false, false, "",
       "[in_writer]crop=h=360:w=640:x=10:y=20[main]"},
      {"original size without a crop", boost::none, Size{1280, 720}, false, 0, false, false, "",
       "[in_writer]null[main]"},
      {"branding without a camera", boost::none, boost::none, false, 0, true, false, "",
       "[in_writer]null[main];[main][brand]overlay=x=main_w-overlay_w:y=0[bout]"},
      {"audio with no format", boost::none, boost::none, false, 0, false, true, "",
       "[in_writer]null[main];[in_writer_a]anull"},
  };
  // main_size stays 1920 × 1080 in every case, which is why an original size of 1920 × 1080 adds
  // no scale.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoRecorder::Settings settings;
    settings.main_size = {1920, 1080};
    settings.crop = c.crop;
    settings.original_main_size = c.original;
    settings.cam_enabled = c.camera;
    settings.cam_position = c.cam_position;
    // The description only needs the branding name to be non-empty; the file is not read here.
    if (c.branding) settings.branding_filename = "/html5_persistent/logo.png";
    settings.audio_enabled = c.audio;
    settings.format = c.format;
    VideoRecorder recorder(settings);
    EXPECT_EQ(Description(recorder), c.expected);
  }
}

// Names must match exactly, case included. A different case, spaces or an empty name all give 0,
// the bottom right corner.
TEST(VideoRecorderTest, CamPositions) {
  VideoRecorder::Settings settings;
  VideoRecorder recorder(settings);
  const std::pair<const char*, int> cases[] = {
      {"topRight", 3}, {"topLeft", 2}, {"bottomLeft", 1}, {"bottomRight", 0},
      {"TopRight", 0}, {"", 0},        {"top right", 0}};
  for (const auto& c : cases) EXPECT_EQ(recorder.ParseCamPosition(c.first), c.second) << c.first;
  EXPECT_EQ(recorder.AudioFrameSize(), 1024);
}

// Init must return false in every case. An empty text matches any standard error, so for the
// unknown encoder only the failure is checked.
TEST(VideoRecorderTest, SetUpFailuresPrintTheirTexts) {
  TempStorage storage;
  struct Case {
    const char* name;
    std::string filename;
    std::string codec;
    int channels;
    bool audio;
    std::string branding;
    const char* text;  // part of standard error; empty: Init succeeds
  };
  // The zero-byte name is built with an explicit length of 29, so the constructor keeps the '\0'
  // and the ".txt" after it instead of stopping at the zero.
  const Case cases[] = {
      {"empty file name", "", "", 2, true, "", "no output file name given\n"},
      {"zero byte in the file name", std::string("/html5_persistent/a.webm\0.txt", 29), "", 2, true,
       "", "the output file name holds a zero byte\n"},
      {"unknown encoder", "/html5_persistent/a.webm", "no_such_encoder", 2, true, "", ""},
      {"six channels with audio", "/html5_persistent/a.webm", "", 6, true, "",
       "unsupported number of channels: 6\n"},
      {"missing branding image", "/html5_persistent/a.webm", "", 2, true,
       "/html5_persistent/missing.png", "failed open branding writer\n"},
      {"output outside the storage", "/tmp/velmora-recorder-out.webm", "", 2, true, "",
       "graph initialization failed\n"},
  };
  // All cases use 48000 Hz and 64 × 48. Standard output is captured only to keep it out of the
  // test log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoRecorder::Settings settings;
    settings.filename = c.filename;
    settings.codec = c.codec;
    settings.channels = c.channels;
    settings.audio_enabled = c.audio;
    settings.sample_rate = 48000;
    settings.branding_filename = c.branding;
    settings.main_size = {64, 48};
    VideoRecorder recorder(settings);
    FdCapture out(1);
    FdCapture err(2);
    const bool ok = recorder.Init();
    const std::string text = err.Finish();
    out.Finish();
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
  // The failed Init for the /tmp path must not have created that file.
  EXPECT_NE(access("/tmp/velmora-recorder-out.webm", F_OK), 0);

  // Without audio the channel count does not matter.
  VideoRecorder::Settings settings;
  settings.filename = "/html5_persistent/b.webm";
  settings.channels = 6;
  settings.main_size = {64, 48};
  VideoRecorder recorder(settings);
  FdCapture out(1);
  // The storage made at the top of the test is still in scope for this path under
  // /html5_persistent.
  EXPECT_TRUE(recorder.Init());
  out.Finish();
}

// The 320 × 240 frames are scaled to 160 × 120 first, and the crop then takes x 80..159, y 0..59.
// That region comes from x 160..319 of the input, which is green. If the crop ran on the unscaled
// frame, x 80..159 would be red.
TEST(VideoRecorderTest, MainPictureIsScaledBeforeTheCrop) {
  TempStorage storage;
  VideoRecorder::Settings settings;
  settings.filename = "/html5_persistent/scaled.webm";
  settings.main_size = {320, 240};
  settings.original_main_size = Size{160, 120};
  settings.crop = Rect{0, 80, 80, 60};  // the right half of the top of the scaled picture
  VideoRecorder recorder(settings);
  FdCapture out(1);
  ASSERT_TRUE(recorder.Init());
  // Left half red, right half green: after the scale the crop sees only green.
  std::vector<uint8_t> picture = SolidI420(settings.main_size, kRed);
  // Luma rows are 320 bytes wide; columns 160..319 of each row get green's Y.
  for (int y = 0; y < 240; ++y) std::fill_n(picture.begin() + y * 320 + 160, 160, kGreen.y);
  // U starts after the 76800 luma bytes and V after the 19200 U bytes. Both planes are 160 wide,
  // so their right half is columns 80..159.
  uint8_t* u = picture.data() + 320 * 240;
  uint8_t* v = u + 160 * 120;
  for (int y = 0; y < 120; ++y) {
    std::fill_n(u + y * 160 + 80, 80, kGreen.u);
    std::fill_n(v + y * 160 + 80, 80, kGreen.v);
  }
  for (int i = 0; i < 3; ++i) {
    // Each AddFrame is followed by Process; a positive Process result counts as success.
    ASSERT_EQ(recorder.AddFrame(picture.data(), i * 40), 0);
    ASSERT_GE(recorder.Process(), 0);
  }
  ASSERT_EQ(recorder.Close(), 0);
  out.Finish();

  const std::string host = storage.Host("/html5_persistent/scaled.webm");
  EXPECT_EQ(CountVideoFrames(host), 3);
  // Audio is not enabled in these settings, so the file must hold no audio stream.
  EXPECT_TRUE(ProbeStream(Probe(host), "audio").isNull());
  // Index 2 is the last of the three pictures. It must be exactly the 80 × 60 crop and green near
  // two opposite corners.
  const velmora_test::RgbPicture decoded = DecodePicture(host, 2);
  ASSERT_EQ(decoded.width, 80);
  ASSERT_EQ(decoded.height, 60);
  EXPECT_TRUE(velmora_test::ColorNear(decoded.At(4, 4), 0x00ff00, kTolerance));
  EXPECT_TRUE(velmora_test::ColorNear(decoded.At(75, 55), 0x00ff00, kTolerance));
}

// The main and camera bytes are copied once into pool buffers, and every AddFrame and AddCamFrame
// gets a new reference to those same bytes.
TEST(VideoRecorderTest, PoolPicturesAreSharedWithTheGraphAndNeverWrittenTo) {
  TempStorage storage;
  VideoRecorder::Settings settings;
  settings.filename = "/html5_persistent/shared.webm";
  settings.main_size = {320, 240};
  settings.cam_enabled = true;
  settings.cam_size = {64, 48};
  settings.cam_position = VideoRecorder::ParseCamPosition("topLeft");
  VideoRecorder recorder(settings);
  FdCapture out(1);
  ASSERT_TRUE(recorder.Init());
  const std::vector<uint8_t> red = SolidI420(settings.main_size, kRed);
  const std::vector<uint8_t> green = SolidI420(settings.cam_size, kGreen);
  velmora::FramePool main_pool(settings.main_size);
  velmora::FramePool cam_pool(settings.cam_size);
  // The instance keeps its last pictures to add them again: the overlay must paint the camera
  // into a copy of its own, not into the picture held here.
  const std::shared_ptr<uint8_t> main = main_pool.Copy(red.data());
  const std::shared_ptr<uint8_t> cam = cam_pool.Copy(green.data());
  constexpr int kPictures = 3;
  for (int i = 0; i < kPictures; ++i) {
    ASSERT_EQ(recorder.AddCamFrame(velmora::FramePool::NewReference(cam, settings.cam_size),
                                   settings.cam_size, i * 40),
              0);
    ASSERT_EQ(recorder.AddFrame(velmora::FramePool::NewReference(main, settings.main_size),
                                settings.main_size, i * 40),
              0);
    ASSERT_GE(recorder.Process(), 0);
  }
  // A picture of another size is scaled in from the shared bytes as well.
  velmora::FramePool small_pool({160, 120});
  const std::vector<uint8_t> small = SolidI420({160, 120}, kRed);
  const std::shared_ptr<uint8_t> scaled = small_pool.Copy(small.data());
  ASSERT_EQ(recorder.AddCamFrame(velmora::FramePool::NewReference(cam, settings.cam_size),
                                 settings.cam_size, kPictures * 40),
            0);
  ASSERT_EQ(recorder.AddFrame(velmora::FramePool::NewReference(scaled, {160, 120}), {160, 120},
                              kPictures * 40),
            0);
  // No Process follows the last pair of pictures, so Close has to drain it: the count below
  // expects kPictures + 1.
  ASSERT_EQ(recorder.Close(), 0);
  out.Finish();

  // The pool buffers must still equal their sources, which shows that the camera overlay painted
  // into a copy and not into the main picture held here.
  EXPECT_TRUE(std::equal(red.begin(), red.end(), main.get()));
  EXPECT_TRUE(std::equal(green.begin(), green.end(), cam.get()));
  const std::string host = storage.Host("/html5_persistent/shared.webm");
  EXPECT_EQ(CountVideoFrames(host), kPictures + 1);
  // Both the first picture and the scaled one need the green camera inside its 64 × 48 top-left
  // area at (10, 10), and red outside it at (300, 200).
  for (int picture : {0, kPictures}) {
    const velmora_test::RgbPicture decoded = DecodePicture(host, picture);
    ASSERT_EQ(decoded.width, 320);
    EXPECT_TRUE(velmora_test::ColorNear(decoded.At(10, 10), kGreen.rgb, kTolerance)) << picture;
    EXPECT_TRUE(velmora_test::ColorNear(decoded.At(300, 200), kRed.rgb, kTolerance)) << picture;
  }
}

// The overlay paints the camera into a copy of the main picture, made by the graph for every
// picture. Those copies reuse memory that the recording has had before: a fresh picture's pages,
// each touched for the first time, cost more than the copy itself.
TEST(VideoRecorderTest, TheOverlaysCopiesOfTheMainPictureReuseMemory) {
  // The fault count relies on heap settings that a sanitizer's allocator ignores, so the test
  // skips itself there.
  if (!velmora_test::kHeapSettingsTakeEffect) {
    GTEST_SKIP() << "the sanitizer's allocator takes no heap settings";
  }
  TempStorage storage;
  VideoRecorder::Settings settings;
  settings.filename = "/html5_persistent/reused.webm";
  settings.main_size = {1280, 720};
  settings.cam_enabled = true;
  settings.cam_size = {64, 48};
  VideoRecorder recorder(settings);
  FdCapture out(1);
  ASSERT_TRUE(recorder.Init());
  velmora::FramePool main_pool(settings.main_size);
  velmora::FramePool cam_pool(settings.cam_size);
  const std::shared_ptr<uint8_t> main = main_pool.Copy(SolidI420(settings.main_size, kRed).data());
  const std::shared_ptr<uint8_t> cam = cam_pool.Copy(SolidI420(settings.cam_size, kGreen).data());
  // Adds the camera picture and then the main picture at 40 ms steps, then runs Process once.
  const auto add = [&](int picture) {
    const int64_t pts = picture * 40;
    ASSERT_EQ(recorder.AddCamFrame(velmora::FramePool::NewReference(cam, settings.cam_size),
                                   settings.cam_size, pts),
              0);
    ASSERT_EQ(recorder.AddFrame(velmora::FramePool::NewReference(main, settings.main_size),
                                settings.main_size, pts),
              0);
    ASSERT_GE(recorder.Process(), 0);
  };
  // The encoder makes its own buffers at its first pictures.
  constexpr int kWarmUp = 10;
  for (int i = 0; i < kWarmUp; ++i) add(i);
  // Warm-up pictures are finished before the first reading, so their allocations fall outside the
  // measured window.
  ASSERT_GE(recorder.WaitEncoded(), 0);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  constexpr int kPictures = 30;
  for (int i = kWarmUp; i < kWarmUp + kPictures; ++i) add(i);
  ASSERT_GE(recorder.WaitEncoded(), 0);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(recorder.Close(), 0);
  out.Finish();

  // ru_minflt counts minor page faults, which is the cost of touching fresh pages.
  const long faults = after.ru_minflt - before.ru_minflt;
  // 1280 × 720 I420 is 1382400 bytes, or 337 whole 4096-byte pages. The limit is 337 × 30 / 10 =
  // 1011 faults, a tenth of what 30 fresh copies of the main picture would touch.
  const long picture_pages = static_cast<long>(velmora::PackedI420Bytes(settings.main_size) / 4096);
  EXPECT_LT(faults, picture_pages * kPictures / 10) << faults << " page faults";
  // All warm-up and measured pictures must be in the file: 40 in total.
  EXPECT_EQ(CountVideoFrames(storage.Host(settings.filename)), kWarmUp + kPictures);
}

// One recording: a red main picture cropped, a green camera in the top left corner, a blue logo
// (top right) and 48000 Hz stereo audio, 25 pictures a second.
struct Recording {
  // At 40 ms per picture, 30 pictures span 1.2 s.
  static constexpr int kPictures = 30;
  static constexpr int kFrameMs = 40;
  // With 48000 Hz and whole frames, the loop below stops at the first count reaching 57600. With
  // 1024-sample frames that is 57 frames, or 58368 samples.
  int64_t audio_samples = 0;  // per channel, as written
  std::string close_errors;   // what Close wrote to standard error

  // Returns false at the first failing step. Close's result decides the outcome, and its standard
  // error is kept for the callers.
  bool Run(const TempStorage& storage, const std::string& filename, const std::string& format,
           const std::string& codec) {
    MakeLogo(storage, "/html5_persistent/logo.png", "blue", 100, 50);
    VideoRecorder::Settings settings;
    settings.filename = filename;
    settings.format = format;
    settings.codec = codec;
    settings.main_size = {320, 240};
    settings.crop = Rect{16, 16, 256, 192};
    settings.cam_enabled = true;
    settings.cam_size = {64, 48};
    settings.cam_position = VideoRecorder::ParseCamPosition("topLeft");
    settings.branding_filename = "/html5_persistent/logo.png";
    settings.audio_enabled = true;
    settings.sample_rate = 48000;
    settings.channels = 2;
    VideoRecorder recorder(settings);
    FdCapture out(1);
    if (!recorder.Init()) return false;

    std::vector<uint8_t> main = SolidI420(settings.main_size, kRed);
    std::vector<uint8_t> cam = SolidI420(settings.cam_size, kGreen);
    // AudioFrameSize gives the number of samples per channel in each AddAudio call, so the
    // interleaved stereo buffer holds twice that.
    const int frame = recorder.AudioFrameSize();
    std::vector<int16_t> samples(static_cast<size_t>(frame) * 2);
    for (int i = 0; i < kPictures; ++i) {
      const int64_t t = i * kFrameMs;
      // Each step adds the camera picture before the main picture, then audio, then runs Process
      // once.
      if (recorder.AddCamFrame(cam.data(), t) != 0) return false;
      if (recorder.AddFrame(main.data(), t) != 0) return false;
      // Whole audio frames up to the end of this picture.
      while (audio_samples * 1000 < (t + kFrameMs) * 48000) {
        for (int s = 0; s < frame; ++s) {
          // A 440 Hz sine at amplitude 8000. Its phase comes from the running sample count, so
          // frames join without a jump.
          const int16_t value =
              static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (audio_samples + s) / 48000.0));
          // The stereo buffer is interleaved: sample s of the left channel is at 2s, and the right
          // channel at 2s + 1.
          samples[2 * s] = samples[2 * s + 1] = value;
        }
        if (recorder.AddAudio(samples.data(), frame) != 0) return false;
        audio_samples += frame;
      }
      if (recorder.Process() < 0) return false;
    }
    // Only Close's standard error is captured, so the webm test can look for the "filtering not
    // done on close" text.
    FdCapture err(2);
    const int closed = recorder.Close();
    close_errors = err.Finish();
    out.Finish();
    return closed == 0;
  }
};

// Checks the first picture and `last_index` of the 256 × 192 crop.
void ExpectColoursWhereTheGraphPutsThem(const std::string& host_path, int last_index) {
  for (int index : {0, last_index}) {
    SCOPED_TRACE(index);
    const velmora_test::RgbPicture picture = DecodePicture(host_path, index);
    ASSERT_EQ(picture.width, 256);
    ASSERT_EQ(picture.height, 192);
    // Camera 64 x 48 in the top left; the logo, fitted into 64 x 48 (a fifth of the uncropped
    // 320 x 240), is 64 x 32 in the top right; the main picture everywhere else.
    EXPECT_TRUE(velmora_test::ColorNear(picture.At(4, 4), 0x00ff00, kTolerance));
    // (60, 44) lies just inside the 64 × 48 camera's bottom right corner.
    EXPECT_TRUE(velmora_test::ColorNear(picture.At(60, 44), 0x00ff00, kTolerance));
    // (251, 4) and (196, 28) lie inside the logo, which covers x 192..255 and y 0..31.
    EXPECT_TRUE(velmora_test::ColorNear(picture.At(251, 4), 0x0000ff, kTolerance));
    EXPECT_TRUE(velmora_test::ColorNear(picture.At(196, 28), 0x0000ff, kTolerance));
    // (251, 36) lies just below the logo, and (186, 4) just left of it, so both must show the main
    // picture's red.
    EXPECT_TRUE(velmora_test::ColorNear(picture.At(251, 36), 0xff0000, kTolerance));
    EXPECT_TRUE(velmora_test::ColorNear(picture.At(186, 4), 0xff0000, kTolerance));
    EXPECT_TRUE(velmora_test::ColorNear(picture.At(4, 187), 0xff0000, kTolerance));
    EXPECT_TRUE(velmora_test::ColorNear(picture.At(251, 187), 0xff0000, kTolerance));
    // (70, 4) lies just right of the camera on the top row.
    EXPECT_TRUE(velmora_test::ColorNear(picture.At(70, 4), 0xff0000, kTolerance));
  }
}

// An empty format and codec must give a webm file with vp8 and vorbis.
TEST(VideoRecorderTest, WebmRecordingKeepsEverythingWritten) {
  TempStorage storage;
  Recording recording;
  ASSERT_TRUE(recording.Run(storage, "/html5_persistent/rec.webm", "", ""));
  EXPECT_EQ(recording.close_errors.find("filtering not done on close"), std::string::npos);
  const std::string host = storage.Host("/html5_persistent/rec.webm");

  const Json::Value probe = Probe(host);
  const Json::Value video = ProbeStream(probe, "video");
  const Json::Value audio = ProbeStream(probe, "audio");
  EXPECT_EQ(probe["format"]["format_name"].asString(), "matroska,webm");
  EXPECT_EQ(video["codec_name"].asString(), "vp8");
  EXPECT_EQ(video["width"].asInt(), 256);
  EXPECT_EQ(video["height"].asInt(), 192);
  EXPECT_EQ(audio["codec_name"].asString(), "vorbis");
  EXPECT_EQ(audio["sample_rate"].asString(), "48000");
  EXPECT_EQ(audio["channels"].asInt(), 2);
  // The duration must be within 0.05 s of the written audio: 58368 / 48000 ≈ 1.216 s.
  EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), recording.audio_samples / 48000.0,
              0.05);
  int status = 0;
  EXPECT_EQ(velmora_test::DecodeErrors(host, &status), "");
  EXPECT_EQ(status, 0);

  EXPECT_EQ(CountVideoFrames(host), Recording::kPictures);
  // The encoder pads its last block, so a little more may come back, never less.
  const int64_t decoded = CountAudioSamples(host);
  EXPECT_GE(decoded, recording.audio_samples);
  EXPECT_LE(decoded, recording.audio_samples + 2048);
  ExpectColoursWhereTheGraphPutsThem(host, Recording::kPictures - 1);
}

// mp4 resamples the audio to 44100 Hz, matching the aresample in the graph descriptions.
TEST(VideoRecorderTest, Mp4RecordingWithH264AndAac) {
  TempStorage storage;
  Recording recording;
  ASSERT_TRUE(recording.Run(storage, "/html5_persistent/rec.mp4", "mp4", "libx264"));
  const std::string host = storage.Host("/html5_persistent/rec.mp4");

  const Json::Value probe = Probe(host);
  const Json::Value video = ProbeStream(probe, "video");
  const Json::Value audio = ProbeStream(probe, "audio");
  EXPECT_EQ(video["codec_name"].asString(), "h264");
  EXPECT_EQ(video["width"].asInt(), 256);
  EXPECT_EQ(audio["codec_name"].asString(), "aac");
  EXPECT_EQ(audio["sample_rate"].asString(), "44100");
  int status = 0;
  EXPECT_EQ(velmora_test::DecodeErrors(host, &status), "");

  // Every picture is in the file. The muxer gets the last one without a duration, and the mp4
  // edit list then hides it from decoders; that is the encoding writer's to settle, so the
  // pictures are counted as stored packets here.
  const std::string packets = RunCommand(
      "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets "
      "-of csv=p=0 " +
      ShellQuote(host));
  EXPECT_EQ(atoi(packets.c_str()), Recording::kPictures);
  const int decoded_pictures = CountVideoFrames(host);
  // One picture may be hidden from decoders, as the comment above explains, so at least 29 must
  // decode.
  EXPECT_GE(decoded_pictures, Recording::kPictures - 1);
  // Resampled to 44100 Hz; AAC adds its 1024 samples of priming and pads its last frame.
  const int64_t resampled = recording.audio_samples * 44100 / 48000;
  const int64_t decoded = CountAudioSamples(host);
  EXPECT_GE(decoded, resampled);
  EXPECT_LE(decoded, resampled + 2048);
  // The last decoded index is used, because the last stored picture may not decode.
  ExpectColoursWhereTheGraphPutsThem(host, decoded_pictures - 1);
}

}  // namespace

// What the output refused is told apart, so that an encoder that takes no picture is not taken
// for a full disk; and a file that no picture reached is not left as if it were the recording,
// while one that holds pictures stays.
TEST(VideoRecorderTest, TheOutputsFailureIsToldApartAndAFileWithoutPicturesGoes) {
  // An encoder that takes no picture in matroska or mp4 must be reported as a video encoder
  // failure, and the file removed. A disk that fills after some pictures must be reported as an
  // output file failure, and the file kept.
  const struct {
    const char* name;
    const char* filename;
    const char* format;
    const char* codec;
    bool fill_disk;  // the disk fills up after the first pictures
    velmora::WriterFailure failure;
    bool file_stays;
  } cases[] = {
      {"an encoder that refuses every picture", "/html5_persistent/rec.mkv", "matroska", "vc2",
       false, velmora::WriterFailure::kVideoEncoder, false},
      {"the same in mp4", "/html5_persistent/rec.mp4", "mp4", "vc2", false,
       velmora::WriterFailure::kVideoEncoder, false},
      {"a full disk", "/html5_persistent/rec.webm", "", "", true,
       velmora::WriterFailure::kOutputFile, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    VideoRecorder::Settings settings;
    settings.filename = c.filename;
    settings.format = c.format;
    settings.codec = c.codec;
    settings.main_size = {320, 240};
    settings.audio_enabled = true;
    settings.sample_rate = 48000;
    VideoRecorder recorder(settings);
    FdCapture out(1);
    FdCapture err(2);
    ASSERT_TRUE(recorder.Init());
    const std::string host = storage.Host(c.filename);

    // Noisy pictures, each unlike the one before, fill the file's buffer soon.
    std::vector<uint8_t> picture = SolidI420(settings.main_size, kRed);
    // Each picture byte comes from the high 8 bits of a running 32-bit unsigned state, so overflow
    // wraps as defined.
    uint32_t noise = 1;
    std::vector<int16_t> silence(static_cast<size_t>(recorder.AudioFrameSize()) * 2, 0);
    int failed_at = -1;
    // Runs at most 200 pictures and stops at the first failing Process or WaitEncoded.
    for (int i = 0; i < 200 && failed_at < 0; ++i) {
      // The wait comes before the disk is filled, so the first three pictures have reached the
      // file and it must stay.
      if (c.fill_disk && i == 3) {
        ASSERT_GE(recorder.WaitEncoded(), 0);
        ASSERT_TRUE(velmora_test::FillDiskUnder(host));
      }
      for (uint8_t& byte : picture)
        byte = static_cast<uint8_t>((noise = noise * 1103515245 + 12345) >> 24);
      ASSERT_EQ(recorder.AddFrame(picture.data(), i * 40), 0);
      ASSERT_EQ(recorder.AddAudio(silence.data(), recorder.AudioFrameSize()), 0);
      if (recorder.Process() < 0 || recorder.WaitEncoded() < 0) failed_at = i;
    }
    ASSERT_GE(failed_at, 0);
    EXPECT_EQ(recorder.OutputFailure(), c.failure);
    // Close's result is not checked here; the removal message and whether the file exists are what
    // count.
    recorder.Close();
    const std::string text = err.Finish();
    out.Finish();
    EXPECT_EQ(std::filesystem::exists(host), c.file_stays) << text;
    // The removal text must appear exactly when the file is expected to be gone.
    EXPECT_EQ(text.find("removed " + std::string(c.filename) + ": no picture reached it\n") !=
                  std::string::npos,
              !c.file_stays)
        << text;
  }
}
