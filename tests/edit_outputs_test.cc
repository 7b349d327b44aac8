// The editing worker's output file from outside, through the real edit_worker: it appears whole
// or not at all. A disk that fills up while the edit writes, or a cancel, leaves a file already at
// the output path as it was and no partial file, and a writer that cannot write ends the edit at
// once. Also what the page reads of a trimmed edit's progress.
#include <signal.h>
#include <sys/types.h>

#include <cstring>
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
// An edit of the minute-long input takes over two minutes in a sanitizer build on a busy machine.
constexpr double kEditTimeout = 600;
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

// The name of the one staged file in `names`, or empty.
std::string StagedName(const std::set<std::string>& names) {
  for (const std::string& name : names) {
    if (name.rfind(".velmora-staging.", 0) == 0) return name;
  }
  return "";
}

// Two edits on one storage: while one writes its output, a second cannot take, read or write
// the first one's staged file, and each output that is written is whole at its own name. An
// edit named after another's staged file used to move its GIF over that file, which the other
// then moved over its own output.
TEST_F(EditOutputsTest, TwoEditsOnOneStorageKeepToTheirOwnFiles) {
  PlaceInput(EditInput::kLongWebm, "/html5_persistent/in.webm");
  PlaceInput(EditInput::kShortWebm, "/html5_persistent/short.webm");
  EmbedderProcess first(kWorker, {"--storage", storage_.root()});
  Json::Value config = EditConfig("/html5_persistent/in.webm", "/html5_persistent/o.webm");
  // Small pictures keep the edit quick; it still runs for seconds.
  config["scale"]["width"] = 320;
  config["scale"]["height"] = 180;
  ASSERT_TRUE(first.Send(EditStart(config)));
  const int first_reply = first.WaitForType("start", 0, kReplyTimeout);
  ASSERT_GE(first_reply, 0);
  ASSERT_TRUE(IsMessage(first.Messages()[first_reply], "start", false));
  const std::string staged = StagedName(FileNames(PersistentDir()));
  ASSERT_FALSE(staged.empty());
  const std::string staged_page_path = "/html5_persistent/" + staged;

  struct Case {
    const char* name;
    std::string in;
    std::string out;
    const char* out_format;
    const char* tty;  // empty: accepted
  };
  const Case cases[] = {
      {"a GIF named after the staged file", "/html5_persistent/short.webm", staged_page_path, "gif",
       "Permission denied"},
      {"a GIF through the staged file", "/html5_persistent/short.webm", staged_page_path + "/.",
       "gif", "Permission denied"},
      {"an edit of the staged file", staged_page_path, "/html5_persistent/b.webm", "",
       "Permission denied"},
      {"another output in the same folder", "/html5_persistent/short.webm",
       "/html5_persistent/b.gif", "gif", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbedderProcess second(kWorker, {"--storage", storage_.root()});
    Json::Value second_config = EditConfig(c.in, c.out);
    if (*c.out_format) second_config["outFormat"] = c.out_format;
    ASSERT_TRUE(second.Send(EditStart(second_config)));
    const int reply = second.WaitForType("start", 0, kReplyTimeout);
    ASSERT_GE(reply, 0);
    if (*c.tty) {
      EXPECT_EQ(second.Messages()[reply]["data"], Json::Value("failed to initialize filtering"));
      EXPECT_NE(second.TtyText().find(c.tty), std::string::npos) << second.TtyText();
    } else {
      EXPECT_EQ(second.Messages()[reply]["data"], Json::Value(false));
      ASSERT_TRUE(second.WaitFor(HasDone, kEditTimeout)) << second.Console();
      EXPECT_TRUE(second.DataOfType("error").empty()) << second.TtyText();
      int status = -1;
      EXPECT_EQ(velmora_test::DecodeErrors(storage_.Host(c.out), &status), "");
      EXPECT_EQ(status, 0);
      EXPECT_GT(velmora_test::CountVideoFrames(storage_.Host(c.out)), 0);
    }
  }

  ASSERT_TRUE(first.WaitFor(HasDone, kEditTimeout)) << first.Console();
  EXPECT_TRUE(first.DataOfType("error").empty()) << first.TtyText();
  const std::string out = storage_.Host("/html5_persistent/o.webm");
  EXPECT_EQ(velmora_test::CountVideoFrames(out), 1800);
  int status = -1;
  EXPECT_EQ(velmora_test::DecodeErrors(out, &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(FileNames(PersistentDir()),
            (std::set<std::string>{"in.webm", "short.webm", "o.webm", "b.gif"}));
}

// A worker killed while it writes leaves its staged file behind and the earlier output as it was;
// the next edit that stages a file in that folder removes it.
TEST_F(EditOutputsTest, AKilledEditsStagedFileGoesAtTheNextStart) {
  struct Case {
    const char* name;
    const char* out;
    const char* out_format;
  };
  const Case cases[] = {
      {"next a WebM", "/html5_persistent/b.webm", ""},
      {"next a GIF", "/html5_persistent/b.gif", "gif"},
  };
  PlaceInput(EditInput::kLongWebm, "/html5_persistent/in.webm");
  PlaceInput(EditInput::kShortWebm, "/html5_persistent/short.webm");
  const std::string earlier = storage_.Host("/html5_persistent/o.webm");
  std::ofstream(earlier) << kEarlierBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbedderProcess killed(kWorker, {"--storage", storage_.root()});
    ASSERT_TRUE(killed.Send(
        EditStart(EditConfig("/html5_persistent/in.webm", "/html5_persistent/o.webm"))));
    // A progress report: the edit has written into its staged file.
    ASSERT_TRUE(killed.WaitForReplies(2, kEditTimeout));
    killed.Signal(SIGKILL);
    killed.Wait(kReplyTimeout);
    EXPECT_FALSE(StagedName(FileNames(PersistentDir())).empty());
    EXPECT_TRUE(ReadFileBytes(earlier) == kEarlierBytes) << "the earlier file changed";

    EmbedderProcess next(kWorker, {"--storage", storage_.root()});
    Json::Value config = EditConfig("/html5_persistent/short.webm", c.out);
    if (*c.out_format) config["outFormat"] = c.out_format;
    ASSERT_TRUE(next.Send(EditStart(config)));
    ASSERT_TRUE(next.WaitFor(HasDone, kEditTimeout)) << next.Console();
    EXPECT_TRUE(next.DataOfType("error").empty()) << next.TtyText();
    const std::string out_name = std::string(c.out).substr(strlen("/html5_persistent/"));
    EXPECT_EQ(FileNames(PersistentDir()),
              (std::set<std::string>{"in.webm", "short.webm", "o.webm", out_name}));
    EXPECT_TRUE(ReadFileBytes(earlier) == kEarlierBytes) << "the earlier file changed";
    std::filesystem::remove(storage_.Host(c.out));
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

// Sound of any number of channels is mixed into the output's two, with the tone that the input
// carries, or, where no mix of its channels is defined, refused at start with the reason and
// nothing written. 16 and 24 channels crashed the worker.
TEST_F(EditOfRealInputsTest, SoundOfAnyChannelCountIsMixedIntoTheOutputOrRefusedAtStart) {
  struct Case {
    const char* name;
    const char* sound;  // filters that make the input's sound from a mono tone
    bool accepted;
    const char* tty;
  } cases[] = {
      {"mono", "anull", true, ""},
      {"stereo", "aformat=channel_layouts=stereo", true, ""},
      {"5.1", "aformat=channel_layouts=5.1", true, ""},
      {"7.1", "aformat=channel_layouts=7.1", true, ""},
      {"16 channels", "aformat=channel_layouts=hexadecagonal", true, ""},
      {"24 channels", "aformat=channel_layouts=22.2", true, ""},
      {"32 channels in no named layout",
       "asplit=2[x][y];[x][y]amerge,asplit=2[x2][y2];[x2][y2]"
       "amerge,asplit=2[x3][y3];[x3][y3]amerge,asplit=2[x4][y4];[x4][y4]amerge,asplit=2[x5][y5];"
       "[x5][y5]amerge",
       false, "The input's sound (32 channels) cannot be mixed down to stereo\n"},
  };
  constexpr double kSeconds = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = storage_.Host("/html5_persistent/in.mkv");
    const std::string out = storage_.Host("/html5_persistent/out.webm");
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    // PCM in Matroska carries any number of channels.
    velmora_test::MakeMedia(
        "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i sine=duration=1 "
        "-filter_complex " +
        velmora_test::ShellQuote(std::string("[1:a]") + c.sound + "[a]") +
        " -map 0:v -map [a] -c:v libvpx -deadline realtime -cpu-used 16 -c:a pcm_s16le " +
        velmora_test::ShellQuote(in));
    const velmora_test::SoundLevel in_level = velmora_test::MeasureSound(in);

    EmbedderProcess worker(kWorker, {"--storage", storage_.root()});
    ASSERT_TRUE(worker.Send(
        EditStart(EditConfig("/html5_persistent/in.mkv", "/html5_persistent/out.webm"))));
    const int reply = worker.WaitForType("start", 0, kReplyTimeout);
    ASSERT_GE(reply, 0);
    EXPECT_NE(worker.TtyText().find(c.tty), std::string::npos) << worker.TtyText();
    EXPECT_TRUE(worker.DataOfType("stack_trace").empty());
    if (!c.accepted) {
      EXPECT_EQ(worker.Messages()[reply]["data"], Json::Value("failed to initialize filtering"));
      EXPECT_EQ(FileNames(PersistentDir()), std::set<std::string>{"in.mkv"});
      continue;
    }
    EXPECT_EQ(worker.Messages()[reply]["data"], Json::Value(false));
    ASSERT_TRUE(worker.WaitFor(HasDone, kEditTimeout)) << worker.Console();
    EXPECT_TRUE(worker.DataOfType("error").empty()) << worker.TtyText();
    EXPECT_EQ(FileNames(PersistentDir()), (std::set<std::string>{"in.mkv", "out.webm"}));
    int status = -1;
    EXPECT_EQ(velmora_test::DecodeErrors(out, &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(velmora_test::CountVideoFrames(out), 25);
    EXPECT_NEAR(velmora_test::CountAudioSamples(out), kSeconds * 44100, 1152);
    const velmora_test::SoundLevel level = velmora_test::MeasureSound(out);
    EXPECT_EQ(level.channels, 2);
    // The tone, not silence, and not louder than full scale.
    EXPECT_GT(level.peak_db, in_level.peak_db - 10);
    EXPECT_LE(level.peak_db, 0);
  }
}

// The first index at which `times` go back, or -1.
int FirstStepBack(const std::vector<double>& times) {
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] < times[i - 1]) return static_cast<int>(i);
  }
  return -1;
}

// Every picture and the whole sound reach the output, also from an MPEG-TS with MPEG-2 video and
// MP2 sound (as DVB and many cameras write it), whose sound decodes to another sample format than
// its header states, and from pieces of MPEG-TS joined with the later one first, whose times go
// back at the join: the output's times move on from there, without a gap in the pictures, and the
// later piece's sound starts as close to its pictures as in the input, as with the ffmpeg command.
TEST_F(EditOfRealInputsTest, EveryPictureAndTheWholeSoundReachTheOutput) {
  struct Case {
    const char* name;
    EditInput input;
    const char* page_path;
  } cases[] = {
      {"mpeg-2 and mp2 in mpeg-ts", EditInput::kMpeg2Mp2Ts, "/html5_persistent/in.ts"},
      {"vp8 and vorbis in webm", EditInput::kShortWebm, "/html5_persistent/in.webm"},
      {"mpeg-ts pieces joined, the later first", EditInput::kJoinedTs,
       "/html5_persistent/joined.ts"},
  };
  constexpr double kPictureInterval = 0.04;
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

    const std::vector<double> pictures = velmora_test::VideoFrameTimes(out);
    ASSERT_FALSE(pictures.empty());
    for (size_t i = 1; i < pictures.size(); ++i) {
      EXPECT_NEAR(pictures[i] - pictures[i - 1], kPictureInterval, 0.002) << "picture " << i;
    }
    const std::vector<double> in_pictures = velmora_test::VideoFrameTimes(in);
    const std::vector<double> in_sound = velmora_test::AudioFrameTimes(in);
    const int picture_join = FirstStepBack(in_pictures);
    const int sound_join = FirstStepBack(in_sound);
    ASSERT_EQ(picture_join < 0, sound_join < 0);
    if (picture_join < 0) continue;
    // Where the later piece's sound starts in the output: after the gap that the earlier piece's
    // shorter sound leaves.
    const std::vector<double> sound = velmora_test::AudioFrameTimes(out);
    size_t resumed = 1;
    while (resumed < sound.size() && sound[resumed] - sound[resumed - 1] < 0.06) ++resumed;
    ASSERT_LT(resumed, sound.size());
    EXPECT_NEAR(sound[resumed] - pictures[picture_join],
                in_sound[sound_join] - in_pictures[picture_join], 0.025);
  }
}

}  // namespace
