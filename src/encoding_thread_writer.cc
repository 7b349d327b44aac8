#include "encoding_thread_writer.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <utility>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace velmora {

namespace {

std::atomic<bool> encoding_held_for_testing{false};

// How often a held encoding thread looks whether it may go on; only tests hold one.
constexpr std::chrono::milliseconds kHoldPoll(5);

}  // namespace

void EncodingThreadWriter::HoldEncodingForTesting(bool hold) { encoding_held_for_testing = hold; }

EncodingThreadWriter::EncodingThreadWriter(std::unique_ptr<VideoWriter> writer, int capacity,
                                           std::shared_ptr<EncodingCutoff> cutoff)
    : writer_(std::move(writer)), capacity_(capacity), cutoff_(std::move(cutoff)) {
  assert(writer_ != nullptr);
  assert(capacity_ > 0);
  thread_ = std::thread([this] { Run(); });
}

EncodingThreadWriter::~EncodingThreadWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
    pictures_waiting_ = 0;
  }
  Finish();
}

int EncodingThreadWriter::Init() { return writer_->Init(); }

int EncodingThreadWriter::Open(int width, int height, int sample_rate) {
  return writer_->Open(width, height, sample_rate);
}

int EncodingThreadWriter::WriteVideoFrame(AVFrame* frame) {
  const int64_t pts = frame ? frame->pts : 0;
  const int err = Hand(frame, false);
  if (err == 0 && frame) video_position_ = pts;
  return err;
}

int EncodingThreadWriter::WriteAudioFrame(AVFrame* frame) {
  const int64_t pts = frame ? frame->pts : 0;
  const int err = Hand(frame, true);
  if (err == 0 && frame) audio_position_ = av_rescale_q(pts, audio_time_base(), time_base());
  return err;
}

int EncodingThreadWriter::Hand(AVFrame* frame, bool audio) {
  Item item;
  item.audio = audio;
  if (frame) {
    // The graph's references move over: its picture is not copied, and the encoder holds the
    // last reference to it, which it drops once the picture is encoded.
    item.frame.reset(av_frame_alloc());
    if (!item.frame) return AVERROR(ENOMEM);
    av_frame_move_ref(item.frame.get(), frame);
  }
  const bool picture = !audio && frame;
  // A picture after the cut-off is dropped here: the file takes no more of them.
  if (picture && Cut()) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  if (picture) {
    // The encoding thread drops what waits once the recording is cut, which makes room.
    changed_.wait(lock, [this] { return pictures_waiting_ < capacity_ || error_ < 0; });
  }
  if (error_ < 0) return error_;
  if (picture) {
    if (Cut()) return 0;
    ++pictures_waiting_;
    if (cutoff_) cutoff_->AddWaiting(1);
  }
  items_.push_back(std::move(item));
  changed_.notify_all();
  return 0;
}

void EncodingThreadWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !items_.empty() || finishing_; });
    if (items_.empty()) return;
    if (encoding_held_for_testing && !Cut()) {
      changed_.wait_for(lock, kHoldPoll);
      continue;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    const bool picture = !item.audio && item.frame;
    if (picture && cutoff_) cutoff_->AddWaiting(-1);
    writing_ = true;
    lock.unlock();
    int err = 0;
    if (item.audio) {
      err = writer_->WriteAudioFrame(item.frame.get());
    } else if (!picture || !Cut()) {
      err = writer_->WriteVideoFrame(item.frame.get());
    }
    // The picture goes back to the graph's pool before the caller may hand over the next one.
    item.frame.reset();
    lock.lock();
    writing_ = false;
    if (picture) --pictures_waiting_;
    if (err < 0 && error_ == 0) error_ = err;
    changed_.notify_all();
  }
}

int EncodingThreadWriter::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return items_.empty() && !writing_; });
  return error_;
}

void EncodingThreadWriter::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int EncodingThreadWriter::Close() {
  // Everything handed over is written before the writer behind drains its encoders.
  Finish();
  const int result = writer_->Close();
  std::lock_guard<std::mutex> lock(mutex_);
  return error_ < 0 ? error_ : result;
}

void EncodingThreadWriter::SetThreadFactor(float factor) { writer_->SetThreadFactor(factor); }

AVPixelFormat EncodingThreadWriter::pixel_format() { return writer_->pixel_format(); }

AVRational EncodingThreadWriter::time_base() { return writer_->time_base(); }

bool EncodingThreadWriter::IsAudioEnabled() { return writer_->IsAudioEnabled(); }

int64_t EncodingThreadWriter::audio_time() { return audio_position_; }

int64_t EncodingThreadWriter::video_time() { return video_position_; }

AVSampleFormat EncodingThreadWriter::sample_format() { return writer_->sample_format(); }

int EncodingThreadWriter::frame_size() { return writer_->frame_size(); }

uint64_t EncodingThreadWriter::channel_layout() { return writer_->channel_layout(); }

int EncodingThreadWriter::sample_rate() { return writer_->sample_rate(); }

AVRational EncodingThreadWriter::audio_time_base() { return writer_->audio_time_base(); }

int EncodingThreadWriter::channels() { return writer_->channels(); }

}  // namespace velmora
