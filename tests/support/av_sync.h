// Whether a recording keeps its sound and its picture together, judged from the file alone. The
// source is a scene on one clock: once a second a picture flashes and a tone beeps at the same
// instant, both carrying the second's number (the flash's brightness, the beep's pitch), so that a
// beep is paired with its own flash and not with the one a second away. The file is decoded with
// ffmpeg; each flash and each beep is found where it begins, and each beep's distance from its
// flash is measured, as are the ends of the two streams.
// Test and benchmark side; any thread.
#ifndef VELMORA_TESTS_SUPPORT_AV_SYNC_H_
#define VELMORA_TESTS_SUPPORT_AV_SYNC_H_

#include <cstdint>
#include <string>
#include <vector>

namespace velmora_test {

// The scene: second k (counted from 0) flashes and beeps for its first kSyncMarkMs; its mark
// carries the number k modulo kSyncCodes.
constexpr int64_t kSyncPeriodMs = 1000;
constexpr int64_t kSyncMarkMs = 100;
constexpr int kSyncCodes = 8;

// The luma (Y) of the scene's picture at `scene_ms`: dark between the flashes.
uint8_t SyncPictureLuma(int64_t scene_ms);
// The scene's tone at sample `scene_sample` (at `sample_rate`): silence between the beeps.
int16_t SyncToneSample(int64_t scene_sample, int sample_rate);
// `samples_per_channel` interleaved samples of the tone from `first_sample` on, the same in every
// channel.
std::vector<int16_t> SyncTone(int64_t first_sample, int samples_per_channel, int sample_rate,
                              int channels);
// The same scene as an ffmpeg lavfi source description: a picture of `width` x `height` at `fps`
// and a mono tone at `sample_rate`, whose second 0 begins at their time 0.
std::string SyncPictureSource(int width, int height, int fps);
std::string SyncToneSource(int sample_rate);

// Where a flash or a beep begins in the file (seconds of its stream's time) and the number it
// carries.
struct SyncMark {
  double time = 0;
  int code = -1;
};

// What the file shows: its flashes and beeps in order, when its last picture is shown and when its
// sound ends (seconds), and the sound's rate. A flash or beep that the first picture or the first
// sound is already in is not counted: where it began is not in the file.
struct SyncMarks {
  std::vector<SyncMark> flashes;
  std::vector<SyncMark> beeps;
  double last_picture = 0;
  double sound_end = 0;
  int sample_rate = 0;
  // Empty when the file could be read; else what went wrong.
  std::string error;
};
SyncMarks ReadSyncMarks(const std::string& host_path);

// One beep and the flash of the same number nearest to it; `offset` is the beep's time minus the
// flash's (positive: the sound comes late), `paired` false when no such flash lies within half a
// period.
struct SyncPair {
  SyncMark beep;
  double offset = 0;
  bool paired = false;
};
std::vector<SyncPair> PairBeepsWithFlashes(const SyncMarks& marks);

// The largest |offset| of the paired beeps (0 when none).
double LargestOffset(const std::vector<SyncPair>& pairs);

}  // namespace velmora_test

#endif  // VELMORA_TESTS_SUPPORT_AV_SYNC_H_
