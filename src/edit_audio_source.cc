#include "edit_audio_source.h"

#include <cerrno>
#include <cstdio>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "utils.h"

namespace velmora {

namespace {

// A layout the graph input can name by its channel mask: the layout itself when it has one, else
// the usual one for its number of channels.
void MaskLayout(const AVChannelLayout& layout, AVChannelLayout* out) {
  av_channel_layout_uninit(out);
  if (layout.order == AV_CHANNEL_ORDER_NATIVE) {
    av_channel_layout_copy(out, &layout);
  } else {
    av_channel_layout_default(out, layout.nb_channels);
  }
}

}  // namespace

const char EditAudioSource::kInputLabel[] = "edit_audio";

EditAudioSource::EditAudioSource()
    : packet_(av_packet_alloc()), decoded_(av_frame_alloc()), converted_(av_frame_alloc()) {}

EditAudioSource::~EditAudioSource() {
  av_channel_layout_uninit(&out_layout_);
  av_channel_layout_uninit(&in_layout_);
}

int EditAudioSource::Open(const std::string& path, uint64_t output_layout) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!packet_ || !decoded_ || !converted_) return AVERROR(ENOMEM);
  int err = OpenPageMedia(path, &format_context_);
  if (err < 0) {
    LogAvError("Could not open the input's sound", err);
    return err;
  }
  err = avformat_find_stream_info(format_context_.get(), nullptr);
  if (err < 0) {
    LogAvError("Could not open the input's sound", err);
    return err;
  }
  const AVCodec* codec = nullptr;
  err = av_find_best_stream(format_context_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (err < 0) {
    LogAvError("Could not open the input's sound", err);
    return err;
  }
  stream_index_ = err;
  const AVStream* stream = format_context_->streams[stream_index_];
  stream_time_base_ = stream->time_base;
  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_) return AVERROR(ENOMEM);
  err = avcodec_parameters_to_context(decoder_.get(), stream->codecpar);
  if (err >= 0) {
    decoder_->pkt_timebase = stream->time_base;
    err = avcodec_open2(decoder_.get(), codec, nullptr);
  }
  if (err < 0) {
    LogAvError("Could not open the input's sound decoder", err);
    return err;
  }
  const int rate = stream->codecpar->sample_rate;
  if (rate <= 0 || stream->codecpar->ch_layout.nb_channels <= 0) {
    fprintf(stderr, "The input's sound states no rate or channels\n");
    return AVERROR_INVALIDDATA;
  }
  av_channel_layout_uninit(&out_layout_);
  err = av_channel_layout_from_mask(&out_layout_, output_layout);
  if (err < 0) return err;
  err = CheckMixable(stream->codecpar->ch_layout);
  if (err < 0) return err;
  input_.set_audio_input_name(kInputLabel);
  input_.set_sample_rate(rate);
  input_.set_channel_layout(output_layout);
  input_.set_sample_format(AV_SAMPLE_FMT_FLTP);
  input_.set_audio_time_base({1, rate});
  return 0;
}

int EditAudioSource::CheckMixable(const AVChannelLayout& stated) {
  AVChannelLayout layout = {};
  MaskLayout(stated, &layout);
  // Only the channels count here: one format and rate on both sides.
  SwrContext* raw = nullptr;
  constexpr int kAnyRate = 48000;
  int err = swr_alloc_set_opts2(&raw, &out_layout_, AV_SAMPLE_FMT_FLTP, kAnyRate, &layout,
                                AV_SAMPLE_FMT_FLTP, kAnyRate, 0, nullptr);
  std::unique_ptr<SwrContext, SwrContextDeleter> probe(raw);
  // Sound in no named layout (32 channels, say) gives no mix at all, and some layouts have none
  // that the resampler knows (no front channel).
  if (err >= 0) err = layout.order == AV_CHANNEL_ORDER_NATIVE ? swr_init(probe.get()) : -EINVAL;
  if (err < 0) {
    char from[128] = {0};
    char to[128] = {0};
    av_channel_layout_describe(&stated, from, sizeof from);
    av_channel_layout_describe(&out_layout_, to, sizeof to);
    fprintf(stderr, "The input's sound (%s) cannot be mixed down to %s\n", from, to);
  }
  av_channel_layout_uninit(&layout);
  return err < 0 ? AVERROR(EINVAL) : 0;
}

int EditAudioSource::Feed() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  wrote_ = false;
  while (!ended_ && !wrote_) {
    int err = avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (err == 0) {
      err = Convert(decoded_.get());
      av_frame_unref(decoded_.get());
      if (err < 0) return err;
      continue;
    }
    if (err == AVERROR_EOF) return End();
    if (err != AVERROR(EAGAIN)) {
      LogAvError("Error decoding the input's sound", err);
      return End();
    }
    if (decoder_drained_) return End();
    err = av_read_frame(format_context_.get(), packet_.get());
    if (err < 0) {
      if (err != AVERROR_EOF) LogAvError("The input's sound cannot be read further", err);
      // What the decoder still holds comes out before its end.
      decoder_drained_ = true;
      avcodec_send_packet(decoder_.get(), nullptr);
      continue;
    }
    if (packet_->stream_index == stream_index_) {
      err = avcodec_send_packet(decoder_.get(), packet_.get());
      // A packet the decoder refuses is skipped, as a player would; the sound goes on.
      if (err < 0 && err != AVERROR(EAGAIN)) LogAvError("Error decoding the input's sound", err);
    }
    av_packet_unref(packet_.get());
  }
  return 0;
}

int EditAudioSource::Convert(const AVFrame* decoded) {
  AVChannelLayout layout = {};
  MaskLayout(decoded->ch_layout, &layout);
  const bool changed = !resampler_ || decoded->format != in_format_ ||
                       decoded->sample_rate != in_rate_ ||
                       av_channel_layout_compare(&layout, &in_layout_) != 0;
  av_channel_layout_uninit(&layout);
  if (changed) {
    const int err = ConfigureResampler(decoded);
    if (err < 0) return err;
  }

  const int rate = input_.sample_rate();
  const int64_t pts = decoded->best_effort_timestamp;
  if (pts != AV_NOPTS_VALUE) {
    // Where the frame's first sample belongs, less what the resampler still holds.
    const int64_t expected = av_rescale_q(pts, stream_time_base_, AVRational{1, rate}) -
                             swr_get_delay(resampler_.get(), rate);
    // Follows the input's time stamps across a gap, and where they start again further back
    // (joined files, a wrapped clock: the graph driver moves the output's time line on for
    // both media alike); small differences are the resampler's rounding and the overlaps at
    // the joins of pieces, and stay out, so that the sound has no seams.
    const int64_t kMostDrift = rate / 10;
    if (!started_ || expected - next_pts_ > kMostDrift || next_pts_ - expected > kMostDrift) {
      next_pts_ = expected;
    }
  }
  started_ = true;
  return WriteConverted(decoded);
}

int EditAudioSource::ConfigureResampler(const AVFrame* decoded) {
  if (resampler_) {
    const int err = WriteConverted(nullptr);
    if (err < 0) return err;
  }
  MaskLayout(decoded->ch_layout, &in_layout_);
  in_format_ = decoded->format;
  in_rate_ = decoded->sample_rate;
  SwrContext* raw = nullptr;
  int err =
      swr_alloc_set_opts2(&raw, &out_layout_, AV_SAMPLE_FMT_FLTP, input_.sample_rate(), &in_layout_,
                          static_cast<AVSampleFormat>(in_format_), in_rate_, 0, nullptr);
  resampler_.reset(raw);
  if (err >= 0) err = swr_init(resampler_.get());
  if (err < 0) {
    LogAvError("Could not convert the input's sound", err);
    resampler_.reset();
  }
  return err;
}

int EditAudioSource::WriteConverted(const AVFrame* decoded) {
  if (!resampler_) return 0;
  const int in_samples = decoded ? decoded->nb_samples : 0;
  const int capacity = swr_get_out_samples(resampler_.get(), in_samples);
  if (capacity <= 0) return 0;
  AVFrame* out = converted_.get();
  av_frame_unref(out);
  av_channel_layout_copy(&out->ch_layout, &out_layout_);
  out->sample_rate = input_.sample_rate();
  out->format = AV_SAMPLE_FMT_FLTP;
  out->nb_samples = capacity;
  int err = av_frame_get_buffer(out, 0);
  if (err >= 0) {
    // The samples as they are, whatever layout the decoder names them by: the resampler was set
    // up for their format. Every plane on both sides: `data` holds only the first eight.
    const uint8_t** in = decoded ? const_cast<const uint8_t**>(decoded->extended_data) : nullptr;
    err = swr_convert(resampler_.get(), out->extended_data, capacity, in, in_samples);
  }
  if (err < 0) {
    LogAvError("Could not convert the input's sound", err);
    av_frame_unref(out);
    return err;
  }
  out->nb_samples = err;
  err = 0;
  if (out->nb_samples > 0) {
    out->pts = next_pts_;
    next_pts_ += out->nb_samples;
    err = input_.WriteAudioFrame(out);
    wrote_ = true;
  }
  av_frame_unref(out);
  return err < 0 ? err : 0;
}

int EditAudioSource::End() {
  ended_ = true;
  const int err = WriteConverted(nullptr);
  if (err < 0) return err;
  return input_.WriteAudioFrame(nullptr);
}

}  // namespace velmora
