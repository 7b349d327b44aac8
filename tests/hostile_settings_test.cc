// Both workers through the real embedder, given the settings and command lines a hostile page or
// caller would give: encoders that are no video encoders, containers that write files of their
// own or cannot hold the video, branding names that ImageMagick would read as something else, a
// small logo claiming a huge picture, a 4K GIF export, one granted track used for two purposes,
// and options without their values. Every row: no crash, nothing created, changed or left in
// the machine's temporary directory or outside the storage, no file in the storage that the page
// did not name, a refusal answered as the worker answers an unknown name, and the worker taking
// the next command.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/edit_session.h"
#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using velmora_test::EditInput;
using velmora_test::EditInputPath;
using velmora_test::EmbedderProcess;
using velmora_test::ExitedWith;
using velmora_test::MakeMedia;
using velmora_test::ReadFileBytes;
using velmora_test::ShellQuote;
using velmora_test::TempDir;
using velmora_test::WaitForEditDone;

const char kRecorder[] = VELMORA_BIN_DIR "/encoder_worker";
const char kEditor[] = VELMORA_BIN_DIR "/edit_worker";
constexpr double kTimeout = 120;

// Under ThreadSanitizer every thread runs several times slower; the recording measured against
// the clock gets a smaller screen there.
#if defined(__SANITIZE_THREAD__)
const std::vector<std::string> kScreenGrant = {"--track",
                                               "screen=lavfi:testsrc2=size=640x360:rate=30"};
#else
const std::vector<std::string> kScreenGrant = {};
#endif

// Every file under `root`, as paths relative to it, sorted.
std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> files;
  if (!std::filesystem::exists(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) {
      files.push_back(std::filesystem::relative(entry.path(), root).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Looks at a directory every few milliseconds while it lives and keeps the name of every file it
// saw there: ImageMagick removes its temporary files when it is done with them.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
  ~DirectoryWatch() { Stop(); }
  // Every file seen, sorted; the watch ends.
  std::vector<std::string> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::vector<std::string>(seen_.begin(), seen_.end());
  }

 private:
  void Run() {
    while (!stop_) {
      Look();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Look();
  }

  void Look() {
    for (const std::string& file : FilesUnder(path_)) {
      // ThreadSanitizer's runtime keeps a file of its own there; it is no part of the worker.
      if (file.rfind("tsan.", 0) != 0) seen_.insert(file);
    }
  }

  const std::string path_;
  std::atomic<bool> stop_{false};
  std::set<std::string> seen_;  // the watch's thread only, until it is joined
  std::thread thread_;
};

Json::Value Track(const char* name) {
  Json::Value track;
  track["$track"] = name;
  return track;
}

Json::Value EditStart(const std::string& in, const std::string& out, const char* out_format) {
  Json::Value config;
  config["inFilename"] = in;
  config["outFilename"] = out;
  if (*out_format) config["outFormat"] = out_format;
  Json::Value data;
  data["config"] = Json::writeString(Json::StreamWriterBuilder(), config);
  return data;
}

// The recording time of the last status report so far.
double LastReportedTime(const EmbedderProcess& process) {
  double last = -1;
  for (const Json::Value& data : process.DataOfType("state")) last = data["time"].asDouble();
  return last;
}

// Waits for a status report of the running recording at `seconds` of recording time or later.
bool WaitForRecordedTime(EmbedderProcess* process, double seconds) {
  return process->WaitFor(
      [seconds](const std::vector<Json::Value>& messages) {
        for (const Json::Value& message : messages) {
          const Json::Value& data = message["data"];
          if (message["type"] == "state" && data["state"] == "recording" &&
              data["time"].asDouble() >= seconds) {
            return true;
          }
        }
        return false;
      },
      kTimeout);
}

// A 4K GIF export takes minutes in the ThreadSanitizer build; the bound only tells an edit that
// never ends from a slow one.
constexpr double kEditTimeout = 600;

enum class Flow {
  kRecordingRefused,   // "start" with the row's settings; its set-up fails
  kEdit,               // "start" with the row's edit; refused with `reply`, or done when empty
  kCameraBecomesMain,  // the camera's track is handed again as the replacement main picture
  kCommandLine,        // the worker started with `args` only
};

struct Row {
  const char* name;
  Flow flow;
  // Recording settings ("codec", "format", "brandingFilename"), edit names, or the command line.
  const char* filename;
  const char* codec;
  const char* format;
  const char* branding;
  const char* edit_in;
  const char* edit_out;
  const char* out_format;
  std::vector<std::string> args;
  // The refusal: an edit's "start" reply, or a text on the console for the command line.
  const char* reply;
  // Files in the storage afterwards, relative to it; what the row put there included.
  std::vector<std::string> files;
};

// One row, on its own: a failed assertion ends the row, not the table.
void RunRow(const Row& row) {
  TempDir dir;
  const std::string storage = dir.path() + "/storage";
  const std::string persistent = storage + "/persistent";
  const std::string machine_tmp = dir.path() + "/tmp";
  const std::string outside = dir.path() + "/outside";
  std::filesystem::create_directories(persistent);
  std::filesystem::create_directories(machine_tmp);
  std::filesystem::create_directories(outside);
  MakeMedia("-f lavfi -i color=c=blue:s=16x16 -frames:v 1 " + ShellQuote(outside + "/secret.png"));
  const std::string secret_bytes = ReadFileBytes(outside + "/secret.png");
  const bool svg =
      std::find(row.files.begin(), row.files.end(), "persistent/logo.svg") != row.files.end();
  if (svg) {
    std::ofstream(persistent + "/logo.svg")
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\""
           " width=\"16\" height=\"16\"><image x=\"0\" y=\"0\" width=\"16\" height=\"16\" "
           "xlink:href=\""
        << outside << "/secret.png\"/></svg>";
  }
  for (const std::string& file : row.files) {
    const std::string name = file.substr(file.find('/') + 1);
    const std::string source = name == "huge.png"  ? EditInputPath(EditInput::kHugePng)
                               : name == "o0.ts"   ? EditInputPath(EditInput::kTwoSecondTs)
                               : name == "in.webm" ? EditInputPath(EditInput::kTwoSecondWebm)
                               : name == "uhd.mkv" ? EditInputPath(EditInput::kUhdMkv)
                                                   : "";
    if (!source.empty()) std::filesystem::copy_file(source, storage + "/" + file);
  }
  const std::string input_host =
      *row.edit_in
          ? storage + "/persistent/" + std::filesystem::path(row.edit_in).filename().string()
          : "";
  const std::string input_bytes = input_host.empty() ? "" : ReadFileBytes(input_host);

  const std::vector<std::string> env = {"TMPDIR=" + machine_tmp,
                                        "MAGICK_TEMPORARY_PATH=" + machine_tmp};
  const bool recorder = row.flow == Flow::kRecordingRefused ||
                        row.flow == Flow::kCameraBecomesMain ||
                        (row.flow == Flow::kCommandLine && row.args[0] == "--help");
  std::vector<std::string> args = row.args;
  if (row.flow != Flow::kCommandLine) {
    args = {"--storage", storage};
    args.insert(args.end(), kScreenGrant.begin(), kScreenGrant.end());
  }
  DirectoryWatch machine_tmp_watch(machine_tmp);
  EmbedderProcess worker(recorder ? kRecorder : kEditor, args, env, dir.path());

  Json::Value start;
  start["chromeVersion"] = 44;
  start["filename"] = row.filename;
  start["videoTrack"] = Track("screen");
  start["camTrack"] = Track("camera");
  start["audioTrack"] = Track("microphone");
  if (*row.codec) start["codec"] = row.codec;
  if (*row.format) start["format"] = row.format;
  if (*row.branding) start["brandingFilename"] = row.branding;
  switch (row.flow) {
    case Flow::kRecordingRefused: {
      ASSERT_TRUE(worker.SendCommand("start", start));
      ASSERT_GE(worker.WaitForType("error", 0, kTimeout), 0);
      EXPECT_EQ(worker.DataOfType("error")[0].asString(), "recorder_setup_error");
      EXPECT_TRUE(worker.DataOfType("start").empty());
      // The worker takes the next command.
      ASSERT_TRUE(worker.SendCommand("pause"));
      EXPECT_GE(worker.WaitForType("pause", 0, kTimeout), 0);
      break;
    }
    case Flow::kEdit: {
      ASSERT_TRUE(
          worker.SendCommand("start", EditStart(row.edit_in, row.edit_out, row.out_format)));
      const int reply = worker.WaitForType("start", 0, kTimeout);
      ASSERT_GE(reply, 0);
      if (*row.reply) {
        EXPECT_EQ(worker.Messages()[reply]["data"], Json::Value(row.reply));
      } else {
        EXPECT_EQ(worker.Messages()[reply]["data"], Json::Value(false));
        ASSERT_TRUE(WaitForEditDone(&worker, kEditTimeout));
        EXPECT_TRUE(worker.DataOfType("error").empty());
        // Done means a file that can be read, at the size of the input.
        const std::string out = storage + "/persistent/o.gif";
        const Json::Value video = velmora_test::ProbeStream(velmora_test::Probe(out), "video");
        EXPECT_EQ(video["width"].asInt(), 3840);
        EXPECT_EQ(velmora_test::CountVideoFrames(out), 8);
      }
      const size_t before = worker.Messages().size();
      ASSERT_TRUE(worker.SendCommand("cancel"));
      const int next = worker.WaitForType("error", before, kTimeout);
      ASSERT_GE(next, 0);
      EXPECT_EQ(worker.Messages()[next]["data"], Json::Value("cannot cancel while not started"));
      break;
    }
    case Flow::kCameraBecomesMain: {
      ASSERT_TRUE(worker.SendCommand("start", start));
      ASSERT_GE(worker.WaitForType("start", 0, kTimeout), 0);
      ASSERT_TRUE(WaitForRecordedTime(&worker, 1));
      Json::Value replace;
      replace["videoTrack"] = Track("camera");
      ASSERT_TRUE(worker.SendCommand("replaceTracks", replace));
      ASSERT_GE(worker.WaitForType("replaceTracks", 0, kTimeout), 0);
      const double replaced_at = LastReportedTime(worker);
      ASSERT_TRUE(WaitForRecordedTime(&worker, replaced_at + 3));
      ASSERT_TRUE(worker.SendCommand("stop"));
      ASSERT_GE(worker.WaitForType("stop", 0, kTimeout), 0);
      // Neither path lost its frames to the other: no failed request, and the main picture went
      // on after the replacement.
      EXPECT_TRUE(worker.DataOfType("error").empty()) << worker.DataOfType("error")[0];
      const std::vector<double> times =
          velmora_test::VideoFrameTimes(storage + "/persistent/rec.webm");
      ASSERT_FALSE(times.empty());
      EXPECT_GT(times.back(), replaced_at + 1.5);
      break;
    }
    case Flow::kCommandLine: {
      EXPECT_TRUE(ExitedWith(worker.Wait(kTimeout), *row.reply ? 2 : 0));
      std::string text;
      for (const std::string& line : *row.reply ? worker.ConsoleLines() : worker.OutputLines()) {
        text += line + "\n";
      }
      EXPECT_NE(text.find(*row.reply ? row.reply : "--track NAME=FORMAT"), std::string::npos)
          << text;
      EXPECT_NE(text.find("usage: "), std::string::npos) << text;
      break;
    }
  }
  worker.CloseInput();
  EXPECT_TRUE(ExitedWith(worker.Wait(kTimeout), 0) || row.flow == Flow::kCommandLine);
  EXPECT_TRUE(worker.DataOfType("stack_trace").empty());

  EXPECT_EQ(FilesUnder(storage), row.files);
  EXPECT_EQ(machine_tmp_watch.Stop(), std::vector<std::string>());
  EXPECT_EQ(FilesUnder(outside), std::vector<std::string>{"secret.png"});
  EXPECT_EQ(ReadFileBytes(outside + "/secret.png"), secret_bytes);
  if (!input_host.empty()) {
    EXPECT_EQ(ReadFileBytes(input_host), input_bytes);
  }
}

TEST(HostileSettingsTest, NothingCrashesOrReachesOutsideTheStorage) {
  const Row rows[] = {
      // Subtitle encoders read a picture as a subtitle.
      // clang-format off
      {"subtitle encoder ass", Flow::kRecordingRefused, "/html5_persistent/rec.mkv", "ass",
       "matroska", "", "", "", "", {}, "", {}},
      {"subtitle encoder ssa", Flow::kRecordingRefused, "/html5_persistent/rec.mkv", "ssa",
       "matroska", "", "", "", "", {}, "", {}},
      {"subtitle encoder dvdsub", Flow::kRecordingRefused, "/html5_persistent/rec.mkv", "dvdsub",
       "matroska", "", "", "", "", {}, "", {}},
      {"subtitle encoder dvbsub", Flow::kRecordingRefused, "/html5_persistent/rec.mkv", "dvbsub",
       "matroska", "", "", "", "", {}, "", {}},
      // logo.svg draws the outside picture; "[0]" would have made ImageMagick read it.
      {"branding name with a frame suffix", Flow::kRecordingRefused, "/html5_persistent/rec.webm",
       "", "", "/html5_persistent/logo.svg[0]", "", "", "", {}, "",
       {"persistent/logo.svg"}},
      {"branding picture claiming 6000x6000", Flow::kRecordingRefused,
       "/html5_persistent/rec.webm", "", "", "/html5_persistent/huge.png", "", "", "", {}, "",
       {"persistent/huge.png"}},
      // Each would take H.264; VP8 it would refuse anyway.
      {"recording as a playlist", Flow::kRecordingRefused, "/html5_persistent/rec.m3u8",
       "libx264", "hls", "", "", "", "", {}, "", {}},
      {"recording as a manifest", Flow::kRecordingRefused, "/html5_persistent/rec.mpd",
       "libx264", "dash", "", "", "", "", {}, "", {}},
      {"recording as mp3", Flow::kRecordingRefused, "/html5_persistent/rec.mp3", "", "mp3", "",
       "", "", "", {}, "", {}},
      // The playlist's first segment would be the input's name.
      {"edit into a playlist over its input", Flow::kEdit, "", "", "", "",
       "/html5_persistent/o0.ts", "/html5_persistent/o.m3u8", "", {},
       "failed to initialize filtering", {"persistent/o0.ts"}},
      {"edit into a manifest", Flow::kEdit, "", "", "", "", "/html5_persistent/in.webm",
       "/html5_persistent/o.mpd", "", {}, "failed to initialize filtering",
       {"persistent/in.webm"}},
      {"edit into mp3", Flow::kEdit, "", "", "", "", "/html5_persistent/in.webm",
       "/html5_persistent/o.mp3", "", {}, "failed to initialize filtering",
       {"persistent/in.webm"}},
      // ImageMagick's caches of the large pictures stay in the storage's temporary area, and go.
      {"4K GIF export", Flow::kEdit, "", "", "", "", "/html5_persistent/uhd.mkv",
       "/html5_persistent/o.gif", "gif", {}, "", {"persistent/o.gif", "persistent/uhd.mkv"}},
      {"camera handed again as the main picture", Flow::kCameraBecomesMain,
       "/html5_persistent/rec.webm", "", "", "", "", "", "", {}, "", {"persistent/rec.webm"}},
      {"recorder --help", Flow::kCommandLine, "", "", "", "", "", "", "", {"--help"}, "", {}},
      {"editor --storage without its value", Flow::kCommandLine, "", "", "", "", "", "", "",
       {"--storage"}, "--storage needs DIR", {}},
      // clang-format on
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunRow(row);
  }
}

}  // namespace
