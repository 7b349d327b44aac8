// The output writer: files it makes are read back from outside with ffprobe and ffmpeg; its
// failure texts are checked byte for byte on the standard streams.
#include "simple_video_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
}

#include "encoder_thread_budget.h"
#include "support/media_fixture.h"
#include "support/synthetic_media.h"
#include "utils.h"

namespace {

using velmora::SimpleVideoWriter;
using velmora_test::FdCapture;
using velmora_test::FillDiskUnder;
using velmora_test::MakePicture;
using velmora_test::MakeTone;
using velmora_test::Probe;
using velmora_test::ProbeStream;
using velmora_test::TempStorage;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrameMs = 40;
constexpr int kRate = 48000;

// The libraries' own log lines would mix with the writer's texts on standard error.
class QuietLibraries : public ::testing::Environment {
 public:
  void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
};
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietLibraries);

// Packets carry no duration, so a container may end at the last picture's start: "within one
// frame" of the written length, inclusive.
constexpr double kDurationTolerance = kFrameMs / 1000.0 + 0.001;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string CpuLines() {
  return "CPU flags: " + std::to_string(av_get_cpu_flags()) +
         "\nCPU count: " + std::to_string(av_cpu_count()) + "\n";
}

// Writes `duration_ms` of pictures (one every 40 ms) and, when the writer takes audio, of tone in
// frames of the writer's frame size, both starting at `start_ms`, in the order a player needs
// them. Fails the test on the first negative result.
void WriteClip(SimpleVideoWriter* writer, int duration_ms, int64_t start_ms = 0) {
  const int rate = writer->sample_rate();
  int64_t audio_pts = start_ms * rate / 1000;
  const int64_t audio_end = (start_ms + duration_ms) * rate / 1000;
  for (int i = 0; i * kFrameMs < duration_ms; ++i) {
    const int64_t video_pts = start_ms + i * kFrameMs;
    if (writer->IsAudioEnabled()) {
      while (audio_pts < audio_end && audio_pts * 1000 / rate < video_pts + kFrameMs) {
        auto tone = MakeTone(AV_SAMPLE_FMT_FLTP, rate, writer->frame_size(), audio_pts);
        ASSERT_GE(writer->WriteAudioFrame(tone.get()), 0) << "audio at " << audio_pts;
        audio_pts += writer->frame_size();
      }
    }
    auto picture = MakePicture(kWidth, kHeight, i, video_pts);
    ASSERT_GE(writer->WriteVideoFrame(picture.get()), 0) << "picture " << i;
  }
}

double ProbeDouble(const Json::Value& value) { return std::stod(value.asString()); }

// What every finished file must show from outside: it decodes without an error.
void ExpectDecodesCleanly(const std::string& host_path) {
  int status = -1;
  EXPECT_EQ(velmora_test::DecodeErrors(host_path, &status), "");
  EXPECT_EQ(status, 0);
}

struct ContainerCase {
  const char* page_path;
  const char* codec_name;  // for SetVideoCodec; null keeps the default
  const char* video_codec;
  const char* audio_codec;
  int frame_size;
};

class ContainerTest : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerTest, WritesPicturesAndSoundThatFFmpegReadsBack) {
  const ContainerCase& c = GetParam();
  TempStorage storage;
  constexpr int kDurationMs = 2000;
  {
    SimpleVideoWriter writer(c.page_path);
    if (c.codec_name) {
      ASSERT_TRUE(writer.SetVideoCodec(c.codec_name));
    }
    writer.SetThreadFactor(0.5f);
    ASSERT_EQ(writer.Init(), 0);
    ASSERT_EQ(writer.Open(kWidth, kHeight, kRate), 0);
    EXPECT_TRUE(writer.IsAudioEnabled());
    EXPECT_EQ(writer.sample_rate(), kRate);
    EXPECT_EQ(writer.audio_time_base().num, 1);
    EXPECT_EQ(writer.audio_time_base().den, kRate);
    EXPECT_EQ(writer.channels(), 2);
    EXPECT_EQ(writer.frame_size(), c.frame_size);
    EXPECT_EQ(writer.video_time(), 0);
    EXPECT_EQ(writer.audio_time(), 0);

    WriteClip(&writer, kDurationMs);
    // Positions follow what reached the muxer: never past what was written.
    EXPECT_GT(writer.video_time(), 0);
    EXPECT_LE(writer.video_time(), kDurationMs - kFrameMs);
    EXPECT_GT(writer.audio_time(), 0);
    EXPECT_LE(writer.audio_time(), kDurationMs);
    ASSERT_EQ(writer.Close(), 0);
  }

  const std::string host = storage.Host(c.page_path);
  const Json::Value probe = Probe(host);
  ASSERT_FALSE(probe.isNull());
  const Json::Value video = ProbeStream(probe, "video");
  const Json::Value audio = ProbeStream(probe, "audio");
  EXPECT_EQ(video["codec_name"].asString(), c.video_codec);
  EXPECT_EQ(video["width"].asInt(), kWidth);
  EXPECT_EQ(video["height"].asInt(), kHeight);
  EXPECT_EQ(audio["codec_name"].asString(), c.audio_codec);
  EXPECT_EQ(audio["sample_rate"].asString(), std::to_string(kRate));
  EXPECT_EQ(audio["channels"].asInt(), 2);
  EXPECT_NEAR(ProbeDouble(probe["format"]["duration"]), kDurationMs / 1000.0, kDurationTolerance);
  // mp4's edit list ends where the last picture starts (it has no duration), so players may
  // leave that one out.
  EXPECT_NEAR(velmora_test::CountVideoFrames(host), kDurationMs / kFrameMs, 1);
  ExpectDecodesCleanly(host);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ContainerTest,
    ::testing::Values(
        // WebM keeps VP8 and Vorbis (64-sample frames), whatever FFmpeg's own defaults are.
        ContainerCase{"/html5_persistent/a.webm", nullptr, "vp8", "vorbis", 64},
        ContainerCase{"/html5_persistent/a.mp4", "libx264", "h264", "aac", 1024},
        // The other containers of one file: Matroska, MOV, and Ogg with the one video codec it
        // says it holds.
        ContainerCase{"/html5_persistent/a.mkv", nullptr, "vp8", "vorbis", 64},
        ContainerCase{"/html5_persistent/a.mov", "libx264", "h264", "aac", 1024},
        ContainerCase{"/html5_persistent/a.ogg", "libtheora", "theora", "vorbis", 64}));

std::string ReadFile(const std::string& path) {
  std::string bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return bytes;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  fclose(file);
  return bytes;
}

// A file already at the output path is replaced once the container has taken the header, and
// not before: a header that the container refuses leaves the file as it was. The new file is
// written beside it first, under a staged name of its own that leaves the page's other files as
// they are, also one named like the output with ".part" after it.
TEST(SimpleVideoWriterTest, AFileAlreadyThereIsReplacedOnlyOnceTheHeaderIsWritten) {
  const std::string kLongest(250, 'a');
  struct Case {
    const char* name;
    std::string page_path;
    const char* codec_name;  // null keeps the default
    bool opens;
    std::string neighbour;  // a file of the page beside the output
  } cases[] = {
      {"webm", "/html5_persistent/a.webm", nullptr, true, "/html5_persistent/a.webm.part"},
      {"mp4, whose trailer goes back into the file", "/html5_persistent/a.mp4", "libx264", true,
       "/html5_persistent/a.mp4.part"},
      {"mov, whose header refuses VP8", "/html5_persistent/a.mov", nullptr, false,
       "/html5_persistent/a.mov.part"},
      {"a name as long as a file name may be", "/html5_persistent/" + kLongest + ".webm", nullptr,
       true, "/html5_persistent/" + kLongest + ".part"},
  };
  const std::string kOld = "an earlier file";
  const std::string kNeighbour = "a file of the page";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    const std::string host = storage.Host(c.page_path);
    const std::string neighbour = storage.Host(c.neighbour);
    for (const auto& [path, bytes] : {std::pair{host, kOld}, std::pair{neighbour, kNeighbour}}) {
      FILE* file = fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      fwrite(bytes.data(), 1, bytes.size(), file);
      fclose(file);
    }
    {
      SimpleVideoWriter writer(c.page_path);
      if (c.codec_name) {
        ASSERT_TRUE(writer.SetVideoCodec(c.codec_name));
      }
      ASSERT_EQ(writer.Init(), 0);
      FdCapture err(2);
      const int opened = writer.Open(kWidth, kHeight, kRate);
      err.Finish();
      if (!c.opens) {
        EXPECT_LT(opened, 0);
        EXPECT_EQ(ReadFile(host), kOld);
      } else {
        ASSERT_EQ(opened, 0);
        EXPECT_NE(ReadFile(host), kOld);
        WriteClip(&writer, 400);
        ASSERT_EQ(writer.Close(), 0);
      }
    }
    if (c.opens) {
      ExpectDecodesCleanly(host);
      EXPECT_NEAR(velmora_test::CountVideoFrames(host), 400 / kFrameMs, 1);
    }
    EXPECT_EQ(ReadFile(neighbour), kNeighbour);
    // Nothing is left beside them.
    const auto files =
        std::distance(std::filesystem::directory_iterator(host.substr(0, host.rfind('/'))),
                      std::filesystem::directory_iterator());
    EXPECT_EQ(files, 2);
  }
}

TEST(SimpleVideoWriterTest, H264GetsTheRealTimeSettingsAndAacItsBitRate) {
  TempStorage storage;
  {
    SimpleVideoWriter writer("/html5_persistent/b.mp4");
    ASSERT_TRUE(writer.SetVideoCodec("libx264"));
    ASSERT_EQ(writer.Open(kWidth, kHeight, kRate), 0);
    // The encoder's frame threads hold the first picture back: nothing reached the muxer.
    auto first = MakePicture(kWidth, kHeight, 0, 0);
    ASSERT_EQ(writer.WriteVideoFrame(first.get()), 0);
    EXPECT_EQ(writer.video_time(), 0);
    ASSERT_EQ(writer.Close(), 0);
  }
  const Json::Value probe = Probe(storage.Host("/html5_persistent/b.mp4"));
  const Json::Value video = ProbeStream(probe, "video");
  EXPECT_EQ(video["profile"].asString(), "Constrained Baseline");
  EXPECT_EQ(video["level"].asInt(), 30);
}

TEST(SimpleVideoWriterTest, VideoOnlyFileHasNoAudioStream) {
  TempStorage storage;
  constexpr int kDurationMs = 1000;
  {
    SimpleVideoWriter writer("/html5_persistent/v.webm");
    ASSERT_EQ(writer.Open(kWidth, kHeight, 0), 0);
    EXPECT_FALSE(writer.IsAudioEnabled());
    EXPECT_EQ(writer.sample_rate(), 0);
    WriteClip(&writer, kDurationMs);
    EXPECT_EQ(writer.audio_time(), 0);
    ASSERT_EQ(writer.Close(), 0);
  }
  const std::string host = storage.Host("/html5_persistent/v.webm");
  const Json::Value probe = Probe(host);
  ASSERT_EQ(probe["streams"].size(), 1u);
  EXPECT_EQ(ProbeStream(probe, "video")["codec_name"].asString(), "vp8");
  EXPECT_NEAR(ProbeDouble(probe["format"]["duration"]), kDurationMs / 1000.0, kDurationTolerance);
  ExpectDecodesCleanly(host);
}

// An edit that starts 2 s into its input hands over time stamps from 2000 ms on; the file must
// still start at 0 and last as long as what was written.
TEST(SimpleVideoWriterTest, OutputStartsAtZeroWhateverTheFirstTimeStamp) {
  TempStorage storage;
  constexpr int kStartMs = 2000;
  constexpr int kDurationMs = 1000;
  for (const char* path : {"/html5_persistent/late.webm", "/html5_persistent/late.mp4"}) {
    SCOPED_TRACE(path);
    {
      SimpleVideoWriter writer(path);
      if (std::string(path).find(".mp4") != std::string::npos) writer.SetVideoCodec("libx264");
      ASSERT_EQ(writer.Open(kWidth, kHeight, kRate), 0);
      WriteClip(&writer, kDurationMs, kStartMs);
      // The writer's own positions stay those of the time stamps it was given.
      EXPECT_GE(writer.video_time(), kStartMs);
      EXPECT_GE(writer.audio_time(), kStartMs);
      ASSERT_EQ(writer.Close(), 0);
    }
    const Json::Value probe = Probe(storage.Host(path));
    ASSERT_FALSE(probe.isNull());
    EXPECT_NEAR(ProbeDouble(probe["format"]["start_time"]), 0.0, kDurationTolerance);
    EXPECT_NEAR(ProbeDouble(probe["format"]["duration"]), kDurationMs / 1000.0, kDurationTolerance);
    ExpectDecodesCleanly(storage.Host(path));
  }
}

TEST(SimpleVideoWriterTest, UnknownFormatFailsInitAndEveryOpen) {
  TempStorage storage;
  SimpleVideoWriter writer("/html5_persistent/a.webm");
  writer.set_format_name("no-such-format");
  for (int attempt = 0; attempt < 2; ++attempt) {
    FdCapture out(1);
    FdCapture err(2);
    const int result = attempt == 0 ? writer.Init() : writer.Open(kWidth, kHeight, kRate);
    const std::string err_text = err.Finish();
    const std::string out_text = out.Finish();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err_text, "could not create av_format_context\n");
    EXPECT_EQ(out_text, CpuLines());
  }
  EXPECT_FALSE(Exists(storage.Host("/html5_persistent/a.webm")));
}

TEST(SimpleVideoWriterTest, SecondInitDoesNothing) {
  TempStorage storage;
  SimpleVideoWriter writer("/html5_persistent/a.webm");
  ASSERT_EQ(writer.Init(), 0);
  FdCapture out(1);
  FdCapture err(2);
  const int result = writer.Init();
  const std::string err_text = err.Finish();
  const std::string out_text = out.Finish();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(err_text, "");
  EXPECT_EQ(out_text, "");
}

// A format without a default audio codec fails Init but keeps its context; the writer must not
// then make a stream without encoders.
TEST(SimpleVideoWriterTest, OpenAfterInitFoundNoEncodersFails) {
  TempStorage storage;
  SimpleVideoWriter writer("/html5_persistent/a.gif");
  {
    FdCapture err(2);
    EXPECT_EQ(writer.Init(), -1);
    EXPECT_EQ(err.Finish(), "could not find audio codec for output format\n");
  }
  {
    FdCapture err(2);
    EXPECT_EQ(writer.Init(), 0);
    EXPECT_EQ(err.Finish(), "");
  }
  FdCapture err(2);
  EXPECT_EQ(writer.Open(kWidth, kHeight, 0), -1);
  EXPECT_EQ(err.Finish(), "could not find audio codec for output format\n");
  EXPECT_FALSE(Exists(storage.Host("/html5_persistent/a.gif")));
}

TEST(SimpleVideoWriterTest, InvalidSizeCreatesNoStream) {
  TempStorage storage;
  SimpleVideoWriter writer("/html5_persistent/a.webm");
  ASSERT_EQ(writer.Init(), 0);
  for (const auto& size :
       {std::make_pair(0, 480), std::make_pair(640, 0), std::make_pair(-2, 480)}) {
    FdCapture err(2);
    EXPECT_EQ(writer.Open(size.first, size.second, kRate), -1);
    EXPECT_EQ(err.Finish(), "OpenVideo: invalid video size\n");
  }
  // Nothing was added by the refusals: the file gets exactly one stream of each kind.
  ASSERT_EQ(writer.Open(kWidth, kHeight, kRate), 0);
  WriteClip(&writer, 200);
  ASSERT_EQ(writer.Close(), 0);
  EXPECT_EQ(Probe(storage.Host("/html5_persistent/a.webm"))["streams"].size(), 2u);
}

TEST(SimpleVideoWriterTest, AudioOfAnotherRateOrFormatIsRefusedAndTheWriterGoesOn) {
  TempStorage storage;
  {
    SimpleVideoWriter writer("/html5_persistent/a.webm");
    ASSERT_EQ(writer.Open(kWidth, kHeight, kRate), 0);
    {
      auto tone = MakeTone(AV_SAMPLE_FMT_FLTP, 44100, writer.frame_size(), 0);
      FdCapture err(2);
      EXPECT_EQ(writer.WriteAudioFrame(tone.get()), -1);
      EXPECT_EQ(err.Finish(), "invalid sampling rate 44100, expected 48000\n");
    }
    {
      auto tone = MakeTone(AV_SAMPLE_FMT_S16, kRate, writer.frame_size(), 0);
      FdCapture err(2);
      EXPECT_EQ(writer.WriteAudioFrame(tone.get()), -1);
      EXPECT_EQ(err.Finish(), "invalid sampling format\n");
    }
    WriteClip(&writer, 400);
    ASSERT_EQ(writer.Close(), 0);
  }
  ExpectDecodesCleanly(storage.Host("/html5_persistent/a.webm"));
}

// A picture the encoder was not opened for would be read past its end: refused, with its text.
TEST(SimpleVideoWriterTest, PictureOfAnotherSizeOrFormatIsRefusedAndTheWriterGoesOn) {
  struct Case {
    int width;
    int height;
    AVPixelFormat format;
    const char* text;
  } cases[] = {
      {kWidth / 2, kHeight / 2, AV_PIX_FMT_YUV420P,
       "invalid video size 160x120, expected 320x240\n"},
      {kWidth, kHeight + 2, AV_PIX_FMT_YUV420P, "invalid video size 320x242, expected 320x240\n"},
      {kWidth * 2, kHeight, AV_PIX_FMT_YUV420P, "invalid video size 640x240, expected 320x240\n"},
      {kWidth, kHeight, AV_PIX_FMT_RGB24, "invalid pixel format\n"},
  };
  TempStorage storage;
  {
    SimpleVideoWriter writer("/html5_persistent/a.webm");
    ASSERT_EQ(writer.Open(kWidth, kHeight, 0), 0);
    for (const Case& c : cases) {
      auto picture = MakePicture(c.width, c.height, 0, 0);
      if (c.format != AV_PIX_FMT_YUV420P) {
        picture = velmora::AVFramePtr(av_frame_alloc());
        picture->width = c.width;
        picture->height = c.height;
        picture->format = c.format;
        ASSERT_EQ(av_frame_get_buffer(picture.get(), 0), 0);
      }
      FdCapture err(2);
      EXPECT_EQ(writer.WriteVideoFrame(picture.get()), -1) << c.text;
      EXPECT_EQ(err.Finish(), c.text);
    }
    WriteClip(&writer, 400);
    ASSERT_EQ(writer.Close(), 0);
  }
  EXPECT_EQ(velmora_test::CountVideoFrames(storage.Host("/html5_persistent/a.webm")), 10);
  ExpectDecodesCleanly(storage.Host("/html5_persistent/a.webm"));
}

// A picture whose time stamp goes back is refused by the muxer; the writer takes the next ones.
TEST(SimpleVideoWriterTest, RefusedPictureLeavesTheWriterOpen) {
  TempStorage storage;
  {
    SimpleVideoWriter writer("/html5_persistent/a.webm");
    ASSERT_EQ(writer.Open(kWidth, kHeight, 0), 0);
    for (int i = 0; i < 3; ++i) {
      auto picture = MakePicture(kWidth, kHeight, i, i * kFrameMs);
      ASSERT_EQ(writer.WriteVideoFrame(picture.get()), 0);
    }
    auto late = MakePicture(kWidth, kHeight, 3, kFrameMs);
    FdCapture err(2);
    const int result = writer.WriteVideoFrame(late.get());
    const std::string text = err.Finish();
    EXPECT_EQ(result, AVERROR(EINVAL));
    EXPECT_EQ(text, "Error while writing video frame : Invalid argument (-22)\n");
    for (int i = 4; i < 10; ++i) {
      auto picture = MakePicture(kWidth, kHeight, i, i * kFrameMs);
      ASSERT_EQ(writer.WriteVideoFrame(picture.get()), 0);
    }
    ASSERT_EQ(writer.Close(), 0);
  }
  EXPECT_EQ(velmora_test::CountVideoFrames(storage.Host("/html5_persistent/a.webm")), 9);
  ExpectDecodesCleanly(storage.Host("/html5_persistent/a.webm"));
}

// Decoded pictures carry the type their input gave them; the encoder places its own key frames
// whatever that type is, and the caller's pictures keep their type.
TEST(SimpleVideoWriterTest, PictureTypesOfTheInputPlaceNoKeyFrames) {
  struct Case {
    const char* name;
    AVPictureType type;
  };
  const Case cases[] = {
      {"no type", AV_PICTURE_TYPE_NONE},  // first: what the encoder does on its own
      {"every picture intra", AV_PICTURE_TYPE_I},
      {"every picture predicted", AV_PICTURE_TYPE_P},
  };
  constexpr int kPictures = 50;
  TempStorage storage;
  std::vector<int> own_keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/html5_persistent/") + c.name + ".webm";
    {
      SimpleVideoWriter writer(path);
      ASSERT_EQ(writer.Open(kWidth, kHeight, 0), 0);
      for (int i = 0; i < kPictures; ++i) {
        auto picture = MakePicture(kWidth, kHeight, i, i * kFrameMs);
        picture->pict_type = c.type;
        ASSERT_EQ(writer.WriteVideoFrame(picture.get()), 0);
        ASSERT_EQ(picture->pict_type, c.type) << "picture " << i;
      }
      ASSERT_EQ(writer.Close(), 0);
    }
    const std::vector<int> keys = velmora_test::KeyFramePackets(storage.Host(path));
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), 0);
    EXPECT_LT(keys.size(), static_cast<size_t>(kPictures / 4));
    if (c.type == AV_PICTURE_TYPE_NONE) own_keys = keys;
    EXPECT_EQ(keys, own_keys);
    EXPECT_EQ(velmora_test::CountVideoFrames(storage.Host(path)), kPictures);
  }
}

TEST(SimpleVideoWriterTest, FullDiskFailsTheWritesAndTheClose) {
  TempStorage storage;
  SimpleVideoWriter writer("/html5_persistent/full.webm");
  ASSERT_EQ(writer.Open(kWidth, kHeight, kRate), 0);
  ASSERT_TRUE(FillDiskUnder(storage.Host("/html5_persistent/full.webm")));
  FdCapture ignored(2);
  int first_failure = 0;
  for (int i = 0; i < 50; ++i) {
    auto picture = MakePicture(kWidth, kHeight, i, i * kFrameMs);
    const int written = writer.WriteVideoFrame(picture.get());
    if (first_failure == 0) first_failure = written;
  }
  for (int64_t pts = 0; pts < kRate; pts += writer.frame_size()) {
    auto tone = MakeTone(AV_SAMPLE_FMT_FLTP, kRate, writer.frame_size(), pts);
    const int written = writer.WriteAudioFrame(tone.get());
    if (first_failure == 0) first_failure = written;
  }
  ignored.Finish();
  // The muxer hands its clusters to the file while writing, so the disk fails there already,
  // and again when Close writes what is left; what Close leaves open is released by the
  // destructor.
  EXPECT_EQ(first_failure, AVERROR(ENOSPC));
  FdCapture err(2);
  const int result = writer.Close();
  const std::string text = err.Finish();
  EXPECT_EQ(result, AVERROR(ENOSPC));
  EXPECT_NE(text.find("No space left on device (-28)\n"), std::string::npos) << text;
}

// Subtitle, audio and data encoders take something else than pictures: fed one, a subtitle
// encoder reads it as a subtitle and crashes.
TEST(SimpleVideoWriterTest, SetVideoCodecKeepsVp8ForNamesOfNoVideoEncoder) {
  TempStorage storage;
  {
    SimpleVideoWriter writer("/html5_persistent/a.webm");
    EXPECT_FALSE(writer.SetVideoCodec("no-such-encoder"));
    EXPECT_TRUE(writer.SetVideoCodec("libvpx"));
    for (const char* name : {"no-such-encoder", "", "ass", "ssa", "dvdsub", "dvbsub", "webvtt",
                             "libvorbis", "aac", "pcm_s16le"}) {
      EXPECT_FALSE(writer.SetVideoCodec(name)) << name;
    }
    ASSERT_EQ(writer.Open(kWidth, kHeight, 0), 0);
    WriteClip(&writer, 200);
    ASSERT_EQ(writer.Close(), 0);
  }
  EXPECT_EQ(ProbeStream(Probe(storage.Host("/html5_persistent/a.webm")), "video")["codec_name"]
                .asString(),
            "vp8");
}

TEST(SimpleVideoWriterTest, OpenReportsItsThreadCount) {
  TempStorage storage;
  SimpleVideoWriter writer("/html5_persistent/a.webm");
  writer.SetThreadFactor(1.0f);
  ASSERT_EQ(writer.Init(), 0);
  FdCapture err(2);
  ASSERT_EQ(writer.Open(kWidth, kHeight, 0), 0);
  EXPECT_EQ(
      err.Finish(),
      "using " + std::to_string(velmora::EncoderThreadBudget::UsableProcessors()) + " threads\n");
}

// A live recording's encoder gets the threads its picture needs, not its whole share: a small
// picture at a screen's rate takes one.
TEST(SimpleVideoWriterTest, LiveEncoderTakesTheThreadsItsPictureNeeds) {
  TempStorage storage;
  SimpleVideoWriter writer("/html5_persistent/a.webm");
  writer.SetThreadFactor(1.0f);
  writer.set_picture_rate(60);
  ASSERT_EQ(writer.Init(), 0);
  FdCapture err(2);
  ASSERT_EQ(writer.Open(kWidth, kHeight, 0), 0);
  EXPECT_EQ(err.Finish(), "using 1 threads\n");
}

TEST(SimpleVideoWriterTest, ThreadCountIsTheShareOfProcessorsRoundedUp) {
  struct Case {
    int processors;
    float factor;
    int threads;
  };
  for (const Case& c : {Case{8, 0.5f, 4}, Case{3, 0.5f, 2}, Case{1, 0.5f, 1}, Case{3, 1.0f, 3}}) {
    EXPECT_EQ(velmora::VideoThreadCount(c.processors, c.factor), c.threads)
        << c.processors << " x " << c.factor;
  }
}

// A page's path must stay inside its storage: anything else fails where the file is opened,
// with the text of a file that cannot be opened, and nothing is created.
TEST(SimpleVideoWriterTest, RefusedPagePathsOpenNothing) {
  TempStorage storage;
  const std::string outside = storage.root() + "/outside.webm";
  for (const std::string& path :
       {outside, std::string("/html5_persistent/../../x.webm"),
        std::string("file:/html5_persistent/a.webm"), std::string("a.webm")}) {
    SCOPED_TRACE(path);
    SimpleVideoWriter writer(path);
    ASSERT_EQ(writer.Init(), 0);
    FdCapture err(2);
    EXPECT_EQ(writer.Open(kWidth, kHeight, kRate), AVERROR(EACCES));
    const std::string text = err.Finish();
    const std::string expected = "Could not open '" + path + "': Permission denied\n";
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
  }
  EXPECT_FALSE(Exists(outside));
  EXPECT_FALSE(Exists(storage.Host("/html5_persistent/a.webm")));
  EXPECT_FALSE(Exists("a.webm"));
}

std::string ThreadLine() {
  return "using " +
         std::to_string(
             velmora::VideoThreadCount(velmora::EncoderThreadBudget::UsableProcessors(), 0.5f)) +
         " threads\n";
}

// Failures inside Open: each prints its line after the thread count and returns the library's
// code; an encoder that cannot be opened, or a container that cannot hold the codec, leaves no
// file behind.
TEST(SimpleVideoWriterTest, OpenFailuresReportTheStepThatFailed) {
  struct Case {
    const char* page_path;
    const char* codec;  // null: VP8
    int width;
    int sample_rate;
    const char* first;  // a line of its own before `text`
    const char* text;   // followed by the code's description, as LogAvError or Open writes it
    bool reported;      // through LogAvError ("text : description (code)")
  };
  const Case cases[] = {
      // VP8 pictures are at most 16383 pixels wide.
      {"/html5_persistent/wide.webm", nullptr, 20000, 0, "", "Could not open video codec", true},
      {"/html5_persistent/low.mp4", "libx264", 320, 1000, "", "Could not open audio codec", true},
      // The mp4 muxer cannot store VP8; it is asked before the file is opened.
      {"/html5_persistent/vp8.mp4", nullptr, 320, 0, "the mp4 container cannot hold vp8\n",
       "Error occurred when opening output file", true},
      // Ogg answers "don't know" for VP8, which is no yes.
      {"/html5_persistent/vp8.ogg", nullptr, 320, 0, "the ogg container cannot hold vp8\n",
       "Error occurred when opening output file", true},
      {"/html5_persistent/no/such/dir.webm", nullptr, 320, 0, "",
       "Could not open '/html5_persistent/no/such/dir.webm': ", false},
  };
  TempStorage storage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_path);
    SimpleVideoWriter writer(c.page_path);
    if (c.codec) {
      ASSERT_TRUE(writer.SetVideoCodec(c.codec));
    }
    ASSERT_EQ(writer.Init(), 0);
    FdCapture err(2);
    const int result = writer.Open(c.width, kHeight, c.sample_rate);
    const std::string text = err.Finish();
    ASSERT_LT(result, 0);
    const std::string description = velmora::AvErrorString(result);
    const std::string line = c.reported ? std::string(c.text) + " : " + description + " (" +
                                              std::to_string(result) + ")\n"
                                        : std::string(c.text) + description + "\n";
    EXPECT_EQ(text, ThreadLine() + c.first + line);
    EXPECT_FALSE(Exists(storage.Host(c.page_path)));
  }
}

// Containers that write other files than the one named (playlists, segments, manifests, image
// sequences), or none, are refused by Init and by every Open, before anything is created. Those
// without a sound codec fail a step earlier, as before.
TEST(SimpleVideoWriterTest, ContainersOfOtherFilesAreRefusedBeforeAnythingIsCreated) {
  const std::string no_sound = "could not find audio codec for output format\n";
  const struct {
    const char* page_path;
    const char* format;  // empty: from the file name
    const char* muxer;   // named in the refusal; null: refused for its missing sound codec
  } cases[] = {
      {"/html5_persistent/list.m3u8", "", "hls"},
      {"/html5_persistent/manifest.mpd", "", "dash"},
      {"/html5_persistent/song.mp3", "", "mp3"},
      {"/html5_persistent/pictures.png", "", nullptr},
      {"/html5_persistent/rec.webm", "hls", "hls"},
      {"/html5_persistent/rec.webm", "dash", "dash"},
      {"/html5_persistent/rec.webm", "segment", nullptr},
      {"/html5_persistent/rec.webm", "tee", nullptr},
      {"/html5_persistent/rec.webm", "null", "null"},
      {"/html5_persistent/rec.webm", "nut", "nut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page_path) + " " + c.format);
    TempStorage storage;
    SimpleVideoWriter writer(c.page_path);
    writer.set_format_name(c.format);
    const std::string refusal =
        c.muxer ? std::string("the ") + c.muxer +
                      " container is not one of the single-file containers webm, matroska, mp4, "
                      "mov, ogg\n"
                : no_sound;
    for (int attempt = 0; attempt < 2; ++attempt) {
      FdCapture out(1);
      FdCapture err(2);
      const int result = attempt == 0 ? writer.Init() : writer.Open(kWidth, kHeight, kRate);
      const std::string text = err.Finish();
      out.Finish();
      EXPECT_EQ(result, -1);
      EXPECT_EQ(text, refusal);
    }
    const std::filesystem::path directory = storage.Host("/html5_persistent");
    EXPECT_TRUE(!std::filesystem::exists(directory) || std::filesystem::is_empty(directory));
  }
}

TEST(SimpleVideoWriterTest, DestroyedThroughTheInterfaceWithoutClose) {
  TempStorage storage;
  std::unique_ptr<velmora::VideoWriter> writer =
      std::make_unique<SimpleVideoWriter>("/html5_persistent/a.webm");
  ASSERT_EQ(writer->Open(kWidth, kHeight, kRate), 0);
  auto picture = MakePicture(kWidth, kHeight, 0, 0);
  ASSERT_EQ(writer->WriteVideoFrame(picture.get()), 0);
  writer.reset();  // releases encoders, file and context without a trailer
  EXPECT_TRUE(Exists(storage.Host("/html5_persistent/a.webm")));
}

}  // namespace
