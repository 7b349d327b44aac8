/*
 * Fills FFmpeg frames in memory with repeatable content: a luma ramp that shifts with the picture
 * index, chroma bands kept within 64..191, and a 440 Hz sine at amplitude 0.3 whose phase follows
 * the sample pts, so that consecutive tone frames join without a jump. Each maker returns null
 * when av_frame_get_buffer fails.
 */
#include "support/synthetic_media.h"

#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace velmora_test {

velmora::AVFramePtr MakePicture(int width, int height, int index, int64_t pts) {
  velmora::AVFramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame->data[0] + y * frame->linesize[0];
    // Luma is (x + y + 4 * index) mod 256, so each picture shifts the diagonal ramp by 4 levels;
    // pixel (10, 5) is 15 in picture 0 and 19 in picture 1.
    for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>((x + y + 4 * index) & 0xff);
  }
  // I420 chroma planes have half the width and half the height, so these loops cover height / 2
  // rows of width / 2 samples.
  for (int y = 0; y < height / 2; ++y) {
    uint8_t* u = frame->data[1] + y * frame->linesize[1];
    uint8_t* v = frame->data[2] + y * frame->linesize[2];
    for (int x = 0; x < width / 2; ++x) {
      u[x] = static_cast<uint8_t>(64 + ((x + 2 * index) & 0x7f));
      v[x] = static_cast<uint8_t>(64 + ((y + index) & 0x7f));
    }
  }
  frame->pts = pts;
  return frame;
}

velmora::AVFramePtr MakeTone(AVSampleFormat format, int sample_rate, int samples, int64_t pts) {
  velmora::AVFramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->sample_rate = sample_rate;
  frame->nb_samples = samples;
  av_channel_layout_from_mask(&frame->ch_layout, AV_CH_LAYOUT_STEREO);
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  for (int i = 0; i < samples; ++i) {
    // The phase uses the absolute sample number pts + i, so a frame made at pts 1024 continues
    // exactly where one of 1024 samples made at pts 0 ended.
    const double value = 0.3 * sin(2 * M_PI * 440.0 * static_cast<double>(pts + i) / sample_rate);
    if (format == AV_SAMPLE_FMT_FLTP) {
      reinterpret_cast<float*>(frame->data[0])[i] = static_cast<float>(value);
      reinterpret_cast<float*>(frame->data[1])[i] = static_cast<float>(value);
    } else {
      int16_t* interleaved = reinterpret_cast<int16_t*>(frame->data[0]);
      interleaved[2 * i] = interleaved[2 * i + 1] = static_cast<int16_t>(value * 32767);
    }
  }
  frame->pts = pts;
  return frame;
}

uint32_t StripedColor(int index, int x, int y) {
  // Even rows depend only on x and y, so they stay the same in every picture; odd rows add
  // multiples of the index to each channel, so red at (2, 1) is 10 in picture 0 and 25 in picture
  // 1.
  if (y % 2 == 0) {
    return static_cast<uint32_t>((x * 7 & 0xff) << 16 | (y * 5 & 0xff) << 8 | (x * y & 0xff));
  }
  return static_cast<uint32_t>(((x + 3 * index) * 5 & 0xff) << 16 |
                               ((y * 3 + index * 7) & 0xff) << 8 | (((x ^ y) + index * 11) & 0xff));
}

}  // namespace velmora_test
