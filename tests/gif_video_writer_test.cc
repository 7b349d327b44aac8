// The GIF export writer: which pictures it keeps, the delays and colours of the file it writes
// (read back with ImageMagick's identify, ffprobe and ffmpeg), and its failures.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Magick++.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "ffmpeg_ptr.h"
#include "gif_animation_optimizer.h"
#include "gif_video_writer.h"
#include "support/media_fixture.h"
#include "support/synthetic_media.h"

namespace {

using velmora::AVFramePtr;
using velmora::GifVideoWriter;
using velmora_test::ColorNear;
using velmora_test::CountVideoFrames;
using velmora_test::FdCapture;
using velmora_test::RunCommand;
using velmora_test::ShellQuote;
using velmora_test::TempStorage;

constexpr int kWidth = 32;
constexpr int kHeight = 24;

// A picture whose left half has `left` and right half `right` (0xRRGGBB). The buffer keeps
// FFmpeg's row padding, so the writer has to pack the rows itself.
AVFramePtr MakePicture(int64_t pts, uint32_t left, uint32_t right, int width = kWidth,
                       int height = kHeight) {
  AVFramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = width;
  frame->height = height;
  frame->pts = pts;
  if (width > 0 && height > 0) {
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 32), 0);
    for (int y = 0; y < height; ++y) {
      uint8_t* row = frame->data[0] + y * frame->linesize[0];
      for (int x = 0; x < width; ++x) {
        const uint32_t color = x < width / 2 ? left : right;
        row[3 * x] = color >> 16;
        row[3 * x + 1] = (color >> 8) & 0xff;
        row[3 * x + 2] = color & 0xff;
      }
    }
  }
  return frame;
}

// A picture whose pixel (x, y) has the colour `color`(x, y) (0xRRGGBB).
AVFramePtr MakeScene(int64_t pts, int width, int height,
                     const std::function<uint32_t(int, int)>& color) {
  AVFramePtr frame = MakePicture(pts, 0, 0, width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame->data[0] + y * frame->linesize[0];
    for (int x = 0; x < width; ++x) {
      const uint32_t c = color(x, y);
      row[3 * x] = c >> 16;
      row[3 * x + 1] = (c >> 8) & 0xff;
      row[3 * x + 2] = c & 0xff;
    }
  }
  return frame;
}

// The colour of picture `index` in the moving tables below: every picture differs clearly from
// the one before it.
uint32_t PaletteColor(int index) {
  static const uint32_t kColors[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};
  return kColors[index % 6];
}

// Frame delays in hundredths as ImageMagick reads them (ffprobe would report 0 as 10).
std::vector<int> Delays(const std::string& host_path) {
  std::istringstream in(RunCommand("identify -format '%T ' " + ShellQuote(host_path)));
  std::vector<int> delays;
  int delay = 0;
  while (in >> delay) delays.push_back(delay);
  return delays;
}

// Every frame of a GIF as ffmpeg draws it (whole pictures, packed RGB24), in one run.
std::vector<velmora_test::RgbPicture> DecodeFrames(const std::string& host_path, int width,
                                                   int height) {
  const std::string out = RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(host_path) +
                                     " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
  const size_t frame_bytes = static_cast<size_t>(width) * height * 3;
  std::vector<velmora_test::RgbPicture> frames;
  for (size_t offset = 0; offset + frame_bytes <= out.size(); offset += frame_bytes) {
    velmora_test::RgbPicture picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.assign(out.begin() + offset, out.begin() + offset + frame_bytes);
    frames.push_back(picture);
  }
  return frames;
}

// Picture `index` of a square that moves over a gradient which drifts every fifth picture:
// hundreds of colours, more than a palette holds, that change partly and sometimes all at once.
uint32_t DriftingScene(int index, int x, int y, int width) {
  const int left = (7 * index) % (width - 16);
  if (x >= left && x < left + 16 && y >= 30 && y < 46) return PaletteColor(index);
  const int drift = index / 5;
  return static_cast<uint32_t>(((x + drift) & 0xff) << 16 | ((y * 2 + drift) & 0xff) << 8 |
                               ((x * y) & 0xff));
}

// The optimised frames drawn one over the other as a GIF decoder draws them, each after the one
// before has been disposed of: what every frame of the file must show.
std::vector<velmora_test::RgbPicture> Compose(const std::vector<Magick::Image>& frames, int width,
                                              int height) {
  std::vector<uint8_t> canvas(static_cast<size_t>(width) * height * 3, 0);
  std::vector<velmora_test::RgbPicture> shown;
  for (const Magick::Image& frame : frames) {
    const MagickCore::Image* image = frame.constImage();
    const int columns = static_cast<int>(image->columns);
    const int rows = static_cast<int>(image->rows);
    std::vector<uint8_t> rgba(static_cast<size_t>(columns) * rows * 4);
    Magick::Image copy = frame;
    copy.write(0, 0, columns, rows, "RGBA", Magick::CharPixel, rgba.data());
    const std::vector<uint8_t> before = canvas;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < columns; ++x) {
        const uint8_t* p = &rgba[(static_cast<size_t>(y) * columns + x) * 4];
        const int cx = static_cast<int>(image->page.x) + x;
        const int cy = static_cast<int>(image->page.y) + y;
        if (p[3] == 0 || cx < 0 || cy < 0 || cx >= width || cy >= height) continue;
        std::copy(p, p + 3, &canvas[(static_cast<size_t>(cy) * width + cx) * 3]);
      }
    }
    velmora_test::RgbPicture picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.assign(canvas.begin(), canvas.end());
    shown.push_back(picture);
    // The frames of these tests are drawn over what was there or put back to it, never cleared.
    EXPECT_NE(image->dispose, MagickCore::BackgroundDispose);
    if (image->dispose == MagickCore::PreviousDispose) canvas = before;
  }
  return shown;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct KeepCase {
  const char* name;
  int64_t first_pts;
  int64_t step_ms;
  int count;
  std::vector<int64_t> kept_pts;
  std::vector<int> delays;
};

std::vector<int64_t> EveryStep(int64_t first, int64_t step, int count) {
  std::vector<int64_t> pts;
  for (int i = 0; i < count; ++i) pts.push_back(first + i * step);
  return pts;
}

// The delays of pictures that show from each of `starts` (ms) on, the last one until `end`: each
// the time until the next, in hundredths counted from the first picture, so that no rounding adds
// up over the animation.
std::vector<int> DelaysOf(const std::vector<int64_t>& starts, int64_t end) {
  std::vector<int> delays;
  for (size_t i = 0; i < starts.size(); ++i) {
    const int64_t until = i + 1 < starts.size() ? starts[i + 1] : end;
    delays.push_back(static_cast<int>((until - starts[0]) / 10 - (starts[i] - starts[0]) / 10));
  }
  return delays;
}

// Pictures of a 30-a-second source from `first` ms: the time stamps a graph gives in ms.
std::vector<int64_t> ThirtyASecond(int64_t first, int count) {
  std::vector<int64_t> pts;
  for (int i = 0; i < count; ++i) pts.push_back(first + i * 1000 / 30);
  return pts;
}

TEST(GifVideoWriterTest, KeepsAtMostEightPicturesASecondEachShowingUntilTheNext) {
  // Every fourth picture of a 30-a-second source is the first 125 ms or more after the last kept
  // one. The last kept picture shows until the source ends, one source interval after its last
  // picture, when that is sooner than 125 ms.
  std::vector<int64_t> thirty_kept;
  for (int i = 0; i < 60; i += 4) thirty_kept.push_back(2000 + i * 1000 / 30);
  const std::vector<KeepCase> cases = {
      // Three batches during the edit would be two; the final batch takes pictures 20 to 25.
      {"25 pictures", 1000, 125, 25, EveryStep(1000, 125, 25),
       DelaysOf(EveryStep(1000, 125, 25), 4125)},
      // Two batches during the edit and nothing left for the final one.
      {"19 pictures", 1000, 125, 19, EveryStep(1000, 125, 19),
       DelaysOf(EveryStep(1000, 125, 19), 3375)},
      {"10 pictures",
       1000,
       125,
       10,
       EveryStep(1000, 125, 10),
       {12, 13, 12, 13, 12, 13, 12, 13, 12, 13}},
      // Without a second picture the source's interval is not known: the picture-rate interval.
      {"one picture", 500, 125, 1, {500}, {12}},
      {"one picture before 0", -500, 125, 1, {-500}, {12}},
      // A picture at 0 is kept like any other first picture: the next one comes 125 ms later.
      {"every 40 ms from 0",
       0,
       40,
       26,
       {0, 160, 320, 480, 640, 800, 960},
       {16, 16, 16, 16, 16, 16, 8}},
      // A trim from 2 s: the animation starts at its first picture, not at 0. The source ends
      // 134 ms after the last kept picture, so that one shows for 125 ms.
      {"30 a second from 2 s", 2000, 0, 60, thirty_kept,
       DelaysOf(thirty_kept, thirty_kept.back() + 125)},
  };
  ASSERT_EQ(cases.back().delays.front(), 13);
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    const std::string path = "/html5_temporary/out.gif";
    GifVideoWriter writer(path);
    ASSERT_EQ(writer.Init(), 0);
    ASSERT_EQ(writer.Open(kWidth, kHeight, 0), 0);

    const std::vector<int64_t> all_pts = c.step_ms == 0
                                             ? ThirtyASecond(c.first_pts, c.count)
                                             : EveryStep(c.first_pts, c.step_ms, c.count);
    std::vector<int64_t> kept;
    for (const int64_t pts : all_pts) {
      const int64_t before = writer.video_time();
      AVFramePtr frame = MakePicture(pts, PaletteColor(kept.size()), 0x808080);
      ASSERT_EQ(writer.WriteVideoFrame(frame.get()), 0) << "pts " << pts;
      if (writer.video_time() != before || (kept.empty() && pts == 0)) {
        kept.push_back(pts);
      } else {
        EXPECT_EQ(writer.video_time(), before) << "a skipped picture moved the video time";
      }
    }
    EXPECT_EQ(kept, c.kept_pts);
    EXPECT_FALSE(Exists(storage.Host(path))) << "the file exists before Close";
    ASSERT_EQ(writer.Close(), 0);

    const std::string host = storage.Host(path);
    EXPECT_EQ(CountVideoFrames(host), static_cast<int>(c.kept_pts.size()));
    EXPECT_EQ(Delays(host), c.delays);
    // Each frame shows the colours that were written, whether it was drawn whole or only where
    // it changed.
    const auto frames = DecodeFrames(host, kWidth, kHeight);
    ASSERT_EQ(frames.size(), c.kept_pts.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const velmora_test::RgbPicture& picture = frames[i];
      EXPECT_TRUE(ColorNear(picture.At(1, 1), PaletteColor(i), 5))
          << "frame " << i << " left " << std::hex << picture.At(1, 1);
      EXPECT_TRUE(ColorNear(picture.At(kWidth - 2, kHeight - 2), 0x808080, 5)) << "frame " << i;
    }
  }
}

// A square moving over a still background: layer optimisation crops most frames to the part that
// changed and makes what stays transparent, and the frames of successive batches end up in one
// file. Every pixel of every frame as ffmpeg draws it must be what was written.
TEST(GifVideoWriterTest, MovingPicturesReadBackPixelForPixel) {
  constexpr int kSceneWidth = 48;
  constexpr int kSceneHeight = 32;
  constexpr int kPictures = 23;
  auto expected = [](int index, int x, int y) -> uint32_t {
    const int left = 2 * index;
    const int top = index % 20;
    if (x >= left && x < left + 8 && y >= top && y < top + 8) return PaletteColor(index);
    return (x / 8 + y / 8) % 2 ? 0x202020 : 0xe0e0e0;
  };
  TempStorage storage;
  const std::string path = "/html5_persistent/moving.gif";
  GifVideoWriter writer(path);
  ASSERT_EQ(writer.Init(), 0);
  for (int i = 0; i < kPictures; ++i) {
    AVFramePtr frame = MakeScene(1000 + 125 * i, kSceneWidth, kSceneHeight,
                                 [&](int x, int y) { return expected(i, x, y); });
    ASSERT_EQ(writer.WriteVideoFrame(frame.get()), 0);
  }
  ASSERT_EQ(writer.Close(), 0);

  const std::string host = storage.Host(path);
  EXPECT_EQ(Delays(host), DelaysOf(EveryStep(1000, 125, kPictures), 1000 + 125 * kPictures));
  const auto frames = DecodeFrames(host, kSceneWidth, kSceneHeight);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kPictures));
  for (int i = 0; i < kPictures; ++i) {
    int wrong = 0;
    for (int y = 0; y < kSceneHeight; ++y) {
      for (int x = 0; x < kSceneWidth; ++x) {
        if (!ColorNear(frames[i].At(x, y), expected(i, x, y), 5)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "frame " << i;
  }
  // ImageMagick reads the file as the same animation.
  EXPECT_EQ(RunCommand("identify -format '%W' " + ShellQuote(host) + "[0]"),
            std::to_string(kSceneWidth));
}

// Writes `pictures` of width x height into a GIF at `path`, through a writer with `threads`
// beside it.
void WriteGif(const std::string& path, int threads, const std::vector<AVFramePtr>& pictures,
              int width, int height) {
  GifVideoWriter writer(path, threads);
  ASSERT_EQ(writer.Init(), 0);
  ASSERT_EQ(writer.Open(width, height, 0), 0);
  for (size_t i = 0; i < pictures.size(); ++i) {
    ASSERT_EQ(writer.WriteVideoFrame(pictures[i].get()), 0) << "picture " << i;
  }
  ASSERT_EQ(writer.Close(), 0);
}

// Each frame keeps exactly the colours that the optimiser gave it, its transparent pixels
// included: the file shows, pixel for pixel, the optimised frames drawn one over the other. The
// pictures have more colours than a palette holds and change partly, so that full palettes meet
// transparency in most frames.
TEST(GifVideoWriterTest, TheFileShowsExactlyTheOptimisedFrames) {
  constexpr int kSceneWidth = 160;
  constexpr int kSceneHeight = 90;
  constexpr int kPictures = 30;
  std::vector<AVFramePtr> pictures;
  for (int i = 0; i < kPictures; ++i) {
    pictures.push_back(MakeScene(125 * i, kSceneWidth, kSceneHeight, [i](int x, int y) {
      return velmora_test::StripedColor(i, x, y);
    }));
  }
  const std::vector<int> delays = DelaysOf(EveryStep(0, 125, kPictures), 125 * kPictures);

  velmora::GifAnimationOptimizer optimizer;
  for (int i = 0; i < kPictures; ++i) {
    const AVFrame* picture = pictures[i].get();
    velmora::GifAnimationOptimizer::Pixels rgb;
    for (int y = 0; y < kSceneHeight; ++y) {
      const uint8_t* row = picture->data[0] + y * picture->linesize[0];
      rgb.insert(rgb.end(), row, row + kSceneWidth * 3);
    }
    optimizer.AddFrame(std::move(rgb), kSceneWidth, kSceneHeight, delays[i]);
  }
  std::vector<Magick::Image> optimized;
  optimizer.GetOptimized(&optimized);
  ASSERT_EQ(optimized.size(), static_cast<size_t>(kPictures));
  const auto expected = Compose(optimized, kSceneWidth, kSceneHeight);

  for (int threads : {0, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    TempStorage storage;
    const std::string path = "/html5_persistent/exact.gif";
    ASSERT_NO_FATAL_FAILURE(WriteGif(path, threads, pictures, kSceneWidth, kSceneHeight));
    const std::string host = storage.Host(path);
    EXPECT_EQ(Delays(host), delays);
    const auto frames = DecodeFrames(host, kSceneWidth, kSceneHeight);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      int wrong = 0;
      for (int y = 0; y < kSceneHeight; ++y) {
        for (int x = 0; x < kSceneWidth; ++x) {
          if (frames[i].At(x, y) != expected[i].At(x, y)) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0) << "frame " << i;
    }
  }
}

std::string ReadHostFile(const std::string& host_path) {
  std::ostringstream out;
  out << std::ifstream(host_path, std::ios::binary).rdbuf();
  return out.str();
}

// Batches optimised and encoded beside the caller, on any number of threads, give the file that
// batches done one by one in the caller give, byte for byte. The pictures have more colours than
// a palette holds and change partly, so that every step of a batch has work to do; 47 pictures
// make full batches and a partial final one.
TEST(GifVideoWriterTest, BatchesBesideTheCallerGiveTheFileOfBatchesOneByOne) {
  constexpr int kSceneWidth = 160;
  constexpr int kSceneHeight = 90;
  constexpr int kPictures = 47;
  std::vector<AVFramePtr> pictures;
  for (int i = 0; i < kPictures; ++i) {
    pictures.push_back(MakeScene(125 * i, kSceneWidth, kSceneHeight, [i](int x, int y) {
      return DriftingScene(i, x, y, kSceneWidth);
    }));
  }
  auto export_with = [&](int threads, std::string* gif) {
    TempStorage storage;
    const std::string path = "/html5_persistent/threads.gif";
    ASSERT_NO_FATAL_FAILURE(WriteGif(path, threads, pictures, kSceneWidth, kSceneHeight));
    EXPECT_EQ(CountVideoFrames(storage.Host(path)), kPictures);
    *gif = ReadHostFile(storage.Host(path));
  };

  std::string one_by_one;
  export_with(0, &one_by_one);
  ASSERT_FALSE(one_by_one.empty());
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::string beside;
    export_with(threads, &beside);
    EXPECT_EQ(beside.size(), one_by_one.size());
    EXPECT_TRUE(beside == one_by_one) << "the files differ";
  }
}

// A cancelled export destroys its writer without Close: batches that are still being optimised
// beside the caller are finished or dropped, and no file appears.
TEST(GifVideoWriterTest, AWriterDestroyedBeforeCloseLeavesNoFile) {
  for (int threads : {0, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    TempStorage storage;
    const std::string path = "/html5_persistent/cancelled.gif";
    {
      GifVideoWriter writer(path, threads);
      ASSERT_EQ(writer.Init(), 0);
      ASSERT_EQ(writer.Open(kWidth, kHeight, 0), 0);
      // Two full batches and one frame into the third.
      for (int i = 0; i < 21; ++i) {
        AVFramePtr frame = MakePicture(125 * i, PaletteColor(i), 0x808080);
        ASSERT_EQ(writer.WriteVideoFrame(frame.get()), 0);
      }
    }
    EXPECT_FALSE(Exists(storage.Host(path)));
  }
}

TEST(GifVideoWriterTest, PicturesTooCloseToTheLastKeptOneChangeNothing) {
  TempStorage storage;
  GifVideoWriter writer("/html5_temporary/out.gif");
  ASSERT_EQ(writer.Init(), 0);
  struct Step {
    int64_t pts;
    int64_t video_time_after;
  };
  const Step steps[] = {
      {1000, 1000},  // the first picture is always kept
      {1124, 1000},  // 124 ms after it
      {900, 1000},   // older than the last kept picture
      {1125, 1125},  // exactly 1000 / 8 ms after it
      {1200, 1125}, {1250, 1250},
  };
  for (const Step& step : steps) {
    AVFramePtr frame = MakePicture(step.pts, 0x102030, 0x405060);
    EXPECT_EQ(writer.WriteVideoFrame(frame.get()), 0);
    EXPECT_EQ(writer.video_time(), step.video_time_after) << "pts " << step.pts;
  }
  ASSERT_EQ(writer.Close(), 0);
  // The last picture shows until its source ends, 50 ms after it (the interval before 1250).
  EXPECT_EQ(Delays(storage.Host("/html5_temporary/out.gif")), (std::vector<int>{12, 13, 5}));
}

// Colours that differ by up to 5 of 255 from the previous frame count as unchanged; the fuzz is
// the same share of full scale in ImageMagick's 16-bit quanta, so a small step is merged and a
// large one is not.
TEST(GifVideoWriterTest, SmallColourStepsStayWithinTheFuzz) {
  TempStorage storage;
  const std::string path = "/html5_persistent/fuzz.gif";
  GifVideoWriter writer(path);
  ASSERT_EQ(writer.Init(), 0);
  const uint32_t written[] = {0x646464, 0x676264, 0xa028c8};
  for (int i = 0; i < 3; ++i) {
    AVFramePtr frame = MakePicture(1000 + 125 * i, written[i], written[i]);
    ASSERT_EQ(writer.WriteVideoFrame(frame.get()), 0);
  }
  ASSERT_EQ(writer.Close(), 0);
  const std::string host = storage.Host(path);
  ASSERT_EQ(CountVideoFrames(host), 3);
  const uint32_t shown[] = {0x646464, 0x646464, 0xa028c8};
  const auto frames = DecodeFrames(host, kWidth, kHeight);
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const uint32_t pixel = frames[i].At(kWidth / 2, kHeight / 2);
    EXPECT_EQ(pixel, shown[i]) << "frame " << i << " " << std::hex << pixel;
    EXPECT_TRUE(ColorNear(pixel, written[i], 5)) << "frame " << i;
  }
}

// The export is a GIF export: the name's extension does not choose another format.
TEST(GifVideoWriterTest, WritesAGifWhateverTheFileName) {
  TempStorage storage;
  const std::string path = "/html5_temporary/out.png";
  GifVideoWriter writer(path);
  ASSERT_EQ(writer.Init(), 0);
  AVFramePtr frame = MakePicture(1000, 0xff0000, 0x0000ff);
  ASSERT_EQ(writer.WriteVideoFrame(frame.get()), 0);
  ASSERT_EQ(writer.Close(), 0);
  EXPECT_EQ(velmora_test::Probe(storage.Host(path))["format"]["format_name"].asString(), "gif");
}

TEST(GifVideoWriterTest, ReportsItsFormatsAndIgnoresAudio) {
  std::unique_ptr<velmora::VideoWriter> writer(new GifVideoWriter("/html5_temporary/a.gif"));
  EXPECT_EQ(writer->Init(), 0);
  EXPECT_EQ(writer->pixel_format(), AV_PIX_FMT_RGB24);
  EXPECT_EQ(av_cmp_q(writer->time_base(), AVRational{1, 1000}), 0);
  EXPECT_EQ(av_cmp_q(writer->audio_time_base(), AVRational{1, 1000}), 0);
  EXPECT_FALSE(writer->IsAudioEnabled());
  EXPECT_EQ(writer->sample_rate(), 0);
  EXPECT_EQ(writer->sample_format(), AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(writer->channel_layout(), static_cast<uint64_t>(AV_CH_LAYOUT_STEREO));
  EXPECT_EQ(writer->channels(), 2);
  EXPECT_EQ(writer->frame_size(), 1024);

  AVFramePtr audio(av_frame_alloc());
  audio->pts = 5000;
  EXPECT_EQ(writer->WriteAudioFrame(audio.get()), 0);
  EXPECT_EQ(writer->audio_time(), 0);
  EXPECT_EQ(writer->video_time(), 0);
}

TEST(GifVideoWriterTest, FailuresPrintTheirTextAndWriteNoFile) {
  struct FailureCase {
    const char* name;
    const char* path;
    bool write_picture;
    const char* expected_error;
  };
  const FailureCase cases[] = {
      {"no picture kept", "/html5_temporary/empty.gif", false,
       "GifVideoWriter.close: no picture to write\n"},
      {"path outside the storage", "/tmp/velmora-gif-outside.gif", true,
       "GifVideoWriter.close: unable to open image `/tmp/velmora-gif-outside.gif': "
       "Permission denied\n"},
      {"relative path", "out.gif", true,
       "GifVideoWriter.close: unable to open image `out.gif': Permission denied\n"},
      {"ImageMagick command form", "|touch /tmp/velmora-gif-pipe", true,
       "GifVideoWriter.close: unable to open image `|touch /tmp/velmora-gif-pipe': "
       "Permission denied\n"},
      // Allowed, but the file cannot be created.
      {"missing directory", "/html5_temporary/missing/out.gif", true,
       "GifVideoWriter.close: unable to open image `/html5_temporary/missing/out.gif': "
       "No such file or directory\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    GifVideoWriter writer(c.path);
    ASSERT_EQ(writer.Init(), 0);
    if (c.write_picture) {
      AVFramePtr frame = MakePicture(1000, 0xff0000, 0x00ff00);
      ASSERT_EQ(writer.WriteVideoFrame(frame.get()), 0);
    }
    FdCapture err(2);
    EXPECT_EQ(writer.Close(), -1);
    const std::string text = err.Finish();
    EXPECT_EQ(text, c.expected_error);
    if (c.path[0] == '/' && std::string(c.path).rfind("/html5_", 0) == 0) {
      EXPECT_FALSE(Exists(storage.Host(c.path)));
    } else {
      EXPECT_FALSE(Exists(c.path));
    }
  }
  EXPECT_FALSE(Exists("/tmp/velmora-gif-pipe"));
}

// A picture that cannot be copied fails its write and is not kept; later pictures still are.
TEST(GifVideoWriterTest, APictureWithoutPixelsFailsAndIsNotKept) {
  TempStorage storage;
  const std::string path = "/html5_temporary/out.gif";
  GifVideoWriter writer(path);
  ASSERT_EQ(writer.Init(), 0);
  AVFramePtr first = MakePicture(1000, 0xff0000, 0xff0000);
  ASSERT_EQ(writer.WriteVideoFrame(first.get()), 0);

  AVFramePtr empty = MakePicture(2000, 0, 0, 0, 0);
  FdCapture err(2);
  EXPECT_EQ(writer.WriteVideoFrame(empty.get()), -1);
  // FFmpeg names the invalid size first.
  const std::string text = err.Finish();
  const std::string expected = "gifwriter: failed to determine buffer size\n";
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
  EXPECT_EQ(writer.video_time(), 1000);

  AVFramePtr last = MakePicture(2500, 0x0000ff, 0x0000ff);
  ASSERT_EQ(writer.WriteVideoFrame(last.get()), 0);
  ASSERT_EQ(writer.Close(), 0);
  const std::string host = storage.Host(path);
  EXPECT_EQ(CountVideoFrames(host), 2);
  EXPECT_EQ(Delays(host), (std::vector<int>{150, 12}));
}

// A GIF frame's delay holds at most 65535 hundredths. A picture that shows longer is repeated
// with its time shared out over the copies: the animation keeps its length and every frame the
// picture, instead of a delay that wraps to a few seconds.
TEST(GifVideoWriterTest, PicturesThatShowLongerThanADelayHoldsAreRepeated) {
  struct Case {
    const char* name;
    int64_t interval_ms;  // between the two pictures; the second shows for 125 ms
    std::vector<int> delays;
  } cases[] = {
      {"as long as a delay holds", 655350, {65535, 12}},
      {"one hundredth longer", 655360, {32768, 32768, 12}},
      {"700 s", 700000, {35000, 35000, 12}},
      {"2000 s", 2000000, {50000, 50000, 50000, 50000, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    const std::string path = "/html5_temporary/out.gif";
    GifVideoWriter writer(path);
    ASSERT_EQ(writer.Init(), 0);
    ASSERT_EQ(writer.Open(kWidth, kHeight, 0), 0);
    for (int i = 0; i < 2; ++i) {
      AVFramePtr frame = MakePicture(1000 + i * c.interval_ms, PaletteColor(i), 0x808080);
      ASSERT_EQ(writer.WriteVideoFrame(frame.get()), 0);
    }
    ASSERT_EQ(writer.Close(), 0);

    const std::string host = storage.Host(path);
    EXPECT_EQ(Delays(host), c.delays);
    const auto frames = DecodeFrames(host, kWidth, kHeight);
    ASSERT_EQ(frames.size(), c.delays.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const uint32_t expected = PaletteColor(i + 1 < frames.size() ? 0 : 1);
      EXPECT_TRUE(ColorNear(frames[i].At(1, 1), expected, 5)) << "frame " << i;
    }
  }
}

}  // namespace
