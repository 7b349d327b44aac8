// The media tracks that whoever starts the embedder grants to the page, as a browser grants a
// screen, a camera or a microphone. The command line names the sources
// (--track NAME=FORMAT[,KEY=VALUE...]:INPUT); a page message refers to a granted track by name with
// the JSON object {"$track": "NAME"}, which becomes a resource var. The names "screen", "camera"
// and "microphone" are granted built-in test tracks (lavfi pictures and a tone) unless the command
// line grants a source under that name. Each source is opened and probed on a thread of its own,
// a granted one at launch and a test track at its first mention, so that a source that is slow to
// give data holds up neither the worker nor the other sources; a message that names a source
// still being opened waits for it (as a page waits for its grant) until the page's input ends or
// the embedder stops. A source that cannot be opened is reported on the console when that is
// known, and a message that names it gets a plain dictionary.
// Main thread, except Resolve, ToJson and StopWaiting, which the transport threads call too.
#ifndef PLATFORM_EMBEDDER_TRACK_GRANTS_H_
#define PLATFORM_EMBEDDER_TRACK_GRANTS_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ppapi/cpp/resource.h"
#include "ppapi/cpp/var.h"

namespace tracks {
class FfmpegSource;
}

namespace embedder {

class TrackGrants {
 public:
  TrackGrants();
  ~TrackGrants();
  TrackGrants(const TrackGrants&) = delete;
  TrackGrants& operator=(const TrackGrants&) = delete;

  // Takes the command-line option at argv[*index] when it is a track option, moving *index past
  // any value it consumes. False when it is not one; then *error is set if it looked like one but
  // is malformed.
  bool TakeOption(int argc, char** argv, int* index, std::string* error);
  // The usage lines of the track options.
  std::string Usage() const;
  // Where console errors of the grants go (a name that was not granted, a test track that cannot
  // start). Set before messages arrive.
  void SetErrorSink(std::function<void(const std::string& text)> sink);
  // Begins opening the sources named on the command line, each on its own thread, and returns at
  // once. Once, before the instance is created; false with *error when a source names an input
  // format that does not exist.
  bool Start(std::string* error);

  // Ends every source, whatever it is waiting for, and joins its threads, once the instance is
  // gone; later lookups find no track.
  void Stop();
  // The page's input has ended: a message still waiting for a source to open gives up and gets a
  // plain dictionary, as do later ones that would wait.
  void StopWaiting();

  // The resource var for {"$track": name}; an undefined var (and a console error naming it) when
  // no track of that name is granted. Each call hands out a track resource of its own over the
  // name's source (the first call the source's first track), as a browser makes one for each
  // message that carries a track: two uses of one granted track each get every frame.
  pp::Var Resolve(const std::string& name) const;
  // The JSON text of a resource that the instance posts: {"$track": "NAME"} for a granted track,
  // "null" for anything else.
  std::string ToJson(const pp::Resource& resource) const;

 private:
  struct Grant;

  // Under mutex_.
  void BeginOpening(const std::string& name, Grant* grant) const;

  std::map<std::string, std::unique_ptr<Grant>> grants_;
  std::function<void(const std::string&)> error_sink_;
  // Guards the grants' opening and sources, and the two flags; test tracks begin opening at their
  // first mention, on a transport thread.
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool stopping_ = false;
  bool input_ended_ = false;
};

}  // namespace embedder

#endif  // PLATFORM_EMBEDDER_TRACK_GRANTS_H_
