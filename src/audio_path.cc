#include "audio_path.h"

#include <algorithm>
#include <cstdio>

#include "audio_framing.h"
#include "ppapi/c/pp_errors.h"

namespace velmora {

namespace {

constexpr int32_t kAudioBuffers = 50;
constexpr int32_t kAudioBufferDurationMs = 100;
constexpr int32_t kFallbackAudioBuffers = 500;
constexpr uint32_t kAudioSampleBytes = 2;
// Browsers up to this version stamp audio buffers in microseconds' worth of the unit.
constexpr int kLastChromeWithAudioTimestampsInUs = 43;
// 0 means "no stop scheduled", so the earliest stop time is 1 ms.
constexpr int64_t kEarliestStopMs = 1;

}  // namespace

AudioPath::AudioPath(const pp::InstanceHandle& instance, RecordingHost* host, Events* events)
    : host_(host), events_(events), audio_thread_(instance), callback_factory_(this) {
  audio_time_.Reset();
}

void AudioPath::WithAudioHeld(const std::function<void()>& task) {
  MutexLock lock(&mutex_);
  task();
}

bool AudioPath::WithFormat(const std::function<void(int sample_rate, int channels)>& then) {
  MutexLock lock(&mutex_);
  if (!audio_track_.is_null() && audio_sample_rate_ <= 0) return false;
  then(audio_sample_rate_, audio_channels_);
  return true;
}

void AudioPath::Reset() {
  MutexLock lock(&mutex_);
  audio_end_ms_ = 0;
  audio_stop_ms_ = 0;
  audio_time_.Reset();
  audio_channels_ = 0;
  audio_sample_rate_ = 0;
  // The generations keep counting across attempts, so that a callback of an earlier attempt's
  // request never passes for one of this attempt; the requests still out stay known, since the
  // page may hand the same tracks again.
  audio_running_ = false;
  audio_lost_ = false;
  media_refused_ = false;
  audio_stalled_ = false;
  behind_after_stall_ = false;
  arrival_lead_ms_ = kNoArrivalLead;
  silence_.Reset();
  gap_dropped_ms_ = 0;
  audio_resume_ms_ = 0;
  audio_track_ = pp::MediaStreamAudioTrack();
  dropped_audio_ms_ = 0;
  chrome_version_ = 0;
}

int32_t AudioPath::Open(const pp::Resource& track) {
  {
    MutexLock lock(&mutex_);
    audio_track_ = pp::MediaStreamAudioTrack(track);
  }
  return ConfigureAudio();
}

void AudioPath::ShiftTime(int64_t ms) {
  // The audio chain is stopped, but a buffer of the old chain may still come back.
  MutexLock lock(&mutex_);
  audio_time_.Shift(ms);
  // The platform's clock went on through the pause; recording time did not.
  if (arrival_lead_ms_ != kNoArrivalLead) arrival_lead_ms_ += ms;
}

int64_t AudioPath::ScheduleStop(int64_t newest_ms, Side side) {
  MutexLock lock(&mutex_);
  int64_t stop_ms = std::max(newest_ms, audio_end_ms_);
  if (stop_ms <= 0) stop_ms = kEarliestStopMs;
  if (!audio_track_.is_null() && !audio_track_.HasEnded()) {
    stop_ms = RoundUpToAudioFrame(stop_ms, audio_sample_rate_, events_->AudioFrameSizeLocked());
  }
  if (side == Side::kGoesOn) return stop_ms;
  audio_stop_ms_ = stop_ms;
  // An audio path that has ended brings no sound up to the stop: silence stands in for it, up to
  // each picture and now up to the stop, so its side of the stop is reached as it is scheduled.
  if (audio_lost_) {
    if (stop_ms > audio_end_ms_ && audio_channels_ > 0) {
      LaySilence(stop_ms - audio_end_ms_);
      audio_end_ms_ = stop_ms;
    }
    events_->OnAudioStopReached();
  }
  return stop_ms;
}

int64_t AudioPath::TakeStopTime() {
  MutexLock lock(&mutex_);
  const int64_t stop_ms = audio_stop_ms_;
  audio_stop_ms_ = 0;
  audio_resume_ms_ = stop_ms;
  // Sound up to the stop is in place; what comes after it goes after the resume point.
  audio_stalled_ = false;
  behind_after_stall_ = false;
  return stop_ms;
}

bool AudioPath::EndChainForForcedStop() {
  MutexLock lock(&mutex_);
  const bool pending = audio_stop_ms_ > 0;
  if (pending) {
    ++audio_generation_;
    audio_running_ = false;
  }
  return pending;
}

void AudioPath::PadToStop() {
  MutexLock lock(&mutex_);
  const int64_t gap_ms = audio_stop_ms_ - audio_end_ms_;
  if (gap_ms > 0) {
    const int64_t samples = LaySilence(gap_ms) * audio_channels_;
    printf("padding with silence %lld samples (%lld ms)\n", static_cast<long long>(samples),
           static_cast<long long>(gap_ms));
    audio_end_ms_ = audio_stop_ms_;
  }
}

void AudioPath::PadToWholeFrame() {
  MutexLock lock(&mutex_);
  if (!events_->HasRecorderLocked() || audio_channels_ <= 0) return;
  audio_queue_.insert(
      audio_queue_.end(),
      SamplesToWholeFrame(audio_queue_.size(), events_->AudioFrameSizeLocked(), audio_channels_),
      0);
}

void AudioPath::RefuseMedia() {
  MutexLock lock(&mutex_);
  media_refused_ = true;
  audio_queue_.clear();
}

size_t AudioPath::queued_samples() {
  MutexLock lock(&mutex_);
  return audio_queue_.size();
}

// ---------------------------------------------------------------------------------------------
// Configure and chain (worker thread, then the audio thread)

int32_t AudioPath::ConfigureAudio() {
  const int32_t attributes[] = {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, kAudioBuffers,
                                PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, kAudioBufferDurationMs,
                                PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE};
  return audio_track_.Configure(attributes,
                                callback_factory_.NewCallback(&AudioPath::OnAudioConfigured));
}

void AudioPath::OnAudioConfigured(int32_t result) {
  if (result != PP_OK) {
    printf("audio configure failed: %d, trying with number of buffers \n", result);
    ConfigureAudioBuffers();
    return;
  }
  if (host_->state() != RecorderState::Paused) PostStart();
}

int32_t AudioPath::ConfigureAudioBuffers() {
  const int32_t attributes[] = {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, kFallbackAudioBuffers,
                                PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE};
  return audio_track_.Configure(
      attributes, callback_factory_.NewCallback(&AudioPath::OnAudioBuffersConfigured));
}

void AudioPath::OnAudioBuffersConfigured(int32_t result) {
  if (result != PP_OK) {
    printf("audio configure number of buffers failed: %d, falling back to default \n", result);
  } else {
    PrintLine("audio config number of buffers succeeded");
  }
  if (host_->state() != RecorderState::Paused) PostStart();
}

void AudioPath::PostStart() {
  audio_thread_.message_loop().PostWork(callback_factory_.NewCallback(&AudioPath::StartAudio), 0);
}

void AudioPath::StartAudio(int32_t) {
  MutexLock lock(&mutex_);
  ++audio_generation_;
  audio_running_ = true;
  audio_lost_ = false;
  // A request of an older chain is still out (a forced stop does not wait for it); the track takes
  // one request at a time, so the new chain begins when that one comes back.
  if (audio_request_generation_ != 0 && audio_request_track_ == audio_track_.pp_resource()) return;
  const int32_t result = audio_track_.GetBuffer(
      callback_factory_.NewCallbackWithOutput(&AudioPath::OnAudioBuffer, audio_generation_));
  if (result != PP_OK_COMPLETIONPENDING) {
    LoseAudio();
    host_->page().PostError("audio failed", result);
    return;
  }
  audio_request_generation_ = audio_generation_;
  audio_request_track_ = audio_track_.pp_resource();
}

bool AudioPath::RequestAudioBuffer() {
  const int32_t result = audio_track_.GetBuffer(
      callback_factory_.NewCallbackWithOutput(&AudioPath::OnAudioBuffer, audio_generation_));
  if (result != PP_OK_COMPLETIONPENDING) {
    LoseAudio();
    return false;
  }
  audio_request_generation_ = audio_generation_;
  audio_request_track_ = audio_track_.pp_resource();
  return true;
}

void AudioPath::LoseAudio() {
  audio_running_ = false;
  if (audio_lost_) return;
  audio_lost_ = true;
  silence_.StartOver();
}

void AudioPath::FillLostAudio(int64_t timestamp_ms) {
  if (audio_track_.is_null()) return;
  MutexLock lock(&mutex_);
  if (audio_channels_ <= 0 || timestamp_ms <= audio_end_ms_) return;
  if (!audio_lost_) {
    // A live microphone that stalled: silence stands in for what it has not delivered, up to a
    // little before the picture; its sound, when it comes back, goes at its own time.
    const int64_t stalled_ms = SilenceSpan::StalledMs(audio_end_ms_, timestamp_ms);
    if (stalled_ms <= 0 || audio_stop_ms_ != 0) return;
    if (!audio_stalled_) {
      printf("the microphone has delivered nothing for %lld ms: silence stands in for it\n",
             static_cast<long long>(timestamp_ms - audio_end_ms_));
      audio_stalled_ = true;
    }
    LaySilence(stalled_ms);
    audio_end_ms_ += stalled_ms;
    return;
  }
  if (media_refused_) {
    audio_end_ms_ = timestamp_ms;
    return;
  }
  LaySilence(timestamp_ms - audio_end_ms_);
  audio_end_ms_ = timestamp_ms;
}

int64_t AudioPath::LaySilence(int64_t ms) {
  const int64_t samples_per_channel = silence_.Take(ms, audio_sample_rate_);
  dropped_audio_ms_ = static_cast<int>(gap_dropped_ms_ + silence_.counted_ms());
  if (!media_refused_ && audio_channels_ > 0) {
    audio_queue_.insert(audio_queue_.end(),
                        static_cast<size_t>(samples_per_channel * audio_channels_), 0);
  }
  return samples_per_channel;
}

void AudioPath::OnAudioBuffer(int32_t result, pp::AudioBuffer buffer, int generation) {
  // When the buffer came: the lock may be held by the recorder's set-up for a while.
  const int64_t arrived_ms = host_->clock().Now();
  MutexLock lock(&mutex_);
  if (generation != audio_request_generation_) {
    // A request on a track of an earlier attempt.
    if (result == PP_OK && !buffer.is_null()) audio_track_.RecycleBuffer(buffer);
    return;
  }
  audio_request_generation_ = 0;
  if (result == PP_ERROR_ABORTED || (result == PP_OK && buffer.is_null())) {
    LoseAudio();
    return;
  }
  if (result != PP_OK) {
    host_->page().LogError("GetBuffer failed", result);
    LoseAudio();
    return;
  }
  if (buffer.GetSampleSize() != kAudioSampleBytes) {
    host_->page().PostError("unsupported audio sample size");
    audio_track_.RecycleBuffer(buffer);
    LoseAudio();
    return;
  }
  const int channels = static_cast<int>(buffer.GetNumberOfChannels());
  const int sample_rate = static_cast<int>(buffer.GetSampleRate());
  if (audio_channels_ <= 0 && channels > 0 && sample_rate > 0) {
    audio_channels_ = channels;
    audio_sample_rate_ = sample_rate;
    printf("Audio: #channels: %d, sample rate: %d\n", audio_channels_, audio_sample_rate_);
  }
  if (channels != audio_channels_ || sample_rate != audio_sample_rate_) {
    host_->page().PostError("got invalid audio buffer");
    audio_track_.RecycleBuffer(buffer);
    LoseAudio();
    return;
  }
  if (generation != audio_generation_) {
    PrintLine("discarding audio sample");
    audio_track_.RecycleBuffer(buffer);
    // A chain started while this request was out goes on from here.
    if (audio_running_) RequestAudioBuffer();
    return;
  }
  if (!events_->RecorderMadeLocked()) {
    audio_track_.RecycleBuffer(buffer);
    RequestAudioBuffer();
    return;
  }
  if (!events_->HasRecorderLocked()) {
    // The set-up failed or the recording is closed: nothing would ever drain the queue.
    audio_track_.RecycleBuffer(buffer);
    audio_running_ = false;
    return;
  }

  int64_t timestamp_ms = SecondsToMs(buffer.GetTimestamp());
  if (chrome_version_ <= kLastChromeWithAudioTimestampsInUs) timestamp_ms /= 1000;
  if (!audio_time_.started()) PlaceFirstBuffer(buffer, timestamp_ms, arrived_ms);
  int64_t t = audio_time_.Elapsed(timestamp_ms);
  if (audio_stalled_ || behind_after_stall_) {
    t = PlaceAfterStall(t,
                        AudioDurationMs(buffer.GetDataBufferSize() / kAudioSampleBytes,
                                        audio_sample_rate_, audio_channels_),
                        arrived_ms);
  }
  const bool ok = AddBuffer(&buffer, t, arrived_ms);
  // A first buffer wholly from before the picture has queued nothing.
  audio_end_ms_ = std::max<int64_t>(audio_end_ms_, 0);
  audio_track_.RecycleBuffer(buffer);
  if (ok) {
    RequestAudioBuffer();
  } else {
    audio_running_ = false;
  }
}

void AudioPath::PlaceFirstBuffer(const pp::AudioBuffer& buffer, int64_t timestamp_ms,
                                 int64_t arrived_ms) {
  // The recording began with its first picture, not with this buffer: a microphone hands a
  // buffer on once it is full, so its sound began a buffer before it came, earlier or later than
  // that picture. Sound from before the picture is cut, silence stands before sound from after.
  const int64_t duration_ms = AudioDurationMs(buffer.GetDataBufferSize() / kAudioSampleBytes,
                                              audio_sample_rate_, audio_channels_);
  const int64_t lead_ms =
      std::max(arrived_ms - duration_ms - events_->RecordingStartedMsLocked(), -duration_ms);
  audio_time_.StartAt(timestamp_ms, lead_ms);
  if (lead_ms > 0 && !media_refused_) {
    // Whole samples of every channel, so that the interleaving stays in step.
    const int64_t samples_per_channel = lead_ms * audio_sample_rate_ / 1000;
    audio_queue_.insert(audio_queue_.end(),
                        static_cast<size_t>(samples_per_channel * audio_channels_), 0);
  }
  audio_end_ms_ = lead_ms;
}

int64_t AudioPath::PlaceAfterStall(int64_t timestamp, int64_t duration_ms, int64_t arrived_ms) {
  // Within half a buffer it follows on from the silence; further ahead it has a gap of its own.
  if (2 * (audio_end_ms_ - timestamp) <= duration_ms) {
    behind_after_stall_ = false;
    return timestamp;
  }
  // Where it came back: it began a buffer before it came, as far behind its arrival as the sound
  // before the stall.
  const int64_t came_ms = arrival_lead_ms_ == kNoArrivalLead
                              ? audio_end_ms_
                              : arrived_ms - arrival_lead_ms_ - duration_ms;
  // The first buffer may be one that began before the stall, stamped then, with the sound after
  // it stamped as captured: it goes where it came back, and the time line stays. The next one
  // tells: stamped as captured, it lies no further behind where it came than the first was put
  // late, and the queue takes it as it takes any overlap.
  const bool first = !behind_after_stall_;
  behind_after_stall_ = first;
  if (!first && came_ms - timestamp <= SilenceSpan::kStallMs / 2) return timestamp;
  // Left where its stamp puts it, it would lie behind what the silence covers and be lost; the
  // stall up to where it came back is silence as well.
  int64_t back_ms = std::max(audio_end_ms_, came_ms);
  if (audio_stop_ms_ != 0) back_ms = std::min(back_ms, std::max(audio_stop_ms_, audio_end_ms_));
  if (back_ms > audio_end_ms_) {
    LaySilence(back_ms - audio_end_ms_);
    audio_end_ms_ = back_ms;
  }
  if (first) return back_ms;
  // The stamps fell behind by the stall.
  printf(
      "the microphone's time stamps fell %lld ms behind in the stall: its sound goes on at "
      "%lld ms\n",
      static_cast<long long>(back_ms - timestamp), static_cast<long long>(back_ms));
  audio_time_.Shift(timestamp - back_ms);
  return back_ms;
}

bool AudioPath::AddBuffer(pp::AudioBuffer* buffer, int64_t timestamp, int64_t arrived_ms) {
  const AudioBufferPlacement placement = PlaceAudioBuffer(
      timestamp, buffer->GetDataBufferSize() / kAudioSampleBytes, audio_sample_rate_,
      audio_channels_, audio_end_ms_, audio_resume_ms_, audio_stop_ms_);
  if (!placement.recorded) return true;
  audio_stalled_ = false;
  if (placement.gap_samples > 0) {
    printf("dropped %d samples (%d ms) of audio samples\n", static_cast<int>(placement.gap_samples),
           static_cast<int>(placement.gap_ms));
    gap_dropped_ms_ += placement.gap_ms;
    dropped_audio_ms_ = static_cast<int>(gap_dropped_ms_ + silence_.counted_ms());
    if (!media_refused_) {
      audio_queue_.insert(audio_queue_.end(), static_cast<size_t>(placement.gap_samples), 0);
    }
  }
  audio_end_ms_ = placement.queue_end_ms;
  if (!placement.reaches_stop) arrival_lead_ms_ = arrived_ms - audio_end_ms_;
  if (placement.first < placement.end && !media_refused_) {
    const int16_t* samples = static_cast<const int16_t*>(buffer->GetDataBuffer());
    audio_queue_.insert(audio_queue_.end(), samples + placement.first, samples + placement.end);
  }
  if (placement.reaches_stop) {
    events_->OnAudioStopReached();
    return false;
  }
  return true;
}

QueuedAudio AudioPath::TakeQueuedAudio() {
  QueuedAudio audio;
  if (audio_track_.is_null()) return audio;
  MutexLock lock(&mutex_);
  if (!events_->HasRecorderLocked() || audio_channels_ <= 0) return audio;
  const size_t take =
      WholeFrameSamples(audio_queue_.size(), events_->AudioFrameSizeLocked(), audio_channels_);
  if (take == 0) return audio;
  audio.samples.assign(audio_queue_.begin(), audio_queue_.begin() + take);
  audio.channels = audio_channels_;
  audio_queue_.erase(audio_queue_.begin(), audio_queue_.begin() + take);
  return audio;
}

}  // namespace velmora
