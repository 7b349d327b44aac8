// The sound of an edit's input, decoded by the edit itself and handed to the edit graph's audio
// chain through a graph input, every frame converted to one sample format, the rate that the
// stream's header states and the output's channel layout. The graph's movie source hands a
// decoder's frames on as they come, and a graph takes no frame whose format differs from its
// link's: a decoder that gives another format than the header (MP2 in MPEG-TS, whose header is
// probed by an MP3 decoder) or a sound that changes its format partway ended the edit's sound at
// its first frame.
//
// Owned by the edit job next to its graph driver, whose graph holds the input's buffer source;
// used on the editing worker's worker thread only.
#ifndef VELMORA_EDIT_AUDIO_SOURCE_H_
#define VELMORA_EDIT_AUDIO_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "ffmpeg_ptr.h"
#include "graph_input_writer.h"
#include "thread_checker.h"

namespace velmora {

class EditAudioSource {
 public:
  // The pad label by which an edit's graph description names the sound.
  static const char kInputLabel[];

  EditAudioSource();
  ~EditAudioSource();
  EditAudioSource(const EditAudioSource&) = delete;
  EditAudioSource& operator=(const EditAudioSource&) = delete;

  // Opens the page file `path`, its best audio stream (the one the movie source would pick) and
  // that stream's decoder, and sets the graph input up for the header's rate and the output's
  // channel layout (`output_layout`, a channel mask), to which the sound is mixed down or up.
  // 0, or a negative error after a line on standard error; sound whose channels have no mix into
  // that layout is refused so.
  int Open(const std::string& path, uint64_t output_layout);
  // The graph input to add to the graph driver; its buffer source belongs to the graph.
  GraphInputWriter* input() {
    VELMORA_DCHECK_THREAD(thread_checker_);
    return &input_;
  }
  // Decodes until at least one converted frame has reached the graph input, or until the sound
  // ends, which ends the input. A packet the decoder refuses is skipped and a file that cannot be
  // read further ends the sound, each after a line on standard error. 0, or a negative error of
  // the graph input.
  int Feed();
  // The sound has ended and the graph input with it.
  bool ended() const {
    VELMORA_DCHECK_THREAD(thread_checker_);
    return ended_;
  }

 private:
  struct SwrContextDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
  };

  // 0 when the resampler can mix sound of the `stated` layout into out_layout_; else a negative
  // error after a line that says so.
  int CheckMixable(const AVChannelLayout& stated);
  // Converts one decoded frame and writes what comes out; the resampler is set up again first
  // when the frame's format differs from the last one's.
  int Convert(const AVFrame* decoded);
  // Sets the resampler up from `decoded`'s format to the graph input's, after writing what the
  // previous set-up still holds.
  int ConfigureResampler(const AVFrame* decoded);
  // Writes what the resampler gives for `decoded` (null: what it still holds).
  int WriteConverted(const AVFrame* decoded);
  // Ends the sound: what the resampler holds, then the end of the graph input.
  int End();

  InputFormatContextPtr format_context_;
  AVCodecContextPtr decoder_;
  std::unique_ptr<SwrContext, SwrContextDeleter> resampler_;
  AVPacketPtr packet_;
  AVFramePtr decoded_;
  AVFramePtr converted_;
  int stream_index_ = -1;
  AVRational stream_time_base_ = {1, 1};
  AVChannelLayout out_layout_ = {};
  GraphInputWriter input_;
  // The format the resampler was set up for.
  int in_format_ = -1;
  int in_rate_ = 0;
  AVChannelLayout in_layout_ = {};
  // Time stamp (in samples of the output rate) of the next converted sample; unset until the
  // first frame.
  int64_t next_pts_ = 0;
  bool started_ = false;
  bool wrote_ = false;
  bool decoder_drained_ = false;
  bool ended_ = false;
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_EDIT_AUDIO_SOURCE_H_
