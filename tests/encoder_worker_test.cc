// encoder_worker through the real embedder, the test playing the page with the embedder's
// built-in test tracks: a refusal, a short recording with screen, camera and microphone, the stop,
// and the file read back by ffprobe; a camera that gives no picture of its overlay size; sound that
// stops coming while the pictures go on; the page going away during a recording; set-ups that
// fail leave no file behind, nor does an encoder that refuses every picture; a refused branding
// file's lines.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using velmora_test::EmbedderProcess;
using velmora_test::TempDir;

const char kWorker[] = VELMORA_BIN_DIR "/encoder_worker";
constexpr double kTimeout = 60;

// The sanitizer build encodes several times slower: a large picture then takes about a second,
// the pictures in the file lie that far apart, and the last ones trail the clock by as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlowEncodingSeconds = 3;
#else
constexpr double kSlowEncodingSeconds = 0;
#endif

// Under ThreadSanitizer the screen keeps up with the clock, with fewer pictures, but every thread
// runs several times slower, the more so on a loaded machine: a picture may take seconds to reach
// the file, the process takes longer to end, and the status reports that bound how far a
// recording went on come late. The recordings measured against the clock get a smaller screen
// there, which the instrumented encoder comes closer to keeping up with.
#if defined(__SANITIZE_THREAD__)
constexpr double kSlowThreadsSeconds = 3;
const char kScreenGrant[] = "screen=lavfi:testsrc2=size=640x360:rate=30";
#else
constexpr double kSlowThreadsSeconds = 0;
const char kScreenGrant[] = "";
#endif

// The worker's command line for a recording measured against the clock.
std::vector<std::string> RealTimeArgs(const std::string& storage,
                                      const std::vector<std::string>& grants = {}) {
  std::vector<std::string> args = {"--storage", storage};
  if (kScreenGrant[0] != '\0') args.insert(args.end(), {"--track", kScreenGrant});
  args.insert(args.end(), grants.begin(), grants.end());
  return args;
}

Json::Value Track(const char* name) {
  Json::Value track;
  track["$track"] = name;
  return track;
}

Json::Value StartData(const std::string& filename) {
  Json::Value start;
  start["chromeVersion"] = 44;
  start["filename"] = filename;
  start["videoTrack"] = Track("screen");
  start["camTrack"] = Track("camera");
  start["audioTrack"] = Track("microphone");
  return start;
}

// Waits for a status report of the running recording at `seconds` of recording time or later;
// the time it reports, or -1.
double WaitForRecordedTime(EmbedderProcess& process, double seconds) {
  double reported = -1;
  process.WaitFor(
      [seconds, &reported](const std::vector<Json::Value>& messages) {
        for (const Json::Value& message : messages) {
          if (message["type"].asString() != "state") continue;
          const Json::Value& data = message["data"];
          if (data["state"].asString() == "recording" && data["time"].asDouble() >= seconds) {
            reported = data["time"].asDouble();
            return true;
          }
        }
        return false;
      },
      kTimeout);
  return reported;
}

// Waits until the file being recorded holds a picture later than `after_seconds`, as ffprobe
// reads the file so far; the pictures' times in `times`. However far behind a loaded machine
// keeps the writer, pictures that wait in memory until the stop never get there. False when none
// came within the test's time-out.
bool WaitForPicturesInFile(const std::string& file, double after_seconds,
                           std::vector<double>* times) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(kTimeout);
  for (;;) {
    *times = velmora_test::VideoFrameTimes(file);
    if (!times->empty() && times->back() > after_seconds) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The peak resident memory of a running process, in KiB.
int64_t PeakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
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

TEST(EncoderWorkerTest, MainPicturesGoOnWithoutACameraPictureOfTheOverlaySize) {
  // The camera gives its first picture, which sizes the overlay, and then none for a long time.
  const struct {
    const char* name;
    std::vector<std::string> grants;
  } cases[] = {
      {"camera stalls", {"--track", "camera=lavfi:testsrc2=size=640x480:rate=1/1000"}},
      {"camera works", {}},
  };
  constexpr double kSeconds = 20;
  int64_t peak_kb[2] = {};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].name);
    TempDir dir;
    const std::string storage = dir.path() + "/storage";
    EmbedderProcess process(kWorker, RealTimeArgs(storage, cases[i].grants), {}, dir.path());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(process.SendCommand("start", StartData("/html5_persistent/rec.webm")));
    ASSERT_GE(process.WaitForType("start", 0, kTimeout), 0);
    // The reply comes when the encoder is set up. The pictures of a longer set-up than the
    // pictures held meanwhile cover are not recorded.
    const double set_up_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    const std::string file = storage + "/persistent/rec.webm";

    // The pictures reach the file while recording, not only at the stop: while it still records,
    // the file comes to hold pictures of the first seconds, and later of most of the recording.
    ASSERT_GT(WaitForRecordedTime(process, 6 + kSlowThreadsSeconds), 0);
    std::vector<double> so_far;
    EXPECT_TRUE(WaitForPicturesInFile(file, 3, &so_far));
    ASSERT_GT(WaitForRecordedTime(process, kSeconds), 0);
    EXPECT_TRUE(WaitForPicturesInFile(file, kSeconds / 2, &so_far));

    ASSERT_TRUE(process.SendCommand("stop"));
    ASSERT_GE(process.WaitForType("stop", 0, kTimeout), 0);
    peak_kb[i] = PeakResidentKb(process.pid());
    process.CloseInput();
    EXPECT_TRUE(velmora_test::ExitedWith(process.Wait(kTimeout), 0));
    EXPECT_TRUE(process.DataOfType("error").empty());

    // The main pictures for the whole time, without a freeze (a loaded machine drops many; a
    // sanitizer build cannot encode 1280x720 in real time at all, and under ThreadSanitizer the
    // pictures it does encode may lie seconds apart).
    const std::vector<double> times = velmora_test::VideoFrameTimes(file);
    ASSERT_GT(times.size(), 10u);
    if (kSlowEncodingSeconds == 0) {
      EXPECT_GT(times.back(), kSeconds - 0.5);
    }
    if (kSlowEncodingSeconds == 0 && kSlowThreadsSeconds == 0) {
      // Main pictures that waited for the stalled camera would leave the rest of the recording
      // empty. A busy machine may keep the worker from taking pictures for seconds, so the gap
      // allowed is a good share of the recording; the recorder tests on the manual clock hold
      // the pictures to their interval. (The encoder may take long to set up on a busy machine.)
      for (size_t f = 1; f < times.size(); ++f) {
        if (times[f - 1] > std::max(1.0, set_up_seconds)) {
          EXPECT_LT(times[f] - times[f - 1], kSeconds / 4) << f;
        }
      }
    }
  }
  // Memory stays bounded: within a small constant of the recording with a working camera.
  EXPECT_GT(peak_kb[1], 0);
  EXPECT_LT(peak_kb[0], peak_kb[1] + 64 * 1024) << peak_kb[0] << " KiB against " << peak_kb[1];
}

TEST(EncoderWorkerTest, APageThatGoesAwayKeepsWhatWasRecorded) {
  const struct {
    const char* name;
    int signal_number;  // 0: end of input
  } cases[] = {
      {"end of input", 0},
      {"SIGTERM", SIGTERM},
      {"SIGINT", SIGINT},
      {"SIGKILL", SIGKILL},
  };
  constexpr double kSeconds = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string storage = dir.path() + "/storage";
    EmbedderProcess process(kWorker, RealTimeArgs(storage), {}, dir.path());
    Json::Value start = StartData("/html5_persistent/rec.webm");
    start["camPosition"] = "topLeft";
    // A small crop keeps the encoding quick.
    start["crop"]["top"] = 0;
    start["crop"]["left"] = 0;
    start["crop"]["width"] = 320;
    start["crop"]["height"] = 240;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(process.SendCommand("start", start));
    ASSERT_GE(process.WaitForType("start", 0, kTimeout), 0);
    const double recorded = WaitForRecordedTime(process, kSeconds);
    ASSERT_GT(recorded, 0);
    const std::string file = storage + "/persistent/rec.webm";
    if (c.signal_number == SIGKILL) {
      // What the writer has handed to the file stays there: the pictures the file holds just
      // before the kill are all in it afterwards, and it still decodes. How far the writer trails
      // the recording depends on the machine's load (bench/page_goes_away_bench measures it).
      std::vector<double> before;
      ASSERT_TRUE(WaitForPicturesInFile(file, 0, &before));
      process.Signal(SIGKILL);
      EXPECT_TRUE(velmora_test::KilledBy(process.Wait(kTimeout), SIGKILL));
      const std::vector<double> times = velmora_test::VideoFrameTimes(file);
      ASSERT_FALSE(times.empty());
      EXPECT_GE(times.back(), before.back());
      EXPECT_GE(times.size(), before.size());
      int status = -1;
      velmora_test::DecodeErrors(file, &status);
      EXPECT_EQ(status, 0);
      continue;
    }
    if (c.signal_number == 0) {
      process.CloseInput();
    } else {
      process.Signal(c.signal_number);
    }
    // Finished as a stop finishes it. It exits in a fraction of a second on an idle machine
    // (bench/page_goes_away_bench); the bound here only tells a worker that never ends from a
    // slow one. The recording went on a little after the report that the test answered, until
    // the worker took in the end, which a loaded machine delays: the live sources bound it, as
    // they give no more than the time from the start to the exit.
    EXPECT_TRUE(velmora_test::ExitedWith(process.Wait(kTimeout), 0));
    const double lived =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    const Json::Value probe = velmora_test::Probe(file);
    ASSERT_FALSE(probe.isNull());
    const std::vector<double> times = velmora_test::VideoFrameTimes(file);
    ASSERT_FALSE(times.empty());
    const double lengths[] = {std::stod(probe["format"]["duration"].asString()), times.back(),
                              velmora_test::CountAudioSamples(file) / 48000.0};
    for (double length : lengths) {
      EXPECT_GT(length, recorded - 0.5 - kSlowEncodingSeconds);
      // A last picture's or sound packet's own length beyond it.
      EXPECT_LT(length, lived + 0.5);
    }
    int status = -1;
    EXPECT_EQ(velmora_test::DecodeErrors(file, &status), "");
    EXPECT_EQ(status, 0);
  }
}

// True once the child runs `program` (no longer the test's copy between its fork and its exec).
bool WaitUntilRunning(pid_t pid, const std::string& program) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  for (int tries = 0; tries < 10000; ++tries) {
    char path[4096];
    const ssize_t length = readlink(exe.c_str(), path, sizeof path);
    if (length > 0 && std::string(path, static_cast<size_t>(length)) == program) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// A stop signal the moment the worker proper runs, while its libraries load and before its input
// is read, ends it as one later does.
TEST(EncoderWorkerTest, AStopSignalAtTheFirstMomentExitsWithStatusZero) {
  char real[4096];
  ASSERT_NE(realpath(kWorker, real), nullptr);
  for (const int signal_number : {SIGTERM, SIGINT, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    TempDir dir;
    EmbedderProcess process(kWorker, {"--storage", dir.path()});
    ASSERT_TRUE(WaitUntilRunning(process.pid(), std::string(real) + ".process"));
    process.Signal(signal_number);
    EXPECT_TRUE(velmora_test::ExitedWith(process.Wait(kTimeout), 0));
  }
}

// A granted FIFO whose writer says nothing, as a device slow to deliver, holds up no "start" on
// the other tracks. One that said a picture and then hangs, switched to by "replaceTracks": the
// stop comes by its force timer, and end of input or SIGTERM end the worker, the file finished.
TEST(EncoderWorkerTest, AGrantedSourceThatHangsHoldsUpNeitherTheStartNorTheEnd) {
  const struct {
    const char* name;
    bool replaced;
    int signal_number;  // 0: end of input
  } cases[] = {
      {"silent and unused", false, 0},
      {"hung after a picture, replaced to, end of input", true, 0},
      {"hung after a picture, replaced to, SIGTERM", true, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string storage = dir.path() + "/storage";
    velmora_test::HeldFifo fifo(dir.path() + "/screen");
    if (c.replaced) {
      ASSERT_TRUE(fifo.Write(std::vector<uint8_t>(64 * 48 * 3 / 2, 100)));
    }
    EmbedderProcess process(
        kWorker,
        RealTimeArgs(storage, {"--track",
                               "fifo=rawvideo,video_size=64x48,pixel_format=yuv420p,"
                               "framerate=10:" +
                                   fifo.path()}),
        {}, dir.path());
    Json::Value start = StartData("/html5_persistent/rec.webm");
    start.removeMember("camTrack");
    ASSERT_TRUE(process.SendCommand("start", start));
    ASSERT_GE(process.WaitForType("start", 0, kTimeout), 0);
    ASSERT_GT(WaitForRecordedTime(process, 1), 0);
    if (c.replaced) {
      Json::Value replace;
      replace["videoTrack"] = Track("fifo");
      ASSERT_TRUE(process.SendCommand("replaceTracks", replace));
      ASSERT_GE(process.WaitForType("replaceTracks", 0, kTimeout), 0);
      ASSERT_TRUE(process.SendCommand("stop"));
      ASSERT_GE(process.WaitForType("stop", 0, kTimeout), 0);
    }
    if (c.signal_number == 0) {
      process.CloseInput();
    } else {
      process.Signal(c.signal_number);
    }
    EXPECT_TRUE(velmora_test::ExitedWith(process.Wait(kTimeout), 0));
    EXPECT_FALSE(velmora_test::VideoFrameTimes(storage + "/persistent/rec.webm").empty());
  }
}

TEST(EncoderWorkerTest, SoundThatStopsComingGivesWayToSilenceWhileThePicturesGoOn) {
  // From some point on the audio path takes no more sound: the microphone ends, or it changes
  // its sample rate, which the recording does not follow. The pictures after that point must
  // still reach the file while recording, not wait in memory for sound until the stop.
  TempDir dir;
  const std::string first = dir.path() + "/first.mp2";
  const std::string second = dir.path() + "/second.mp2";
  const std::string list = dir.path() + "/list.txt";
  const std::string changing = dir.path() + "/changing.mp2";
  velmora_test::MakeMedia("-f lavfi -i sine=sample_rate=48000:duration=1 -c:a mp2 " +
                          velmora_test::ShellQuote(first));
  velmora_test::MakeMedia("-f lavfi -i sine=sample_rate=32000:duration=30 -c:a mp2 " +
                          velmora_test::ShellQuote(second));
  std::ofstream(list) << "file '" << first << "'\nfile '" << second << "'\n";
  velmora_test::MakeMedia("-f concat -safe 0 -i " + velmora_test::ShellQuote(list) + " -c copy " +
                          velmora_test::ShellQuote(changing));
  const struct {
    const char* name;
    std::string microphone;
  } cases[] = {
      {"the microphone ends", "microphone=lavfi:sine=sample_rate=48000:duration=1"},
      {"the microphone changes its rate", "microphone=file,media=audio:" + changing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string storage = dir.path() + "/storage";
    const std::string file = storage + "/persistent/rec.webm";
    EmbedderProcess process(kWorker,
                            {"--storage", storage, "--track",
                             "screen=lavfi:testsrc2=size=320x240:rate=30", "--track", c.microphone},
                            {}, dir.path());
    Json::Value start = StartData("/html5_persistent/rec.webm");
    start.removeMember("camTrack");
    ASSERT_TRUE(process.SendCommand("start", start));
    ASSERT_GE(process.WaitForType("start", 0, kTimeout), 0);
    ASSERT_GT(WaitForRecordedTime(process, 7), 0);
    // While it still records, the file comes to hold pictures from well after the sound stopped.
    std::vector<double> so_far;
    EXPECT_TRUE(WaitForPicturesInFile(file, 5, &so_far))
        << "the file stopped growing when the sound stopped";

    ASSERT_TRUE(process.SendCommand("stop"));
    ASSERT_GE(process.WaitForType("stop", 0, kTimeout), 0);
    process.CloseInput();
    EXPECT_TRUE(velmora_test::ExitedWith(process.Wait(kTimeout), 0));
    // Pictures to the end, and silence for the sound that did not come.
    const std::vector<double> times = velmora_test::VideoFrameTimes(file);
    ASSERT_FALSE(times.empty());
    EXPECT_GT(times.back(), 6.5 - kSlowEncodingSeconds);
    const double sound = velmora_test::CountAudioSamples(file) / 48000.0;
    EXPECT_NEAR(sound, times.back(), 0.5);
    int status = -1;
    EXPECT_EQ(velmora_test::DecodeErrors(file, &status), "");
    EXPECT_EQ(status, 0);
    velmora_test::RunCommand("rm -rf " + velmora_test::ShellQuote(storage));
  }
}

TEST(EncoderWorkerTest, AFailedSetUpLeavesNoFileOfItsOwn) {
  const struct {
    const char* name;
    std::string filename;
    const char* format;
    const char* codec;
    bool there_before;  // a file of that name exists before the start
  } cases[] = {
      // The libraries would read the name up to its zero byte and record into x.webm.
      {"zero byte in the file name", std::string("/html5_persistent/x.webm\0.txt", 30), "", "",
       false},
      {"a codec the format cannot hold", "/html5_persistent/rec.mp4", "mp4", "rawvideo", false},
      {"the same over a file that was there", "/html5_persistent/old.mp4", "mp4", "rawvideo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string storage = dir.path() + "/storage";
    const std::string old_file = storage + "/persistent/old.mp4";
    if (c.there_before) {
      velmora_test::RunCommand("mkdir -p " + velmora_test::ShellQuote(storage + "/persistent") +
                               " && echo before > " + velmora_test::ShellQuote(old_file));
    }
    EmbedderProcess process(kWorker, {"--storage", storage}, {}, dir.path());
    Json::Value start = StartData(c.filename);
    if (*c.format) start["format"] = c.format;
    if (*c.codec) start["codec"] = c.codec;
    ASSERT_TRUE(process.SendCommand("start", start));
    ASSERT_GE(process.WaitForType("error", 0, kTimeout), 0);
    EXPECT_EQ(process.DataOfType("error")[0].asString(), "recorder_setup_error");
    // The worker goes on: a later command is still answered.
    ASSERT_TRUE(process.SendCommand("pause"));
    ASSERT_GE(process.WaitForType("pause", 0, kTimeout), 0);
    process.CloseInput();
    EXPECT_TRUE(velmora_test::ExitedWith(process.Wait(kTimeout), 0));
    EXPECT_TRUE(process.DataOfType("start").empty());
    const std::string left = velmora_test::RunCommand(
        "ls -A " + velmora_test::ShellQuote(storage + "/persistent") + " 2>/dev/null");
    EXPECT_EQ(left, c.there_before ? "old.mp4\n" : "");
    // Refused before it was opened: the file that was there keeps what it held.
    if (c.there_before) {
      EXPECT_EQ(velmora_test::RunCommand("cat " + velmora_test::ShellQuote(old_file)), "before\n");
    }
  }
}

// An encoder that refuses every picture it is given (VC-2 as the page sets it up): the page
// hears that the recorder refused the pictures, not that the disk is full, and no file without a
// picture is left at the recording's name, whether the page stops or goes away. Whatever is left
// in the storage, ffprobe reads.
TEST(EncoderWorkerTest, AnEncoderThatRefusesThePicturesIsNoFullDiskAndLeavesNoFile) {
  const struct {
    const char* name;
    const char* filename;
    const char* format;
    bool pause;  // a pause and a resume before the end
    bool by_stop;
  } cases[] = {
      {"matroska, stopped", "/html5_persistent/rec.mkv", "matroska", false, true},
      {"matroska, paused, resumed and stopped", "/html5_persistent/rec.mkv", "matroska", true,
       true},
      {"mp4, the page goes away", "/html5_persistent/rec.mp4", "mp4", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string storage = dir.path() + "/storage";
    EmbedderProcess process(kWorker, {"--storage", storage}, {}, dir.path());
    Json::Value start = StartData(c.filename);
    start["codec"] = "vc2";
    start["format"] = c.format;
    ASSERT_TRUE(process.SendCommand("start", start));
    ASSERT_GE(process.WaitForType("start", 0, kTimeout), 0);
    ASSERT_GE(process.WaitForType("error", 0, kTimeout), 0);
    if (c.pause) {
      for (const char* command : {"pause", "resume"}) {
        const size_t from = process.Messages().size();
        ASSERT_TRUE(process.SendCommand(command));
        ASSERT_GE(process.WaitForType(command, from, kTimeout), 0);
      }
    }
    if (c.by_stop) {
      const size_t from = process.Messages().size();
      ASSERT_TRUE(process.SendCommand("stop"));
      ASSERT_GE(process.WaitForType("stop", from, kTimeout), 0);
    }
    process.CloseInput();
    EXPECT_TRUE(velmora_test::ExitedWith(process.Wait(kTimeout), 0));
    EXPECT_EQ(process.DataOfType("error"),
              std::vector<Json::Value>{Json::Value("add_frame_failed")});
    EXPECT_EQ(process.TtyText().find("out of disk space"), std::string::npos);
    for (const std::string& name : velmora_test::FileNames(storage + "/persistent")) {
      ADD_FAILURE() << "left: " << name;
      EXPECT_FALSE(velmora_test::Probe(storage + "/persistent/" + name).isNull()) << name;
    }
  }
}

// A branding file that is refused: the reason and the set-up's failure are lines of their own,
// and every text the worker writes ends its line.
TEST(EncoderWorkerTest, EveryLineWrittenForARefusedBrandingFileEndsWithANewline) {
  const struct {
    const char* name;
    const char* branding;
    const char* reason;  // in the line that begins "failed to read image "
  } cases[] = {
      {"larger than the limit", "/html5_persistent/big.png", "larger than 33554432 bytes"},
      {"missing", "/html5_persistent/missing.png", "No such file or directory"},
      {"not a picture", "/html5_persistent/text.png", "not a PNG, JPEG, GIF, WebP or BMP picture"},
      {"outside the storage", "/etc/hostname", "Permission denied"},
      {"a huge picture claimed by a small file", "/html5_persistent/huge.png",
       "is larger than 16777216 pixels"},
  };
  TempDir dir;
  const std::string storage = dir.path() + "/storage";
  const std::string persistent = storage + "/persistent";
  velmora_test::RunCommand("mkdir -p " + velmora_test::ShellQuote(persistent));
  {
    // A real picture's header ahead of 33 MiB of padding.
    std::ofstream big(persistent + "/big.png", std::ios::binary);
    big << "\x89PNG\r\n\x1a\n" << std::string(33 << 20, '\0');
  }
  std::ofstream(persistent + "/text.png") << "not a picture\n";
  int status = -1;
  velmora_test::RunCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=6000x6000 "
      "-frames:v 1 " +
          velmora_test::ShellQuote(persistent + "/huge.png"),
      &status);
  ASSERT_EQ(status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbedderProcess process(kWorker, {"--storage", storage}, {}, dir.path());
    Json::Value start = StartData("/html5_persistent/rec.webm");
    start["brandingFilename"] = c.branding;
    ASSERT_TRUE(process.SendCommand("start", start));
    ASSERT_GE(process.WaitForType("error", 0, kTimeout), 0);
    EXPECT_EQ(process.DataOfType("error")[0].asString(), "recorder_setup_error");
    process.CloseInput();
    EXPECT_TRUE(velmora_test::ExitedWith(process.Wait(kTimeout), 0));

    std::vector<std::string> lines;
    for (const Json::Value& tty : process.DataOfType("tty")) {
      const std::string text = tty.asString();
      EXPECT_EQ(text.back(), '\n') << text;
      for (size_t begin = 0, end; begin < text.size(); begin = end + 1) {
        end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(begin, end - begin));
      }
    }
    const auto refusal = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("failed to read image ", 0) == 0;
    });
    ASSERT_NE(refusal, lines.end()) << process.TtyText();
    EXPECT_NE(refusal->find(c.branding), std::string::npos) << *refusal;
    const size_t reason = strlen(c.reason);
    EXPECT_TRUE(refusal->size() >= reason &&
                refusal->compare(refusal->size() - reason, reason, c.reason) == 0)
        << *refusal;
    ASSERT_NE(refusal + 1, lines.end());
    EXPECT_EQ(*(refusal + 1), "failed open branding writer");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find("failed open branding writer") != std::string::npos;
                            }),
              1)
        << process.TtyText();
  }
}

// Encoders that are slow by nature (AV1, VP9): the recording ends whatever their pace, by "stop"
// or by the page going away, and the file plays to its end. The times it takes are
// bench/slow_encoder_stop_bench's to measure, the pace bench/live_recording_bench's; the bounds
// here only tell an ending from none.
TEST(EncoderWorkerTest, ASlowEncoderStillLetsTheRecordingEnd) {
  const struct {
    const char* encoder;
    const char* codec;  // as ffprobe names it
  } codecs[] = {{"libaom-av1", "av1"}, {"libvpx-vp9", "vp9"}};
  for (const auto& c : codecs) {
    for (const bool by_stop : {true, false}) {
      SCOPED_TRACE(std::string(c.encoder) + (by_stop ? ", stop" : ", end of input"));
      TempDir dir;
      const std::string storage = dir.path() + "/storage";
      EmbedderProcess process(kWorker, RealTimeArgs(storage), {}, dir.path());
      Json::Value start = StartData("/html5_persistent/rec.webm");
      start["codec"] = c.encoder;
      ASSERT_TRUE(process.SendCommand("start", start));
      ASSERT_GE(process.WaitForType("start", 0, kTimeout), 0);
      ASSERT_GT(WaitForRecordedTime(process, 3), 0);
      if (by_stop) {
        const size_t from = process.Messages().size();
        ASSERT_TRUE(process.SendCommand("stop"));
        const int stopped = process.WaitForType("stop", from, kTimeout);
        ASSERT_GE(stopped, 0);
        EXPECT_FALSE(process.Messages()[stopped]["data"].asBool());
      }
      process.CloseInput();
      EXPECT_TRUE(velmora_test::ExitedWith(process.Wait(kTimeout), 0));
      const std::string file = storage + "/persistent/rec.webm";
      const Json::Value probe = velmora_test::Probe(file);
      ASSERT_FALSE(probe.isNull());
      EXPECT_EQ(velmora_test::ProbeStream(probe, "video")["codec_name"].asString(), c.codec);
      int status = -1;
      EXPECT_EQ(velmora_test::DecodeErrors(file, &status), "");
      EXPECT_EQ(status, 0);
      // How much of the recording the encoder reached by the deadline is the machine's pace (a
      // sanitizer build's AV1 may reach only the first second); what it reached plays.
      EXPECT_FALSE(velmora_test::VideoFrameTimes(file).empty());
    }
  }
}

}  // namespace
