#include "support/edit_session.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/embedder_process.h"

namespace velmora_test {
namespace {

constexpr char kVp8[] = " -c:v libvpx -deadline realtime -cpu-used 16 -threads 1 ";

std::string MakeInput(EditInput input, const std::string& dir) {
  switch (input) {
    case EditInput::kShortWebm: {
      const std::string path = dir + "/short.webm";
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=25:duration=3 -f lavfi -i sine=duration=3" +
                std::string(kVp8) + "-c:a libvorbis " + ShellQuote(path));
      return path;
    }
    case EditInput::kLongWebm: {
      // Two seconds encoded, then repeated without encoding again.
      const std::string piece = dir + "/piece.webm";
      MakeMedia("-f lavfi -i testsrc=size=1280x720:rate=30:duration=2 -f lavfi -i sine=duration=2" +
                std::string(kVp8) + "-g 60 -c:a libvorbis " + ShellQuote(piece));
      const std::string path = dir + "/long.webm";
      MakeMedia("-stream_loop 29 -i " + ShellQuote(piece) + " -c copy " + ShellQuote(path));
      return path;
    }
    case EditInput::kMpeg2Mp2Ts: {
      const std::string path = dir + "/mpeg2.ts";
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
                "-frames:v 30 -t 1.2 -c:v mpeg2video -c:a mp2 -ac 2 -f mpegts " +
                ShellQuote(path));
      return path;
    }
    case EditInput::kSparseWebm: {
      const std::string path = dir + "/sparse.webm";
      MakeMedia("-f lavfi -i color=c=red:size=64x48:rate=1/700:duration=1401" + std::string(kVp8) +
                ShellQuote(path));
      return path;
    }
    case EditInput::kTwoSecondWebm: {
      const std::string path = dir + "/two.webm";
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i sine=duration=2" +
                std::string(kVp8) + "-c:a libvorbis " + ShellQuote(path));
      return path;
    }
    case EditInput::kTwoSecondTs: {
      const std::string path = dir + "/two.ts";
      MakeMedia("-i " + ShellQuote(EditInputPath(EditInput::kTwoSecondWebm)) +
                " -c:v mpeg2video -c:a mp2 " + ShellQuote(path));
      return path;
    }
    case EditInput::kSilentWebm: {
      const std::string path = dir + "/silent.webm";
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=25:duration=2" + std::string(kVp8) +
                ShellQuote(path));
      return path;
    }
    case EditInput::kShrinkingWebm: {
      const std::string large = dir + "/large.webm";
      MakeMedia("-f lavfi -i testsrc=size=640x480:rate=25:duration=2" + std::string(kVp8) +
                ShellQuote(large));
      const std::string list = dir + "/list.txt";
      std::ofstream(list) << "file " << ShellQuote(large) << "\nfile "
                          << ShellQuote(EditInputPath(EditInput::kSilentWebm)) << "\n";
      const std::string path = dir + "/shrinking.webm";
      MakeMedia("-f concat -safe 0 -i " + ShellQuote(list) + " -c copy " + ShellQuote(path));
      return path;
    }
    case EditInput::kLyingWebm: {
      const std::string path = dir + "/lying.webm";
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=25:duration=0.4" + std::string(kVp8) +
                ShellQuote(path));
      if (!ClaimPictureSize(path, 320, 240, 16383, 255)) {
        ADD_FAILURE() << "could not rewrite the header of " << path;
      }
      return path;
    }
    case EditInput::kLargeStillWebm: {
      const std::string path = dir + "/large_still.webm";
      MakeMedia("-f lavfi -i color=c=blue:size=1920x1080:rate=1:duration=10" + std::string(kVp8) +
                ShellQuote(path));
      return path;
    }
    case EditInput::kIntraOnlyMkv: {
      const std::string path = dir + "/intra.mkv";
      const std::string failure = MakeIntraOnlyRecording(path, 4);
      if (!failure.empty()) ADD_FAILURE() << failure;
      return path;
    }
    case EditInput::kUhdMkv: {
      const std::string path = dir + "/uhd.mkv";
      MakeMedia("-f lavfi -i testsrc=size=3840x2160:rate=8:duration=1 -pix_fmt yuv420p -c:v ffv1 " +
                ShellQuote(path));
      return path;
    }
    case EditInput::kHugePng: {
      const std::string path = dir + "/huge.png";
      MakeMedia("-f lavfi -i color=c=red:s=6000x6000 -frames:v 1 " + ShellQuote(path));
      return path;
    }
  }
  return std::string();
}

}  // namespace

const std::string& EditInputPath(EditInput input) {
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

Json::Value EditStart(const Json::Value& config) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  Json::Value data(Json::objectValue);
  data["config"] = Json::writeString(builder, config);
  return Message("start", data);
}

}  // namespace velmora_test
