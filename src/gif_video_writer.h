// The output writer of a GIF export: keeps at most 8 pictures a second of the edit's filtered
// video and collects them in a GifAnimationOptimizer. The animation starts at the first kept
// picture, whatever its time stamp (a trimmed edit's pictures keep the input's); each picture
// shows until the next kept one, and the last one for the picture-rate interval or until its
// source ends, whichever is sooner. Nothing reaches the file before Close, which writes
// every frame as one animated GIF; a cancelled edit therefore leaves no output. Audio is not
// taken.
//
// Each batch's optimised frames are GIF-encoded as soon as the batch is done and kept as encoded
// data, not as pixels: a minute of 640x480 would otherwise hold over a gigabyte of ImageMagick
// pixel cache, more than ImageMagick's resource policy allows a process (policy limits are
// ceilings that a program cannot raise), and the largest export that the edit accepts would fail.
//
// Batches are optimised and encoded on threads beside the edit's graph, which would otherwise wait
// for them most of the time; the file is the same as with every batch done in the graph's thread.
//
// Created by the edit job and owned by the graph driver, which destroys it through VideoWriter.
// All methods run on the editing worker's worker thread.
#ifndef VELMORA_GIF_VIDEO_WRITER_H_
#define VELMORA_GIF_VIDEO_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "gif_animation_optimizer.h"
#include "thread_checker.h"
#include "video_writer.h"

namespace velmora {

class GifVideoWriter : public VideoWriter {
 public:
  // `filename` is a page path; it is checked when the writer is opened and again when the file is
  // written.
  explicit GifVideoWriter(const std::string& filename);
  // With `optimizer_threads` 0, batches are optimised and encoded in the graph's thread as they
  // fill; with more, on that many threads beside it.
  GifVideoWriter(const std::string& filename, int optimizer_threads);

  int Init() override;
  // Refuses (-1, after a line on standard error) a path outside the storage, a file that cannot
  // be written, and a picture size that ImageMagick cannot take. Creates no file.
  int Open(int width, int height, int sample_rate) override;
  // Keeps or skips one packed RGB24 picture whose pts is in milliseconds. A picture that cannot
  // be copied fails the call (-1) and is not kept.
  int WriteVideoFrame(AVFrame* frame) override;
  // Writes the GIF (always GIF, whatever the file name's extension). Without any kept picture
  // nothing is written and the result is -1.
  int Close() override;
  void SetThreadFactor(float factor) override;
  AVPixelFormat pixel_format() override;
  AVRational time_base() override;
  bool IsAudioEnabled() override;
  int WriteAudioFrame(AVFrame* frame) override;
  int64_t audio_time() override;
  int64_t video_time() override;
  AVSampleFormat sample_format() override;
  uint64_t channel_layout() override;
  int sample_rate() override;
  AVRational audio_time_base() override;

 private:
  // False, after a line on standard error, for a picture that ImageMagick cannot take.
  bool CheckPictureSize(int width, int height);
  // Keeps track of the newest time stamp that reached the writer, kept or not, and the interval
  // before it: where the source ends.
  void NoteArrival(int64_t pts);
  // A kept picture as packed RGB rows without padding.
  struct Picture {
    GifAnimationOptimizer::Pixels rgb;
    size_t width = 0;
    size_t height = 0;
  };

  // Gives a kept picture the delay until `until_pts` and hands it to the optimiser. Throws
  // Magick::Exception.
  void AddToAnimation(Picture* picture, int64_t pts, int64_t until_pts);
  // One thread beside the graph for each core but the graph's own, up to a few.
  static int DefaultOptimizerThreads();
  // Writes the encoded frames as one file at the output path. 0, or -1 after a line on standard
  // error.
  int WriteFile();
  // GIF-encodes a batch's optimised frames and appends them to `encoded_frames_`. Runs on the
  // optimiser's batch thread when it has one. Throws Magick::Exception.
  void EncodeBatch(std::vector<Magick::Image>* frames, GifWorkerPool* pool);

  std::string filename_;
  // Time stamp (ms) of the last kept picture.
  int64_t last_pts_;
  // The last kept picture, until the next one gives it its delay.
  boost::optional<Picture> held_;
  // Time stamp (ms) of the first kept picture: the animation's start.
  boost::optional<int64_t> first_pts_;
  // The newest time stamp seen and the interval before it (0 while unknown).
  boost::optional<int64_t> newest_pts_;
  int64_t source_interval_ = 0;
  // Picture-rate cap in pictures per second.
  int fps_;
  // The file's header, screen descriptor and colour table, from the first encoded frames.
  std::string screen_;
  // Frame blocks (control extension, image descriptor with its own colour table, image data), in
  // animation order, one block per batch so that the data is never copied as a whole; in pages of
  // their own, since they stay until the end among the batches' short-lived images.
  std::vector<std::vector<char, PageAllocator<char>>> encoded_frames_;
  int encoded_frame_count_;
  ThreadChecker thread_checker_;
  // Last, so that it is destroyed first: its threads stop before what they write into goes.
  GifAnimationOptimizer optimizer_;
};

}  // namespace velmora

#endif  // VELMORA_GIF_VIDEO_WRITER_H_
