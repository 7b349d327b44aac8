// What the recording's paths need of the instance that owns them: the recorder's state, the
// recording clock, the worker thread's loop for their callbacks, and the page for messages.
//
// Implemented by the recording instance, which outlives every path it hands this to. state,
// SetState, NowMs and the clock's recording time are for the worker thread; the clock's Now, the
// page's messages and the worker loop may be used from any thread.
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
  // Reports the change to the page; entering "recording" starts the status timer.
  virtual void SetState(RecorderState state) = 0;
  virtual RecordingClock& clock() = 0;
  // The platform's time in ms, on the scale of the commands' arrival.
  virtual int64_t NowMs() = 0;
  // Messages and console lines to the page (any thread).
  virtual WorkerBaseInstance& page() = 0;
  // Runs `callback` on the worker thread after `delay_ms` (any thread).
  virtual void PostToWorker(const pp::CompletionCallback& callback, int64_t delay_ms) = 0;

 protected:
  ~RecordingHost() = default;
};

}  // namespace velmora

#endif  // VELMORA_RECORDING_HOST_H_
