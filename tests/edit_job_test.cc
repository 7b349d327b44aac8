// The edit job without the worker around it: how Build fails and what it leaves behind, a retry on
// the same job, the GIF size estimate and its limit, the output length, and a run to the end read
// back with ffprobe.
#include "edit_job.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "support/edit_session.h"
#include "support/media_fixture.h"
#include "utils.h"

namespace velmora {

// Reaches the job's driver and duration, which only Build sets otherwise.
class EditJobPeer {
 public:
  static VideoGraphFilter* filter(EditJob* job) { return job->filter_.get(); }
  static void set_duration_ms(EditJob* job, int64_t ms) { job->duration_ms_ = ms; }
};

}  // namespace velmora

namespace {

using velmora::EditJob;
using velmora::EditJobPeer;
using velmora_test::EditInput;
using velmora_test::EditInputPath;
using velmora_test::FdCapture;
using velmora_test::Probe;
using velmora_test::ProbeStream;
using velmora_test::TempStorage;

class QuietLibraries : public ::testing::Environment {
 public:
  void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
};
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietLibraries);

void Place(const TempStorage& storage, const std::string& host_source,
           const std::string& page_path) {
  std::filesystem::copy_file(host_source, storage.Host(page_path),
                             std::filesystem::copy_options::overwrite_existing);
}

void SetBasics(EditJob* job, const std::string& in, const std::string& out, int out_format) {
  job->config_.in_filename = in;
  job->config_.out_filename = out;
  job->config_.out_format = static_cast<velmora::OutFormat>(out_format);
}

// Runs a built job to its end; false when a step fails or it takes far more steps than frames.
bool RunToEnd(EditJob* job) {
  for (int steps = 0; steps < 100000 && !job->IsDone(); ++steps) {
    if (job->Step() < 0) return false;
  }
  return job->IsDone();
}

TEST(EditJobBuildTest, FailuresTheJobFindsItself) {
  TempStorage storage;
  Place(storage, EditInputPath(EditInput::kTwoSecondWebm), "/html5_persistent/small.webm");
  Place(storage, EditInputPath(EditInput::kLargeStillWebm), "/html5_persistent/large.webm");

  struct Case {
    const char* name;
    std::string in;
    int out_format;
    std::string expected_stderr_end;
    bool graph_printed;
  };
  const Case cases[] = {
      {"missing input", "/html5_persistent/missing.webm", 0,
       "Failed to read metadata of '/html5_persistent/missing.webm'\n", false},
      {"input outside the storage", "/etc/hostname", 0,
       "Failed to read metadata of '/etc/hostname'\n", false},
      // The probe reads the name up to its zero byte; the graph builder refuses it.
      {"zero byte in the input name", std::string("/html5_persistent/small.webm\0x", 30), 0,
       "Failed to build filter graph\n", false},
      {"gif above the limit", "/html5_persistent/large.webm", 1, "File too large for gif export\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditJob job;
    SetBasics(&job, c.in, "/html5_persistent/out.gif", c.out_format);
    velmora::VideoGraphFilter* before = EditJobPeer::filter(&job);
    FdCapture err(2);
    FdCapture out(1);
    EXPECT_EQ(job.Build(), -1);
    const std::string out_text = out.Finish();
    const std::string err_text = err.Finish();
    ASSERT_GE(err_text.size(), c.expected_stderr_end.size()) << err_text;
    EXPECT_EQ(err_text.substr(err_text.size() - c.expected_stderr_end.size()),
              c.expected_stderr_end);
    // Every one of these comes before the output writer: the job keeps the driver it had.
    velmora::VideoGraphFilter* after = EditJobPeer::filter(&job);
    EXPECT_EQ(after, before);
    EXPECT_EQ(after->graph_description(), "");
    EXPECT_FALSE(after->holds_writer());
    if (c.graph_printed) {
      EXPECT_NE(out_text.find("using edit graph: movie="), std::string::npos) << out_text;
    } else {
      EXPECT_EQ(out_text, "");
    }
    EXPECT_FALSE(std::filesystem::exists(storage.Host("/html5_persistent/out.gif")));
  }
}

TEST(EditJobBuildTest, RefusedGraphOrWriterThenRetryOnTheSameJob) {
  TempStorage storage;
  Place(storage, EditInputPath(EditInput::kTwoSecondWebm), "/html5_persistent/in.webm");
  EditJob job;

  // A crop box outside the picture fails the graph's configuration.
  SetBasics(&job, "/html5_persistent/in.webm", "/html5_persistent/a.webm", 0);
  job.config_.crop = velmora::Rect{0, 0, 1000, 1000};
  EXPECT_LT(job.Build(), 0);

  // An output outside the storage cannot be opened.
  job.config_.crop = boost::none;
  job.config_.out_filename = "/tmp/velmora-edit-job-test-out.webm";
  EXPECT_LT(job.Build(), 0);
  EXPECT_FALSE(std::filesystem::exists("/tmp/velmora-edit-job-test-out.webm"));

  // The same job with settings that work runs as a first attempt would.
  job.config_.out_filename = "/html5_persistent/b.webm";
  job.config_.crop = velmora::Rect{0, 0, 160, 120};
  ASSERT_GE(job.Build(), 0);
  ASSERT_TRUE(RunToEnd(&job));
  const Json::Value video = ProbeStream(Probe(storage.Host("/html5_persistent/b.webm")), "video");
  EXPECT_EQ(video["width"].asInt(), 160);
  EXPECT_EQ(video["height"].asInt(), 120);
  EXPECT_FALSE(std::filesystem::exists(storage.Host("/html5_persistent/a.webm")));
}

TEST(EditJobEstimateTest, GifSizeEstimate) {
  struct Case {
    const char* name;
    int width;
    int height;
    int64_t duration_ms;
    boost::optional<velmora::Size> scale;
    int64_t expected;
  };
  const Case cases[] = {
      {"60 s of 640 x 480", 640, 480, 60000, boost::none, 737280000},
      {"just under the limit", 640, 480, 59733, boost::none, 733999104},
      {"just over the limit", 640, 480, 59734, boost::none, 734011392},
      {"scale to half", 640, 480, 60000, velmora::Size{320, 240}, 184320000},
      // Width ratio 0.375: 480 x 270.
      {"width ratio bounds", 1280, 720, 1000, velmora::Size{480, 480}, 480 * 270 * 5 * 8},
      {"scale larger than the input", 640, 480, 1000, velmora::Size{4000, 4000}, 640 * 480 * 40},
      {"scale width 0", 640, 480, 60000, velmora::Size{0, 480}, 0},
      {"scale height 0", 640, 480, 60000, velmora::Size{640, 0}, 0},
      {"no picture", 0, 0, 60000, boost::none, 0},
      // The product no longer fits 32 bits; it must not wrap to a small or negative size.
      {"huge picture", 30000, 30000, 1000, boost::none, int64_t{30000} * 30000 * 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditJob job;
    job.config_.scale = c.scale;
    EditJobPeer::set_duration_ms(&job, c.duration_ms);
    EXPECT_EQ(job.EstimateGifSize(c.width, c.height), c.expected);
  }
}

TEST(EditJobBuildTest, GifAtTheLimitIsAcceptedAndVideoIsNeverRefusedForSize) {
  TempStorage storage;
  Place(storage, EditInputPath(EditInput::kLargeStillWebm), "/html5_persistent/large.webm");

  // The 1920 x 1080 input fitted under 640 x 360 weighs 92160000 bytes.
  EditJob gif;
  SetBasics(&gif, "/html5_persistent/large.webm", "/html5_persistent/out.gif", 1);
  gif.config_.scale = velmora::Size{640, 360};
  EXPECT_GE(gif.Build(), 0);

  EditJob video;
  SetBasics(&video, "/html5_persistent/large.webm", "/html5_persistent/out.webm", 0);
  EXPECT_GE(video.Build(), 0);
}

TEST(EditJobTotalTest, LengthOfTheOutput) {
  struct Case {
    const char* name;
    boost::optional<velmora::TimeRange> trim;
    int64_t expected;
  };
  const Case cases[] = {
      {"no trim", boost::none, 10000},
      {"2 to 5", velmora::TimeRange{2.0, 5.0}, 3000},
      {"end past the input", velmora::TimeRange{2.0, 15.0}, 8000},
      {"start only", velmora::TimeRange{4.0, 0.0}, 6000},
      {"neither bound", velmora::TimeRange{0.0, 0.0}, 10000},
      {"end only", velmora::TimeRange{0.0, 2.5}, 2500},
      {"negative bounds count as absent", velmora::TimeRange{-3.0, -1.0}, 10000},
      {"end far beyond any length", velmora::TimeRange{1.0, 1e300}, 9000},
      {"start far beyond any length", velmora::TimeRange{1e300, 0.0},
       std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditJob job;
    job.config_.trim = c.trim;
    EditJobPeer::set_duration_ms(&job, 10000);
    EXPECT_EQ(job.TotalMs(), c.expected);
  }
}

// Progress counts the output from the trim's start, so that it runs from 0 to TotalMs and a
// progress bar never passes its end.
TEST(EditJobRunTest, TrimmedRunCountsProgressFromTheTrimStart) {
  TempStorage storage;
  Place(storage, EditInputPath(EditInput::kTwoSecondWebm), "/html5_persistent/in.webm");
  EditJob job;
  SetBasics(&job, "/html5_persistent/in.webm", "/html5_persistent/out.webm", 0);
  job.config_.trim = velmora::TimeRange{0.5, 1.5};
  ASSERT_GE(job.Build(), 0);
  EXPECT_EQ(job.TotalMs(), 1000);
  EXPECT_FALSE(job.IsDone());

  int64_t last_progress = job.ProgressMs();
  EXPECT_EQ(last_progress, 0);
  int steps = 0;
  while (!job.IsDone() && steps < 10000) {
    ASSERT_EQ(job.Step(), 0);
    ++steps;
    if (job.IsDone()) break;
    // It never goes back, and never past the output's length.
    const int64_t progress = job.ProgressMs();
    EXPECT_GE(progress, last_progress);
    EXPECT_LE(progress, 1000);
    last_progress = progress;
  }
  ASSERT_TRUE(job.IsDone());
  // The last picture's position in the output: within a few pictures of its end.
  EXPECT_GE(last_progress, 800);
  EXPECT_EQ(job.ProgressMs(), 1000);
  EXPECT_FALSE(EditJobPeer::filter(&job)->holds_writer());

  const Json::Value probe = Probe(storage.Host("/html5_persistent/out.webm"));
  EXPECT_NEAR(std::stod(probe["format"]["start_time"].asString()), 0.0, 0.001);
  EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), 1.0, 0.05);
  EXPECT_FALSE(ProbeStream(probe, "audio").isNull());
}

// The encoder places the key frames of an edit, not the input: an intra-only recording must not
// come out as key frames only.
TEST(EditJobRunTest, IntraOnlyInputGetsTheEncodersKeyFrames) {
  constexpr int kPictures = 100;
  TempStorage storage;
  Place(storage, EditInputPath(EditInput::kIntraOnlyMkv), "/html5_persistent/in.mkv");
  const std::vector<int> input_keys =
      velmora_test::KeyFramePackets(EditInputPath(EditInput::kIntraOnlyMkv));
  ASSERT_EQ(input_keys.size(), static_cast<size_t>(kPictures));

  EditJob job;
  SetBasics(&job, "/html5_persistent/in.mkv", "/html5_persistent/out.webm", 0);
  ASSERT_GE(job.Build(), 0);
  ASSERT_TRUE(RunToEnd(&job));

  const std::string out = storage.Host("/html5_persistent/out.webm");
  EXPECT_EQ(velmora_test::CountVideoFrames(out), kPictures);
  const std::vector<int> keys = velmora_test::KeyFramePackets(out);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), 0);
  EXPECT_LT(keys.size(), static_cast<size_t>(kPictures / 4));
}

}  // namespace
