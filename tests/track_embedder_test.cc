// Granted tracks through the real embedder, read by a probe module: the built-in test tracks, a
// media file, a screen of a virtual X display, the options of the command line, and what holding
// frames does to a live source.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using velmora_test::EmbedderProcess;
using velmora_test::ExitedWith;
using velmora_test::HeldFifo;
using velmora_test::RunCommand;
using velmora_test::ShellQuote;
using velmora_test::TempDir;

const std::string kProbe = std::string(VELMORA_TEST_MODULE_DIR) + "/track_probe_module";

Json::Value Track(const std::string& name) {
  Json::Value track;
  track["$track"] = name;
  return track;
}

// Sends `type` with `data` and returns the reply's data.
Json::Value Ask(EmbedderProcess* process, const std::string& type, Json::Value data) {
  const size_t before = process->Messages().size();
  EXPECT_TRUE(process->SendCommand(type, data));
  const int index = process->WaitForType(type, before);
  EXPECT_GE(index, 0) << type;
  return index < 0 ? Json::Value() : process->Messages()[index]["data"];
}

Json::Value Video(EmbedderProcess* process, const std::string& name, int count, int width = 0,
                  int height = 0) {
  Json::Value data;
  data["track"] = Track(name);
  data["count"] = count;
  data["width"] = width;
  data["height"] = height;
  return Ask(process, "video", data);
}

constexpr double kSkippedOnALoadedMachineSeconds = 2;

int I420Bytes(int width, int height) {
  return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
}

// The frames all have `width` x `height`, packed I420, with rising time stamps in seconds.
void ExpectFrames(const Json::Value& report, int count, int width, int height, double interval) {
  ASSERT_EQ(report["configure"].asInt(), 0);
  ASSERT_EQ(report["frames"].size(), static_cast<unsigned>(count)) << report;
  double last = -1;
  for (const Json::Value& frame : report["frames"]) {
    EXPECT_EQ(frame["width"].asInt(), width);
    EXPECT_EQ(frame["height"].asInt(), height);
    EXPECT_EQ(frame["bytes"].asInt(), I420Bytes(width, height));
    const double timestamp = frame["timestamp"].asDouble();
    if (last >= 0) {
      EXPECT_GT(timestamp, last);
      // Seconds, not milliseconds: consecutive frames a picture interval or a few apart, or as
      // far as a live source on a loaded machine skips ahead.
      EXPECT_LT(timestamp - last, interval * 10 + kSkippedOnALoadedMachineSeconds) << report;
    }
    last = timestamp;
  }
}

void ExpectColour(const Json::Value& frame, int y, int u, int v) {
  EXPECT_NEAR(frame["y"].asInt(), y, 6) << frame;
  EXPECT_NEAR(frame["u"].asInt(), u, 6) << frame;
  EXPECT_NEAR(frame["v"].asInt(), v, 6) << frame;
}

TEST(TrackEmbedderTest, BuiltInTestTracks) {
  TempDir dir;
  EmbedderProcess process(kProbe, {"--storage", dir.path()});

  ExpectFrames(Video(&process, "screen", 5), 5, 1280, 720, 1.0 / 30);
  ExpectFrames(Video(&process, "camera", 3), 3, 640, 480, 1.0 / 30);
  // A configured size scales the source's pictures.
  ExpectFrames(Video(&process, "screen", 2, 320, 180), 2, 320, 180, 1.0 / 30);
  ExpectFrames(Video(&process, "camera", 2, 288, 216), 2, 288, 216, 1.0 / 30);

  struct Case {
    int duration;  // 0: not given
    int expected_ms;
  };
  for (const Case& c : {Case{100, 100}, Case{0, 10}}) {
    SCOPED_TRACE(c.duration);
    Json::Value data;
    data["track"] = Track("microphone");
    data["buffers"] = 50;
    data["duration"] = c.duration;
    data["count"] = 4;
    const Json::Value report = Ask(&process, "audio", data);
    ASSERT_EQ(report["configure"].asInt(), 0);
    ASSERT_EQ(report["buffers"].size(), 4u) << report;
    double last = -1;
    for (const Json::Value& buffer : report["buffers"]) {
      EXPECT_EQ(buffer["rate"].asInt(), 48000);
      EXPECT_EQ(buffer["channels"].asInt(), 2);
      EXPECT_EQ(buffer["sampleSize"].asInt(), 2);
      EXPECT_EQ(buffer["samples"].asInt(), 48 * c.expected_ms);
      EXPECT_EQ(buffer["bytes"].asInt(), 48 * c.expected_ms * 2 * 2);
      EXPECT_GT(buffer["peak"].asInt(), 1000);  // a tone, not silence
      if (last >= 0) {
        EXPECT_NEAR(buffer["timestamp"].asDouble() - last, c.expected_ms / 1000.0, 1e-6);
      }
      last = buffer["timestamp"].asDouble();
    }
  }

  // A track posted back reaches the page under its name; a name never granted stays a dictionary
  // and the console names it once.
  Json::Value described = Ask(&process, "described", Track("screen"));
  EXPECT_EQ(described.asString(), "resource");
  described = Ask(&process, "described", Track("webcam"));
  EXPECT_EQ(described.asString(), "other");
  // The console is a stream of its own: its line may come after the reply.
  EXPECT_TRUE(process.WaitForConsole("\"webcam\""));
  int naming = 0;
  for (const std::string& line : process.ConsoleLines()) {
    if (line.find("\"webcam\"") != std::string::npos) {
      ++naming;
      EXPECT_EQ(line.rfind("error: ", 0), 0u) << line;
    }
  }
  EXPECT_EQ(naming, 1);
}

TEST(TrackEmbedderTest, HeldFramesMakeALiveSourceDropNotWait) {
  TempDir dir;
  EmbedderProcess process(kProbe, {"--storage", dir.path()});
  Json::Value data;
  data["track"] = Track("screen");
  data["count"] = 2;
  data["buffered"] = 2;
  data["recycle"] = false;
  const Json::Value held = Ask(&process, "video", data);
  ASSERT_EQ(held["results"].size(), 2u) << held;
  EXPECT_EQ(held["results"][0].asInt(), 0);
  EXPECT_EQ(held["results"][1].asInt(), 0);
  // Both frames held: a third request on the same track waits instead of growing the track. A
  // second is plenty for a source of 30 pictures a second to answer it were it going to.
  data.removeMember("track");
  data["count"] = 1;
  data["configure"] = false;
  data["wait"] = 1;
  const Json::Value third = Ask(&process, "video", data);
  ASSERT_EQ(third["results"].size(), 1u);
  EXPECT_EQ(third["results"][0].asInt(), 1);

  // The track of the "video" command: a message of its own would carry another track.
  const Json::Value ask(Json::objectValue);
  const Json::Value first = Ask(&process, "stats", ask);
  // The source goes on at its pace, however slowly a loaded machine lets it, and every picture is
  // dropped.
  Json::Value second;
  for (int tries = 0; tries < 300; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second = Ask(&process, "stats", ask);
    if (second["delivered"].asDouble() > first["delivered"].asDouble()) break;
  }
  EXPECT_EQ(second["out"].asInt(), 2);
  EXPECT_EQ(second["waiting"].asInt(), 0);
  EXPECT_TRUE(second["pending"].asBool());
  EXPECT_GT(second["delivered"].asDouble(), first["delivered"].asDouble());
  EXPECT_EQ(second["delivered"].asDouble() - first["delivered"].asDouble(),
            second["dropped"].asDouble() - first["dropped"].asDouble());
}

TEST(TrackEmbedderTest, AMediaFilePlaysItsPicturesAndSoundThenEnds) {
  TempDir dir;
  const std::string file = dir.path() + "/red.mkv";
  int status = 0;
  RunCommand(
      "ffmpeg -v error -y -f lavfi -i color=c=red:size=160x120:rate=10:duration=1 "
      "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=1 -ac 2 "
      "-c:v ffv1 -pix_fmt yuv420p -c:a pcm_s16le " +
          ShellQuote(file),
      &status);
  ASSERT_EQ(status, 0);
  EmbedderProcess process(kProbe, {"--storage", dir.path(), "--track", "movie=file:" + file,
                                   "--track=tone=file,media=audio:" + file});
  // Room for every picture of the file: a probe that a loaded machine holds back loses none.
  Json::Value movie;
  movie["track"] = Track("movie");
  movie["count"] = 12;
  movie["buffered"] = 12;
  const Json::Value report = Ask(&process, "video", movie);
  ASSERT_EQ(report["results"].size(), 12u);
  ExpectFrames(report, 10, 160, 120, 0.1);
  for (const Json::Value& frame : report["frames"]) ExpectColour(frame, 81, 90, 240);
  // After the last picture the track has ended: requests fail with a code, they do not hang.
  EXPECT_EQ(report["results"][10].asInt(), -2);
  EXPECT_EQ(report["results"][11].asInt(), -2);

  Json::Value data;
  data["track"] = Track("tone");
  data["duration"] = 100;
  data["count"] = 3;
  const Json::Value sound = Ask(&process, "audio", data);
  ASSERT_EQ(sound["buffers"].size(), 3u) << sound;
  EXPECT_EQ(sound["buffers"][0]["rate"].asInt(), 44100);
  EXPECT_EQ(sound["buffers"][0]["channels"].asInt(), 2);
  EXPECT_EQ(sound["buffers"][0]["samples"].asInt(), 4410);
  EXPECT_DOUBLE_EQ(sound["buffers"][0]["timestamp"].asDouble(), 0.0);
  EXPECT_NEAR(sound["buffers"][2]["timestamp"].asDouble(), 0.2, 1e-9);
}

// A virtual X display of its own, on a free display number.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "320x240x24", "-nolisten", "tcp",
             // Without -noreset the server resets when xsetroot disconnects, and the colour goes.
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    // Xvfb writes the number once it accepts clients.
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Empty when Xvfb could not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(TrackEmbedderTest, AScreenOfAVirtualDisplay) {
  VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb cannot start here";
  int status = 0;
  RunCommand("xsetroot -display " + display.display() + " -solid '#0000ff'", &status);
  ASSERT_EQ(status, 0);
  TempDir dir;
  EmbedderProcess process(
      kProbe, {"--storage", dir.path(), "--track",
               "screen=x11grab,video_size=320x240,framerate=10,draw_mouse=0:" + display.display()});
  // The pointer, which Xvfb puts in the middle, is left out of the picture.
  const Json::Value report = Video(&process, "screen", 3);
  ExpectFrames(report, 3, 320, 240, 0.1);
  for (const Json::Value& frame : report["frames"]) ExpectColour(frame, 41, 240, 110);
  // The granted screen replaced the test picture; the other test tracks are still there.
  ExpectFrames(Video(&process, "camera", 1), 1, 640, 480, 1.0 / 30);
}

TEST(TrackEmbedderTest, TrackOptionsThatCannotWork) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string console;
  };
  const Case cases[] = {
      {{"--track", "nothing-here"}, 2, "NAME=FORMAT:INPUT"},
      {{"--track"}, 2, "--track needs"},
      {{"--track", "a b=lavfi:testsrc"}, 2, "is not letters"},
      {{"--track", "x=lavfi,nokey:testsrc"}, 2, "is not KEY=VALUE"},
      {{"--track", "x=file,media=both:/tmp/x"}, 2, "media is video or audio"},
      {{"--track", "x=lavfi:testsrc", "--track", "x=lavfi:testsrc"}, 2, "granted twice"},
      {{"--track", "x=nosuchformat:foo"}, 1, "unknown input format nosuchformat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    EmbedderProcess process(kProbe, c.args);
    process.CloseInput();
    EXPECT_TRUE(ExitedWith(process.Wait(), c.status));
    EXPECT_TRUE(process.WaitForConsole(c.console));
  }
}

// A source that cannot be opened is known only once its opening, off the launch's path, has
// failed: the worker runs without it, the console says why, and a message that names it gets a
// plain dictionary, as for a name never granted.
TEST(TrackEmbedderTest, ASourceThatCannotBeOpenedLeavesTheWorkerRunning) {
  struct Case {
    std::string grant;
    std::string console;
  };
  const Case cases[] = {
      {"x=lavfi,bogus=1:testsrc", "option bogus is not known to lavfi"},
      {"x=file:/nonexistent/file.webm", "cannot open file:/nonexistent/file.webm"},
      {"x=lavfi,media=audio:testsrc", "holds no audio stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    TempDir dir;
    EmbedderProcess process(kProbe, {"--storage", dir.path(), "--track", c.grant});
    EXPECT_EQ(Ask(&process, "described", Track("x")).asString(), "other");
    EXPECT_TRUE(process.WaitForConsole(c.console));
    EXPECT_TRUE(process.WaitForConsole("track x is not available"));
    // The test tracks are there all the same.
    ExpectFrames(Video(&process, "camera", 1), 1, 640, 480, 1.0 / 30);
    process.CloseInput();
    EXPECT_TRUE(ExitedWith(process.Wait(), 0));
  }
}

// A flat 32x24 I420 picture of luma `y`, as a FIFO of raw pictures carries it.
std::vector<uint8_t> FlatPicture(uint8_t y) {
  std::vector<uint8_t> picture(32 * 24, y);
  picture.resize(32 * 24 * 3 / 2, 128);
  return picture;
}

// A granted FIFO whose writer has said nothing, or one picture and then nothing, as a camera that
// is slow to start or hangs: it holds up neither the worker nor the other tracks; each use of it
// starts with a picture written after the message that uses it, never one written before; and
// end of input or a stop signal ends the worker while its read waits for ever.
TEST(TrackEmbedderTest, AFifoThatSaysNothingHoldsUpNothing) {
  const struct {
    const char* name;
    bool picture_at_launch;
    int signal_number;  // 0: end of input
  } cases[] = {
      {"silent, end of input", false, 0},
      {"silent, SIGINT", false, SIGINT},
      {"one picture, used twice, end of input", true, 0},
      {"one picture, used twice, SIGTERM", true, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HeldFifo fifo(dir.path() + "/screen");
    if (c.picture_at_launch) {
      ASSERT_TRUE(fifo.Write(FlatPicture(200)));
    }
    EmbedderProcess process(
        kProbe,
        {"--storage", dir.path(), "--track",
         "fifo=rawvideo,video_size=32x24,pixel_format=yuv420p,framerate=10:" + fifo.path()});
    ExpectFrames(Video(&process, "camera", 1), 1, 640, 480, 1.0 / 30);
    if (c.picture_at_launch) {
      for (const uint8_t y : {80, 160}) {
        Json::Value data;
        data["track"] = Track("fifo");
        data["count"] = 1;
        const size_t before = process.Messages().size();
        ASSERT_TRUE(process.SendCommand("video", data));
        // Pictures of the moment until the track has taken one: when the message's track came
        // to be is the embedder's business.
        int index = -1;
        for (int tries = 0; tries < 300 && index < 0; ++tries) {
          ASSERT_TRUE(fifo.Write(FlatPicture(y)));
          index = process.WaitForType("video", before, 0.05);
        }
        ASSERT_GE(index, 0);
        const Json::Value report = process.Messages()[index]["data"];
        ExpectFrames(report, 1, 32, 24, 0.1);
        // Never the launch picture. The second use may find one of the first use's pictures
        // that the reader had yet to take from the FIFO when its message came: of the moment all
        // the same.
        if (report["frames"].size() == 1) {
          const int luma = report["frames"][0]["y"].asInt();
          if (y == 80 || std::abs(luma - 80) > 6) ExpectColour(report["frames"][0], y, 128, 128);
        }
      }
    }
    if (c.signal_number == 0) {
      process.CloseInput();
    } else {
      process.Signal(c.signal_number);
    }
    EXPECT_TRUE(ExitedWith(process.Wait(), 0));
  }
}

}  // namespace
