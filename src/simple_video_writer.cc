#include "simple_video_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "encoder_thread_budget.h"
#include "output_container.h"
#include "stand_in_hook/page_path.h"
#include "utils.h"

namespace velmora {

namespace {

// Sets the encoder's own options in order; one that cannot be set is reported as "could not set
// <name>" and changes nothing else.
void SetEncoderOptions(AVCodecContext* context,
                       std::initializer_list<std::pair<const char*, const char*>> options) {
  for (const auto& option : options) {
    const int err = av_opt_set(context->priv_data, option.first, option.second, 0);
    if (err < 0) LogAvError(std::string("could not set ") + option.first, err);
  }
}

}  // namespace

int VideoThreadCount(int processors, float factor) {
  return EncoderThreadBudget::ShareOfProcessors(processors, factor);
}

SimpleVideoWriter::SimpleVideoWriter(const std::string& filename)
    : filename_(filename), staged_file_(filename) {}

SimpleVideoWriter::~SimpleVideoWriter() { Release(); }

bool SimpleVideoWriter::SetVideoCodec(const std::string& name) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  // The writer feeds its video encoder pictures: a subtitle, audio or data encoder given one
  // reads it as something else.
  if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO) return false;
  video_codec_id_ = codec->id;
  return true;
}

AVCodecID SimpleVideoWriter::AudioCodecId() const {
  // FFmpeg's WebM default is Opus, whose encoder refuses planar float; the system's WebM files
  // carry Vorbis.
  if (strcmp(av_output_format_->name, "webm") == 0) return AV_CODEC_ID_VORBIS;
  return av_output_format_->audio_codec;
}

int SimpleVideoWriter::Init() {
  if (av_output_format_ != nullptr) return 0;

  fprintf(stdout, "CPU flags: %d\n", av_get_cpu_flags());
  fprintf(stdout, "CPU count: %d\n", av_cpu_count());

  AVFormatContext* context = nullptr;
  avformat_alloc_output_context2(
      &context, nullptr, format_name_.empty() ? nullptr : format_name_.c_str(), filename_.c_str());
  if (context == nullptr) {
    fprintf(stderr, "could not create av_format_context\n");
    return -1;
  }
  av_format_context_.reset(context);
  av_output_format_ = context->oformat;
  const int found = FindEncoders();
  if (found < 0) return found;
  return RefuseContainerOfManyFiles();
}

int SimpleVideoWriter::RefuseContainerOfManyFiles() {
  if (WritesOneFile(av_output_format_)) return 0;
  // Playlists, segments, manifests and image sequences open files of their own beside the one
  // the page named, and may overwrite the edit's own input while it is read. Nothing is kept, so
  // that every later Init and Open refuses it again before anything is created.
  fprintf(stderr, "the %s container is not one of the single-file containers %s\n",
          av_output_format_->name, SingleFileContainerNames());
  av_format_context_.reset();
  av_output_format_ = nullptr;
  av_audio_codec_ = nullptr;
  av_video_codec_ = nullptr;
  return -1;
}

int SimpleVideoWriter::FindEncoders() {
  if (AudioCodecId() == AV_CODEC_ID_NONE) {
    fprintf(stderr, "could not find audio codec for output format\n");
    return -1;
  }
  return FindCodecs() < 0 ? -1 : 0;
}

int SimpleVideoWriter::FindCodecs() {
  assert(av_output_format_ != nullptr);
  const AVCodecID audio_codec_id = AudioCodecId();
  av_audio_codec_ = avcodec_find_encoder(audio_codec_id);
  if (av_audio_codec_ == nullptr) {
    fprintf(stderr, "Could not find encoder for '%s'\n", avcodec_get_name(audio_codec_id));
    return -1;
  }
  av_video_codec_ = avcodec_find_encoder(video_codec_id_);
  if (av_video_codec_ == nullptr) {
    fprintf(stderr, "Could not find encoder for '%s'\n", avcodec_get_name(video_codec_id_));
    return -1;
  }
  return 0;
}

int SimpleVideoWriter::Open(int width, int height, int sample_rate) {
  int result = OpenVideo(width, height);
  if (result < 0) return result;
  if (sample_rate != 0) {
    result = OpenAudio(sample_rate);
    if (result < 0) return result;
  }
  return OpenOutputFile();
}

int SimpleVideoWriter::OpenVideo(int width, int height) {
  int result = Init();
  if (result < 0) return result;
  // An Init that kept its context but found no encoders returns 0 from then on; look again, so
  // that the failure is reported once more and no stream is made without an encoder.
  if (av_video_codec_ == nullptr && FindEncoders() < 0) return -1;
  // A closed writer has released its context for good.
  if (!av_format_context_) return -1;
  if (width <= 0 || height <= 0) {
    fprintf(stderr, "OpenVideo: invalid video size\n");
    return -1;
  }
  width_ = width;
  height_ = height;

  av_video_stream_ = AddStream(av_video_codec_, &video_codec_context_);
  if (av_video_stream_ == nullptr) return -1;
  if (ConfigureVideoCodec() < 0) return -1;

  return OpenCodec(video_codec_context_.get(), av_video_codec_, av_video_stream_,
                   "Could not open video codec");
}

int SimpleVideoWriter::OpenAudio(int sample_rate) {
  int result = Init();
  if (result < 0) return result;
  audio_sample_rate_ = sample_rate;

  av_audio_stream_ = AddStream(av_audio_codec_, &audio_codec_context_);
  if (av_audio_stream_ == nullptr) return -1;
  ConfigureAudioCodec();

  result = OpenCodec(audio_codec_context_.get(), av_audio_codec_, av_audio_stream_,
                     "Could not open audio codec");
  if (result < 0) return result;
  // Encoders that take any frame size get frames of this many samples.
  constexpr int kVariableFrameSize = 4096;
  audio_frame_size_ = (av_audio_codec_->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)
                          ? kVariableFrameSize
                          : audio_codec_context_->frame_size;
  return result;
}

int SimpleVideoWriter::OpenOutputFile() {
  // A staged file is no page's: another writer is filling it.
  if (!nacl_io_page_path_allowed(filename_.c_str()) ||
      StagedOutputFile::NamesStagedFile(filename_)) {
    const int err = AVERROR(EACCES);
    fprintf(stderr, "Could not open '%s': %s\n", filename_.c_str(), AvErrorString(err).c_str());
    return err;
  }
  // A container that cannot hold a stream's codec refuses the header. Asked first, so that a
  // refused output leaves a file already at its path as it was instead of truncated.
  for (unsigned i = 0; i < av_format_context_->nb_streams; ++i) {
    const AVCodecID codec = av_format_context_->streams[i]->codecpar->codec_id;
    if (!ContainerHolds(av_output_format_, codec)) {
      fprintf(stderr, "the %s container cannot hold %s\n", av_output_format_->name,
              avcodec_get_name(codec));
      LogAvError("Error occurred when opening output file", AVERROR(EINVAL));
      return AVERROR(EINVAL);
    }
  }
  const int opened = OpenOutputIo();
  if (opened < 0) return opened;

  // An edit that starts inside its input has time stamps that start late; its output must
  // still start at 0, with every stream shifted by the same amount.
  av_format_context_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_ZERO;
  // Muxers that open files of their own (segments, or everything for AVFMT_NOFILE formats)
  // keep to the file protocol as well.
  AVDictionaryPtr options = FileProtocolOnly();
  AVDictionary* raw_options = options.release();
  // A WebM or Matroska file is written a cluster at a time. Clusters of at most half a second,
  // handed to the file as soon as they are complete (the file protocol would otherwise gather
  // 256 KiB first), reach the file at least once a second even with the packets that wait for
  // interleaving, so a process that is killed loses about a second at most (with the muxer's
  // own limit of five seconds, up to five). Other muxers leave the option unused.
  constexpr char kClusterTimeLimitMs[] = "500";
  av_dict_set(&raw_options, "cluster_time_limit", kClusterTimeLimitMs, 0);
  av_format_context_->flush_packets = 1;
  const int err = avformat_write_header(av_format_context_.get(), &raw_options);
  options.reset(raw_options);
  if (err < 0) {
    LogAvError("Error occurred when opening output file", err);
    if (staged_file_.staged()) {
      avio_closep(&av_format_context_->pb);
      staged_file_.Discard();
    }
    return err;
  }
  const int placed = PlaceAfterHeader();
  if (placed < 0) return placed;
  header_written_ = true;
  return 0;
}

int SimpleVideoWriter::OpenOutputIo() {
  // Formats that write no file of their own (or many) open what they need themselves.
  if (av_output_format_->flags & AVFMT_NOFILE) return 0;
  // Some containers refuse a codec only while writing their header, after the file was opened
  // and so truncated: a file already at the path is replaced only once the header is written,
  // and an output placed when complete is replaced only by its Close. The new file is made beside
  // it until then.
  struct stat existing;
  const bool replaces = lstat(filename_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  if (placement_ == OutputPlacement::kWhenComplete || replaces) {
    const int err = staged_file_.Stage();
    if (err < 0) {
      fprintf(stderr, "Could not open '%s': %s\n", filename_.c_str(), AvErrorString(err).c_str());
      return err;
    }
  }
  const std::string& opened_path = staged_file_.staged() ? staged_file_.staged_path() : filename_;
  AVDictionaryPtr options = FileProtocolOnly();
  AVDictionary* raw_options = options.release();
  const int err = avio_open2(&av_format_context_->pb, opened_path.c_str(), AVIO_FLAG_WRITE, nullptr,
                             &raw_options);
  options.reset(raw_options);
  if (err < 0) {
    fprintf(stderr, "Could not open '%s': %s\n", filename_.c_str(), AvErrorString(err).c_str());
    staged_file_.Discard();
    return err;
  }
  return 0;
}

int SimpleVideoWriter::PlaceAfterHeader() {
  if (placement_ != OutputPlacement::kAtPathFromHeader || !staged_file_.staged()) return 0;
  // The file stays open under its new name.
  const int err = staged_file_.MoveIntoPlace();
  if (err < 0) {
    const int av_err = AVERROR(-err);
    fprintf(stderr, "Could not open '%s': %s\n", filename_.c_str(), AvErrorString(av_err).c_str());
    avio_closep(&av_format_context_->pb);
    return av_err;
  }
  return 0;
}

AVStream* SimpleVideoWriter::AddStream(const AVCodec* codec, AVCodecContextPtr* context) {
  assert(codec != nullptr);
  context->reset(avcodec_alloc_context3(codec));
  AVStream* stream = *context ? avformat_new_stream(av_format_context_.get(), nullptr) : nullptr;
  if (stream == nullptr) {
    fprintf(stderr, "Could not allocate stream\n");
    context->reset();
    return nullptr;
  }
  stream->id = static_cast<int>(av_format_context_->nb_streams) - 1;
  if (av_output_format_->flags & AVFMT_GLOBALHEADER) {
    (*context)->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  return stream;
}

int SimpleVideoWriter::OpenCodec(AVCodecContext* context, const AVCodec* codec, AVStream* stream,
                                 const char* failure_text) {
  const int opened = avcodec_open2(context, codec, nullptr);
  if (opened < 0) {
    LogAvError(failure_text, opened);
    return opened;
  }
  // The muxer learns the encoder's settings (extradata among them) only from the stream.
  const int copied = avcodec_parameters_from_context(stream->codecpar, context);
  if (copied < 0) {
    LogAvError(failure_text, copied);
    return copied;
  }
  return opened;
}

int SimpleVideoWriter::ConfigureVideoCodec() {
  assert(av_video_stream_ != nullptr);
  assert(width_ > 0 && height_ > 0);
  AVCodecContext* context = video_codec_context_.get();

  // The per-thread pace is known for VP8 only; another encoder takes its whole share.
  const double picture_rate = video_codec_id_ == AV_CODEC_ID_VP8 ? picture_rate_ : 0;
  const int processors = EncoderThreadBudget::UsableProcessors();
  context->thread_count =
      EncoderThreadBudget::Threads({width_, height_}, picture_rate, processors, thread_factor_);
  // A live picture's second thread is worth having only on processors that other work leaves
  // free; the look costs the set-up a moment, while the pictures that come meanwhile wait.
  if (picture_rate > 0 && context->thread_count > 1) {
    constexpr std::chrono::milliseconds kIdleWindow{100};
    const double idle = EncoderThreadBudget::IdleProcessors(kIdleWindow);
    context->thread_count = EncoderThreadBudget::Threads({width_, height_}, picture_rate,
                                                         processors, thread_factor_, idle);
    if (idle != EncoderThreadBudget::kIdleUnknown) {
      fprintf(stderr, "%.1f of %d processors idle\n", idle, processors);
    }
  }
  fprintf(stderr, "using %d threads\n", context->thread_count);

  context->bit_rate = 0;
  context->width = width_;
  context->height = height_;
  context->time_base = time_base_;
  context->pix_fmt = pixel_format_;

  int result = 0;
  if (video_codec_id_ == AV_CODEC_ID_VP8) {
    // Real time inside the sandbox: the fastest speed at constant quality, capped quantiser,
    // no bit-rate target, no noise reduction.
    context->qmin = 0;
    context->qmax = 30;
    av_opt_set_int(context->priv_data, "noise-sensitivity", 0, 0);
    SetEncoderOptions(context, {{"speed", "16"}, {"quality", "realtime"}, {"crf", "10"}});
  } else if (video_codec_id_ == AV_CODEC_ID_AV1 && picture_rate_ > 0 &&
             std::string(av_video_codec_->name) == "libaom-av1") {
    // Live, the encoder has to keep pace with the screen: its defaults (good quality at speed 1,
    // a long look-ahead) encode 720p at a few pictures a second and hold many pictures back.
    // Its real-time mode at its fastest speed, with no look-ahead, keeps 720p at 30/s.
    SetEncoderOptions(context, {{"usage", "realtime"}, {"cpu-used", "8"}, {"lag-in-frames", "0"}});
  } else if (video_codec_id_ == AV_CODEC_ID_VP9 && picture_rate_ > 0 &&
             std::string(av_video_codec_->name) == "libvpx-vp9") {
    // Live, as with AV1: libvpx's defaults for VP9 (its "good" deadline at speed 1, a look-ahead
    // of 25 pictures) encode 720p at two pictures a second on two threads. Its real-time deadline
    // at its fastest speed, without look-ahead and with the rows of a picture spread over the
    // threads, keeps 720p at 30/s on three processors.
    SetEncoderOptions(
        context,
        {{"deadline", "realtime"}, {"cpu-used", "8"}, {"lag-in-frames", "0"}, {"row-mt", "1"}});
  } else if (video_codec_id_ == AV_CODEC_ID_H264) {
    int err = av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    if (err < 0) LogAvError("could not set preset", err);
    err = av_opt_set(context->priv_data, "crf", "10", 0);
    if (err < 0) LogAvError("could not set crf", err);
    err = av_opt_set(context->priv_data, "profile", "baseline", 0);
    if (err < 0) LogAvError("could not set profile", err);
    err = av_opt_set(context->priv_data, "level", "30", 0);
    if (err < 0) {
      LogAvError("could not set level", err);
      result = err;
    }
  }

  av_video_stream_->time_base = context->time_base;
  return result;
}

int SimpleVideoWriter::ConfigureAudioCodec() {
  assert(av_audio_stream_ != nullptr);
  assert(audio_sample_rate_ > 0);
  AVCodecContext* context = audio_codec_context_.get();

  context->sample_fmt = sample_format_;
  context->bit_rate = 0;
  context->sample_rate = audio_sample_rate_;
  av_channel_layout_uninit(&context->ch_layout);
  av_channel_layout_from_mask(&context->ch_layout, channel_layout_);
  context->time_base = audio_time_base();
  // Fixed-quality VBR at quality 4.
  context->global_quality = 4 * FF_QP2LAMBDA;
  context->flags |= AV_CODEC_FLAG_QSCALE;

  if (av_audio_codec_->id == AV_CODEC_ID_AAC) {
    const int err = av_opt_set(context, "strict", "experimental", 0);
    if (err < 0) LogAvError("could not set strict", err);
    constexpr int kAacBitRate = 393216;
    context->bit_rate = kAacBitRate;
  }

  av_audio_stream_->time_base = context->time_base;
  return 0;
}

int SimpleVideoWriter::WritePacket(AVPacket* packet, AVCodecContext* context, AVStream* stream,
                                   int64_t* last_dts) {
  packet->stream_index = stream->index;
  av_packet_rescale_ts(packet, context->time_base, stream->time_base);
  // The muxer takes the packet; its dts is the stream's position from now on.
  if (packet->dts != AV_NOPTS_VALUE) *last_dts = packet->dts;
  return av_interleaved_write_frame(av_format_context_.get(), packet);
}

int SimpleVideoWriter::WriteVideoFrame(AVFrame* frame) {
  if (!header_written_) return -1;
  // The encoder reads a picture as the size and format it was opened with: any other would be
  // read past its end.
  if (frame && (frame->width != width_ || frame->height != height_)) {
    fprintf(stderr, "invalid video size %dx%d, expected %dx%d\n", frame->width, frame->height,
            width_, height_);
    NoteFailure(WriterFailure::kVideoEncoder);
    return -1;
  }
  if (frame && frame->format != pixel_format_) {
    fprintf(stderr, "invalid pixel format\n");
    NoteFailure(WriterFailure::kVideoEncoder);
    return -1;
  }
  // A decoded picture keeps the type its input gave it, and the encoder makes a key frame of
  // every I picture: an intra-only input would come out all key frames. The encoder places its
  // own, as the ffmpeg command's does. The frame stays the caller's, so the type is cleared on a
  // reference of the writer's own.
  const AVFrame* picture = frame;
  if (frame != nullptr && frame->pict_type != AV_PICTURE_TYPE_NONE) {
    if (!untyped_picture_) untyped_picture_.reset(av_frame_alloc());
    const int err =
        untyped_picture_ ? av_frame_ref(untyped_picture_.get(), frame) : AVERROR(ENOMEM);
    if (err < 0) {
      LogAvError("Error encoding video frame", err);
      return err;
    }
    untyped_picture_->pict_type = AV_PICTURE_TYPE_NONE;
    picture = untyped_picture_.get();
  }
  TraceHook(nullptr);
  const int err = Encode(video_codec_context_.get(), picture, "Error encoding video frame",
                         &SimpleVideoWriter::WriteVideoPacket);
  TraceHook("encoding video");
  // The encoder holds its own reference; none outlives the call here.
  if (picture != frame) av_frame_unref(untyped_picture_.get());
  return err;
}

int SimpleVideoWriter::WriteAudioFrame(AVFrame* frame) {
  if (!header_written_ || !audio_codec_context_) return -1;
  AVCodecContext* context = audio_codec_context_.get();
  if (frame->sample_rate != context->sample_rate) {
    fprintf(stderr, "invalid sampling rate %d, expected %d\n", frame->sample_rate,
            context->sample_rate);
    NoteFailure(WriterFailure::kAudioEncoder);
    return -1;
  }
  if (frame->format != context->sample_fmt) {
    fprintf(stderr, "invalid sampling format\n");
    NoteFailure(WriterFailure::kAudioEncoder);
    return -1;
  }

  return Encode(context, frame, "Error encoding audio frame", &SimpleVideoWriter::WriteAudioPacket);
}

int SimpleVideoWriter::WriteVideoPacket(AVPacket* packet) {
  if (cutoff_) cutoff_->AddHeld(-1);
  const int err =
      WritePacket(packet, video_codec_context_.get(), av_video_stream_, &last_video_dts_);
  if (err != 0) {
    LogAvError("Error while writing video frame", err);
    NoteFailure(WriterFailure::kOutputFile);
    return err;
  }
  ++pictures_written_;
  return 0;
}

int SimpleVideoWriter::WriteAudioPacket(AVPacket* packet) {
  const int err =
      WritePacket(packet, audio_codec_context_.get(), av_audio_stream_, &last_audio_dts_);
  if (err != 0) {
    LogAvError("Error while writing audio frame", err);
    NoteFailure(WriterFailure::kOutputFile);
  }
  return err;
}

void SimpleVideoWriter::NoteFailure(WriterFailure kind) {
  WriterFailure none = WriterFailure::kNone;
  failure_.compare_exchange_strong(none, kind);
}

int SimpleVideoWriter::Encode(AVCodecContext* context, const AVFrame* frame, const char* error_text,
                              int (SimpleVideoWriter::*write)(AVPacket*)) {
  AVPacketPtr packet(av_packet_alloc());
  if (!packet) return AVERROR(ENOMEM);
  const WriterFailure refused = context == video_codec_context_.get()
                                    ? WriterFailure::kVideoEncoder
                                    : WriterFailure::kAudioEncoder;
  int err = avcodec_send_frame(context, frame);
  if (err < 0) {
    LogAvError(error_text, err);
    NoteFailure(refused);
    return err;
  }
  if (frame != nullptr && context == video_codec_context_.get() && cutoff_) cutoff_->AddHeld(1);
  // One frame may give several packets, or none while the encoder buffers; a drain gives
  // everything that is left, then the end.
  for (;;) {
    // Each packet of a drain may cost the encoder a whole picture's work (a long look-ahead holds
    // many): once the pictures are given up, the drain ends at the packet it is on.
    if (frame == nullptr && context == video_codec_context_.get() && PicturesGivenUp()) return 0;
    err = avcodec_receive_packet(context, packet.get());
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
    if (err < 0) {
      LogAvError(error_text, err);
      NoteFailure(refused);
      return err;
    }
    err = (this->*write)(packet.get());
    if (err != 0) return err;
  }
}

int64_t SimpleVideoWriter::audio_time() {
  if (av_audio_stream_ == nullptr) return 0;
  return av_rescale_q(last_audio_dts_, av_audio_stream_->time_base, time_base_);
}

int64_t SimpleVideoWriter::video_time() {
  if (av_video_stream_ == nullptr) return 0;
  return av_rescale_q(last_video_dts_, av_video_stream_->time_base, time_base_);
}

int SimpleVideoWriter::FlushVideo() {
  // What the encoder still holds is given up: the file ends with the pictures it has.
  if (PicturesGivenUp()) return 0;
  return Encode(video_codec_context_.get(), nullptr, "Error flushing video frame",
                &SimpleVideoWriter::WriteVideoPacket);
}

int SimpleVideoWriter::FlushAudio() {
  if (!IsAudioEnabled()) return 0;
  return Encode(audio_codec_context_.get(), nullptr, "Error flushing audio frame",
                &SimpleVideoWriter::WriteAudioPacket);
}

int SimpleVideoWriter::Close() {
  if (!header_written_) return -1;
  int err = FlushAudio();
  if (err != 0) {
    LogAvError("flush audio failed", err);
    return err;
  }
  err = FlushVideo();
  if (err != 0) {
    LogAvError("flush video failed", err);
    return err;
  }
  err = av_write_trailer(av_format_context_.get());
  if (err != 0) {
    LogAvError("write trailer failed", err);
    NoteFailure(WriterFailure::kOutputFile);
    return err;
  }
  header_written_ = false;
  const int released = Release();
  if (released < 0 || !staged_file_.staged()) return released;
  const int placed = staged_file_.MoveIntoPlace();
  if (placed < 0) {
    fprintf(stderr, "Could not write '%s': %s\n", filename_.c_str(),
            AvErrorString(AVERROR(-placed)).c_str());
    return AVERROR(-placed);
  }
  return 0;
}

void SimpleVideoWriter::CloseAudio() {
  assert(av_audio_stream_ != nullptr);
  audio_codec_context_.reset();
}

void SimpleVideoWriter::CloseVideo() {
  assert(av_video_stream_ != nullptr);
  video_codec_context_.reset();
}

int SimpleVideoWriter::Release() {
  if (av_video_stream_ != nullptr) CloseVideo();
  if (av_audio_stream_ != nullptr) CloseAudio();
  int result = 0;
  if (av_format_context_ && !(av_output_format_->flags & AVFMT_NOFILE)) {
    result = avio_closep(&av_format_context_->pb);
  }
  av_format_context_.reset();
  av_video_stream_ = nullptr;
  av_audio_stream_ = nullptr;
  return result;
}

}  // namespace velmora
