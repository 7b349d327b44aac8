// The recording instance's state and the text the page sees for it in "state" reports. Starting
// reads "inactive", and a stop or pause under way still reads "recording".
#ifndef VELMORA_RECORDER_STATE_H_
#define VELMORA_RECORDER_STATE_H_

namespace velmora {

enum class RecorderState : int {
  Closed = 0,
  Inactive = 1,
  Starting = 2,
  Recording = 4,
  Stopping = 5,
  Pausing = 6,
  Paused = 7,
};

inline const char* StatusText(RecorderState state) {
  switch (state) {
    case RecorderState::Closed:
      return "closed";
    case RecorderState::Inactive:
    case RecorderState::Starting:
      return "inactive";
    case RecorderState::Recording:
    case RecorderState::Stopping:
    case RecorderState::Pausing:
      return "recording";
    case RecorderState::Paused:
      return "paused";
  }
  return "inactive";
}

}  // namespace velmora

#endif  // VELMORA_RECORDER_STATE_H_
