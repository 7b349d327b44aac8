/*
 * Keeps one grant per track name, seeded with three lavfi test tracks that a `--track` option of
 * the same name replaces. The command line fills each grant's FFmpeg settings. `Start` begins
 * opening the command-line grants on threads of their own, while `Resolve` begins a test track's
 * opening at its first mention and waits on `opened_` until the opener thread reports, `stopping_`
 * is set or `input_ended_` is set. Every grant's opening state and source, and both flags, change
 * only under `mutex_`; each opener sets its outcome under it and then notifies `opened_`. `Stop`
 * interrupts the sources, joins the openers and then releases the sources, all without holding the
 * lock.
 */
#include "track_grants.h"

#include <cstring>
#include <thread>
#include <vector>

#include "tracks/ffmpeg_source.h"

namespace embedder {
namespace {

constexpr char kTrackOption[] = "--track";

struct TestTrack {
  const char* name;
  const char* graph;
};

// Stand-ins for what a browser would grant, so that a recording runs on any machine: a moving
// screen picture, a camera picture of another pattern, a stereo tone.
const TestTrack kTestTracks[] = {
    {"screen", "testsrc2=size=1280x720:rate=30"},
    {"camera", "smptehdbars=size=640x480:rate=30"},
    {"microphone",
     "sine=frequency=440:sample_rate=48000,aformat=sample_fmts=s16:channel_layouts=stereo"},
};

// Only these characters pass, and none of them needs escaping where `ToJson` writes the name into
// JSON text.
bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// NAME=FORMAT[,KEY=VALUE...]:INPUT. The input is everything after the first colon, so a display
// (":0.0") or a graph with colons stays whole.
bool ParseGrant(const std::string& text, std::string* name,
                tracks::FfmpegSource::Settings* settings, std::string* error) {
  const size_t equals = text.find('=');
  // The colon is looked for from the '=' on. For example, "d=x11grab::0.0" gives the name "d", the
  // head "x11grab" and the input ":0.0".
  const size_t colon = text.find(':', equals == std::string::npos ? 0 : equals);
  if (equals == std::string::npos || colon == std::string::npos) {
    *error = "--track takes NAME=FORMAT:INPUT, not \"" + text + "\"";
    return false;
  }
  *name = text.substr(0, equals);
  if (!ValidName(*name)) {
    *error = "--track: the name \"" + *name + "\" is not letters, digits, '_' and '-'";
    return false;
  }
  std::string head = text.substr(equals + 1, colon - equals - 1);
  settings->input = text.substr(colon + 1);
  // With no comma the format is the whole head, since `substr(0, npos)` takes everything.
  size_t comma = head.find(',');
  settings->format = head.substr(0, comma);
  if (settings->format.empty() || settings->input.empty()) {
    *error = "--track " + *name + ": a format and an input are needed";
    return false;
  }
  // Each option lies between one comma and the next. An empty one, as in "lavfi,,a=1", has no '='
  // and is refused.
  while (comma != std::string::npos) {
    const size_t next = head.find(',', comma + 1);
    const std::string option =
        head.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    const size_t is = option.find('=');
    if (is == std::string::npos || is == 0) {
      *error = "--track " + *name + ": option \"" + option + "\" is not KEY=VALUE";
      return false;
    }
    const std::string key = option.substr(0, is);
    const std::string value = option.substr(is + 1);
    if (key == "media") {
      if (value == "video") {
        settings->media = tracks::FfmpegSource::Media::kVideo;
      } else if (value == "audio") {
        settings->media = tracks::FfmpegSource::Media::kAudio;
      } else {
        *error = "--track " + *name + ": media is video or audio";
        return false;
      }
    } else {
      // A key given twice keeps its last value. `FfmpegSource::Start` refuses a key the format
      // does not take.
      settings->options[key] = value;
    }
    comma = next;
  }
  return true;
}

}  // namespace

struct TrackGrants::Grant {
  enum class Opening { kNotBegun, kUnderWay, kOpened, kFailed };

  tracks::FfmpegSource::Settings settings;
  bool test_track = false;
  Opening opening = Opening::kNotBegun;
  // Made when its opening begins; shared with the opener thread.
  std::shared_ptr<tracks::FfmpegSource> source;
  std::thread opener;
};

// Test tracks count as known formats: `Start` skips them in both its check and its opening.
TrackGrants::TrackGrants() {
  for (const TestTrack& test : kTestTracks) {
    auto grant = std::make_unique<Grant>();
    grant->settings.format = "lavfi";
    grant->settings.input = test.graph;
    grant->test_track = true;
    grants_[test.name] = std::move(grant);
  }
}

TrackGrants::~TrackGrants() = default;

bool TrackGrants::TakeOption(int argc, char** argv, int* index, std::string* error) {
  const std::string arg = argv[*index];
  std::string value;
  if (arg == kTrackOption) {
    if (*index + 1 >= argc) {
      *error = "--track needs NAME=FORMAT:INPUT";
      return false;
    }
    value = argv[++*index];
  } else if (arg.rfind(std::string(kTrackOption) + "=", 0) == 0) {
    value = arg.substr(strlen(kTrackOption) + 1);
  } else {
    return false;
  }
  std::string name;
  auto grant = std::make_unique<Grant>();
  // The grant is fresh, so a malformed option leaves `grants_` as it was.
  if (!ParseGrant(value, &name, &grant->settings, error)) return false;
  const auto existing = grants_.find(name);
  // A test track may be replaced; a second command-line grant of one name is refused.
  if (existing != grants_.end() && !existing->second->test_track) {
    *error = "--track " + name + " is granted twice";
    return false;
  }
  grants_[name] = std::move(grant);
  return true;
}

std::string TrackGrants::Usage() const {
  return "  --track NAME=FORMAT[,KEY=VALUE...]:INPUT\n"
         "                  grants the page a track named NAME, read by FFmpeg from INPUT with "
         "the\n"
         "                  input format FORMAT (file, lavfi, x11grab, v4l2, pulse, alsa) and its\n"
         "                  options; media=video or media=audio picks the stream of a file. The\n"
         "                  page names it {\"$track\": \"NAME\"}. \"screen\", \"camera\" and\n"
         "                  \"microphone\" are test tracks unless granted here.\n";
}

void TrackGrants::SetErrorSink(std::function<void(const std::string&)> sink) {
  error_sink_ = std::move(sink);
}

// The caller holds `mutex_`. The thread takes it only afterwards, so it cannot run ahead of
// `opening` being set to `kUnderWay`. It holds its own copy of the source, which stays alive after
// `Stop` moves `grant->source` out.
void TrackGrants::BeginOpening(const std::string& name, Grant* grant) const {
  auto source = std::make_shared<tracks::FfmpegSource>(grant->settings);
  grant->source = source;
  grant->opening = Grant::Opening::kUnderWay;
  grant->opener = std::thread([this, name, grant, source] {
    std::string why;
    const bool opened = source->Start(&why);
    bool report = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      grant->opening = opened ? Grant::Opening::kOpened : Grant::Opening::kFailed;
      // A source given up by the embedder's end did not fail.
      report = !opened && !stopping_;
    }
    opened_.notify_all();
    // The sink runs without the lock.
    if (report && error_sink_) error_sink_("track " + name + ": " + why);
  });
}

// Every format is checked before any thread starts, so a failure leaves no opener to join.
bool TrackGrants::Start(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : grants_) {
    const std::string& format = entry.second->settings.format;
    if (!entry.second->test_track && !tracks::FfmpegSource::KnownFormat(format)) {
      *error = "track " + entry.first + ": unknown input format " + format;
      return false;
    }
  }
  for (auto& entry : grants_) {
    if (!entry.second->test_track) BeginOpening(entry.first, entry.second.get());
  }
  return true;
}

void TrackGrants::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& entry : grants_) {
      if (entry.second->source) entry.second->source->Interrupt();
    }
  }
  // Wakes any `Resolve` still waiting, whose condition now sees `stopping_`.
  opened_.notify_all();
  // Joined without the lock, which an opener takes to say how it went.
  for (auto& entry : grants_) {
    if (entry.second->opener.joinable()) entry.second->opener.join();
  }
  std::vector<std::shared_ptr<tracks::FfmpegSource>> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After this `ToJson` finds no source and answers "null". The final release, which may wait
    // for a reader thread, happens below without the lock.
    for (auto& entry : grants_) sources.push_back(std::move(entry.second->source));
  }
  // Each source joins its reader as it goes.
  sources.clear();
}

void TrackGrants::StopWaiting() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input_ended_ = true;
  }
  opened_.notify_all();
}

pp::Var TrackGrants::Resolve(const std::string& name) const {
  std::string error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto found = grants_.find(name);
    if (found != grants_.end()) {
      Grant* grant = found->second.get();
      const bool giving_up = stopping_ || input_ended_;
      // After the input ends, a test track that never began stays `kNotBegun`. The wait below then
      // returns at once with the "was not open" error.
      if (grant->opening == Grant::Opening::kNotBegun && !giving_up) BeginOpening(name, grant);
      opened_.wait(lock, [&] {
        return grant->opening != Grant::Opening::kUnderWay || stopping_ || input_ended_;
      });
      // `stopping_` is checked because `Stop` may already have moved the source out.
      if (grant->opening == Grant::Opening::kOpened && !stopping_) {
        const std::shared_ptr<tracks::FfmpegSource> source = grant->source;
        // The source is copied and the lock released, so making the track holds up no other
        // lookup.
        lock.unlock();
        return pp::Var(source->NewTrack());
      }
      error = grant->opening == Grant::Opening::kFailed
                  ? "track " + name + " is not available"
                  : "track " + name + " was not open when the page's input ended";
    } else {
      error = "no track is granted as \"" + name + "\"";
    }
  }
  if (error_sink_) error_sink_(error);
  return pp::Var();
}

std::string TrackGrants::ToJson(const pp::Resource& resource) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (resource.is_null()) return "null";
  for (const auto& entry : grants_) {
    const Grant& grant = *entry.second;
    // `Feeds` matches the resource against the tracks of this source that are still alive.
    if (grant.opening == Grant::Opening::kOpened && grant.source && grant.source->Feeds(resource)) {
      return "{\"$track\":\"" + entry.first + "\"}";
    }
  }
  return "null";
}

}  // namespace embedder
