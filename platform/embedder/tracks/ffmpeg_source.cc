#include "ffmpeg_source.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "clock_pacer.h"
#include "stand_in/clock.h"
#include "stand_in/media_track.h"

namespace tracks {
namespace {

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ResamplerFreer {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct DictionaryFreer {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

// A device with nothing to hand out yet says so instead of blocking.
constexpr std::chrono::milliseconds kRetryDelay(5);

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

int Interrupted(void* stop) { return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0; }

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// A file or a FIFO that FFmpeg reads through this class rather than its file protocol, whose read
// of a FIFO blocks in the kernel until the writer writes: here a read waits for data in short
// polls and gives up at the source's interrupt.
class FfmpegSource::PolledFile {
 public:
  // Null with *error (the system's text) when the path cannot be opened.
  static std::unique_ptr<PolledFile> Open(const std::string& path, const std::atomic<bool>* stop,
                                          std::string* error) {
    // Not blocking: opening a FIFO would otherwise wait for its writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = strerror(errno);
      return nullptr;
    }
    std::unique_ptr<PolledFile> file(new PolledFile(fd, stop));
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    file->fifo_ = known && !S_ISREG(st.st_mode);
    file->regular_ = known && S_ISREG(st.st_mode);
    constexpr int kBufferBytes = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    if (buffer) {
      file->io_ = avio_alloc_context(buffer, kBufferBytes, 0, file.get(), &PolledFile::Read,
                                     nullptr, file->fifo_ ? nullptr : &PolledFile::Seek);
    }
    if (!file->io_) {
      av_free(buffer);
      *error = "out of memory";
      return nullptr;
    }
    return file;
  }

  ~PolledFile() {
    if (io_) av_freep(&io_->buffer);
    avio_context_free(&io_);
    ::close(fd_);
  }

  AVIOContext* io() const { return io_; }
  // A pipe or a device named as a file delivers at its own pace, as a device does.
  bool regular() const { return regular_; }

 private:
  PolledFile(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {}

  static int Read(void* opaque, uint8_t* buffer, int size) {
    // Short enough that an end waits no longer than a picture's time for a read.
    constexpr int kPollMs = 40;
    auto* file = static_cast<PolledFile*>(opaque);
    while (!file->stop_->load()) {
      const ssize_t got = ::read(file->fd_, buffer, static_cast<size_t>(size));
      if (got > 0) {
        file->got_data_ = true;
        return static_cast<int>(got);
      }
      if (got == 0) {
        // A FIFO reads as empty until its writer has come.
        if (!file->fifo_ || file->got_data_) return AVERROR_EOF;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return AVERROR(errno);
      pollfd waiting{file->fd_, POLLIN, 0};
      ::poll(&waiting, 1, kPollMs);
    }
    return AVERROR_EXIT;
  }

  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* file = static_cast<PolledFile*>(opaque);
    if (whence == AVSEEK_SIZE) {
      struct stat st;
      return ::fstat(file->fd_, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    const off_t at = ::lseek(file->fd_, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }

  const int fd_;
  const std::atomic<bool>* const stop_;
  bool fifo_ = false;
  bool regular_ = false;
  bool got_data_ = false;
  AVIOContext* io_ = nullptr;
};

// The tracks over one source. Only the first is held here; the others live while their holders
// keep them.
struct FfmpegSource::Tracks {
  template <typename Track>
  static std::vector<std::shared_ptr<Track>> Live(std::vector<std::weak_ptr<Track>>* tracks) {
    std::vector<std::shared_ptr<Track>> live;
    for (auto it = tracks->begin(); it != tracks->end();) {
      if (auto track = it->lock()) {
        live.push_back(std::move(track));
        ++it;
      } else {
        it = tracks->erase(it);
      }
    }
    return live;
  }

  std::vector<std::shared_ptr<stand_in::VideoTrackObject>> LiveVideo() {
    std::lock_guard<std::mutex> lock(mutex);
    return Live(&video);
  }
  std::vector<std::shared_ptr<stand_in::AudioTrackObject>> LiveAudio() {
    std::lock_guard<std::mutex> lock(mutex);
    return Live(&audio);
  }

  // Adds a track; false when the source has ended already, and the track should end too. The
  // tracks let go of are forgotten here as well, for a source that is not read yet.
  template <typename Track>
  bool Add(std::vector<std::weak_ptr<Track>>* tracks, const std::shared_ptr<Track>& track) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ended) return false;
    Live(tracks);
    tracks->push_back(track);
    return true;
  }

  void End() {
    std::vector<std::shared_ptr<stand_in::VideoTrackObject>> videos;
    std::vector<std::shared_ptr<stand_in::AudioTrackObject>> audios;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      videos = Live(&video);
      audios = Live(&audio);
    }
    for (const auto& track : videos) track->End();
    for (const auto& track : audios) track->End();
  }

  std::mutex mutex;
  std::vector<std::weak_ptr<stand_in::VideoTrackObject>> video;
  std::vector<std::weak_ptr<stand_in::AudioTrackObject>> audio;
  bool ended = false;
};

class FfmpegSource::Reader {
 public:
  Reader(std::unique_ptr<PolledFile> file, std::unique_ptr<AVFormatContext, FormatCloser> input,
         std::unique_ptr<AVCodecContext, CodecFreer> decoder, int stream_index, bool paced,
         bool live, bool video, std::shared_ptr<Tracks> tracks, std::atomic<bool>* stop)
      : file_(std::move(file)),
        input_(std::move(input)),
        decoder_(std::move(decoder)),
        stream_index_(stream_index),
        video_(video),
        tracks_(std::move(tracks)),
        paced_(paced),
        live_(live),
        stop_(stop) {}

  void Play() {
    std::lock_guard<std::mutex> lock(play_mutex_);
    if (thread_.joinable()) return;
    // A pacer counts as busy until its first wait: made only when the reading begins.
    if (paced_) pacer_ = std::make_unique<ClockPacer>();
    thread_ = std::thread([this] { Run(); });
  }

  ~Reader() {
    stop_->store(true);
    std::lock_guard<std::mutex> lock(play_mutex_);
    if (pacer_) pacer_->Stop();
    if (thread_.joinable()) thread_.join();
    av_channel_layout_uninit(&resampler_layout_);
  }

 private:
  void Run() {
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    bool go_on = packet && frame;
    while (go_on && !stop_->load()) {
      const int read = av_read_frame(input_.get(), packet.get());
      if (read == AVERROR(EAGAIN)) {
        std::this_thread::sleep_for(kRetryDelay);
        continue;
      }
      if (read < 0) break;
      if (packet->stream_index == stream_index_ &&
          avcodec_send_packet(decoder_.get(), packet.get()) >= 0) {
        go_on = Drain(frame.get());
      }
      av_packet_unref(packet.get());
    }
    // What the decoder still holds belongs to the input as well.
    if (go_on && !stop_->load() && avcodec_send_packet(decoder_.get(), nullptr) >= 0)
      Drain(frame.get());
    tracks_->End();
    if (pacer_) pacer_->Finish();
  }

  // Hands on every decoded frame; false once the source is to stop.
  bool Drain(AVFrame* frame) {
    while (avcodec_receive_frame(decoder_.get(), frame) >= 0) {
      const bool go_on = Handle(frame);
      av_frame_unref(frame);
      if (!go_on) return false;
    }
    return true;
  }

  bool Handle(AVFrame* frame) {
    const AVRational time_base = input_->streams[stream_index_]->time_base;
    const int64_t pts = frame->best_effort_timestamp;
    double seconds = pts == AV_NOPTS_VALUE ? -1 : pts * av_q2d(time_base);
    if (!started_) {
      started_ = true;
      first_seconds_ = seconds < 0 ? 0 : seconds;
      start_ns_ = stand_in::NowNanoseconds();
    }
    // Without a time stamp a picture counts at its arrival.
    double timestamp =
        seconds < 0 ? (stand_in::NowNanoseconds() - start_ns_) / 1e9 : seconds - first_seconds_;
    if (timestamp < 0) timestamp = 0;
    if (live_) timestamp = CatchUp(timestamp);
    if (pacer_ &&
        !pacer_->WaitUntil(start_ns_ + static_cast<int64_t>(std::llround(timestamp * 1e9)))) {
      return false;
    }
    if (video_) {
      for (const auto& track : tracks_->LiveVideo()) track->DeliverPicture(frame, timestamp);
      return true;
    }
    return DeliverSound(frame, timestamp);
  }

  // A camera or a screen that could not keep up hands on the picture of the moment, stamped with
  // the moment, and never the ones it missed. A graph that generates its pictures slower than its
  // rate (a loaded machine, an instrumented build) would otherwise hand on each one later than the
  // last, stamped with its own ever older time, and a recording of it would come out short. A
  // picture counts as missed once the next one was due: from the first late one on, the graph's
  // time line moves up to the clock, so the pictures keep their spacing and never burst to catch
  // up. A microphone that stalled goes on in the same way: its sound after the stall is stamped
  // with the time it was captured, and the stall is a gap in its time line. Sound is read in bursts
  // and must not break up, so a microphone counts as stalled only once it is far behind: a
  // reader that a busy machine holds back for a moment catches up without a gap.
  //
  // A device that paces itself hands on its sound once it is captured, so never ahead of the
  // clock, except for the sound held before the reading began (what opening the device read to
  // learn its format, what a pipe kept meanwhile), which comes at once: counted, it would put
  // everything after it that far ahead for good. So until the reading has caught up with the
  // device, the time line moves back to the clock; the sound held is older than the track's use.
  double CatchUp(double content_seconds) {
    constexpr double kSoundLateBeforeAGapSeconds = 0.25;
    constexpr double kSoundAheadOfTheClockSeconds = 0.005;
    const double interval = std::max(content_seconds - last_content_seconds_, 0.0);
    last_content_seconds_ = content_seconds;
    const double seconds = content_seconds + live_shift_seconds_;
    const double now = (stand_in::NowNanoseconds() - start_ns_) / 1e9;
    // The first frame sets the time line: the later ones tell whether they were held.
    if (reading_held_sound_ && interval > 0) {
      if (!video_ && !paced_ && seconds - now > kSoundAheadOfTheClockSeconds) {
        live_shift_seconds_ -= seconds - now;
        return now;
      }
      reading_held_sound_ = false;
    }
    const double allowed = video_ ? interval : std::max(interval, kSoundLateBeforeAGapSeconds);
    if (interval <= 0 || now - seconds <= allowed) return seconds;
    live_shift_seconds_ += now - seconds;
    return now;
  }

  // `seconds`: when a live source captured the frame's first sample. A file's sound runs on
  // without a gap on its own time line, which the count of its samples gives exactly.
  bool DeliverSound(const AVFrame* frame, double seconds) {
    const int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || frame->sample_rate <= 0 || frame->nb_samples <= 0) return true;
    if (!live_) {
      if (frame->sample_rate != counted_rate_) {
        counted_base_seconds_ +=
            counted_rate_ > 0 ? static_cast<double>(counted_samples_) / counted_rate_ : 0;
        counted_samples_ = 0;
        counted_rate_ = frame->sample_rate;
      }
      seconds = counted_base_seconds_ + static_cast<double>(counted_samples_) / counted_rate_;
      counted_samples_ += frame->nb_samples;
    }
    if (frame->format == AV_SAMPLE_FMT_S16) {
      DeliverSamples(reinterpret_cast<const int16_t*>(frame->data[0]), frame->nb_samples,
                     frame->sample_rate, channels, seconds);
      return true;
    }
    if (!resampler_ || frame->format != resampler_format_ ||
        frame->sample_rate != resampler_rate_ ||
        av_channel_layout_compare(&frame->ch_layout, &resampler_layout_) != 0) {
      SwrContext* context = nullptr;
      // FFmpeg 5.1 takes the layouts without const; it does not change them.
      AVChannelLayout* layout = const_cast<AVChannelLayout*>(&frame->ch_layout);
      if (swr_alloc_set_opts2(&context, layout, AV_SAMPLE_FMT_S16, frame->sample_rate, layout,
                              static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                              nullptr) < 0) {
        return false;
      }
      resampler_.reset(context);
      if (swr_init(context) < 0) return false;
      resampler_format_ = frame->format;
      resampler_rate_ = frame->sample_rate;
      av_channel_layout_uninit(&resampler_layout_);
      if (av_channel_layout_copy(&resampler_layout_, &frame->ch_layout) < 0) return false;
    }
    samples_.resize(static_cast<size_t>(frame->nb_samples) * channels);
    uint8_t* out[] = {reinterpret_cast<uint8_t*>(samples_.data())};
    const int converted =
        swr_convert(resampler_.get(), out, frame->nb_samples,
                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (converted < 0) return false;
    if (converted > 0)
      DeliverSamples(samples_.data(), converted, frame->sample_rate, channels, seconds);
    return true;
  }

  void DeliverSamples(const int16_t* samples, int count, int sample_rate, int channels,
                      double seconds) {
    for (const auto& track : tracks_->LiveAudio()) {
      track->DeliverSamples(samples, count, sample_rate, channels, seconds);
    }
  }

  // What the input reads through, when it reads a path; closed after the input.
  const std::unique_ptr<PolledFile> file_;
  std::unique_ptr<AVFormatContext, FormatCloser> input_;
  std::unique_ptr<AVCodecContext, CodecFreer> decoder_;
  const int stream_index_;
  const bool video_;  // reads pictures; else sound
  const std::shared_ptr<Tracks> tracks_;
  const bool paced_;
  const bool live_;  // plays a device: stays on the clock rather than on its own time line
  std::atomic<bool>* const stop_;
  std::unique_ptr<ClockPacer> pacer_;  // set before the thread starts
  bool started_ = false;
  double first_seconds_ = 0;
  int64_t start_ns_ = 0;
  double last_content_seconds_ = 0;
  // A file's sound position: the samples since its last change of rate, and the time before.
  int counted_rate_ = 0;
  int64_t counted_samples_ = 0;
  double counted_base_seconds_ = 0;
  double live_shift_seconds_ = 0;   // how far a live source's time line has moved up to the clock
  bool reading_held_sound_ = true;  // a device's reading has not caught up with it yet
  std::unique_ptr<SwrContext, ResamplerFreer> resampler_;
  int resampler_format_ = -1;
  int resampler_rate_ = 0;
  AVChannelLayout resampler_layout_{};
  std::vector<int16_t> samples_;
  std::mutex play_mutex_;
  std::thread thread_;
};

FfmpegSource::FfmpegSource(Settings settings)
    : settings_(std::move(settings)), stop_(std::make_unique<std::atomic<bool>>(false)) {}

FfmpegSource::~FfmpegSource() { reader_.reset(); }

bool FfmpegSource::KnownFormat(const std::string& format) {
  static const bool devices_registered = (avdevice_register_all(), true);
  (void)devices_registered;
  return format == "file" || av_find_input_format(format.c_str()) != nullptr;
}

void FfmpegSource::Interrupt() { stop_->store(true); }

pp::Resource FfmpegSource::track() {
  std::lock_guard<std::mutex> lock(track_mutex_);
  if (track_.is_null() && tracks_) track_ = NewTrack();
  return track_;
}

void FfmpegSource::Play() {
  if (reader_) reader_->Play();
}

bool FfmpegSource::Start(std::string* error) {
  const std::string what = settings_.format + ":" + settings_.input;

  const bool is_file = settings_.format == "file";
  const AVInputFormat* format = nullptr;
  if (!KnownFormat(settings_.format)) {
    *error = "unknown input format " + settings_.format;
    return false;
  }
  if (!is_file) format = av_find_input_format(settings_.format.c_str());
  std::unique_ptr<PolledFile> file;
  if (is_file || (!(format->flags & AVFMT_NOFILE) && PathExists(settings_.input))) {
    std::string why;
    file = PolledFile::Open(settings_.input, stop_.get(), &why);
    if (!file) {
      *error = "cannot open " + what + ": " + why;
      return false;
    }
  }
  AVDictionary* raw_options = nullptr;
  for (const auto& option : settings_.options)
    av_dict_set(&raw_options, option.first.c_str(), option.second.c_str(), 0);
  // A file source names a file, not some other protocol.
  if (is_file) av_dict_set(&raw_options, "protocol_whitelist", "file", 0);

  AVFormatContext* raw_input = avformat_alloc_context();
  if (!raw_input) {
    av_dict_free(&raw_options);
    *error = "out of memory opening " + what;
    return false;
  }
  raw_input->interrupt_callback.callback = Interrupted;
  raw_input->interrupt_callback.opaque = stop_.get();
  if (file) raw_input->pb = file->io();
  const int opened = avformat_open_input(&raw_input, settings_.input.c_str(), format, &raw_options);
  std::unique_ptr<AVDictionary, DictionaryFreer> left_over(raw_options);
  if (opened < 0) {
    *error = "cannot open " + what + ": " + AvError(opened);
    return false;
  }
  // The end of the source came while it was being opened.
  if (stop_->load()) {
    avformat_close_input(&raw_input);
    *error = what + " was given up before it could be read";
    return false;
  }
  std::unique_ptr<AVFormatContext, FormatCloser> input(raw_input);
  if (const AVDictionaryEntry* unknown =
          av_dict_get(left_over.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    *error = "option " + std::string(unknown->key) + " is not known to " + settings_.format;
    return false;
  }
  const int found = avformat_find_stream_info(input.get(), nullptr);
  if (stop_->load()) {
    *error = what + " was given up before it could be read";
    return false;
  }
  if (found < 0) {
    *error = "cannot read " + what + ": " + AvError(found);
    return false;
  }

  int stream = -1;
  if (settings_.media != Media::kAudio)
    stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0 && settings_.media != Media::kVideo) {
    stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  }
  if (stream < 0) {
    *error = what + " holds no " +
             (settings_.media == Media::kAudio   ? "audio"
              : settings_.media == Media::kVideo ? "video"
                                                 : "video or audio") +
             " stream";
    return false;
  }
  const AVCodecParameters* parameters = input->streams[stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  std::unique_ptr<AVCodecContext, CodecFreer> decoder(codec ? avcodec_alloc_context3(codec)
                                                            : nullptr);
  if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    *error = "cannot decode " + what;
    return false;
  }
  // Every other stream stays unread.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) != stream) input->streams[i]->discard = AVDISCARD_ALL;
  }

  is_video_ = parameters->codec_type == AVMEDIA_TYPE_VIDEO;
  // A lavfi graph plays a screen or a camera; a file plays as a page's media element plays it, on
  // its own time line.
  const bool plays_device = settings_.format == "lavfi";
  const bool paced = is_file || plays_device;
  // A microphone is live whatever delivers it (ALSA, PulseAudio, a pipe, a graph): its sound
  // carries the time it was captured, as a browser stamps it, so that a stall shows as a gap.
  // Counting its samples instead would leave everything after a stall behind by the stall.
  const bool live_source = plays_device || (!is_video_ && !(is_file && file && file->regular()));
  tracks_ = std::make_shared<Tracks>();
  reader_ = std::make_shared<Reader>(std::move(file), std::move(input), std::move(decoder), stream,
                                     paced, live_source, is_video_, tracks_, stop_.get());
  std::weak_ptr<Reader> reader = reader_;
  play_ = [reader] {
    if (const auto live = reader.lock()) live->Play();
  };
  // A device or a FIFO goes on capturing whether or not a track takes its pictures, so that
  // nothing waits in it for a track to come.
  const bool captures_from_grant = !is_file && settings_.format != "lavfi";
  if (captures_from_grant) {
    reader_->Play();
  } else {
    std::lock_guard<std::mutex> lock(track_mutex_);
    track_ = NewTrack();
  }
  return true;
}

pp::Resource FfmpegSource::NewTrack() {
  if (is_video_) {
    auto video = std::make_shared<stand_in::VideoTrackObject>();
    video->SetFirstUseHandler(play_);
    if (!tracks_->Add(&tracks_->video, video)) video->End();
    return pp::Resource(video);
  }
  auto audio = std::make_shared<stand_in::AudioTrackObject>();
  audio->SetFirstUseHandler(play_);
  if (!tracks_->Add(&tracks_->audio, audio)) audio->End();
  return pp::Resource(audio);
}

bool FfmpegSource::Feeds(const pp::Resource& resource) const {
  if (!tracks_ || resource.is_null()) return false;
  if (is_video_) {
    for (const auto& track : tracks_->LiveVideo()) {
      if (track->id() == resource.pp_resource()) return true;
    }
    return false;
  }
  for (const auto& track : tracks_->LiveAudio()) {
    if (track->id() == resource.pp_resource()) return true;
  }
  return false;
}

}  // namespace tracks
