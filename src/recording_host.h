// What every part of the recording needs of the instance that owns it: the recording's state, the
// recording clock, the worker thread's loop for its callbacks, and the page for error reports and
// console lines. Only the instance changes the state and answers the page's commands.
//
// Implemented by the recording instance, which outlives every part it hands this to. state, NowMs
// and the clock's recording time are for the worker thread; the clock's Now (the audio thread
// stamps its buffers with it), the page and the worker loop may be used from any thread.
#ifndef VELMORA_RECORDING_HOST_H_
#define VELMORA_RECORDING_HOST_H_

#include <cstdint>

#include "ppapi/cpp/completion_callback.h"
#include "recorder_state.h"
#include "recording_clock.h"
#include "worker_base_instance.h"

namespace velmora {

class RecordingHost {
 public:
  virtual RecorderState state() const = 0;
  virtual RecordingClock& clock() = 0;
  // The platform's time in ms, on the scale of the commands' arrival.
  virtual int64_t NowMs() = 0;
  // Error reports and console lines to the page (any thread).
  virtual WorkerBaseInstance& page() = 0;
  // Runs `callback` on the worker thread after `delay_ms` (any thread).
  virtual void PostToWorker(const pp::CompletionCallback& callback, int64_t delay_ms) = 0;

 protected:
  ~RecordingHost() = default;
};

}  // namespace velmora

#endif  // VELMORA_RECORDING_HOST_H_
