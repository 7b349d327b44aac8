// The editing worker's output file from outside, through the real edit_worker: it appears whole
// or not at all. A disk that fills up while the edit writes, or a cancel, leaves a file already at
// the output path as it was and no partial file, and a writer that cannot write ends the edit at
// once. Also what the page reads of a trimmed edit's progress.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <memory>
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
using velmora_test::FileNames;
using velmora_test::IsMessage;
using velmora_test::Message;
using velmora_test::ReadFileBytes;
using velmora_test::TempStorage;

const char kWorker[] = VELMORA_BIN_DIR "/edit_worker";
// Generous bounds of real time: a loaded machine must not fail the tests, a hanging worker must.
constexpr double kEditTimeout = 120;
constexpr double kReplyTimeout = 30;
const char kEarlierBytes[] = "an earlier file of the page";

bool HasDone(const std::vector<Json::Value>& messages) {
  for (const Json::Value& message : messages) {
    if (message["type"] == "state" && message["data"]["state"] == "done") return true;
  }
  return false;
}

class EditOutputsTest : public ::testing::Test {
 protected:
  void PlaceInput(EditInput input, const std::string& page_path) {
    std::filesystem::copy_file(EditInputPath(input), storage_.Host(page_path));
  }
  std::string PersistentDir() const {
    const std::string host = storage_.Host("/html5_persistent/x");
    return host.substr(0, host.rfind('/'));
  }
  TempStorage storage_;
};

// Files of the worker may grow to `limit` bytes; a write beyond fails with EFBIG (the signal
// that would end the process is ignored), as on a disk that has filled up.
std::unique_ptr<EmbedderProcess> StartWorkerOnAFullDisk(const std::string& storage, long limit) {
  return std::make_unique<EmbedderProcess>(
      "/bin/sh",
      std::vector<std::string>{
          "-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " \"$0\" \"$@\"",
          kWorker, "--storage", storage});
}

TEST_F(EditOutputsTest, ADiskThatFillsUpLeavesTheEarlierFileAndNoPartialOne) {
  struct Case {
    const char* name;
    const char* out;
    bool gif;
    bool earlier_file;
  };
  const Case cases[] = {
      {"webm", "/html5_persistent/out.webm", false, false},
      {"webm over an earlier file", "/html5_persistent/out.webm", false, true},
      {"gif", "/html5_persistent/out.gif", true, false},
      {"gif over an earlier file", "/html5_persistent/out.gif", true, true},
  };
  // Room for a container's header, not for the pictures of three seconds.
  constexpr long kRoom = 16 * 1024;
  PlaceInput(EditInput::kShortWebm, "/html5_persistent/in.webm");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out_host = storage_.Host(c.out);
    std::filesystem::remove(out_host);
    if (c.earlier_file) std::ofstream(out_host) << kEarlierBytes;
    const std::set<std::string> before = FileNames(PersistentDir());

    std::unique_ptr<EmbedderProcess> worker = StartWorkerOnAFullDisk(storage_.root(), kRoom);
    Json::Value config = EditConfig("/html5_persistent/in.webm", c.out);
    if (c.gif) config["outFormat"] = "gif";
    ASSERT_TRUE(worker->Send(EditStart(config)));
    ASSERT_TRUE(worker->WaitFor(HasDone, kEditTimeout)) << worker->Console();
    worker->CloseInput();
    int status = -1;
    ASSERT_TRUE(worker->WaitForExit(kReplyTimeout, &status));
    EXPECT_EQ(status, 0);

    const std::vector<Json::Value> replies = worker->Replies();
    EXPECT_TRUE(IsMessage(replies.front(), "start", false)) << replies.front();
    const std::vector<Json::Value> errors = worker->DataOfType("error");
    // The failed write is told once; closing what could not be written may be told as well.
    EXPECT_GE(errors.size(), 1u);
    EXPECT_LE(errors.size(), 2u) << worker->TtyText();
    for (const Json::Value& error : errors) EXPECT_EQ(error, "edit_failed");

    if (c.earlier_file) {
      EXPECT_TRUE(ReadFileBytes(out_host) == kEarlierBytes) << "the earlier file changed";
    } else {
      EXPECT_FALSE(std::filesystem::exists(out_host));
    }
    EXPECT_EQ(FileNames(PersistentDir()), before);
  }
}

// A cancel at any moment of the run leaves no partial output: nothing is left beside the earlier
// file once the reply has come, and the earlier file is as it was.
TEST_F(EditOutputsTest, ACancelLeavesTheEarlierFileAndNoPartialOne) {
  struct Case {
    const char* name;
    const char* out;
    bool gif;
    int reports_before_cancel;  // progress reports to wait for after the "start" reply
  };
  const Case cases[] = {
      {"webm, at once", "/html5_persistent/out.webm", false, 0},
      {"webm, after a report", "/html5_persistent/out.webm", false, 1},
      {"webm, after three reports", "/html5_persistent/out.webm", false, 3},
      {"gif, at once", "/html5_persistent/out.gif", true, 0},
      {"gif, after two reports", "/html5_persistent/out.gif", true, 2},
  };
  PlaceInput(EditInput::kLongWebm, "/html5_persistent/in.webm");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out_host = storage_.Host(c.out);
    std::filesystem::remove(out_host);
    std::ofstream(out_host) << kEarlierBytes;
    const std::set<std::string> before = FileNames(PersistentDir());

    EmbedderProcess worker(kWorker, {"--storage", storage_.root()});
    Json::Value config = EditConfig("/html5_persistent/in.webm", c.out);
    if (c.gif) {
      config["outFormat"] = "gif";
      config["scale"]["width"] = 160;
      config["scale"]["height"] = 160;
    }
    ASSERT_TRUE(worker.Send(EditStart(config)));
    ASSERT_TRUE(worker.WaitForReplies(1 + c.reports_before_cancel, kEditTimeout));
    ASSERT_TRUE(IsMessage(worker.Replies()[0], "start", false)) << worker.Replies()[0];
    ASSERT_TRUE(worker.Send(Message("cancel", Json::Value(Json::objectValue))));
    ASSERT_GE(worker.WaitForType("cancel", 0, kReplyTimeout), 0) << worker.Console();

    EXPECT_TRUE(ReadFileBytes(out_host) == kEarlierBytes) << "the earlier file changed";
    EXPECT_EQ(FileNames(PersistentDir()), before);
    EXPECT_TRUE(worker.DataOfType("error").empty()) << worker.TtyText();
    worker.CloseInput();
    int status = -1;
    ASSERT_TRUE(worker.WaitForExit(kReplyTimeout, &status));
    EXPECT_EQ(status, 0);
  }
}

// The output of a trim runs from its start: every report while the edit runs has
// 0 <= "progressMs" <= "totalMs", and the numbers never go back.
TEST_F(EditOutputsTest, ATrimmedEditReportsProgressWithinItsLength) {
  PlaceInput(EditInput::kLongWebm, "/html5_persistent/in.webm");
  EmbedderProcess worker(kWorker, {"--storage", storage_.root()});
  Json::Value config = EditConfig("/html5_persistent/in.webm", "/html5_persistent/cut.webm");
  config["trim"]["start"] = 10.0;
  config["trim"]["end"] = 36.0;
  // Small pictures keep the edit quick; the progress is the same.
  config["scale"]["width"] = 320;
  config["scale"]["height"] = 180;
  ASSERT_TRUE(worker.Send(EditStart(config)));
  ASSERT_TRUE(worker.WaitFor(HasDone, kEditTimeout)) << worker.Console();

  double last = 0;
  int reports = 0;
  for (const Json::Value& reply : worker.Replies()) {
    if (reply["type"] != "state" || reply["data"]["state"] != "started") continue;
    ++reports;
    const double progress = reply["data"]["progressMs"].asDouble();
    EXPECT_EQ(reply["data"]["totalMs"].asDouble(), 26000);
    EXPECT_GE(progress, last) << reply;
    EXPECT_LE(progress, 26000) << reply;
    last = progress;
  }
  // Edits this long report more than once even on a fast machine.
  EXPECT_GE(reports, 1);
  // The input is pieces put together, whose sound overlaps at the joins: no error for that.
  EXPECT_TRUE(worker.DataOfType("error").empty()) << worker.TtyText();
}

// Edits of inputs as cameras and players make them, read back from outside.
class EditOfRealInputsTest : public EditOutputsTest {
 protected:
  // Runs one edit to its end in a fresh worker; the replies.
  std::vector<Json::Value> RunEdit(const Json::Value& config) {
    EmbedderProcess worker(kWorker, {"--storage", storage_.root()});
    EXPECT_TRUE(worker.Send(EditStart(config)));
    EXPECT_TRUE(worker.WaitFor(HasDone, kEditTimeout)) << worker.Console();
    EXPECT_TRUE(worker.DataOfType("error").empty()) << worker.TtyText();
    return worker.Replies();
  }
};

// Pictures 700 s apart: each GIF frame's delay field holds at most 655.35 s, yet the animation
// shows each picture for its whole time and lasts as long as its pictures, to within the last
// picture's own 125 ms.
TEST_F(EditOfRealInputsTest, AGifOfPicturesFarApartKeepsItsLength) {
  PlaceInput(EditInput::kSparseWebm, "/html5_persistent/in.webm");
  Json::Value config = EditConfig("/html5_persistent/in.webm", "/html5_persistent/out.gif");
  config["outFormat"] = "gif";
  RunEdit(config);
  const Json::Value probe = velmora_test::Probe(storage_.Host("/html5_persistent/out.gif"));
  ASSERT_TRUE(probe["format"]["duration"].isString()) << probe;
  EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), 1400.0, 0.125);
}

// Every picture and the whole sound reach the output, also from an MPEG-TS with MPEG-2 video and
// MP2 sound (as DVB and many cameras write it), whose sound decodes to another sample format than
// its header states.
TEST_F(EditOfRealInputsTest, EveryPictureAndTheWholeSoundReachTheOutput) {
  struct Case {
    const char* name;
    EditInput input;
    const char* page_path;
  } cases[] = {
      {"mpeg-2 and mp2 in mpeg-ts", EditInput::kMpeg2Mp2Ts, "/html5_persistent/in.ts"},
      {"vp8 and vorbis in webm", EditInput::kShortWebm, "/html5_persistent/in.webm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceInput(c.input, c.page_path);
    RunEdit(EditConfig(c.page_path, "/html5_persistent/out.webm"));
    const std::string in = storage_.Host(c.page_path);
    const std::string out = storage_.Host("/html5_persistent/out.webm");
    EXPECT_EQ(velmora_test::CountVideoFrames(out), velmora_test::CountVideoFrames(in));
    // To within one frame of MP2 sound (1152 samples): the encoders' own framing.
    EXPECT_NEAR(velmora_test::CountAudioSamples(out), velmora_test::CountAudioSamples(in), 1152);
    int status = -1;
    EXPECT_EQ(velmora_test::DecodeErrors(out, &status), "");
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
