// GIF exports through the real edit_worker, read back from outside with ImageMagick's identify:
// how long each picture shows and how long the animation lasts, and the exports that "start"
// refuses (outputs outside the storage or that cannot be written, pictures too large for
// ImageMagick) while the worker goes on answering.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/edit_session.h"
#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using velmora_test::EditConfig;
using velmora_test::EditStart;
using velmora_test::EmbedderProcess;
using velmora_test::IsMessage;
using velmora_test::MakeMedia;
using velmora_test::Message;
using velmora_test::ReadFileBytes;
using velmora_test::RunCommand;
using velmora_test::ShellQuote;
using velmora_test::TempDir;
using velmora_test::TempStorage;

const char kWorker[] = VELMORA_BIN_DIR "/edit_worker";
// Generous bounds of real time: a loaded machine must not fail the tests, a hanging worker must.
constexpr double kEditTimeout = 120;
constexpr double kReplyTimeout = 30;
// The writer keeps at most 8 pictures a second.
constexpr int kRateIntervalMs = 125;

// Input files, made once for the whole test program.
class Media {
 public:
  static const Media& Get() {
    static const Media media;
    return media;
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  static std::vector<std::string> Names() {
    return {"thirty.webm", "twentyfive.webm", "gap.webm", "wide.webm", "tall.webm"};
  }

 private:
  Media() {
    const std::string vp8 = " -c:v libvpx -deadline realtime -cpu-used 16 -threads 1 ";
    // Six seconds at 30 and at 25 pictures a second.
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=30:duration=6" + vp8 +
              ShellQuote(Path("thirty.webm")));
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=6" + vp8 +
              ShellQuote(Path("twentyfive.webm")));
    // Three seconds at 30 a second without the pictures from 1 s to 2 s: a hole in the time
    // stamps, which the file keeps.
    MakeMedia(
        "-f lavfi -i testsrc=size=160x120:rate=30:duration=3 -vf select='not(between(t\\,1\\,2))' "
        "-fps_mode passthrough" +
        vp8 + ShellQuote(Path("gap.webm")));
    // Wider, and taller, than ImageMagick takes a picture; a few KB each.
    MakeMedia("-f lavfi -i color=size=16200x16:rate=5:duration=1" + vp8 +
              ShellQuote(Path("wide.webm")));
    MakeMedia("-f lavfi -i color=size=16x16200:rate=5:duration=1" + vp8 +
              ShellQuote(Path("tall.webm")));
  }
  TempDir dir_;
};

class GifExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : Media::Names()) {
      std::filesystem::copy_file(Media::Get().Path(name), Host("/html5_persistent/" + name));
    }
  }

  std::unique_ptr<EmbedderProcess> StartWorker() {
    return std::make_unique<EmbedderProcess>(
        kWorker, std::vector<std::string>{"--storage", storage_.root()});
  }

  std::string Host(const std::string& page_path) const { return storage_.Host(page_path); }

  TempStorage storage_;
};

Json::Value GifConfig(const std::string& in, const std::string& out) {
  Json::Value config = EditConfig(in, out);
  config["outFormat"] = "gif";
  return config;
}

bool IsDoneReport(const Json::Value& message) {
  Json::Value done(Json::objectValue);
  done["state"] = "done";
  return IsMessage(message, "state", done);
}

// Runs one GIF export in a fresh worker to its "done"; the worker must then end with status 0
// once its input is closed.
void Export(EmbedderProcess* worker, const Json::Value& config) {
  ASSERT_TRUE(worker->Send(EditStart(config)));
  const bool finished = worker->WaitFor(
      [](const std::vector<Json::Value>& messages) {
        for (const Json::Value& message : messages) {
          if (IsDoneReport(message) || message["type"] == "error") return true;
          if (message["type"] == "start" && message["data"] != false) return true;
        }
        return false;
      },
      kEditTimeout);
  ASSERT_TRUE(finished) << worker->Console();
  const std::vector<Json::Value> replies = worker->Replies();
  EXPECT_TRUE(IsMessage(replies.front(), "start", false)) << replies.front();
  EXPECT_TRUE(IsDoneReport(replies.back())) << replies.back() << worker->TtyText();
  worker->CloseInput();
  int status = -1;
  EXPECT_TRUE(worker->WaitForExit(kReplyTimeout, &status));
  EXPECT_EQ(status, 0);
}

// Frame delays in hundredths of a second as ImageMagick reads them.
std::vector<int> Delays(const std::string& host_path) {
  std::istringstream in(RunCommand("identify -format '%T ' " + ShellQuote(host_path)));
  return std::vector<int>(std::istream_iterator<int>(in), std::istream_iterator<int>());
}

TEST_F(GifExportTest, EachPictureShowsForItsOwnTimeAndTheAnimationLastsTheTrim) {
  struct Case {
    const char* name;
    const char* input;
    double start;
    double end;
    int source_interval_ms;
  };
  const Case cases[] = {
      {"0 to 2 s at 30 a second", "thirty.webm", 0, 2, 33},
      {"2 to 4 s at 30 a second", "thirty.webm", 2, 4, 33},
      {"1.5 to 5 s at 30 a second", "thirty.webm", 1.5, 5, 33},
      {"1 to 3 s at 25 a second", "twentyfive.webm", 1, 3, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = "/html5_persistent/trim.gif";
    Json::Value config = GifConfig(std::string("/html5_persistent/") + c.input, out);
    config["trim"]["start"] = c.start;
    config["trim"]["end"] = c.end;
    std::unique_ptr<EmbedderProcess> worker = StartWorker();
    Export(worker.get(), config);

    const std::vector<int> delays = Delays(Host(out));
    ASSERT_GE(delays.size(), 2u);
    const double length_ms = (c.end - c.start) * 1000;
    const int total_ms = 10 * std::accumulate(delays.begin(), delays.end(), 0);
    EXPECT_NEAR(total_ms, length_ms, c.source_interval_ms);
    // Each picture shows until the next kept one: at least the picture-rate interval (in whole
    // hundredths), the first one as well, and at most one source interval more. Only the last
    // one may be cut short by the end of the trim.
    const int longest = (kRateIntervalMs + c.source_interval_ms + 9) / 10;
    for (size_t i = 0; i < delays.size(); ++i) {
      EXPECT_LE(delays[i], longest) << "picture " << i;
      if (i + 1 < delays.size()) {
        EXPECT_GE(delays[i], kRateIntervalMs / 10) << "picture " << i;
      }
    }
  }
}

// A hole in the input's time stamps stays in the animation: the last picture before it shows
// until the first one after it.
TEST_F(GifExportTest, AHoleInTheInputShowsAsTheLastPictureBeforeIt) {
  const std::string out = "/html5_persistent/gap.gif";
  std::unique_ptr<EmbedderProcess> worker = StartWorker();
  Export(worker.get(), GifConfig("/html5_persistent/gap.webm", out));

  const std::vector<int> delays = Delays(Host(out));
  // Kept: 0, 133, ... 933 ms before the hole (967 is too close to 933); after it the first
  // picture is at 2033 ms, so 933 ms shows for 1100 ms.
  ASSERT_GE(delays.size(), 9u);
  EXPECT_EQ(delays[7], 110) << ::testing::PrintToString(delays);
  for (size_t i = 0; i < delays.size(); ++i) {
    if (i != 7) {
      EXPECT_LE(delays[i], 16) << "picture " << i;
    }
  }
  EXPECT_NEAR(10 * std::accumulate(delays.begin(), delays.end(), 0), 3000, 33);
}

// Exports that cannot work are refused at "start", before the edit runs, each with its cause;
// the same worker answers the next message, and ends with status 0 at the end of its input.
TEST_F(GifExportTest, ExportsThatCannotBeWrittenAreRefusedAtStart) {
  std::filesystem::create_directory(Host("/html5_persistent/folder"));
  const std::string passwd = ReadFileBytes("/etc/passwd");
  const std::string thirty = "/html5_persistent/thirty.webm";
  struct Case {
    const char* name;
    Json::Value config;
    std::string tty_cause;
  };
  const Case cases[] = {
      {"system file", GifConfig(thirty, "/etc/passwd"),
       "GifVideoWriter.open: unable to open image `/etc/passwd': Permission denied\n"},
      {"protocol form", GifConfig(thirty, "pipe:1"),
       "GifVideoWriter.open: unable to open image `pipe:1': Permission denied\n"},
      {"relative path out of the storage", GifConfig(thirty, "../../o.gif"),
       "GifVideoWriter.open: unable to open image `../../o.gif': Permission denied\n"},
      {"the storage's own directory", GifConfig(thirty, "/html5_persistent"),
       "GifVideoWriter.open: unable to open image `/html5_persistent': Permission denied\n"},
      {"a directory in the storage", GifConfig(thirty, "/html5_persistent/folder"),
       "GifVideoWriter.open: unable to open image `/html5_persistent/folder': Is a directory\n"},
      {"a directory that does not exist", GifConfig(thirty, "/html5_persistent/none/o.gif"),
       "GifVideoWriter.open: unable to open image `/html5_persistent/none/o.gif': No such file or "
       "directory\n"},
      {"picture wider than ImageMagick takes",
       GifConfig("/html5_persistent/wide.webm", "/html5_persistent/wide.gif"),
       "gifwriter: picture size 16200x16 is larger than 16000x16000\n"},
      {"picture taller than ImageMagick takes",
       GifConfig("/html5_persistent/tall.webm", "/html5_persistent/tall.gif"),
       "gifwriter: picture size 16x16200 is larger than 16000x16000\n"},
  };
  std::unique_ptr<EmbedderProcess> worker = StartWorker();
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t tty_before = worker->TtyText().size();
    ASSERT_TRUE(worker->Send(EditStart(c.config)));
    ++count;
    ASSERT_TRUE(worker->WaitForReplies(count, kReplyTimeout)) << worker->Console();
    const std::vector<Json::Value> replies = worker->Replies();
    ASSERT_EQ(replies.size(), count) << replies.back();
    EXPECT_EQ(replies.back(), Message("start", "failed to initialize filtering"));
    EXPECT_NE(worker->TtyText().find(c.tty_cause, tty_before), std::string::npos)
        << worker->TtyText().substr(tty_before);
  }
  // Still answering, and what was refused is where it was.
  ASSERT_TRUE(worker->Send(Message("cancel", Json::Value(Json::objectValue))));
  ASSERT_TRUE(worker->WaitForReplies(count + 1, kReplyTimeout));
  EXPECT_EQ(worker->Replies().back(), Message("error", "cannot cancel while not started"));
  worker->CloseInput();
  int status = -1;
  EXPECT_TRUE(worker->WaitForExit(kReplyTimeout, &status));
  EXPECT_EQ(status, 0);

  EXPECT_EQ(ReadFileBytes("/etc/passwd"), passwd);
  EXPECT_TRUE(std::filesystem::is_directory(Host("/html5_persistent/folder")));
  EXPECT_TRUE(std::filesystem::is_empty(Host("/html5_persistent/folder")));
  EXPECT_FALSE(std::filesystem::exists(Host("/html5_persistent/wide.gif")));
  EXPECT_FALSE(std::filesystem::exists(Host("/html5_persistent/tall.gif")));
  EXPECT_FALSE(std::filesystem::exists(Host("/html5_persistent/none")));
}

}  // namespace
