// encoder_worker through the real embedder, the test playing the page with the embedder's
// built-in test tracks: a refusal, a short recording with screen, camera and microphone, the stop,
// and the file read back by ffprobe.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using velmora_test::EmbedderProcess;
using velmora_test::TempDir;

const char kWorker[] = VELMORA_BIN_DIR "/encoder_worker";
constexpr double kTimeout = 60;

Json::Value Track(const char* name) {
  Json::Value track;
  track["$track"] = name;
  return track;
}

TEST(EncoderWorkerTest, RecordsTheBuiltInTracksIntoAFile) {
  TempDir dir;
  const std::string storage = dir.path() + "/storage";
  EmbedderProcess process(kWorker, {"--storage", storage}, {}, dir.path());
  ASSERT_TRUE(
      process.WaitForConsole("log: duzodOduveZoravad:initializing encoder module", kTimeout));

  ASSERT_TRUE(process.SendCommand("stop"));
  const int refused = process.WaitForType("stop", 0, kTimeout);
  ASSERT_GE(refused, 0);
  EXPECT_EQ(process.Messages()[refused]["data"].asString(), "cannot stop in this state");

  Json::Value start;
  start["chromeVersion"] = 44;
  start["filename"] = "/html5_persistent/rec.webm";
  start["videoTrack"] = Track("screen");
  start["camTrack"] = Track("camera");
  start["audioTrack"] = Track("microphone");
  start["camPosition"] = "topLeft";
  // A small crop keeps the encoding quick.
  start["crop"]["top"] = 0;
  start["crop"]["left"] = 0;
  start["crop"]["width"] = 320;
  start["crop"]["height"] = 240;
  ASSERT_TRUE(process.SendCommand("start", start));
  const int started = process.WaitForType("start", 0, kTimeout);
  ASSERT_GE(started, 0);
  EXPECT_TRUE(process.Messages()[started]["data"].isBool());
  EXPECT_FALSE(process.Messages()[started]["data"].asBool());

  // Two status reports of the running recording, then the stop.
  size_t from = started;
  for (int i = 0; i < 3; ++i) {
    const int next = process.WaitForType("state", from + 1, kTimeout);
    ASSERT_GE(next, 0);
    from = next;
  }
  ASSERT_TRUE(process.SendCommand("stop"));
  const int stopped = process.WaitForType("stop", refused + 1, kTimeout);
  ASSERT_GE(stopped, 0);
  EXPECT_TRUE(process.Messages()[stopped]["data"].isBool());
  EXPECT_FALSE(process.Messages()[stopped]["data"].asBool());
  // The closing report follows the reply.
  const int closing = process.WaitForType("state", stopped + 1, kTimeout);
  ASSERT_GE(closing, 0);
  const Json::Value closed = process.Messages()[closing]["data"];
  EXPECT_EQ(closed["state"].asString(), "closed");
  const double recorded = closed["time"].asDouble();
  EXPECT_GT(recorded, 0.5);
  EXPECT_EQ(closed["recordingResolution"]["width"].asInt(), 320);
  EXPECT_TRUE(process.DataOfType("error").empty());
  process.CloseInput();
  EXPECT_TRUE(velmora_test::ExitedWith(process.Wait(kTimeout), 0));

  const std::string file = storage + "/persistent/rec.webm";
  const Json::Value probe = velmora_test::Probe(file);
  ASSERT_FALSE(probe.isNull());
  const Json::Value video = velmora_test::ProbeStream(probe, "video");
  EXPECT_EQ(video["codec_name"].asString(), "vp8");
  EXPECT_EQ(video["width"].asInt(), 320);
  EXPECT_EQ(video["height"].asInt(), 240);
  EXPECT_EQ(velmora_test::ProbeStream(probe, "audio")["codec_name"].asString(), "vorbis");
  // The file ends at the scheduled stop, give or take a frame and an audio frame.
  std::string tty;
  for (const Json::Value& text : process.DataOfType("tty")) tty += text.asString();
  const std::string marker = "scheduled stop at ";
  const size_t at = tty.find(marker);
  ASSERT_NE(at, std::string::npos) << tty;
  const double stop_seconds = std::stod(tty.substr(at + marker.size())) / 1000.0;
  EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), stop_seconds, 0.15);
  int status = -1;
  EXPECT_EQ(velmora_test::DecodeErrors(file, &status), "");
  EXPECT_EQ(status, 0);
}

}  // namespace
