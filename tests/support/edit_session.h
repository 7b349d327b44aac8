// What the edit tests share: their input media, made with ffmpeg once per test program the first
// time a test asks for each, and the "start" message that carries an edit configuration.
#ifndef VELMORA_TESTS_SUPPORT_EDIT_SESSION_H_
#define VELMORA_TESTS_SUPPORT_EDIT_SESSION_H_

#include <map>
#include <string>

#include <json/json.h>

#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace velmora_test {

enum class EditInput {
  // Three seconds of 320 x 240 VP8 at 25 pictures a second with a Vorbis tone.
  kShortWebm,
  // A minute of 1280 x 720 VP8 at 30 pictures a second with a tone: an edit that takes a while.
  kLongWebm,
  // Thirty pictures of 320 x 240 MPEG-2 video at 25 a second with MP2 sound in MPEG-TS, as DVB
  // and many cameras write it: the sound's decoder gives another sample format than the
  // stream's header states.
  kMpeg2Mp2Ts,
  // 1401 s of a still 64 x 48 picture as VP8 at one picture every 700 s: pictures at 0, 700 and
  // 1400 s.
  kSparseWebm,
  // Two seconds of 320 x 240 VP8 at 25 pictures a second with a Vorbis tone.
  kTwoSecondWebm,
  // The same as MPEG-2 video with MP2 sound in MPEG-TS.
  kTwoSecondTs,
  // Two MPEG-TS pieces of thirty 320 x 240 MPEG-2 pictures at 25 a second with MP2 sound, joined
  // byte for byte with the later one first: the times go back by 20 s at the join.
  kJoinedTs,
  // Two seconds of 320 x 240 VP8 at 25 pictures a second, no sound.
  kSilentWebm,
  // Two seconds of 640 x 480, then two seconds of 320 x 240, no sound; the header states 640 x 480.
  kShrinkingWebm,
  // A short 320 x 240 clip with a header that claims 16383 x 255 (short: every picture of an edit
  // is scaled up to the claimed size).
  kLyingWebm,
  // Ten seconds of 1920 x 1080 at one picture a second, no sound: a GIF estimate of 829440000.
  kLargeStillWebm,
  // Four seconds of MJPEG with sound: every picture an I picture.
  kIntraOnlyMkv,
  // One second of 3840 x 2160 at 8 pictures a second (FFV1): more than ImageMagick keeps in memory.
  kUhdMkv,
  // A few KiB of PNG claiming 6000 x 6000 pixels.
  kHugePng,
};

// The host path of an input (made on first use; a failure to make it fails the running test).
const std::string& EditInputPath(EditInput input);

// {"inFilename": in, "outFilename": out}.
Json::Value EditConfig(const std::string& in, const std::string& out);
// {"type": "start", "data": {"config": <the configuration as JSON text>}}.
Json::Value EditStart(const Json::Value& config);

// Waits for the edit's final "done" report; false after `timeout_seconds`.
bool WaitForEditDone(EmbedderProcess* worker, double timeout_seconds);

}  // namespace velmora_test

#endif  // VELMORA_TESTS_SUPPORT_EDIT_SESSION_H_
