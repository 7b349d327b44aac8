#include "video_graph_filter.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <utility>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "ffmpeg_ptr.h"
#include "utils.h"

namespace velmora {

namespace {

// Filter argument texts are short; the library reads them up to their terminator.
constexpr size_t kArgsSize = 256;

constexpr AVRational kMicroseconds = {1, 1000000};
// Times further from 0 than this (35 years) are no media times but a file's garbage; they and the
// shifts of the time line stay within these bounds, so that its sums cannot overflow.
constexpr int64_t kMostTimeUs = int64_t{1} << 50;
constexpr int64_t kMostShiftUs = int64_t{1} << 60;

// What the "no input writer" line names for an open input. An input without a label can match no
// writer; naming its filter and pad tells the author of the description which one it is.
std::string InputLabel(const AVFilterInOut* input) {
  if (input->name) return input->name;
  return std::string("(unlabelled input ") + std::to_string(input->pad_idx) + " of " +
         input->filter_ctx->name + ")";
}

}  // namespace

std::string VideoSourceArgs(GraphInputWriter* input) {
  char args[kArgsSize];
  const AVRational time_base = input->time_base();
  snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%s:time_base=%d/%d", input->width(),
           input->height(), av_get_pix_fmt_name(input->pixel_format()), time_base.num,
           time_base.den);
  return args;
}

std::string AudioSourceArgs(GraphInputWriter* input) {
  char args[kArgsSize];
  const AVRational time_base = input->audio_time_base();
  snprintf(args, sizeof args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=0x%llx",
           time_base.num, time_base.den, input->sample_rate(),
           av_get_sample_fmt_name(input->sample_format()),
           static_cast<unsigned long long>(input->channel_layout()));
  return args;
}

std::string VideoFormatArgs(VideoWriter* writer) {
  char args[kArgsSize];
  snprintf(args, sizeof args, "pix_fmts=%s", av_get_pix_fmt_name(writer->pixel_format()));
  return args;
}

std::string AudioFormatArgs(VideoWriter* writer) {
  char args[kArgsSize];
  snprintf(args, sizeof args, "sample_fmts=%s:channel_layouts=0x%llx",
           av_get_sample_fmt_name(writer->sample_format()),
           static_cast<unsigned long long>(writer->channel_layout()));
  return args;
}

VideoGraphFilter::VideoGraphFilter() : VideoGraphFilter(Settings()) {}

VideoGraphFilter::VideoGraphFilter(Settings settings)
    : graph_description_(std::move(settings.graph_description)),
      writer_(std::move(settings.writer)),
      time_line_(settings.time_line),
      graph_(avfilter_graph_alloc()) {}

VideoGraphFilter::~VideoGraphFilter() {
  // Unclosed on purpose: a writer never closed leaves its file without a trailer.
  writer_.reset();
  frame_.reset();
  graph_.reset();
  inputs_.clear();
}

int VideoGraphFilter::AddInput(GraphInputWriter* input) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  // An input of sound alone (an edit's) has no picture to describe.
  const bool has_video =
      input->width() > 0 && input->height() > 0 && input->pixel_format() != AV_PIX_FMT_NONE;
  const bool sound_only = input->width() == 0 && input->height() == 0 && input->IsAudioEnabled();
  if (!has_video && !sound_only) {
    fprintf(stderr, "cannot add unconfigured GraphInputWriter\n");
    return -1;
  }

  int err = 0;
  if (has_video) {
    AVFilterContext* video_source = nullptr;
    err = avfilter_graph_create_filter(&video_source, avfilter_get_by_name("buffer"),
                                       input->video_input_name().c_str(),
                                       VideoSourceArgs(input).c_str(), nullptr, graph_.get());
    if (err < 0) {
      LogAvError("Could not create video input filter", err);
      return err;
    }
    input->video_filter_ctx_ = video_source;
  }

  if (input->IsAudioEnabled()) {
    AVFilterContext* audio_source = nullptr;
    err = avfilter_graph_create_filter(&audio_source, avfilter_get_by_name("abuffer"),
                                       input->audio_input_name().c_str(),
                                       AudioSourceArgs(input).c_str(), nullptr, graph_.get());
    if (err < 0) {
      LogAvError("Could not create audio input filter", err);
      return err;
    }
    input->audio_filter_ctx_ = audio_source;
  }

  inputs_.push_back(input);
  return 0;
}

int VideoGraphFilter::InitFiltering() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  assert(writer_ != nullptr);
  writer_->SetThreadFactor(thread_factor_);
  // A failed Init shows again in Open, which the writer refuses.
  writer_->Init();

  int err = ConfigureGraph();
  if (err < 0) return err;

  int sample_rate = 0;
  if (output_filter_audio_ctx_) {
    audio_eof_ = false;
    sample_rate = av_buffersink_get_sample_rate(output_filter_audio_ctx_);
  }
  const int opened = writer_->Open(av_buffersink_get_w(output_filter_video_ctx_),
                                   av_buffersink_get_h(output_filter_video_ctx_), sample_rate);
  if (opened < 0) return opened;

  // The writer knows its encoder's frame size only once it is open.
  if (output_filter_audio_ctx_) {
    av_buffersink_set_frame_size(output_filter_audio_ctx_, writer_->frame_size());
  }

  frame_.reset(av_frame_alloc());
  if (!frame_) return AVERROR(ENOMEM);
  return opened;
}

int VideoGraphFilter::ConfigureGraph() {
  AVFilterInOut* raw_inputs = nullptr;
  AVFilterInOut* raw_outputs = nullptr;
  int err =
      avfilter_graph_parse2(graph_.get(), graph_description_.c_str(), &raw_inputs, &raw_outputs);
  AVFilterInOutPtr open_inputs(raw_inputs);
  AVFilterInOutPtr open_outputs(raw_outputs);
  if (err < 0) return err;

  for (AVFilterInOut* input = open_inputs.get(); input; input = input->next) {
    if (!LinkInput(input)) {
      fprintf(stdout, "Filter graph has no input writer for: %s\n", InputLabel(input).c_str());
      return -1;
    }
  }
  if (!open_inputs && !inputs_.empty()) {
    // The unconnected sources make the configuration below fail.
    fprintf(stderr, "Filter graph has input writer but no inputs\n");
  }

  for (AVFilterInOut* output = open_outputs.get(); output; output = output->next) {
    err = ConfigureOutputFilter(output);
    if (err < 0) return err;
  }
  if (!output_filter_video_ctx_) {
    fprintf(stderr, "Filter graph has no outputs\n");
    return -1;
  }

  avfilter_graph_set_auto_convert(graph_.get(), AVFILTER_AUTO_CONVERT_ALL);
  return avfilter_graph_config(graph_.get(), nullptr);
}

bool VideoGraphFilter::LinkInput(AVFilterInOut* input) {
  const AVMediaType type = avfilter_pad_get_type(input->filter_ctx->input_pads, input->pad_idx);
  const std::string label = input->name ? input->name : "";
  if (type == AVMEDIA_TYPE_VIDEO) {
    if (!input->name) return false;
    for (GraphInputWriter* writer : inputs_) {
      if (!writer->video_filter_ctx_ || writer->video_input_name() != label) continue;
      const int err =
          avfilter_link(writer->video_filter_ctx_, 0, input->filter_ctx, input->pad_idx);
      if (err < 0) {
        LogAvError("Failed to link GraphInputWriter video", err);
        return false;
      }
      return true;
    }
    return false;
  }
  if (type == AVMEDIA_TYPE_AUDIO) {
    if (!input->name) return false;
    for (GraphInputWriter* writer : inputs_) {
      if (!writer->IsAudioEnabled() || writer->audio_input_name() != label) continue;
      return avfilter_link(writer->audio_filter_ctx_, 0, input->filter_ctx, input->pad_idx) >= 0;
    }
    return false;
  }
  if (!inputs_.empty()) {
    fprintf(stderr, "Unknown unsupported graph input type: %s\n", InputLabel(input).c_str());
  }
  return false;
}

int VideoGraphFilter::ConfigureOutputFilter(AVFilterInOut* output) {
  const AVMediaType type = avfilter_pad_get_type(output->filter_ctx->output_pads, output->pad_idx);
  if (type == AVMEDIA_TYPE_AUDIO) return ConfigureAudioOutput(output);
  if (type == AVMEDIA_TYPE_VIDEO) return ConfigureVideoOutput(output);
  assert(0);
  return -1;
}

int VideoGraphFilter::ConfigureVideoOutput(AVFilterInOut* output) {
  if (output_filter_video_ctx_) {
    fprintf(stderr, "Filter graph has multiple video outputs\n");
    return -1;
  }
  int err =
      avfilter_graph_create_filter(&output_filter_video_ctx_, avfilter_get_by_name("buffersink"),
                                   "vout", nullptr, nullptr, graph_.get());
  if (err < 0) return err;

  // The writer is opened with the size the graph is configured with, but a source's pictures may
  // change size partway or differ from what its container header claims. The scale filter
  // evaluates its size once, at configuration ("eval=init"), and scales every later picture to it.
  AVFilterContext* scale = nullptr;
  err = avfilter_graph_create_filter(&scale, avfilter_get_by_name("scale"), "scale",
                                     "w=iw:h=ih:eval=init", nullptr, graph_.get());
  if (err < 0) {
    LogAvError("Could not create video scale filter", err);
    return err;
  }

  AVFilterContext* format = nullptr;
  err = avfilter_graph_create_filter(&format, avfilter_get_by_name("format"), "format",
                                     VideoFormatArgs(writer_.get()).c_str(), nullptr, graph_.get());
  if (err < 0) {
    LogAvError("Could not create video format filter", err);
    return err;
  }

  err = avfilter_link(output->filter_ctx, output->pad_idx, scale, 0);
  if (err < 0) return err;
  err = avfilter_link(scale, 0, format, 0);
  if (err < 0) return err;
  return avfilter_link(format, 0, output_filter_video_ctx_, 0);
}

int VideoGraphFilter::ConfigureAudioOutput(AVFilterInOut* output) {
  if (output_filter_audio_ctx_) {
    fprintf(stderr, "Filter graph has multiple audio outputs\n");
    return -1;
  }
  int err =
      avfilter_graph_create_filter(&output_filter_audio_ctx_, avfilter_get_by_name("abuffersink"),
                                   "aout", nullptr, nullptr, graph_.get());
  if (err < 0) return err;

  AVFilterContext* format = nullptr;
  err = avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), "aformat",
                                     AudioFormatArgs(writer_.get()).c_str(), nullptr, graph_.get());
  if (err < 0) {
    LogAvError("Could not create audio format filter", err);
    return err;
  }

  err = avfilter_link(output->filter_ctx, output->pad_idx, format, 0);
  if (err < 0) return err;
  return avfilter_link(format, 0, output_filter_audio_ctx_, 0);
}

int VideoGraphFilter::FilterNext() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (audio_eof_ && video_eof_) return 0;
  if (held_) {
    // The other medium has started again as well, or never will: the held frame has its place.
    if (held_audio_ ? video_eof_ : audio_eof_) ResolveJump(nullptr, false);
    if (held_ready_) return WriteHeld();
    return held_audio_ ? FilterVideoFrame() : FilterAudioFrame();
  }
  bool pull_audio = false;
  if (!audio_eof_) {
    if (video_eof_) {
      pull_audio = true;
    } else {
      const int64_t audio_time = writer_->audio_time();
      const int64_t video_time = writer_->video_time();
      pull_audio = audio_time < video_time;
    }
  }
  return pull_audio ? FilterAudioFrame() : FilterVideoFrame();
}

int VideoGraphFilter::FilterVideoFrame() { return FilterFrame(output_filter_video_ctx_, false); }

int VideoGraphFilter::FilterAudioFrame() { return FilterFrame(output_filter_audio_ctx_, true); }

int VideoGraphFilter::FilterFrame(AVFilterContext* sink, bool audio) {
  const int err = av_buffersink_get_frame(sink, frame_.get());
  if (err == AVERROR_EOF) {
    (audio ? audio_eof_ : video_eof_) = true;
    return 0;
  }
  if (err < 0) {
    if (err != AVERROR(EAGAIN)) output_failed_ = true;
    return err;
  }

  const AVRational sink_time_base = av_buffersink_get_time_base(sink);
  const AVRational writer_time_base = audio ? writer_->audio_time_base() : writer_->time_base();
  if (frame_->pts != AV_NOPTS_VALUE) {
    frame_->pts = av_rescale_q(frame_->pts, sink_time_base, writer_time_base);
  }
  if (time_line_ == TimeLine::kMovesOn && frame_->pts != AV_NOPTS_VALUE) {
    const int64_t at_us = av_rescale_q(frame_->pts, writer_time_base, kMicroseconds);
    if (at_us > kMostTimeUs || at_us < -kMostTimeUs) frame_->pts = AV_NOPTS_VALUE;
  }
  if (time_line_ == TimeLine::kMovesOn && HoldsAtJump(audio)) return 0;
  return WriteFrame(audio);
}

int VideoGraphFilter::WriteFrame(bool audio) {
  if (time_line_ == TimeLine::kMovesOn) frame_->pts = PlaceOnTimeLine(frame_.get(), audio);
  const int written =
      audio ? writer_->WriteAudioFrame(frame_.get()) : writer_->WriteVideoFrame(frame_.get());
  if (!audio && written >= 0) ++pictures_written_;
  if (written < 0) writer_failed_ = true;
  av_frame_unref(frame_.get());
  return written;
}

int VideoGraphFilter::WriteHeld() {
  av_frame_move_ref(frame_.get(), held_.get());
  held_.reset();
  held_ready_ = false;
  return WriteFrame(held_audio_);
}

int64_t VideoGraphFilter::ShiftedUs(const AVFrame* frame, bool audio) {
  const AVRational time_base = audio ? writer_->audio_time_base() : writer_->time_base();
  return av_rescale_q(frame->pts, time_base, kMicroseconds) +
         (audio ? audio_shift_us_ : video_shift_us_);
}

int64_t VideoGraphFilter::NextUs(bool audio) {
  if (audio) {
    if (audio_end_ == AV_NOPTS_VALUE) return INT64_MIN;
    return av_rescale_q(audio_end_, writer_->audio_time_base(), kMicroseconds);
  }
  if (last_picture_pts_ == AV_NOPTS_VALUE) return INT64_MIN;
  return av_rescale_q(last_picture_pts_ + PictureInterval(), writer_->time_base(), kMicroseconds);
}

bool VideoGraphFilter::HoldsAtJump(bool audio) {
  // Less than this back is a medium's own unevenness (overlapping sound, pictures out of order);
  // more is the input's time line starting again (joined files, a wrapped clock).
  constexpr int64_t kJumpUs = 500000;
  if (frame_->pts == AV_NOPTS_VALUE) return false;
  const int64_t at_us = ShiftedUs(frame_.get(), audio);
  const int64_t next_us = NextUs(audio);
  const bool jumps = next_us != INT64_MIN && next_us - at_us > kJumpUs;
  if (held_) {
    // The other medium is held at its own jump and this one is pulled until it jumps too; one
    // that goes on far past the held one's end without that never will.
    if (jumps) {
      ResolveJump(frame_.get(), audio);
    } else if (at_us - NextUs(held_audio_) > kJumpUs) {
      ResolveJump(nullptr, false);
    }
    return false;
  }
  if (!jumps) return false;
  // Both media start again at about one moment, but not in the same pull; this one waits for
  // the other, so that both move on by one shift and the sound stays with its pictures.
  held_.reset(av_frame_alloc());
  if (!held_) return false;
  av_frame_move_ref(held_.get(), frame_.get());
  held_audio_ = audio;
  held_ready_ = false;
  return true;
}

void VideoGraphFilter::ResolveJump(const AVFrame* other, bool other_audio) {
  // Each medium goes on from where it had got; the shift is the larger of the two needs, so that
  // neither goes back, and the media keep the distance they have in the input.
  const AVRational held_time_base = held_audio_ ? writer_->audio_time_base() : writer_->time_base();
  int64_t shift_us = NextUs(held_audio_) - av_rescale_q(held_->pts, held_time_base, kMicroseconds);
  if (other) {
    const AVRational other_time_base =
        other_audio ? writer_->audio_time_base() : writer_->time_base();
    shift_us = std::max(
        shift_us, NextUs(other_audio) - av_rescale_q(other->pts, other_time_base, kMicroseconds));
  }
  shift_us = std::clamp(shift_us, -kMostShiftUs, kMostShiftUs);
  if (other) {
    audio_shift_us_ = shift_us;
    video_shift_us_ = shift_us;
  } else {
    (held_audio_ ? audio_shift_us_ : video_shift_us_) = shift_us;
  }
  held_ready_ = true;
}

int64_t VideoGraphFilter::PictureInterval() {
  // The source's stated rate, else the interval before, else the smallest step.
  const AVRational rate = av_buffersink_get_frame_rate(output_filter_video_ctx_);
  if (rate.num > 0 && rate.den > 0) {
    return std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), writer_->time_base()));
  }
  return last_picture_interval_ > 0 ? last_picture_interval_ : 1;
}

int64_t VideoGraphFilter::PlaceOnTimeLine(const AVFrame* frame, bool audio) {
  const AVRational time_base = audio ? writer_->audio_time_base() : writer_->time_base();
  int64_t placed = frame->pts;
  if (placed != AV_NOPTS_VALUE) {
    placed += av_rescale_q(audio ? audio_shift_us_ : video_shift_us_, kMicroseconds, time_base);
  }
  if (audio) {
    // Sound that would overlap what was written goes on where the sound is.
    if (audio_end_ != AV_NOPTS_VALUE && (placed == AV_NOPTS_VALUE || placed < audio_end_)) {
      placed = audio_end_;
    }
    if (placed == AV_NOPTS_VALUE) placed = 0;
    audio_end_ = placed + frame->nb_samples;
    return placed;
  }
  // A picture at or before the last one follows it by one interval, and the pictures after it
  // follow on as long as they would still come too early.
  if (last_picture_pts_ != AV_NOPTS_VALUE &&
      (placed == AV_NOPTS_VALUE || placed <= last_picture_pts_)) {
    placed = last_picture_pts_ + PictureInterval();
  }
  if (placed == AV_NOPTS_VALUE) placed = 0;
  if (last_picture_pts_ != AV_NOPTS_VALUE) last_picture_interval_ = placed - last_picture_pts_;
  last_picture_pts_ = placed;
  return placed;
}

int VideoGraphFilter::FilterAvailable() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  assert(output_filter_video_ctx_ != nullptr);
  int result = 0;
  while (result >= 0 && !(audio_eof_ && video_eof_)) result = FilterNext();
  if (result >= 0 || result == AVERROR(EAGAIN)) return 0;
  return result;
}

int VideoGraphFilter::FilterAll() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!output_filter_video_ctx_) {
    const int err = InitFiltering();
    if (err < 0) return err;
  }
  while (!(audio_eof_ && video_eof_)) {
    const int err = FilterNext();
    if (err < 0) return err;
  }
  return Close();
}

int VideoGraphFilter::Close() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  frame_.reset();
  if (!writer_) return -1;
  const int result = writer_->Close();
  writer_.reset();
  return result;
}

void VideoGraphFilter::EndOfStream() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  audio_eof_ = true;
  video_eof_ = true;
}

void VideoGraphFilter::AbandonOutput() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  frame_.reset();
  writer_.reset();
}

int64_t VideoGraphFilter::CurrentTime() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!writer_) return -1;
  return writer_->video_time();
}

}  // namespace velmora
