// The output writer of both workers: encodes I420 pictures and planar float stereo audio with
// FFmpeg and muxes them into one media file (WebM with VP8 and Vorbis unless the owner names
// another container or video encoder).
//
// In a recording it is owned by the encoding thread's writer, made and destroyed with the recorder
// on the worker thread: that writer opens and closes it on the pipeline thread and hands it the
// frames on the encoding thread, one thread at a time, except that the format queries, whose
// answers are fixed once it is open, are also asked on the pipeline thread while a frame is being
// written. In an edit the graph driver owns it and calls it on the worker thread. No lock of its
// own. The encoders run threads of their own, but none of this class's code runs on them.
#ifndef VELMORA_SIMPLE_VIDEO_WRITER_H_
#define VELMORA_SIMPLE_VIDEO_WRITER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "encoding_cutoff.h"
#include "ffmpeg_ptr.h"
#include "staged_output_file.h"
#include "video_writer.h"

namespace velmora {

// Encoder threads for `processors` processors when the writer may use `factor` of them: the
// share rounded up, so that there is always at least one.
int VideoThreadCount(int processors, float factor);

// Where the writer's file is until it is closed.
enum class OutputPlacement {
  // At the output path from the header on (a file already there is replaced once the container
  // has taken the header): a process that is killed leaves its output readable up to the last
  // cluster written.
  kAtPathFromHeader,
  // Beside the output path until a successful Close moves it there: a run that fails or is
  // abandoned leaves a file already at the path as it was, and no partial file.
  kWhenComplete,
};

// What a writer's first failure came from. An encoder that refuses what it is given is no fault
// of the disk, and the owner tells the page so.
enum class WriterFailure { kNone, kVideoEncoder, kAudioEncoder, kOutputFile };

class SimpleVideoWriter : public VideoWriter {
 public:
  explicit SimpleVideoWriter(const std::string& filename);
  ~SimpleVideoWriter() override;

  SimpleVideoWriter(const SimpleVideoWriter&) = delete;
  SimpleVideoWriter& operator=(const SimpleVideoWriter&) = delete;

  // Picks the video codec by encoder name ("libvpx", "libx264"); false, for a name that is no
  // video encoder, leaves it unchanged.
  // Only the codec is kept: Init takes the first registered encoder of it. Called before Init.
  bool SetVideoCodec(const std::string& name);
  // The FFmpeg output format name; empty lets FFmpeg choose from the file name. Before Init.
  void set_format_name(const std::string& name) { format_name_ = name; }
  // Before Open; kAtPathFromHeader unless set.
  void set_output_placement(OutputPlacement placement) { placement_ = placement; }
  // The pictures per second a live recording offers, which the encoder must keep pace with: it
  // gets no more threads than that needs. 0 (the default) for an offline encode, which takes its
  // whole share of the processors. Before Open.
  void set_picture_rate(double pictures_per_second) { picture_rate_ = pictures_per_second; }
  // A live recording's cut-off: the writer counts the pictures its encoder holds in it, and once
  // it is cut (from any thread) Close gives those pictures up instead of draining the encoder for
  // them, stopping within the packet it is on. Before Open.
  void set_cutoff(std::shared_ptr<EncodingCutoff> cutoff) { cutoff_ = std::move(cutoff); }

  // The first failure of a frame, a packet or the trailer; kNone while there is none. Any thread:
  // a recording asks on the pipeline thread while its encoding thread writes.
  WriterFailure failure() const { return failure_; }
  // Pictures the muxer has taken so far (same threads as failure()).
  int64_t pictures_written() const { return pictures_written_; }

  int Init() override;
  int Open(int width, int height, int sample_rate) override;
  int WriteVideoFrame(AVFrame* frame) override;
  int Close() override;
  void SetThreadFactor(float factor) override { thread_factor_ = factor; }
  AVPixelFormat pixel_format() override { return pixel_format_; }
  AVRational time_base() override { return time_base_; }
  bool IsAudioEnabled() override { return audio_sample_rate_ > 0; }
  int WriteAudioFrame(AVFrame* frame) override;
  int64_t audio_time() override;
  int64_t video_time() override;
  AVSampleFormat sample_format() override { return sample_format_; }
  int frame_size() override { return audio_frame_size_; }
  uint64_t channel_layout() override { return channel_layout_; }
  int sample_rate() override { return audio_sample_rate_; }
  AVRational audio_time_base() override { return AVRational{1, audio_sample_rate_}; }

 private:
  struct OutputFormatContextDeleter {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
  };

  // The output format's default audio codec, except that WebM keeps Vorbis.
  AVCodecID AudioCodecId() const;
  // Init's steps once the output context exists: the default audio codec and both encoders.
  int FindEncoders();
  // Init's last step: -1, keeping no context, for a container that would write other files than
  // the one named.
  int RefuseContainerOfManyFiles();
  int FindCodecs();
  AVStream* AddStream(const AVCodec* codec, AVCodecContextPtr* context);
  int ConfigureVideoCodec();
  int ConfigureAudioCodec();
  // Opens `codec` in `context` and gives its parameters to `stream`; avcodec_open2's result, or
  // a negative code after `failure_text`.
  int OpenCodec(AVCodecContext* context, const AVCodec* codec, AVStream* stream,
                const char* failure_text);
  int OpenVideo(int width, int height);
  int OpenAudio(int sample_rate);
  int OpenOutputFile();
  // Opens the file the muxer writes into: the output path or a staged file beside it.
  int OpenOutputIo();
  // After the header: a file staged only until then takes the output's name.
  int PlaceAfterHeader();
  // Hands one encoded packet to the muxer, remembering its dts as the stream's position.
  int WritePacket(AVPacket* packet, AVCodecContext* context, AVStream* stream, int64_t* last_dts);
  int WriteVideoPacket(AVPacket* packet);
  int WriteAudioPacket(AVPacket* packet);
  // Sends `frame` (null: drains) to the encoder and writes every packet it gives; encoder failures
  // are reported with `error_text`, write failures by `write`.
  int Encode(AVCodecContext* context, const AVFrame* frame, const char* error_text,
             int (SimpleVideoWriter::*write)(AVPacket*));
  // Keeps the first failure's kind.
  void NoteFailure(WriterFailure kind);
  int FlushVideo();
  bool PicturesGivenUp() const { return cutoff_ && cutoff_->cut(); }
  int FlushAudio();
  void CloseAudio();
  void CloseVideo();
  // Close's release steps: encoders, then the file, then the context. Returns avio_close's result.
  int Release();

  std::string filename_;
  AVCodecID video_codec_id_ = AV_CODEC_ID_VP8;
  const AVOutputFormat* av_output_format_ = nullptr;
  std::unique_ptr<AVFormatContext, OutputFormatContextDeleter> av_format_context_;
  AVStream* av_audio_stream_ = nullptr;
  AVStream* av_video_stream_ = nullptr;
  const AVCodec* av_audio_codec_ = nullptr;
  const AVCodec* av_video_codec_ = nullptr;
  AVCodecContextPtr audio_codec_context_;
  AVCodecContextPtr video_codec_context_;
  // A reference to the picture being encoded when its type must be cleared; empty between calls.
  AVFramePtr untyped_picture_;
  int audio_frame_size_ = 0;
  int audio_sample_rate_ = 0;
  int width_ = 0;
  int height_ = 0;
  AVRational time_base_ = {1, 1000};
  double picture_rate_ = 0;
  AVPixelFormat pixel_format_ = AV_PIX_FMT_YUV420P;
  AVSampleFormat sample_format_ = AV_SAMPLE_FMT_FLTP;
  uint64_t channel_layout_ = AV_CH_LAYOUT_STEREO;
  float thread_factor_ = 0.5f;
  std::string format_name_;
  // dts of the last packet handed to the muxer, in the stream's time base.
  int64_t last_audio_dts_ = 0;
  int64_t last_video_dts_ = 0;
  bool header_written_ = false;
  OutputPlacement placement_ = OutputPlacement::kAtPathFromHeader;
  StagedOutputFile staged_file_;
  std::shared_ptr<EncodingCutoff> cutoff_;
  std::atomic<WriterFailure> failure_{WriterFailure::kNone};
  std::atomic<int64_t> pictures_written_{0};
};

}  // namespace velmora

#endif  // VELMORA_SIMPLE_VIDEO_WRITER_H_
