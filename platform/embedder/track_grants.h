// The media tracks that whoever starts the embedder grants to the page, as a browser grants a
// screen, a camera or a microphone. The command line names the sources; a page message refers to a
// granted track by name with the JSON object {"$track": "NAME"}, which becomes a resource var.
// This build grants no tracks yet: no option is a track option and every name is unknown.
// Main thread, except Resolve and ToJson, which the transport threads call too.
#ifndef PLATFORM_EMBEDDER_TRACK_GRANTS_H_
#define PLATFORM_EMBEDDER_TRACK_GRANTS_H_

#include <string>

#include "ppapi/cpp/resource.h"
#include "ppapi/cpp/var.h"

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
  // The usage lines of the track options ("" when there are none).
  std::string Usage() const;
  // Opens the granted sources (the built-in test tracks when none was named). Once, before the
  // instance is created; false with *error when a source cannot be opened.
  bool Start(std::string* error);

  // The resource var for {"$track": name}; an undefined var when no track of that name exists.
  pp::Var Resolve(const std::string& name) const;
  // The JSON text of a resource that the instance posts; "null" for anything but a granted track.
  std::string ToJson(const pp::Resource& resource) const;
};

}  // namespace embedder

#endif  // PLATFORM_EMBEDDER_TRACK_GRANTS_H_
