// edit_worker given the inputs a hostile page or file would give, through the real executable: a
// WebM whose pictures shrink partway, one whose header claims another picture size than its
// pictures have, an MP4 whose decoder refuses a packet partway, outputs that name the input file
// by another path, and GIF exports of pictures larger than ImageMagick can hold. Each case: the
// worker answers with its reply or refusal, answers the next message, and exits 0 at end of
// input; an accepted edit's pictures all have the size the output was opened with, and a refused
// one leaves its input as it was.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/edit_session.h"
#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using velmora_test::EditConfig;
using velmora_test::EditInput;
using velmora_test::EditInputPath;
using velmora_test::EditStart;
using velmora_test::EmbedderProcess;
using velmora_test::ExitedWith;
using velmora_test::MakeMedia;
using velmora_test::ReadFileBytes;
using velmora_test::ShellQuote;
using velmora_test::TempStorage;
using velmora_test::WaitForEditDone;

const char kWorker[] = VELMORA_BIN_DIR "/edit_worker";
constexpr double kTimeout = 120;

// The "start" message of an edit of `in` into `out`, in `out_format` when one is given.
Json::Value Start(const std::string& in, const std::string& out,
                  const std::string& out_format = "") {
  Json::Value config = EditConfig(in, out);
  if (!out_format.empty()) config["outFormat"] = out_format;
  return EditStart(config);
}

// The worker answers the next message as an idle worker does, and exits 0 at end of input.
void ExpectItAnswersAndExits(EmbedderProcess* worker) {
  const size_t before = worker->Messages().size();
  ASSERT_TRUE(worker->SendCommand("cancel"));
  const int next = worker->WaitForType("error", before, kTimeout);
  ASSERT_GE(next, 0);
  EXPECT_EQ(worker->Messages()[next]["data"], Json::Value("cannot cancel while not started"));
  worker->CloseInput();
  EXPECT_TRUE(ExitedWith(worker->Wait(kTimeout), 0));
}

TEST(EditHostileInputsTest, AnsweredAndTheWorkerGoesOn) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
    bool accepted;
    const char* tty;   // on the terminal
    const char* size;  // of every output picture when accepted
    size_t pictures;
  } cases[] = {
      {"picture shrinks partway", "/html5_persistent/shrinking.webm", "/html5_persistent/o.webm",
       true, "", "640x480", 100},
      {"header claims another size", "/html5_persistent/lying.webm", "/html5_persistent/o.webm",
       true, "", "16383x255", 10},
      {"output is the input", "/html5_persistent/in.webm", "/html5_persistent/in.webm", false,
       "Output file '/html5_persistent/in.webm' is the input file\n", "", 0},
      {"output names the input through ..", "/html5_persistent/in.webm",
       "/html5_persistent/a/../in.webm", false,
       "Output file '/html5_persistent/a/../in.webm' is the input file\n", "", 0},
      {"output names the input through .", "/html5_persistent/in.webm",
       "/html5_persistent/./in.webm", false,
       "Output file '/html5_persistent/./in.webm' is the input file\n", "", 0},
      {"output is a link to the input", "/html5_persistent/in.webm", "/html5_persistent/link.webm",
       false, "Output file '/html5_persistent/link.webm' is the input file\n", "", 0},
      {"output is a hard link of the input", "/html5_persistent/in.webm",
       "/html5_persistent/hard.webm", false,
       "Output file '/html5_persistent/hard.webm' is the input file\n", "", 0},
      {"input is a link to the output", "/html5_persistent/link.webm", "/html5_persistent/in.webm",
       false, "Output file '/html5_persistent/in.webm' is the input file\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    const std::string in_host = storage.Host("/html5_persistent/in.webm");
    std::filesystem::copy_file(EditInputPath(EditInput::kSilentWebm), in_host);
    std::filesystem::copy_file(EditInputPath(EditInput::kShrinkingWebm),
                               storage.Host("/html5_persistent/shrinking.webm"));
    std::filesystem::copy_file(EditInputPath(EditInput::kLyingWebm),
                               storage.Host("/html5_persistent/lying.webm"));
    std::filesystem::create_symlink("in.webm", storage.Host("/html5_persistent/link.webm"));
    std::filesystem::create_hard_link(in_host, storage.Host("/html5_persistent/hard.webm"));
    const std::string input_bytes = ReadFileBytes(storage.Host(c.in));

    EmbedderProcess worker(kWorker, {"--storage", storage.root()});
    ASSERT_TRUE(worker.Send(Start(c.in, c.out)));
    const int reply = worker.WaitForType("start", 0, kTimeout);
    ASSERT_GE(reply, 0);
    const Json::Value answer = worker.Messages()[reply]["data"];
    if (c.accepted) {
      EXPECT_EQ(answer, Json::Value(false));
      ASSERT_TRUE(WaitForEditDone(&worker, kTimeout));
      EXPECT_TRUE(worker.DataOfType("error").empty());
      const std::vector<std::string> sizes = velmora_test::VideoFrameSizes(storage.Host(c.out));
      EXPECT_EQ(sizes.size(), c.pictures);
      for (const std::string& size : sizes) EXPECT_EQ(size, c.size);
    } else {
      EXPECT_EQ(answer, Json::Value("failed to initialize filtering"));
      EXPECT_EQ(ReadFileBytes(storage.Host(c.in)), input_bytes);
    }
    EXPECT_NE(worker.TtyText().find(c.tty), std::string::npos) << worker.TtyText();

    ExpectItAnswersAndExits(&worker);
  }
}

// A refused output leaves its path as it was and nothing beside it, also when the container
// refuses its header only after the file was opened. A name that the file system cannot take and
// a folder that does not exist are refused at start, before the edit runs (a name of 256
// characters ran the whole edit and then failed). An edit that would write a video without a
// single picture (a trim past the input's end: players refuse such a file) is reported as failed
// and leaves no such file behind.
TEST(EditHostileInputsTest, OutputsThatCannotBeWrittenLeaveNoBrokenFile) {
  struct Case {
    const char* name;
    std::string out;
    bool gif;
    double trim_start;  // 0: no trim
    bool existed;       // a file is at the output path before the edit
    const char* reply;  // the "start" reply's text; empty: accepted
    const char* tty;
  } cases[] = {
      {"container that cannot hold VP8", "/html5_persistent/o.mp4", false, 0, false,
       "failed to initialize filtering", "the mp4 container cannot hold vp8\n"},
      {"container that cannot hold VP8, over a file", "/html5_persistent/o.mp4", false, 0, true,
       "failed to initialize filtering", "the mp4 container cannot hold vp8\n"},
      {"container whose header refuses VP8, over a file", "/html5_persistent/o.mov", false, 0, true,
       "failed to initialize filtering",
       "Error occurred when opening output file : Not yet implemented in FFmpeg"},
      {"container that is not one of the single-file ones", "/html5_persistent/o.swf", false, 0,
       false, "failed to initialize filtering", "the swf container is not one of the single-file"},
      {"the same over a file", "/html5_persistent/o.swf", false, 0, true,
       "failed to initialize filtering", "the swf container is not one of the single-file"},
      {"playlist", "/html5_persistent/o.m3u8", false, 0, false, "failed to initialize filtering",
       "the hls container is not one of the single-file"},
      {"manifest", "/html5_persistent/o.mpd", false, 0, false, "failed to initialize filtering",
       "the dash container is not one of the single-file"},
      {"trim past the end", "/html5_persistent/o.webm", false, 10, false, "",
       "no picture to write\n"},
      {"a name longer than the file system takes",
       "/html5_persistent/" + std::string(251, 'a') + ".webm", false, 0, false,
       "failed to initialize filtering", "File name too long"},
      {"a GIF name longer than the file system takes",
       "/html5_persistent/" + std::string(252, 'a') + ".gif", true, 0, false,
       "failed to initialize filtering", "File name too long"},
      {"a folder that does not exist", "/html5_persistent/none/o.webm", false, 0, false,
       "failed to initialize filtering", "No such file or directory"},
      {"a GIF in a folder that does not exist", "/html5_persistent/none/o.gif", true, 0, false,
       "failed to initialize filtering", "No such file or directory"},
  };
  const std::string kOldBytes = "an earlier file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    std::filesystem::copy_file(EditInputPath(EditInput::kSilentWebm),
                               storage.Host("/html5_persistent/in.webm"));
    const std::string out_host = storage.Host(c.out);
    if (c.existed) std::ofstream(out_host) << kOldBytes;
    Json::Value config = EditConfig("/html5_persistent/in.webm", c.out);
    if (c.gif) config["outFormat"] = "gif";
    if (c.trim_start > 0) {
      config["trim"]["start"] = c.trim_start;
      config["trim"]["end"] = c.trim_start + 1;
    }

    EmbedderProcess worker(kWorker, {"--storage", storage.root()});
    ASSERT_TRUE(worker.Send(EditStart(config)));
    const int reply = worker.WaitForType("start", 0, kTimeout);
    ASSERT_GE(reply, 0);
    if (*c.reply != '\0') {
      EXPECT_EQ(worker.Messages()[reply]["data"], Json::Value(c.reply));
    } else {
      EXPECT_EQ(worker.Messages()[reply]["data"], Json::Value(false));
      ASSERT_GE(worker.WaitForType("error", reply, kTimeout), 0);
      EXPECT_EQ(worker.DataOfType("error"), std::vector<Json::Value>{Json::Value("edit_failed")});
    }
    EXPECT_NE(worker.TtyText().find(c.tty), std::string::npos) << worker.TtyText();
    worker.CloseInput();
    EXPECT_TRUE(ExitedWith(worker.Wait(kTimeout), 0));
    // Nothing written: no output, no staged file.
    const std::string in_host = storage.Host("/html5_persistent/in.webm");
    std::set<std::string> names = {"in.webm"};
    if (c.existed) {
      EXPECT_EQ(ReadFileBytes(out_host), kOldBytes);
      names.insert(out_host.substr(out_host.rfind('/') + 1));
    }
    EXPECT_EQ(velmora_test::FileNames(in_host.substr(0, in_host.rfind('/'))), names);
  }
}

// ImageMagick holds a GIF export's pictures in its pixel cache, within the limits of its resource
// policy, and does not fail cleanly beyond them: reading a picture aborted the process, and layer
// optimisation turned whole pictures into empty 1x1 frames of an edit reported as done. Pictures
// that large are refused before the edit runs; a 4K picture is still exported.
TEST(EditHostileInputsTest, GifPicturesTooLargeForImageMagickAreRefusedBeforeTheRun) {
  struct Case {
    const char* name;
    const char* source;  // lavfi
    int pictures;
    bool accepted;
    const char* tty;
  } cases[] = {
      {"one picture the cache cannot hold", "color=c=red:size=12000x12000:rate=8", 1, false,
       "gifwriter: picture size 12000x12000 is too large for ImageMagick's pixel cache\n"},
      {"two pictures whose layers came out empty",
       "color=c=red:size=7000x7000:rate=8,drawbox=x=t*8000:w=500:h=500:c=blue:t=fill", 2, false,
       "gifwriter: picture size 7000x7000 is too large for ImageMagick's pixel cache\n"},
      {"a 4K picture", "testsrc=size=3840x2160:rate=8", 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    // FFV1 keeps a picture of one colour a few kilobytes large.
    MakeMedia("-f lavfi -i " + ShellQuote(c.source) + " -frames:v " + std::to_string(c.pictures) +
              " -pix_fmt yuv420p -c:v ffv1 " +
              ShellQuote(storage.Host("/html5_persistent/in.mkv")));
    EmbedderProcess worker(kWorker, {"--storage", storage.root()});
    ASSERT_TRUE(worker.Send(Start("/html5_persistent/in.mkv", "/html5_persistent/o.gif", "gif")));
    const int reply = worker.WaitForType("start", 0, kTimeout);
    ASSERT_GE(reply, 0);
    const std::string out_host = storage.Host("/html5_persistent/o.gif");
    if (c.accepted) {
      EXPECT_EQ(worker.Messages()[reply]["data"], Json::Value(false));
      // A slow build reports progress before it is done.
      ASSERT_TRUE(WaitForEditDone(&worker, kTimeout));
      EXPECT_TRUE(worker.DataOfType("error").empty());
      const Json::Value video = velmora_test::ProbeStream(velmora_test::Probe(out_host), "video");
      EXPECT_EQ(video["width"].asInt(), 3840);
      EXPECT_EQ(video["height"].asInt(), 2160);
      EXPECT_EQ(velmora_test::CountVideoFrames(out_host), c.pictures);
    } else {
      EXPECT_EQ(worker.Messages()[reply]["data"], Json::Value("failed to initialize filtering"));
      EXPECT_FALSE(std::filesystem::exists(out_host));
    }
    EXPECT_NE(worker.TtyText().find(c.tty), std::string::npos) << worker.TtyText();
    EXPECT_TRUE(worker.DataOfType("stack_trace").empty());

    ExpectItAnswersAndExits(&worker);
  }
}

// A packet that the decoder refuses stops the movie source for good: libavfilter closes a graph
// output on any error but EAGAIN, and every later pull fails the same way. The edit used to fail
// step after step, thousands of "edit_failed" a second, and never end; it now reports the failure
// once and finishes the output with the pictures read before it.
TEST(EditHostileInputsTest, AnInputThatCannotBeReadFurtherEndsTheEditOnce) {
  struct Case {
    const char* name;
    const char* out;
    const char* out_format;
  } cases[] = {
      {"video", "/html5_persistent/o.webm", ""},
      {"gif", "/html5_persistent/o.gif", "gif"},
  };
  constexpr int kBadPacket = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    const std::string in_host = storage.Host("/html5_persistent/in.mp4");
    MakeMedia(
        "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i sine=duration=2 "
        "-c:v libx264 -preset ultrafast -c:a aac " +
        ShellQuote(in_host));
    ASSERT_TRUE(velmora_test::CorruptVideoPacket(in_host, kBadPacket));
    EmbedderProcess worker(kWorker, {"--storage", storage.root()});
    ASSERT_TRUE(worker.Send(Start("/html5_persistent/in.mp4", c.out, c.out_format)));
    const int reply = worker.WaitForType("start", 0, kTimeout);
    ASSERT_GE(reply, 0);
    EXPECT_EQ(worker.Messages()[reply]["data"], Json::Value(false));
    ASSERT_TRUE(WaitForEditDone(&worker, kTimeout));
    EXPECT_EQ(worker.DataOfType("error"), std::vector<Json::Value>{Json::Value("edit_failed")});
    EXPECT_NE(worker.TtyText().find("The input cannot be read further : Invalid data found"),
              std::string::npos)
        << worker.TtyText();
    int status = -1;
    const std::string out_host = storage.Host(c.out);
    EXPECT_EQ(velmora_test::DecodeErrors(out_host, &status), "");
    EXPECT_EQ(status, 0);
    const int pictures = velmora_test::CountVideoFrames(out_host);
    EXPECT_GT(pictures, 0);
    EXPECT_LT(pictures, *c.out_format ? 16 : kBadPacket + 1);

    ExpectItAnswersAndExits(&worker);
  }
}

}  // namespace
