/*
 * Builds the media inputs that edit tests open, each one generated by ffmpeg command lines into a
 * single temporary directory the first time it is asked for, then reused for the rest of the
 * process. Some inputs are derived from others, and asking for one makes any input it depends on
 * first. EditConfig and EditStart build the worker's "start" message, whose config is carried as a
 * compact JSON string. WaitForEditDone then waits until the worker reports the state "done".
 */
#include "support/edit_session.h"

#include <fstream>

#include <gtest/gtest.h>

namespace velmora_test {
namespace {

// Spaces at both ends let this sit between other arguments without running into them.
constexpr char kVp8[] = " -c:v libvpx -deadline realtime -cpu-used 16 -threads 1 ";

// Every input gets a distinct name inside the shared directory; "unknown" is returned only for a
// value outside the enum.
const char* FileName(EditInput input) {
  switch (input) {
    case EditInput::kShortWebm:
      return "short.webm";
    case EditInput::kLongWebm:
      return "long.webm";
    case EditInput::kMpeg2Mp2Ts:
      return "mpeg2.ts";
    case EditInput::kSparseWebm:
      return "sparse.webm";
    case EditInput::kTwoSecondWebm:
      return "two.webm";
    case EditInput::kTwoSecondTs:
      return "two.ts";
    case EditInput::kJoinedTs:
      return "joined.ts";
    case EditInput::kSilentWebm:
      return "silent.webm";
    case EditInput::kShrinkingWebm:
      return "shrinking.webm";
    case EditInput::kLyingWebm:
      return "lying.webm";
    case EditInput::kLargeStillWebm:
      return "large_still.webm";
    case EditInput::kIntraOnlyMkv:
      return "intra.mkv";
    case EditInput::kUhdMkv:
      return "uhd.mkv";
    case EditInput::kHugePng:
      return "huge.png";
  }
  return "unknown";
}

std::string MakeInput(EditInput input, const std::string& dir) {
  const std::string path = dir + "/" + FileName(input);
  const std::string vp8 = kVp8;
  const std::string out = ShellQuote(path);
  switch (input) {
    case EditInput::kShortWebm:
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=25:duration=3 -f lavfi -i sine=duration=3" +
                vp8 + "-c:a libvorbis " + out);
      break;
    case EditInput::kLongWebm: {
      // Two seconds encoded, then repeated without encoding again.
      const std::string piece = dir + "/piece.webm";
      MakeMedia("-f lavfi -i testsrc=size=1280x720:rate=30:duration=2 -f lavfi -i sine=duration=2" +
                vp8 + "-g 60 -c:a libvorbis " + ShellQuote(piece));
      // With -stream_loop 29 the piece plays 30 times, giving 60 seconds of 720p copied without
      // being encoded again.
      MakeMedia("-stream_loop 29 -i " + ShellQuote(piece) + " -c copy " + out);
      break;
    }
    case EditInput::kMpeg2Mp2Ts:
      // 30 pictures at 25 fps last 1.2 seconds, which matches the -t 1.2 on the sound.
      MakeMedia(
          "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
          "-frames:v 30 -t 1.2 -c:v mpeg2video -c:a mp2 -ac 2 -f mpegts " +
          out);
      break;
    case EditInput::kSparseWebm:
      // One picture every 700 seconds over 1401 seconds gives three pictures, at 0, 700 and 1400.
      MakeMedia("-f lavfi -i color=c=red:size=64x48:rate=1/700:duration=1401" + vp8 + out);
      break;
    case EditInput::kTwoSecondWebm:
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i sine=duration=2" +
                vp8 + "-c:a libvorbis " + out);
      break;
    case EditInput::kTwoSecondTs:
      // Asking for the WebM here makes it first if it has not been made yet. The std::map in
      // EditInputPath keeps its earlier entries valid while this entry is added.
      MakeMedia("-i " + ShellQuote(EditInputPath(EditInput::kTwoSecondWebm)) +
                " -c:v mpeg2video -c:a mp2 " + out);
      break;
    case EditInput::kJoinedTs: {
      std::string pieces;
      // The piece with offset 20 comes first in the cat, so the joined stream's timestamps jump
      // from around 20 seconds back to 0 halfway through.
      for (const char* offset : {"20", "0"}) {
        const std::string piece = dir + "/piece" + offset + ".ts";
        MakeMedia(
            "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
            "-frames:v 30 -t 1.2 -c:v mpeg2video -c:a mp2 -ac 2 -output_ts_offset " +
            std::string(offset) + " -f mpegts " + ShellQuote(piece));
        pieces += " " + ShellQuote(piece);
      }
      RunCommand("cat" + pieces + " > " + out);
      break;
    }
    case EditInput::kSilentWebm:
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=25:duration=2" + vp8 + out);
      break;
    case EditInput::kShrinkingWebm: {
      const std::string large = dir + "/large.webm";
      MakeMedia("-f lavfi -i testsrc=size=640x480:rate=25:duration=2" + vp8 + ShellQuote(large));
      const std::string list = dir + "/list.txt";
      // The concat list plays the 640x480 recording and then the 320x240 one, so the picture size
      // shrinks mid-stream. -safe 0 is what lets the list name absolute paths.
      std::ofstream(list) << "file " << ShellQuote(large) << "\nfile "
                          << ShellQuote(EditInputPath(EditInput::kSilentWebm)) << "\n";
      MakeMedia("-f concat -safe 0 -i " + ShellQuote(list) + " -c copy " + out);
      break;
    }
    case EditInput::kLyingWebm:
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=25:duration=0.4" + vp8 + out);
      // ADD_FAILURE records the failure without returning, so the path is handed back either way.
      if (!ClaimPictureSize(path, 320, 240, 16383, 255)) {
        ADD_FAILURE() << "could not rewrite the header of " << path;
      }
      break;
    case EditInput::kLargeStillWebm:
      MakeMedia("-f lavfi -i color=c=blue:size=1920x1080:rate=1:duration=10" + vp8 + out);
      break;
    case EditInput::kIntraOnlyMkv: {
      // An empty string means the recording was made; anything else is the reason it was not.
      const std::string failure = MakeIntraOnlyRecording(path, 4);
      if (!failure.empty()) ADD_FAILURE() << failure;
      break;
    }
    case EditInput::kUhdMkv:
      MakeMedia("-f lavfi -i testsrc=size=3840x2160:rate=8:duration=1 -pix_fmt yuv420p -c:v ffv1 " +
                out);
      break;
    case EditInput::kHugePng:
      MakeMedia("-f lavfi -i color=c=red:s=6000x6000 -frames:v 1 " + out);
      break;
  }
  return path;
}

}  // namespace

const std::string& EditInputPath(EditInput input) {
  // Both statics are created on the first call. Each input is made once, and the returned
  // reference stays valid because std::map never moves its entries.
  static const TempDir dir;  // removed again at exit
  static std::map<EditInput, std::string> made;
  auto found = made.find(input);
  if (found == made.end()) found = made.emplace(input, MakeInput(input, dir.path())).first;
  return found->second;
}

Json::Value EditConfig(const std::string& in, const std::string& out) {
  Json::Value config(Json::objectValue);
  config["inFilename"] = in;
  config["outFilename"] = out;
  return config;
}

// The config is written without indentation and nested as a string under "config", not as a JSON
// object.
Json::Value EditStart(const Json::Value& config) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  Json::Value data(Json::objectValue);
  data["config"] = Json::writeString(builder, config);
  return Message("start", data);
}

// The predicate sees the messages received so far and succeeds on the first "state" message whose
// state is "done".
bool WaitForEditDone(EmbedderProcess* worker, double timeout_seconds) {
  return worker->WaitFor(
      [](const std::vector<Json::Value>& messages) {
        for (const Json::Value& message : messages) {
          if (message["type"] == "state" && message["data"]["state"] == "done") return true;
        }
        return false;
      },
      timeout_seconds);
}

}  // namespace velmora_test
