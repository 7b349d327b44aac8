// A track source read through FFmpeg: a media file, a lavfi graph, a screen (x11grab), a camera
// (v4l2) or a microphone (pulse, alsa). Its thread reads and decodes the input's first video or
// audio stream and feeds a video or audio track object: pictures go in as they are (the track
// converts them to I420 at its configured size), sound as interleaved signed 16-bit samples at the
// input's rate and channel count (the track cuts it into buffers). Files and lavfi graphs are paced
// to the platform clock by their time stamps; devices pace themselves. A file keeps its own time
// line, as a playing media element does; a lavfi graph plays a screen or a camera, so when it falls
// behind the clock it skips ahead and stamps its next picture with the clock's time, as a capture
// device does. A microphone that is not a file (any device, a pipe, a graph) does the same with
// its sound, so that a stall is a gap in its stamps. When the input ends or fails, the track ends.
// A device or a FIFO is read from the moment it is opened, as a browser captures from the grant,
// and what no track takes is dropped: a track made later starts with the picture or sound of the
// moment, never one that waited in the input since it was opened. A file or a lavfi graph is read
// from its first use, so that it plays from its start.
// No read holds up the source's end: a path (a file, a FIFO) is read through descriptors that are
// polled, and every wait inside FFmpeg ends at the interrupt.
// Made, started and destroyed on one thread (Start may run on a thread of its own, and Interrupt
// comes from any thread); played from any thread; the reading runs on its own thread.
#ifndef PLATFORM_TRACKS_FFMPEG_SOURCE_H_
#define PLATFORM_TRACKS_FFMPEG_SOURCE_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ppapi/cpp/resource.h"

struct AVFormatContext;

namespace tracks {

class ClockPacer;

class FfmpegSource {
 public:
  enum class Media { kAny, kVideo, kAudio };

  struct Settings {
    std::string format;  // an FFmpeg input format name; "file" lets FFmpeg tell from the file
    std::string input;   // the file, graph or device
    std::map<std::string, std::string> options;  // options of the input format
    Media media = Media::kAny;  // which stream: the first video stream unless audio is asked for
  };

  explicit FfmpegSource(Settings settings);
  ~FfmpegSource();
  FfmpegSource(const FfmpegSource&) = delete;
  FfmpegSource& operator=(const FfmpegSource&) = delete;

  // Whether `format` names an input format (or is "file").
  static bool KnownFormat(const std::string& format);

  // Opens the input and its decoder, and starts reading a device or a FIFO. False with *error
  // when the input cannot be opened, an option is not known to its format, it holds no stream of
  // the kind asked for, or Interrupt came first. May block as long as the input gives no data to
  // probe, until Interrupt.
  bool Start(std::string* error);
  // Ends what Start or the reading waits for, at once or as soon as it is called; any thread.
  void Interrupt();
  // Begins reading (after a successful Start). The track calls it at its first configure or
  // request, so that a file plays from its start in the configured form and a device is busy only
  // once a page uses it; later calls do nothing.
  void Play();
  // The source's first track (after a successful Start): a stand_in::VideoTrackObject or
  // AudioTrackObject. Made by Start for a file or a lavfi graph; for a device or a FIFO at the
  // first call, so that it holds nothing from before.
  pp::Resource track();
  // Another track over the same source, as a browser makes one for each message that carries a
  // track: it gets every picture or buffer read from now on, with its own configuration, its own
  // frames and its own room, so that two uses never split one track's frames. Fed while anything
  // holds it; ended at once when the source has ended. After a successful Start.
  pp::Resource NewTrack();
  // True when `resource` is one of the tracks this source feeds.
  bool Feeds(const pp::Resource& resource) const;
  bool is_video() const { return is_video_; }

 private:
  class Reader;
  struct Tracks;

  class PolledFile;

  const Settings settings_;
  std::mutex track_mutex_;
  pp::Resource track_;  // guarded by track_mutex_
  // Every track the source feeds, shared with the reader.
  std::shared_ptr<Tracks> tracks_;
  // Starts the reader at a track's first use.
  std::function<void()> play_;
  bool is_video_ = false;
  // Checked by the input's interrupt callback and the polled reads; outlives the reader.
  const std::unique_ptr<std::atomic<bool>> stop_;
  // Shared with the track's first-use handler, which may outlive the source.
  std::shared_ptr<Reader> reader_;
};

}  // namespace tracks

#endif  // PLATFORM_TRACKS_FFMPEG_SOURCE_H_
