// The media tracks that whoever starts the embedder grants to the page, as a browser grants a
// screen, a camera or a microphone. The command line names the sources
// (--track NAME=FORMAT[,KEY=VALUE...]:INPUT); a page message refers to a granted track by name with
// the JSON object {"$track": "NAME"}, which becomes a resource var. The names "screen", "camera"
// and "microphone" are granted built-in test tracks (lavfi pictures and a tone) unless the command
// line grants a source under that name. A test track is opened at its first mention; every
// source starts reading when its track is first configured or asked for media.
// Main thread, except Resolve and ToJson, which the transport threads call too.
#ifndef PLATFORM_EMBEDDER_TRACK_GRANTS_H_
#define PLATFORM_EMBEDDER_TRACK_GRANTS_H_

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
  // Opens the sources named on the command line. Once, before the instance is created; false with
  // *error when a source cannot be opened.
  bool Start(std::string* error);

  // Ends every source and joins its thread, once the instance is gone; later lookups find no
  // track.
  void Stop();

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

  bool StartGrant(const std::string& name, Grant* grant, std::string* error) const;

  std::map<std::string, std::unique_ptr<Grant>> grants_;
  std::function<void(const std::string&)> error_sink_;
  // Test tracks start at their first use, from a transport thread.
  mutable std::mutex mutex_;
};

}  // namespace embedder

#endif  // PLATFORM_EMBEDDER_TRACK_GRANTS_H_
