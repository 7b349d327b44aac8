// The editing worker from outside: the real edit_worker executable driven over its JSON Lines
// protocol, one worker process per edit, its outputs read back with ffprobe and ffmpeg. Covers
// the edits themselves (trim, crop, scale, GIF), the reports, cancel, the end of input during an
// edit and a stop signal, and every refusal of the message table.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/edit_session.h"
#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using velmora_test::CountVideoFrames;
using velmora_test::EditConfig;
using velmora_test::EditInput;
using velmora_test::EditInputPath;
using velmora_test::EditStart;
using velmora_test::EmbedderProcess;
using velmora_test::IsMessage;
using velmora_test::Message;
using velmora_test::Probe;
using velmora_test::ProbeStream;
using velmora_test::RunCommand;
using velmora_test::ShellQuote;
using velmora_test::TempStorage;

const char kWorker[] = VELMORA_BIN_DIR "/edit_worker";
// Generous bounds of real time for what should take a second or two: a loaded machine must not
// fail the tests, a hanging worker must.
constexpr double kEditTimeout = 120;
constexpr double kReplyTimeout = 30;

// A storage directory with the inputs in place and a worker on it.
class EditWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(EditInputPath(EditInput::kShortWebm),
                               storage_.Host("/html5_persistent/short.webm"));
    std::filesystem::copy_file(EditInputPath(EditInput::kLongWebm),
                               storage_.Host("/html5_persistent/long.webm"));
  }

  std::unique_ptr<EmbedderProcess> StartWorker() {
    auto worker = std::make_unique<EmbedderProcess>(
        kWorker, std::vector<std::string>{"--storage", storage_.root()});
    return worker;
  }

  std::string Host(const std::string& page_path) const { return storage_.Host(page_path); }

  TempStorage storage_;
};

Json::Value Box(int width, int height) {
  Json::Value box(Json::objectValue);
  box["width"] = width;
  box["height"] = height;
  return box;
}

Json::Value StateData(const char* state) {
  Json::Value data(Json::objectValue);
  data["state"] = state;
  return data;
}

bool IsDoneReport(const Json::Value& message) {
  return IsMessage(message, "state", StateData("done"));
}

bool IsStartedReport(const Json::Value& message) {
  const Json::Value& data = message["data"];
  return message["type"] == "state" && data.isObject() && data["state"] == "started";
}

// A report while the edit runs carries exactly its state and the two numbers.
void ExpectStartedReport(const Json::Value& message, double total_ms) {
  ASSERT_TRUE(IsStartedReport(message)) << message;
  const Json::Value& data = message["data"];
  EXPECT_EQ(data.size(), 3u) << message;
  ASSERT_TRUE(data["progressMs"].isNumeric()) << message;
  ASSERT_TRUE(data["totalMs"].isNumeric()) << message;
  EXPECT_EQ(data["totalMs"].asDouble(), total_ms);
  EXPECT_GE(data["progressMs"].asDouble(), 0);
}

// Runs one edit in a fresh worker: the replies up to the final "done" (or the first refusal),
// after which the worker's input is closed and it must end with status 0.
std::vector<Json::Value> RunEdit(EmbedderProcess* worker, const Json::Value& config) {
  EXPECT_TRUE(worker->Send(EditStart(config)));
  const bool finished = worker->WaitFor(
      [](const std::vector<Json::Value>& messages) {
        for (const Json::Value& message : messages) {
          if (IsDoneReport(message)) return true;
          if (message["type"] == "start" && message["data"] != false) return true;
          if (message["type"] == "error") return true;
        }
        return false;
      },
      kEditTimeout);
  EXPECT_TRUE(finished) << worker->Console();
  worker->CloseInput();
  int status = -1;
  EXPECT_TRUE(worker->WaitForExit(kReplyTimeout, &status));
  EXPECT_EQ(status, 0);
  return worker->Replies();
}

double Seconds(const Json::Value& text) {
  return text.isString() ? std::stod(text.asString()) : -1;
}

// The duration in whole milliseconds that the file's header states, as ffprobe reads it.
double HeaderDurationMs(const std::string& host_path) {
  const double seconds = Seconds(Probe(host_path)["format"]["duration"]);
  return static_cast<double>(std::llround(seconds * 1e6) / 1000);
}

TEST_F(EditWorkerTest, EditsReadBackFromOutside) {
  struct Case {
    const char* name;
    Json::Value config;
    std::string out;
    const char* codec;
    int width;
    int height;
    double duration;
    bool audio;
    double total_ms;
  };
  const double short_ms = HeaderDurationMs(Host("/html5_persistent/short.webm"));
  std::vector<Case> cases;
  {
    Json::Value config = EditConfig("/html5_persistent/short.webm", "/html5_persistent/cut.webm");
    config["trim"]["start"] = 1.0;
    config["trim"]["end"] = 2.5;
    config["crop"]["top"] = 20;
    config["crop"]["left"] = 40;
    config["crop"]["width"] = 160;
    config["crop"]["height"] = 120;
    cases.push_back({"trimmed and cropped webm", config, "/html5_persistent/cut.webm", "vp8", 160,
                     120, 1.5, true, 1500});
  }
  {
    Json::Value config = EditConfig("/html5_persistent/short.webm", "/html5_persistent/small.webm");
    config["scale"] = Box(100, 100);
    cases.push_back({"scaled webm keeps the aspect", config, "/html5_persistent/small.webm", "vp8",
                     100, 75, 3.0, true, short_ms});
  }
  {
    Json::Value config = EditConfig("/html5_persistent/short.webm", "/html5_persistent/same.webm");
    config["scale"] = Box(1000, 1000);
    cases.push_back({"scale box larger than the picture", config, "/html5_persistent/same.webm",
                     "vp8", 320, 240, 3.0, true, short_ms});
  }
  {
    Json::Value config = EditConfig("/html5_persistent/short.webm", "/html5_persistent/anim.gif");
    config["outFormat"] = "gif";
    config["scale"] = Box(160, 160);
    config["trim"]["start"] = 1.0;
    config["trim"]["end"] = 2.0;
    cases.push_back({"gif without sound", config, "/html5_persistent/anim.gif", "gif", 160, 120,
                     1.0, false, 1000});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<EmbedderProcess> worker = StartWorker();
    const std::vector<Json::Value> replies = RunEdit(worker.get(), c.config);
    ASSERT_GE(replies.size(), 2u) << worker->Console();
    EXPECT_TRUE(IsMessage(replies.front(), "start", false)) << replies.front();
    EXPECT_TRUE(IsDoneReport(replies.back())) << replies.back();
    // In between, only progress reports (an edit this short may send none).
    for (size_t i = 1; i + 1 < replies.size(); ++i) ExpectStartedReport(replies[i], c.total_ms);
    EXPECT_NE(worker->TtyText().find("using edit graph: movie="), std::string::npos);

    const std::string host = Host(c.out);
    const Json::Value probe = Probe(host);
    ASSERT_FALSE(probe.isNull()) << "ffprobe cannot read " << c.out;
    const Json::Value video = ProbeStream(probe, "video");
    EXPECT_EQ(video["codec_name"].asString(), c.codec);
    EXPECT_EQ(video["width"].asInt(), c.width);
    EXPECT_EQ(video["height"].asInt(), c.height);
    EXPECT_EQ(ProbeStream(probe, "audio").isNull(), !c.audio);
    int status = -1;
    EXPECT_EQ(velmora_test::DecodeErrors(host, &status), "");
    EXPECT_EQ(status, 0);
    if (std::string(c.codec) == "vp8") {
      // The output starts at 0 however far into the input the trim begins, and lasts the trim
      // to within one picture of the input (25 a second).
      constexpr double kOneFrame = 1.0 / 25;
      EXPECT_NEAR(Seconds(probe["format"]["start_time"]), 0.0, 0.001);
      EXPECT_NEAR(Seconds(video["start_time"]), 0.0, kOneFrame);
      EXPECT_NEAR(Seconds(probe["format"]["duration"]), c.duration, kOneFrame);
    }
  }
}

TEST_F(EditWorkerTest, GifAboveTheSizeLimitIsRefusedWithItsText) {
  std::unique_ptr<EmbedderProcess> worker = StartWorker();
  Json::Value config = EditConfig("/html5_persistent/long.webm", "/html5_persistent/big.gif");
  config["outFormat"] = "gif";
  const std::vector<Json::Value> replies = RunEdit(worker.get(), config);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(IsMessage(replies[0], "start", "failed to initialize filtering")) << replies[0];
  EXPECT_NE(worker->TtyText().find("File too large for gif export\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Host("/html5_persistent/big.gif")));
}

// The long edit: reports while it runs, a second "start" that waits in the queue, and "cancel".
TEST_F(EditWorkerTest, ReportsCancelAndTheQueuedStart) {
  std::unique_ptr<EmbedderProcess> worker = StartWorker();
  ASSERT_TRUE(worker->Send(
      EditStart(EditConfig("/html5_persistent/long.webm", "/html5_persistent/a.webm"))));
  ASSERT_TRUE(worker->WaitForReplies(1, kReplyTimeout));
  ASSERT_TRUE(IsMessage(worker->Replies()[0], "start", false)) << worker->Replies()[0];
  // Waits in the worker's queue until the run has ended.
  ASSERT_TRUE(worker->Send(
      EditStart(EditConfig("/html5_persistent/short.webm", "/html5_persistent/b.webm"))));

  // Two reports come a second apart while the edit runs, but only between its steps, which the
  // ThreadSanitizer build on two processors runs many times slower.
  ASSERT_TRUE(worker->WaitForReplies(3, kEditTimeout)) << worker->Console();
  const std::vector<Json::Value> reports = worker->Replies();
  const double long_ms = HeaderDurationMs(Host("/html5_persistent/long.webm"));
  ExpectStartedReport(reports[1], long_ms);
  ExpectStartedReport(reports[2], long_ms);
  EXPECT_GE(reports[2]["data"]["progressMs"].asDouble(),
            reports[1]["data"]["progressMs"].asDouble());

  ASSERT_TRUE(worker->Send(Message("cancel", Json::Value(Json::objectValue))));
  ASSERT_TRUE(worker->WaitFor(
      [](const std::vector<Json::Value>& messages) {
        for (const Json::Value& message : messages) {
          if (message["type"] == "error") return true;
        }
        return false;
      },
      kReplyTimeout));
  std::vector<Json::Value> replies = worker->Replies();
  // Progress reports up to the cancel; perhaps one "cancelled" report; the reply; then the queued
  // start's refusal.
  size_t i = 3;
  while (i < replies.size() && IsStartedReport(replies[i])) ++i;
  if (i < replies.size() && IsMessage(replies[i], "state", StateData("cancelled"))) ++i;
  ASSERT_EQ(replies.size(), i + 2) << replies.back();
  EXPECT_TRUE(IsMessage(replies[i], "cancel", false)) << replies[i];
  EXPECT_TRUE(IsMessage(replies[i + 1], "error", "cannot start while not inactive"))
      << replies[i + 1];

  // Cancelled is final.
  ASSERT_TRUE(worker->Send(
      EditStart(EditConfig("/html5_persistent/short.webm", "/html5_persistent/c.webm"))));
  ASSERT_TRUE(worker->Send(Message("cancel", Json::Value(Json::objectValue))));
  ASSERT_TRUE(worker->WaitForReplies(i + 4, kReplyTimeout));
  replies = worker->Replies();
  ASSERT_EQ(replies.size(), i + 4);
  // The cancel is answered on the main thread, the start on the worker thread: either may be first.
  const bool cancel_first = IsMessage(replies[i + 2], "error", "cannot cancel while not started");
  EXPECT_TRUE(
      IsMessage(replies[cancel_first ? i + 3 : i + 2], "error", "cannot start while not inactive"));
  EXPECT_TRUE(
      IsMessage(replies[cancel_first ? i + 2 : i + 3], "error", "cannot cancel while not started"));

  worker->CloseInput();
  int status = -1;
  ASSERT_TRUE(worker->WaitForExit(kReplyTimeout, &status));
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(Host("/html5_persistent/b.webm")));
  EXPECT_FALSE(std::filesystem::exists(Host("/html5_persistent/c.webm")));
}

// The page closes its side of the conversation while an edit runs and another start waits: the
// edit runs to its end with its reports and a complete file, the waiting start is refused as
// usual, and then the process ends with status 0.
TEST_F(EditWorkerTest, EndOfInputLetsTheRunningEditFinish) {
  std::unique_ptr<EmbedderProcess> worker = StartWorker();
  Json::Value config = EditConfig("/html5_persistent/long.webm", "/html5_persistent/a.webm");
  // Long enough to be running when the input ends; small enough to be quick.
  config["trim"]["end"] = 4.0;
  config["scale"] = Box(320, 180);
  ASSERT_TRUE(worker->Send(EditStart(config)));
  ASSERT_TRUE(worker->Send(
      EditStart(EditConfig("/html5_persistent/short.webm", "/html5_persistent/b.webm"))));
  worker->CloseInput();
  int status = -1;
  ASSERT_TRUE(worker->WaitForExit(kEditTimeout, &status)) << worker->Console();
  EXPECT_EQ(status, 0);

  const std::vector<Json::Value> replies = worker->Replies();
  ASSERT_GE(replies.size(), 3u) << worker->Console();
  EXPECT_TRUE(IsMessage(replies.front(), "start", false)) << replies.front();
  for (size_t i = 1; i + 2 < replies.size(); ++i) ExpectStartedReport(replies[i], 4000);
  EXPECT_TRUE(IsDoneReport(replies[replies.size() - 2])) << replies[replies.size() - 2];
  EXPECT_TRUE(IsMessage(replies.back(), "error", "cannot start while not inactive"))
      << replies.back();
  EXPECT_NEAR(Seconds(Probe(Host("/html5_persistent/a.webm"))["format"]["duration"]), 4.0, 0.05);
  EXPECT_EQ(CountVideoFrames(Host("/html5_persistent/a.webm")), 120);
  EXPECT_FALSE(std::filesystem::exists(Host("/html5_persistent/b.webm")));
}

// The README's way of talking to the worker, run as it is written there: one line into a pipe.
TEST_F(EditWorkerTest, TheReadmePipeWritesTheWholeEdit) {
  const std::string start =
      "{\"type\":\"start\",\"data\":{\"config\":\"{\\\"inFilename\\\":\\\"/html5_persistent/"
      "short.webm\\\",\\\"outFilename\\\":\\\"/html5_persistent/piped.webm\\\"}\"}}";
  int status = -1;
  const std::string out = RunCommand("echo " + ShellQuote(start) + " | " + kWorker + " --storage " +
                                         ShellQuote(storage_.root()) + " 2>/dev/null",
                                     &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("{\"type\":\"start\",\"data\":false}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"type\":\"state\",\"data\":{\"state\":\"done\"}}\n"), std::string::npos)
      << out;
  const std::string host = Host("/html5_persistent/piped.webm");
  EXPECT_EQ(CountVideoFrames(host), CountVideoFrames(Host("/html5_persistent/short.webm")));
  int decode_status = -1;
  EXPECT_EQ(velmora_test::DecodeErrors(host, &decode_status), "");
  EXPECT_EQ(decode_status, 0);
}

// SIGINT or SIGTERM while an edit runs and another start waits: the process ends soon, with
// status 0, long before the edit could have finished, and the waiting start never begins.
TEST_F(EditWorkerTest, StopSignalDuringAnEditEndsTheProcess) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    std::unique_ptr<EmbedderProcess> worker = StartWorker();
    ASSERT_TRUE(worker->Send(
        EditStart(EditConfig("/html5_persistent/long.webm", "/html5_persistent/a.webm"))));
    ASSERT_TRUE(worker->Send(
        EditStart(EditConfig("/html5_persistent/short.webm", "/html5_persistent/b.webm"))));
    ASSERT_TRUE(worker->WaitForReplies(1, kReplyTimeout));
    ASSERT_TRUE(IsMessage(worker->Replies()[0], "start", false));

    const auto signalled = std::chrono::steady_clock::now();
    worker->Signal(signal_number);
    int status = -1;
    ASSERT_TRUE(worker->WaitForExit(kReplyTimeout, &status));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_EQ(status, 0);
    EXPECT_LT(seconds, kReplyTimeout);

    // Nothing after the acceptance but progress reports: no "done", no reply to the second start.
    const std::vector<Json::Value> replies = worker->Replies();
    for (size_t i = 1; i < replies.size(); ++i)
      EXPECT_TRUE(IsStartedReport(replies[i])) << replies[i];
    EXPECT_FALSE(std::filesystem::exists(Host("/html5_persistent/b.webm")));
  }
}

TEST_F(EditWorkerTest, RefusalsLeaveTheWorkerReadyForAnotherStart) {
  std::unique_ptr<EmbedderProcess> worker = StartWorker();

  Json::Value crop_outside = EditConfig("/html5_persistent/short.webm", "/html5_persistent/x.webm");
  crop_outside["crop"]["top"] = 0;
  crop_outside["crop"]["left"] = 0;
  crop_outside["crop"]["width"] = 1000;
  crop_outside["crop"]["height"] = 1000;
  Json::Value big_gif = EditConfig("/html5_persistent/long.webm", "/html5_persistent/x.gif");
  big_gif["outFormat"] = "gif";
  Json::Value number_config(Json::objectValue);
  number_config["config"] = 5;
  Json::Value malformed_config(Json::objectValue);
  malformed_config["config"] = "{\"inFilename\": ";

  struct Case {
    const char* name;
    Json::Value message;
    Json::Value reply;
    std::string tty_cause;
  };
  const Case cases[] = {
      {"cancel before any start", Message("cancel", Json::Value(Json::objectValue)),
       Message("error", "cannot cancel while not started"), ""},
      {"no config", Message("start", Json::Value(Json::objectValue)),
       Message("start", "parsing edit config failed"), ""},
      {"config that is a number", Message("start", number_config),
       Message("start", "parsing edit config failed"), ""},
      {"config that is not JSON", Message("start", malformed_config),
       Message("start", "parsing edit config failed"), ""},
      {"config without file names", EditStart(Json::Value(Json::objectValue)),
       Message("start", "parsing edit config failed"), ""},
      {"input that does not exist",
       EditStart(EditConfig("/html5_persistent/none.webm", "/html5_persistent/x.webm")),
       Message("start", "failed to initialize filtering"),
       "Failed to read metadata of '/html5_persistent/none.webm'\n"},
      {"input outside the storage",
       EditStart(EditConfig("/etc/hostname", "/html5_persistent/x.webm")),
       Message("start", "failed to initialize filtering"),
       "Failed to read metadata of '/etc/hostname'\n"},
      {"gif above the size limit", EditStart(big_gif),
       Message("start", "failed to initialize filtering"), "File too large for gif export\n"},
      {"crop outside the picture", EditStart(crop_outside),
       Message("start", "failed to initialize filtering"), ""},
      {"output outside the storage",
       EditStart(EditConfig("/html5_persistent/short.webm", "/tmp/velmora-edit-worker-test.webm")),
       Message("start", "failed to initialize filtering"), ""},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(worker->Send(c.message));
    ++count;
    ASSERT_TRUE(worker->WaitForReplies(count, kReplyTimeout)) << worker->Console();
    const std::vector<Json::Value> replies = worker->Replies();
    ASSERT_EQ(replies.size(), count);
    EXPECT_EQ(replies.back(), c.reply);
    // The cause arrives as "tty" text before the reply.
    if (!c.tty_cause.empty()) {
      EXPECT_NE(worker->TtyText().find(c.tty_cause), std::string::npos) << worker->TtyText();
    }
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/velmora-edit-worker-test.webm"));

  // Messages of another shape or type: a console line each and no reply; the cancel after them is
  // the next thing answered.
  const struct {
    const char* line;
    const char* console;
  } ignored[] = {
      {"\"start\"", "error: velmoraEdit:Got non-dict message"},
      {"[1, 2]", "error: velmoraEdit:Got non-dict message"},
      {"{\"type\": \"cancel\"}", "error: velmoraEdit:Invalid message format"},
      {"{\"type\": \"start\", \"data\": \"x\"}", "error: velmoraEdit:Invalid message format"},
      {"{\"type\": 1, \"data\": {}}", "error: velmoraEdit:Invalid message format"},
      {"{\"type\": \"stop\", \"data\": {}}", "error: velmoraEdit:unknown message type"},
  };
  for (const auto& message : ignored) {
    SCOPED_TRACE(message.line);
    const size_t before = worker->Console().size();
    ASSERT_TRUE(worker->SendLine(message.line));
    EXPECT_TRUE(worker->WaitForConsole(message.console, before, kReplyTimeout));
  }
  ASSERT_TRUE(worker->Send(Message("cancel", Json::Value(Json::objectValue))));
  ++count;
  ASSERT_TRUE(worker->WaitForReplies(count, kReplyTimeout));
  EXPECT_EQ(worker->Replies().back(), Message("error", "cannot cancel while not started"));

  // After all that, the same worker runs an edit; then it is done for good.
  ASSERT_TRUE(worker->Send(
      EditStart(EditConfig("/html5_persistent/short.webm", "/html5_persistent/ok.webm"))));
  ASSERT_TRUE(worker->WaitFor(
      [](const std::vector<Json::Value>& messages) {
        for (const Json::Value& message : messages) {
          if (IsDoneReport(message)) return true;
        }
        return false;
      },
      kEditTimeout));
  std::vector<Json::Value> replies = worker->Replies();
  EXPECT_TRUE(IsMessage(replies[count], "start", false)) << replies[count];
  EXPECT_EQ(ProbeStream(Probe(Host("/html5_persistent/ok.webm")), "video")["width"].asInt(), 320);

  count = replies.size();
  ASSERT_TRUE(worker->Send(
      EditStart(EditConfig("/html5_persistent/short.webm", "/html5_persistent/again.webm"))));
  ASSERT_TRUE(worker->WaitForReplies(count + 1, kReplyTimeout));
  EXPECT_EQ(worker->Replies().back(), Message("error", "cannot start while not inactive"));
  ASSERT_TRUE(worker->Send(Message("cancel", Json::Value(Json::objectValue))));
  ASSERT_TRUE(worker->WaitForReplies(count + 2, kReplyTimeout));
  EXPECT_EQ(worker->Replies().back(), Message("error", "cannot cancel while not started"));
  EXPECT_FALSE(std::filesystem::exists(Host("/html5_persistent/again.webm")));
  // Each error is also a console line at error level (on its own stream, so perhaps later).
  EXPECT_TRUE(worker->WaitForConsole("error: velmoraEdit:cannot start while not inactive", 0,
                                     kReplyTimeout));
}

}  // namespace
