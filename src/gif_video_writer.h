// The output writer of a GIF export: keeps at most 8 pictures a second of the edit's filtered
// video, gives each kept picture the time since the previous one as its animation delay and
// collects them in a GifAnimationOptimizer. Nothing reaches the file before Close, which writes
// every frame as one animated GIF; a cancelled edit therefore leaves no output. Audio is not
// taken.
//
// Each batch's optimised frames are GIF-encoded as soon as the batch is done and kept as encoded
// data, not as pixels: a minute of 640x480 would otherwise hold over a gigabyte of ImageMagick
// pixel cache, more than ImageMagick's resource policy allows a process (policy limits are
// ceilings that a program cannot raise), and the largest export that the edit accepts would fail.
//
// Created by the edit job and owned by the graph driver, which destroys it through VideoWriter.
// All methods run on the editing worker's worker thread.
#ifndef VELMORA_GIF_VIDEO_WRITER_H_
#define VELMORA_GIF_VIDEO_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "gif_animation_optimizer.h"
#include "video_writer.h"

namespace velmora {

class GifVideoWriter : public VideoWriter {
 public:
  // `filename` is a page path; it is checked when the file is written.
  explicit GifVideoWriter(const std::string& filename);

  int Init() override;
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
  // GIF-encodes optimised frames and appends them to `encoded_frames_`. Throws Magick::Exception.
  void EncodeFrames(std::vector<Magick::Image>* frames);

  std::string filename_;
  GifAnimationOptimizer optimizer_;
  // Time stamp (ms) of the last kept picture.
  int64_t last_pts_;
  // Picture-rate cap in pictures per second.
  int fps_;
  // The file's header, screen descriptor and colour table, from the first encoded frames.
  std::string screen_;
  // Frame blocks (control extension, image descriptor with its own colour table, image data), in
  // animation order, one string per batch so that the data is never copied as a whole.
  std::vector<std::string> encoded_frames_;
  int encoded_frame_count_;
};

}  // namespace velmora

#endif  // VELMORA_GIF_VIDEO_WRITER_H_
