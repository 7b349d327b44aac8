// Drives one FFmpeg filter graph from its inputs into one output writer. The owner makes it from
// its settings (the graph description text, the output writer, how the output's time line
// follows the input's), adds the input writers whose buffer sources feed the graph, and
// initialises it. The driver then binds the description's open inputs to the
// input writers by pad label and its open outputs to sinks by media type, converts what leaves the
// graph into the formats the output writer encodes, opens the writer with the size and rate the
// graph produces, and moves filtered frames into the writer, interleaving audio and video by the
// writer's own positions.
//
// Owned by VideoRecorder (frames pushed in through input writers; FilterAvailable after each batch)
// or by the edit job (source filters; FilterNext one frame at a time). Used from one thread; no
// lock.
#ifndef VELMORA_VIDEO_GRAPH_FILTER_H_
#define VELMORA_VIDEO_GRAPH_FILTER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/frame.h>
}

#include "ffmpeg_ptr.h"
#include "graph_input_writer.h"
#include "thread_checker.h"
#include "video_writer.h"

namespace velmora {

// The argument texts of the filters the driver creates: the buffer sources of an input writer and
// the format filters in front of the sinks, which carry the output writer's formats.
std::string VideoSourceArgs(GraphInputWriter* input);
std::string AudioSourceArgs(GraphInputWriter* input);
std::string VideoFormatArgs(VideoWriter* writer);
std::string AudioFormatArgs(VideoWriter* writer);

class VideoGraphFilter {
 public:
  // How the output's time line follows the times of the input.
  enum class TimeLine {
    // The input's times as they are.
    kFollowsInput,
    // Only on, whatever the input's times do (a file joined from pieces, a clock that wrapped):
    // when they go back by more than a moment, both media are moved on by one shift, from where
    // the output had got; a picture at or before the last one follows it by one picture interval,
    // and sound that overlaps what was written follows it.
    kMovesOn,
  };

  struct Settings {
    std::string graph_description;
    // Taken over; InitFiltering needs one.
    std::unique_ptr<VideoWriter> writer;
    TimeLine time_line = TimeLine::kFollowsInput;
  };

  // A driver without graph or writer: its outputs have not ended, and it is only to be replaced.
  VideoGraphFilter();
  explicit VideoGraphFilter(Settings settings);
  ~VideoGraphFilter();
  VideoGraphFilter(const VideoGraphFilter&) = delete;
  VideoGraphFilter& operator=(const VideoGraphFilter&) = delete;

  // Creates the input writer's buffer sources in the graph and remembers the writer (not owned),
  // which must outlive InitFiltering. 0, or a negative code.
  int AddInput(GraphInputWriter* input);
  // Initialises the output writer, configures the graph and opens the writer. Called once.
  int InitFiltering();
  // Moves every frame the graph can deliver now into the writer; never waits for input.
  int FilterAvailable();
  // Moves at most one frame; AVERROR(EAGAIN) when the chosen output has nothing ready.
  int FilterNext();
  // Initialises when needed, runs the graph to the end of both outputs and closes.
  int FilterAll();
  // Closes and destroys the output writer; only after a successful InitFiltering. -1 when no
  // writer is held.
  int Close();
  // Ends both outputs where they stand: nothing more is pulled, and IsDone-style owners see the
  // end of stream. The writer is left as it is, to be closed or abandoned.
  void EndOfStream();
  // Destroys the output writer without closing it: what it wrote is not finished (a writer that
  // places its file only when closed leaves none).
  void AbandonOutput();
  // The output writer's video position in milliseconds, -1 when no writer is held.
  int64_t CurrentTime();
  // Pictures that the output writer has taken so far.
  int64_t pictures_written() const { return pictures_written_; }
  // A sink has reported an error other than EAGAIN. libavfilter closes a link on such an error,
  // so that output delivers nothing more: every later pull gives the same error.
  bool output_failed() const { return output_failed_; }
  // The output writer has refused a frame: what it writes can no longer be a whole output.
  bool writer_failed() const { return writer_failed_; }
  // Each output has delivered its end of stream (or EndOfStream ended it). The audio output
  // counts as ended when the graph has none.
  bool audio_eof() const { return audio_eof_; }
  bool video_eof() const { return video_eof_; }
  bool ended() const { return audio_eof_ && video_eof_; }
  const std::string& graph_description() const { return graph_description_; }
  // The output writer is still held: neither closed nor abandoned.
  bool holds_writer() const { return writer_ != nullptr; }

 private:
  int ConfigureGraph();
  bool LinkInput(AVFilterInOut* input);
  int ConfigureOutputFilter(AVFilterInOut* output);
  int ConfigureVideoOutput(AVFilterInOut* output);
  int ConfigureAudioOutput(AVFilterInOut* output);
  int FilterVideoFrame();
  int FilterAudioFrame();
  // Pulls one frame from `sink` into frame_ and hands it to the writer.
  int FilterFrame(AVFilterContext* sink, bool audio);
  // Hands frame_ (its pts in the writer's time base) to the writer.
  int WriteFrame(bool audio);
  // Writes the frame held at a jump, once its place is known.
  int WriteHeld();
  // Whether frame_ was taken into held_: its medium's times have gone back, and the other
  // medium's have not yet. Also places a held frame once the other medium jumps or goes on.
  bool HoldsAtJump(bool audio);
  // Sets the shifts after a jump: of both media from held_ and `other`, the other medium's first
  // frame after its own jump, or of the held medium alone without it.
  void ResolveJump(const AVFrame* other, bool other_audio);
  // `frame`'s time with its medium's shift, and where that medium's next frame would go on the
  // output's time line (INT64_MIN before its first); microseconds.
  int64_t ShiftedUs(const AVFrame* frame, bool audio);
  int64_t NextUs(bool audio);
  // The pts, in the writer's time base, that `frame` (its pts already in that time base) takes on
  // the output's time line.
  int64_t PlaceOnTimeLine(const AVFrame* frame, bool audio);
  // The time between two pictures, in the writer's time base.
  int64_t PictureInterval();

  const std::string graph_description_;
  std::unique_ptr<VideoWriter> writer_;
  const TimeLine time_line_;
  bool audio_eof_ = true;
  bool video_eof_ = false;
  float thread_factor_ = 0.5f;
  std::vector<GraphInputWriter*> inputs_;
  AVFilterGraphPtr graph_;
  AVFilterContext* output_filter_audio_ctx_ = nullptr;
  AVFilterContext* output_filter_video_ctx_ = nullptr;
  AVFramePtr frame_;
  int64_t pictures_written_ = 0;
  bool output_failed_ = false;
  bool writer_failed_ = false;
  // Added to each medium's times once the input's time line has gone back; microseconds.
  int64_t audio_shift_us_ = 0;
  int64_t video_shift_us_ = 0;
  // The first frame of a medium whose times went back, until the other medium's do as well;
  // held_ready_ once its place is known.
  AVFramePtr held_;
  bool held_audio_ = false;
  bool held_ready_ = false;
  // The pts of the last picture handed to the writer and the interval before it, and the end of
  // the sound handed to it, in the writer's time bases; none yet.
  int64_t last_picture_pts_ = AV_NOPTS_VALUE;
  int64_t last_picture_interval_ = 0;
  int64_t audio_end_ = AV_NOPTS_VALUE;
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_VIDEO_GRAPH_FILTER_H_
