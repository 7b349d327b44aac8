#include "edit_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include <boost/optional.hpp>

#include "edit_audio_source.h"
#include "edit_graph_builder.h"
#include "gif_video_writer.h"
#include "simple_video_writer.h"
#include "utils.h"

namespace velmora {
namespace {

// A double truncated toward zero, held to the int64 range: a trim bound from the page may be any
// number, and a conversion out of range is undefined.
int64_t TruncateToInt64(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// a * b held to the int64 range.
int64_t SaturatedMultiply(int64_t a, int64_t b) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max()
                            : std::numeric_limits<int64_t>::min();
}

// Whether two page paths name one file: the same device and inode (links and hard links
// included; the storage layer resolves "." and ".." before the file is looked up). An output that
// does not exist yet is no input, and an input that does not exist is refused by the probe.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat a_stat;
  struct stat b_stat;
  return stat(a.c_str(), &a_stat) == 0 && stat(b.c_str(), &b_stat) == 0 &&
         a_stat.st_dev == b_stat.st_dev && a_stat.st_ino == b_stat.st_ino;
}

}  // namespace

EditJob::EditJob() : filter_(std::make_unique<VideoGraphFilter>()) {}

EditJob::~EditJob() = default;

int EditJob::Build() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  // Opening the output truncates it: an output that is the input would destroy what it reads.
  if (SameFile(config_.in_filename, config_.out_filename)) {
    fprintf(stderr, "Output file '%s' is the input file\n", config_.out_filename.c_str());
    return -1;
  }

  const boost::optional<VideoMetadata> metadata = ReadMetadata(config_.in_filename);
  if (!metadata) {
    fprintf(stderr, "Failed to read metadata of '%s'\n", config_.in_filename.c_str());
    return -1;
  }
  duration_ms_ = metadata->duration_ms;

  EditGraphBuilder builder(config_);
  const boost::optional<std::string> description = builder.Build(*metadata);
  if (!description) {
    fprintf(stderr, "Failed to build filter graph\n");
    return -1;
  }
  fprintf(stdout, "using edit graph: %s\n", description->c_str());

  std::unique_ptr<VideoWriter> writer;
  if (config_.out_format == OutFormat::kGif) {
    // 700 MiB: larger exports take more memory and time than a page can wait for.
    constexpr int64_t kGifSizeLimit = 734003200;
    if (EstimateGifSize(metadata->width, metadata->height) > kGifSizeLimit) {
      fprintf(stderr, "File too large for gif export\n");
      return -1;
    }
    writer = std::make_unique<GifVideoWriter>(config_.out_filename);
  } else {
    // No codec or format name: the container follows the output file name. The file takes the
    // output's name only once it is complete, as the GIF writer's does.
    auto video_writer = std::make_unique<SimpleVideoWriter>(config_.out_filename);
    video_writer->set_output_placement(OutputPlacement::kWhenComplete);
    writer = std::move(video_writer);
  }
  const uint64_t writer_layout = writer->channel_layout();

  // A driver configures its graph once; a fresh one lets a retry after a failed configuration run
  // as a first attempt. The old sound source goes first: its buffer source lies in the old graph.
  audio_source_.reset();
  VideoGraphFilter::Settings settings;
  settings.graph_description = *description;
  settings.writer = std::move(writer);
  // Joined pieces and wrapped clocks give pictures whose times go back; the writers take none.
  settings.time_line = VideoGraphFilter::TimeLine::kMovesOn;
  filter_ = std::make_unique<VideoGraphFilter>(std::move(settings));

  if (builder.has_audio()) {
    audio_source_ = std::make_unique<EditAudioSource>();
    // Mixed into the writer's channels by the edit's own resampler, which also tells at once
    // when there is no such mix.
    int added = -1;
    if (audio_source_->Open(config_.in_filename, writer_layout) >= 0) {
      added = filter_->AddInput(audio_source_->input());
    }
    if (added < 0) {
      // The writer never opened; it goes now, as it would have without the driver.
      filter_->AbandonOutput();
      return added;
    }
  }

  const int result = filter_->InitFiltering();
  // A writer left open would keep its staged file until the next attempt.
  if (result < 0) filter_->AbandonOutput();
  return result;
}

void EditJob::Abandon() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (IsDone()) return;
  filter_->EndOfStream();
  filter_->AbandonOutput();
}

int64_t EditJob::EstimateGifSize(int width, int height) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  // A picture without pixels (no video stream) weighs nothing; dividing by its size would not
  // give a usable factor.
  if (width <= 0 || height <= 0) return 0;
  if (config_.scale) {
    const float factor =
        std::min({static_cast<float>(config_.scale->width) / static_cast<float>(width),
                  static_cast<float>(config_.scale->height) / static_cast<float>(height), 1.0f});
    width = static_cast<int>(static_cast<float>(width) * factor);
    height = static_cast<int>(factor * static_cast<float>(height));
  }
  // Five bytes a pixel; in 64 bits, since a header may state a picture whose count overflows int.
  constexpr int64_t kBytesPerPixel = 5;
  const int64_t pixels = SaturatedMultiply(
      SaturatedMultiply(static_cast<int64_t>(width), static_cast<int64_t>(height)), kBytesPerPixel);
  return SaturatedMultiply(SaturatedMultiply(pixels, duration_ms_), 8) / 1000;
}

int EditJob::Step() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  int result = filter_->FilterNext();
  if (result == AVERROR(EAGAIN) && audio_source_ && !audio_source_->ended()) {
    // The graph asks for sound that the edit's own decoder has not given it yet.
    result = audio_source_->Feed();
    if (result >= 0) return 0;
    // The graph refuses the sound, and would wait for it for ever: the output is finished with
    // what it has.
    LogAvError("The input's sound cannot reach the graph", result);
    filter_->EndOfStream();
  } else if (result < 0) {
    if (filter_->writer_failed()) {
      // The output cannot be written (a full disk, for one): decoding and encoding the rest
      // would only fail again for every frame. The edit ends here, without a file.
      filter_->EndOfStream();
      filter_->AbandonOutput();
      return result;
    }
    if (!filter_->output_failed()) return result;
    // The source cannot be read past this point (a packet its decoder refuses, for one), and
    // every later step would fail the same way without the edit ever ending: the output is
    // finished with what was read.
    LogAvError("The input cannot be read further", result);
    filter_->EndOfStream();
  }
  if (filter_->ended()) {
    // A trim that starts past the input's end leaves a video file without a single picture,
    // which players refuse; the GIF writer refuses such an output itself.
    if (filter_->pictures_written() == 0 && config_.out_format != OutFormat::kGif) {
      fprintf(stderr, "no picture to write\n");
      filter_->AbandonOutput();
      return -1;
    }
    const int closed = filter_->Close();
    if (closed < 0) return closed;
  }
  return result < 0 ? result : 0;
}

bool EditJob::IsDone() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  return filter_->ended();
}

int64_t EditJob::ProgressMs() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const int64_t total_ms = TotalMs();
  if (IsDone()) return total_ms;
  // The writer's position is a position in the input, since the trim keeps the input's time
  // stamps; the output starts at the trim's start.
  const int64_t progress_ms = filter_->CurrentTime() - TrimStartMs();
  return std::max<int64_t>(0, std::min(progress_ms, total_ms));
}

int64_t EditJob::TrimStartMs() const {
  if (!config_.trim || config_.trim->start <= 0) return 0;
  return TruncateToInt64(config_.trim->start * 1000.0);
}

int64_t EditJob::TotalMs() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!config_.trim) return duration_ms_;
  const TimeRange& trim = *config_.trim;
  int64_t end_ms = duration_ms_;
  // Compared before the conversion, which is the same as clipping the truncated value.
  if (trim.end > 0 && trim.end * 1000.0 < static_cast<double>(duration_ms_)) {
    end_ms = TruncateToInt64(trim.end * 1000.0);
  }
  const double start_ms = trim.start > 0 ? trim.start * 1000.0 : 0.0;
  return TruncateToInt64(static_cast<double>(end_ms) - start_ms);
}

}  // namespace velmora
