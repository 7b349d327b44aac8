// Runs another writer's encoding on a thread of its own, so that the graph in front of it can
// filter the next picture while the encoder is still busy with this one. Frames are handed over
// in the order they are written and reach the writer behind in that order. Unlike other writers
// this one takes a written frame's references over, leaving the caller's frame empty (the graph
// driver releases its frame after each write anyway), so that the encoder holds the last
// reference to a picture it reads and nothing else frees it under the encoder's feet. At
// most `capacity` pictures wait for the encoder: a picture written while that many wait holds the
// caller back until the encoder has taken one, so the memory held here stays bounded. Sound never
// waits: its frames are small and come between the pictures.
//
// A failure of the writer behind is answered at the next write after it (or by Close), since the
// call that handed the failing frame over has already returned. The positions it reports are
// those of the frames handed over, which the encoder reaches shortly after.
//
// A cut-off shared with the owner lets the recording stop waiting for the encoder: once it is cut,
// the encoding thread ends the call it is in, drops the pictures that still wait (and any written
// after), and writes only sound; Close then finishes the file without them.
//
// Owned by the recorder's graph driver as its output writer, and destroyed with the recorder on
// the worker thread; used by one thread at a time like any writer (in a recording the pipeline
// thread), while the encoding runs on the writer's own thread. Open and the format queries are
// answered by the writer behind at once; it is read only after Open, when its settings are fixed.
#ifndef VELMORA_ENCODING_THREAD_WRITER_H_
#define VELMORA_ENCODING_THREAD_WRITER_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "encoding_cutoff.h"
#include "ffmpeg_ptr.h"
#include "video_writer.h"

namespace velmora {

class EncodingThreadWriter : public VideoWriter {
 public:
  // `cutoff` may be null: every picture handed over is then encoded.
  EncodingThreadWriter(std::unique_ptr<VideoWriter> writer, int capacity,
                       std::shared_ptr<EncodingCutoff> cutoff = nullptr);
  // Drops what still waits unwritten; Close is the way to finish the file.
  ~EncodingThreadWriter() override;
  EncodingThreadWriter(const EncodingThreadWriter&) = delete;
  EncodingThreadWriter& operator=(const EncodingThreadWriter&) = delete;

  int Init() override;
  int Open(int width, int height, int sample_rate) override;
  int WriteVideoFrame(AVFrame* frame) override;
  int WriteAudioFrame(AVFrame* frame) override;
  // Waits until everything handed over is written, then closes the writer behind.
  int Close() override;
  // Waits until everything handed over is written; the failure of any of it, else 0. The last
  // pictures before the end of a recording are written after every other call has returned, so
  // this is where their failure is heard of.
  int Wait();
  // While held, no encoding thread of the process begins a frame that it would write (an encoder
  // that makes no headway), unless its recording is cut: a test's way to keep the encoding behind
  // the graph, also where the writer itself is out of its reach.
  static void HoldEncodingForTesting(bool hold);

  void SetThreadFactor(float factor) override;
  AVPixelFormat pixel_format() override;
  AVRational time_base() override;
  bool IsAudioEnabled() override;
  int64_t audio_time() override;
  int64_t video_time() override;
  AVSampleFormat sample_format() override;
  int frame_size() override;
  uint64_t channel_layout() override;
  int sample_rate() override;
  AVRational audio_time_base() override;
  int channels() override;

 private:
  // A frame on its way to the encoder; a null frame ends its medium.
  struct Item {
    AVFramePtr frame;
    bool audio = false;
  };

  int Hand(AVFrame* frame, bool audio);
  bool Cut() const { return cutoff_ && cutoff_->cut(); }
  void Run();
  void Finish();

  const std::unique_ptr<VideoWriter> writer_;
  const int capacity_;
  const std::shared_ptr<EncodingCutoff> cutoff_;
  // The positions of the frames handed over, in milliseconds (caller's thread only).
  int64_t audio_position_ = 0;
  int64_t video_position_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::deque<Item> items_;
  int pictures_waiting_ = 0;
  // The encoder thread is writing an item it took from items_.
  bool writing_ = false;
  bool finishing_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace velmora

#endif  // VELMORA_ENCODING_THREAD_WRITER_H_
