#include "encoding_thread_writer.h"

#include <cassert>
#include <cerrno>
#include <utility>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace velmora {

EncodingThreadWriter::EncodingThreadWriter(std::unique_ptr<VideoWriter> writer, int capacity)
    : writer_(std::move(writer)), capacity_(capacity) {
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
  std::unique_lock<std::mutex> lock(mutex_);
  if (picture) {
    changed_.wait(lock, [this] { return pictures_waiting_ < capacity_ || error_ < 0; });
  }
  if (error_ < 0) return error_;
  if (picture) ++pictures_waiting_;
  items_.push_back(std::move(item));
  changed_.notify_all();
  return 0;
}

void EncodingThreadWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !items_.empty() || finishing_; });
    if (items_.empty()) return;
    Item item = std::move(items_.front());
    items_.pop_front();
    writing_ = true;
    lock.unlock();
    const int err = item.audio ? writer_->WriteAudioFrame(item.frame.get())
                               : writer_->WriteVideoFrame(item.frame.get());
    // The picture goes back to the graph's pool before the caller may hand over the next one.
    const bool picture = !item.audio && item.frame;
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
