// The front of one recording's media pipeline. It is made from one recording's settings, and
// Init turns them into a running pipeline: the encoding output writer, a graph input for the main
// picture and audio, one for the camera picture and one for a branding image when those are
// given, and the graph description that scales, crops, overlays and passes the audio on. Frames
// and samples pushed in afterwards are moved through the graph by Process, and Close finishes the
// file. The encoder behind the graph runs on a thread of its own, a picture or two behind it.
//
// Owned by RecorderPipeline: one per "start", made and destroyed on the worker thread. Init runs on
// the pipeline thread under the audio lock, and every call after it on that thread; the recorder
// has no lock of its own. GiveUpUnencoded alone may be called from any thread at any time, also
// while the pipeline thread is inside Init, Process or Close, and AudioFrameSize, fixed by Init,
// under the audio lock from the worker and audio threads.
#ifndef VELMORA_VIDEO_RECORDER_H_
#define VELMORA_VIDEO_RECORDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "encoding_cutoff.h"
#include "encoding_thread_writer.h"
#include "graph_input_writer.h"
#include "large_picture_heap.h"
#include "media_types.h"
#include "picture_fitter.h"
#include "raw_video_writer.h"
#include "simple_video_writer.h"
#include "thread_checker.h"
#include "video_graph_filter.h"

namespace velmora {

class VideoRecorder {
 public:
  // The encoder is set up by the recording's first picture, before any rate can be measured: it
  // gets the threads to keep pace with the fastest rate a screen is shared at.
  static constexpr double kFastestScreenRate = 60;

  // One recording's settings: from the page's "start", and from its first picture and sound.
  struct Settings {
    boost::optional<Rect> crop;
    bool audio_enabled = false;
    bool cam_enabled = false;
    std::string codec;
    std::string format;
    // See ParseCamPosition.
    int cam_position = 0;
    std::string filename;
    int sample_rate = 0;
    int channels = 2;
    Size main_size;
    boost::optional<Size> original_main_size;
    Size cam_size;
    std::string branding_filename;
  };

  explicit VideoRecorder(const Settings& settings);
  ~VideoRecorder();
  VideoRecorder(const VideoRecorder&) = delete;
  VideoRecorder& operator=(const VideoRecorder&) = delete;

  // Builds the pipeline from the settings; false on any failure, after which the recorder may
  // only be destroyed.
  bool Init();
  // The graph description of the current settings; also printed.
  std::string BuildGraphDescription();
  std::string AppendCamOverlay();
  std::string AppendBrandingOverlay(const std::string& label);
  // "topRight" 3, "topLeft" 2, "bottomLeft" 1, anything else 0 (bottom right).
  static int ParseCamPosition(const std::string& text);

  // One I420 picture of the main size (packed planes), recording time in ms.
  int AddFrame(uint8_t* data, int64_t pts_ms);
  // One I420 picture of the camera size, with the time of the main picture it belongs to.
  int AddCamFrame(uint8_t* data, int64_t pts_ms);
  // The same for pictures of any `size`: one of another size than the input's is scaled into it
  // first (aspect kept, the rest black). A picture that cannot be scaled is a failure (-1).
  int AddFrame(const uint8_t* data, Size size, int64_t pts_ms);
  int AddCamFrame(const uint8_t* data, Size size, int64_t pts_ms);
  // The same for pictures held in a reference-counted `buffer` (taken over), which the graph
  // keeps a reference to instead of a copy when the picture needs no scaling.
  int AddFrame(AVBufferRef* buffer, Size size, int64_t pts_ms);
  int AddCamFrame(AVBufferRef* buffer, Size size, int64_t pts_ms);
  // The camera has no picture for the main picture at `pts_ms`: the overlay shows nothing there,
  // and the main picture goes on to the file instead of waiting for a camera picture.
  int AddNoCamFrame(int64_t pts_ms);
  // Interleaved 16-bit samples; `num_samples` per channel, a multiple of AudioFrameSize.
  int AddAudio(const int16_t* samples, int num_samples);
  // Moves everything the graph can deliver now on to the encoder; negative on failure, which may
  // be the encoder's answer to an earlier picture.
  int Process();
  // Waits until the encoder has written everything the graph gave it; negative when any of it
  // failed, a failure that Process may not have answered yet.
  int WaitEncoded();
  // What the output's first failure came from (kNone without one): after Process or WaitEncoded
  // has answered a failure, which part of the output refused.
  WriterFailure OutputFailure() const;
  // Ends the inputs, drains the graph and closes the file. 0 or -1. A file that ends up with no
  // picture in it (an encoder that refused every one) is removed rather than left as if it were
  // the recording.
  int Close();
  // A stop that cannot wait for the encoder any longer: from now on the encoder finishes at most
  // the picture it is working on and gives up every picture not encoded yet (those on their way to
  // it, those it holds back to look ahead, and any that come later), so that a Close under way or
  // to come writes the file's end at once; the file ends with the pictures encoded by then, and
  // all the sound. The pictures known to be given up at this moment (0 after the first call).
  int GiveUpUnencoded();
  // Samples per channel of the audio frames the recorder takes.
  int AudioFrameSize();

 private:
  // The graph's two picture inputs, which take pictures the same way.
  enum class Picture { kMain, kCam };

  // First, so that it holds until the pipeline's last picture is freed. The graph copies each
  // main picture that the camera is drawn into (the overlay's main picture is shared with the
  // recording, which may send it again), in memory of its own.
  const LargePictureHeap heap_;
  // Made once the output writer and the graph description are: null before and after a set-up
  // that failed earlier.
  std::unique_ptr<VideoGraphFilter> filter_;
  std::unique_ptr<RawVideoWriter> main_video_writer_;
  std::unique_ptr<RawVideoWriter> cam_video_writer_;
  const Settings settings_;

  // Init's steps after the checks of the file name.
  bool BuildPipeline();
  // Close's steps; the file's end is written only when they all succeed.
  int CloseGraphAndOutput();
  // After Close's steps: the output's pictures, with the writer still held when a step failed.
  int64_t PicturesInFile();
  void RemoveFileWithoutPictures();
  // Shows or hides the camera overlay from the next picture on; 0 or a negative code.
  int ShowCam(bool show);
  // The adders of both inputs: a picture of another size than the input's is fitted into it
  // first; a camera picture shows the overlay again.
  int AddPicture(Picture picture, const uint8_t* data, Size size, int64_t pts_ms);
  int AddPicture(Picture picture, AVBufferRef* buffer, Size size, int64_t pts_ms);
  RawVideoWriter* WriterOf(Picture picture);
  Size SizeOf(Picture picture) const;

  // The graph's output writer, owned by filter_, and the file's writer behind it; both null until
  // filter_ is made and once the output is gone.
  EncodingThreadWriter* encoder_ = nullptr;
  SimpleVideoWriter* output_ = nullptr;
  // The pictures of the closed file: the writer is asked before it goes.
  int64_t pictures_closed_ = 0;
  // Shared with the writers behind the graph. It is made with the recorder, so that
  // GiveUpUnencoded needs nothing that Init or Close changes.
  const std::shared_ptr<EncodingCutoff> cutoff_ = std::make_shared<EncodingCutoff>();
  // The main input behind main_video_writer_ (owned by it), for its frame size.
  GraphInputWriter* main_input_ = nullptr;
  // The graph's overlay filter that the camera input feeds (owned by the graph).
  AVFilterContext* cam_overlay_ = nullptr;
  bool cam_shown_ = true;
  std::unique_ptr<PictureFitter> main_fitter_;
  std::unique_ptr<PictureFitter> cam_fitter_;
  // A camera picture for the main pictures that have none; the hidden overlay never shows it.
  std::vector<uint8_t> blank_cam_picture_;
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_VIDEO_RECORDER_H_
