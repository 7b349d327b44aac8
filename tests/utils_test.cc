// The pipeline's small helpers: FFmpeg error texts, the metadata probe (on files made with the
// ffmpeg command) and the I420 box copy with its assertions.
#include "utils.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <Magick++.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "support/media_fixture.h"

namespace {

using velmora::ReadMetadata;
using velmora::VideoMetadata;
using velmora_test::FdCapture;
using velmora_test::RunCommand;
using velmora_test::ShellQuote;
using velmora_test::TempStorage;

// The libraries' own log lines would mix with the texts checked on standard error.
class QuietLibraries : public ::testing::Environment {
 public:
  void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
};
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietLibraries);

TEST(AvErrorTest, TextsAndReportLine) {
  EXPECT_EQ(velmora::AvErrorString(AVERROR_EOF), "End of file");
  EXPECT_EQ(velmora::AvErrorString(-123456789), "Error number -123456789 occurred");

  FdCapture err(2);
  velmora::LogAvError("Failed to read metadata", AVERROR_INVALIDDATA);
  EXPECT_EQ(err.Finish(),
            "Failed to read metadata : Invalid data found when processing input (-1094995529)\n");
}

// Makes a media file in the storage with the ffmpeg command; `args` are its inputs and options.
void MakeMedia(const TempStorage& storage, const std::string& page_path, const std::string& args) {
  int status = -1;
  const std::string out = RunCommand(
      "ffmpeg -nostdin -v error -y " + args + " " + ShellQuote(storage.Host(page_path)) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
}

struct MetadataCase {
  const char* name;
  const char* page_path;
  const char* ffmpeg_args;
  VideoMetadata expected;
};

TEST(ReadMetadataTest, ReportsWhatTheHeaderStates) {
  const std::vector<MetadataCase> cases = {
      {"video and audio",
       "/html5_persistent/av.mkv",
       "-f lavfi -i testsrc=size=640x480:rate=25:duration=1 -f lavfi -i sine=duration=1 "
       "-c:v mpeg4 -c:a pcm_s16le",
       {1000, 1, 1, 640, 480}},
      {"two video streams: the last one's size",
       "/html5_persistent/two.mkv",
       "-f lavfi -i testsrc=size=640x480:rate=25:duration=1 "
       "-f lavfi -i testsrc=size=320x240:rate=25:duration=1 -map 0 -map 1 -c:v mpeg4",
       {1000, 2, 0, 320, 240}},
      // 592587 samples at 48000 Hz: the header states 12345563 microseconds, which is 12345 ms
      // truncated (rounding would give 12346).
      {"audio only, duration truncated",
       "/html5_persistent/tone.mov",
       "-f lavfi -i sine=sample_rate=48000 -af atrim=end_sample=592587 -c:a pcm_s16le "
       "-movie_timescale 1000000",
       {12345, 0, 1, 0, 0}},
  };
  TempStorage storage;
  for (const MetadataCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeMedia(storage, c.page_path, c.ffmpeg_args);
    const boost::optional<VideoMetadata> metadata = ReadMetadata(c.page_path);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->duration_ms, c.expected.duration_ms);
    EXPECT_EQ(metadata->video_streams, c.expected.video_streams);
    EXPECT_EQ(metadata->audio_streams, c.expected.audio_streams);
    EXPECT_EQ(metadata->width, c.expected.width);
    EXPECT_EQ(metadata->height, c.expected.height);
  }
}

// A WebM written to a pipe (as a live recorder writes it) has no duration in its header.
TEST(ReadMetadataTest, HeaderWithoutDurationGivesZero) {
  TempStorage storage;
  int status = -1;
  RunCommand(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
      "-c:v libvpx -f webm - > " +
          ShellQuote(storage.Host("/html5_persistent/live.webm")),
      &status);
  ASSERT_EQ(status, 0);
  const boost::optional<VideoMetadata> metadata = ReadMetadata("/html5_persistent/live.webm");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->duration_ms, 0);
  EXPECT_EQ(metadata->video_streams, 1);
  EXPECT_EQ(metadata->width, 160);
}

TEST(ReadMetadataTest, UnreadableFilesGiveNoResultAndOneLine) {
  TempStorage storage;
  {
    std::ofstream junk(storage.Host("/html5_persistent/junk.webm"));
    junk << "this is not a media file";
  }
  struct Case {
    std::string path;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"/html5_persistent/missing.webm",
       "Failed to read metadata : No such file or directory (-2)\n"},
      {"/html5_persistent/junk.webm",
       "Failed to read metadata : Invalid data found when processing input (-1094995529)\n"},
      // Outside the page's storage: refused before FFmpeg sees it.
      {"/html5_persistent/../../etc/passwd", "Failed to read metadata : Permission denied (-13)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FdCapture err(2);
    const boost::optional<VideoMetadata> metadata = ReadMetadata(c.path);
    const std::string text = err.Finish();
    EXPECT_FALSE(metadata);
    EXPECT_EQ(text, c.line);
  }
}

// A playlist stored under a media file's name would make FFmpeg read the files it lists, wherever
// they are: the probe opens self-contained containers only, so nothing outside the storage is read.
TEST(ReadMetadataTest, PlaylistsNamingOutsideFilesAreRefused) {
  TempStorage storage;
  velmora_test::TempDir outside;
  const std::string segment = outside.path() + "/outside.ts";
  int status = -1;
  RunCommand(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
      "-c:v mpeg2video " +
          ShellQuote(segment),
      &status);
  ASSERT_EQ(status, 0);
  {
    std::ofstream playlist(storage.Host("/html5_persistent/in.webm"));
    playlist << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n"
             << segment << "\n#EXT-X-ENDLIST\n";
  }
  FdCapture err(2);
  const boost::optional<VideoMetadata> metadata = ReadMetadata("/html5_persistent/in.webm");
  const std::string text = err.Finish();
  EXPECT_FALSE(metadata);
  EXPECT_NE(text.find("Failed to read metadata : "), std::string::npos) << text;

  // A self-contained container keeps working.
  MakeMedia(storage, "/html5_persistent/ok.webm",
            "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v libvpx");
  EXPECT_TRUE(ReadMetadata("/html5_persistent/ok.webm"));
}

// An I420 picture whose Y bytes are 0, 1, 2, ..., U bytes 100, 101, ... and V bytes 200, ...
std::vector<uint8_t> NumberedPicture(int width, int height) {
  const int luma = width * height;
  const int chroma = luma / 4;
  std::vector<uint8_t> picture(luma + 2 * chroma);
  for (int i = 0; i < luma; ++i) picture[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < chroma; ++i) {
    picture[luma + i] = static_cast<uint8_t>(100 + i);
    picture[luma + chroma + i] = static_cast<uint8_t>(200 + i);
  }
  return picture;
}

constexpr uint8_t kUntouched = 0xee;

// A picture beyond ImageMagick's memory limit lives in a temporary file: inside the storage's
// temporary area, not in the directory the environment names for temporary files, and gone
// once the picture is. The memory limit is lowered for the test so that a small picture will do.
TEST(MagickLimitsTest, TemporaryFilesStayInTheStorage) {
  TempStorage storage;
  velmora_test::TempDir machine_tmp;
  setenv("TMPDIR", machine_tmp.path().c_str(), 1);
  setenv("MAGICK_TEMPORARY_PATH", machine_tmp.path().c_str(), 1);
  velmora::EnsureMagickInitialized();
  EXPECT_EQ(MagickCore::GetMagickResourceLimit(MagickCore::MemoryResource),
            velmora::kMagickMemoryLimit);
  EXPECT_EQ(MagickCore::GetMagickResourceLimit(MagickCore::DiskResource),
            velmora::kMagickDiskLimit);
  Magick::ResourceLimits::memory(1 << 20);
  const std::filesystem::path area = storage.Host("/html5_temporary");
  {
    const Magick::Image picture(Magick::Geometry(1000, 1000), Magick::Color("red"));
    EXPECT_EQ(picture.pixelColor(999, 999), Magick::Color("red"));
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(area)) {
      EXPECT_EQ(entry.path().filename().string().rfind("magick-", 0), 0u) << entry.path();
      ++files;
    }
    EXPECT_GE(files, 1);
  }
  velmora::SetMagickLimits();
  unsetenv("TMPDIR");
  unsetenv("MAGICK_TEMPORARY_PATH");
  EXPECT_TRUE(std::filesystem::is_empty(area));
  EXPECT_TRUE(std::filesystem::is_empty(machine_tmp.path()));
}

TEST(CopyRectYuvTest, CopiesTheBoxAndNothingElse) {
  const std::vector<uint8_t> src = NumberedPicture(8, 8);
  std::vector<uint8_t> dst(4 * 4 * 3 / 2, kUntouched);
  velmora::utils::CopyRectYuv(src.data(), 8, 8, dst.data(), 4, 4, 2, 2, 4, 2, 0, 0);
  const uint8_t E = kUntouched;
  const std::vector<uint8_t> expected = {
      18,  19,  20, 21,  // luma row 2 of the source, columns 2 to 5
      26,  27,  28, 29,  // luma row 3
      E,   E,   E,  E,   //
      E,   E,   E,  E,   //
      105, 106, E,  E,   // U row 1, columns 1 and 2
      205, 206, E,  E,   // V row 1, columns 1 and 2
  };
  EXPECT_EQ(dst, expected);
  EXPECT_EQ(src, NumberedPicture(8, 8));
}

TEST(CopyRectYuvTest, OddDestinationColumn) {
  const std::vector<uint8_t> src = NumberedPicture(4, 4);
  std::vector<uint8_t> dst(6 * 4 * 3 / 2, kUntouched);
  velmora::utils::CopyRectYuv(src.data(), 4, 4, dst.data(), 6, 4, 2, 2, 2, 2, 3, 1);
  const uint8_t E = kUntouched;
  const std::vector<uint8_t> expected = {
      E, E,   E, E,  E,  E,  //
      E, E,   E, 10, 11, E,  // luma at row 1, column 3
      E, E,   E, 14, 15, E,  //
      E, E,   E, E,  E,  E,  //
      E, 103, E,  // U (3 x 2): the source's U at (1, 1) on row 1 / 2 = 0, column 3 / 2 = 1
      E, E,   E,  //
      E, 203, E,  // V likewise
      E, E,   E,  //
  };
  EXPECT_EQ(dst, expected);
}

TEST(CopyRectYuvTest, EmptyBoxCopiesNothing) {
  const std::vector<uint8_t> src = NumberedPicture(4, 4);
  std::vector<uint8_t> dst(4 * 4 * 3 / 2, kUntouched);
  velmora::utils::CopyRectYuv(src.data(), 4, 4, dst.data(), 4, 4, 0, 0, 0, 2, 0, 0);
  velmora::utils::CopyRectYuv(src.data(), 4, 4, dst.data(), 4, 4, 0, 0, 2, 0, 0, 0);
  EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), kUntouched));
}

std::string EscapeRegex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

TEST(CopyRectYuvDeathTest, AssertionsNameTheBrokenBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> src(8 * 8 * 3 / 2);
  std::vector<uint8_t> dst(8 * 8 * 3 / 2);
  struct Case {
    int box_left, box_top, box_width, box_height, dst_left, dst_top;
    const char* expression;
  };
  const Case cases[] = {
      {0, 0, 3, 2, 0, 0,
       "src_width % 2 == 0 && src_height % 2 == 0 && dst_width % 2 == 0 && dst_height % 2 == 0 "
       "&& box_left % 2 == 0 && box_top % 2 == 0 && box_width % 2 == 0 && box_height % 2 == 0"},
      {4, 0, 6, 2, 0, 0, "box_left + box_width <= src_width"},
      {0, 6, 2, 4, 0, 0, "box_top + box_height <= src_height"},
      {0, 0, 4, 2, 5, 0, "dst_left + box_width <= dst_width"},
      {0, 0, 2, 4, 0, 5, "dst_top + box_height <= dst_height"},
      {0, 0, 2, 2, -1, 0,
       "box_left >= 0 && box_top >= 0 && box_width >= 0 && box_height >= 0 && dst_left >= 0 && "
       "dst_top >= 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_DEATH(
        velmora::utils::CopyRectYuv(src.data(), 8, 8, dst.data(), 8, 8, c.box_left, c.box_top,
                                    c.box_width, c.box_height, c.dst_left, c.dst_top),
        EscapeRegex(c.expression));
  }
}

}  // namespace
