// A recording host for one part of the recording tested alone, in place of the recording instance:
// a worker instance of its own (its page and its worker thread), the recording clock on the
// platform's clock (the manual one in a test), and the state "inactive". What a part posts to
// the worker runs on that thread, and RunOnWorker runs a test's step there as well, so that the
// part sees the one thread it is made for, as in the recording.
//
// Make it after the test's ManualClock and RecordingPage, and a part after it. Destroy the part
// before the host: the host's destructor joins the worker thread.
#ifndef VELMORA_TEST_PART_HOST_H_
#define VELMORA_TEST_PART_HOST_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "recorder_state.h"
#include "recording_clock.h"
#include "recording_host.h"
#include "worker_base_instance.h"

namespace velmora_test {

class PartHost : public ::WorkerBaseInstance, public velmora::RecordingHost {
 public:
  PartHost();
  ~PartHost() override;

  // Runs `step` on the worker thread and returns once it has run.
  void RunOnWorker(const std::function<void()>& step);
  // Stops the worker thread: what the part does from now on is the owner's destruction.
  void JoinWorker() { worker_thread_.Join(); }

  // RecordingHost.
  velmora::RecorderState state() const override { return velmora::RecorderState::Inactive; }
  velmora::RecordingClock& clock() override { return *clock_; }
  int64_t NowMs() override;
  ::WorkerBaseInstance& page() override { return *this; }
  void PostToWorker(const pp::CompletionCallback& callback, int64_t delay_ms) override;

 private:
  std::unique_ptr<velmora::RecordingClock> clock_;
};

}  // namespace velmora_test

#endif  // VELMORA_TEST_PART_HOST_H_
