/*
 * Builds its worker instance under the "part:" prefix, makes the recording clock on the module's
 * core, and hands work to the worker thread's message loop; RunOnWorker blocks the calling thread
 * until the step it posted has run there.
 */
#include "support/part_host.h"

#include <future>
#include <utility>

#include "ppapi/cpp/module.h"
#include "stand_in/page.h"

namespace velmora_test {

namespace {

constexpr char kPrefix[] = "part:";

struct Step {
  std::function<void()> run;
  std::promise<void> done;
};

// Runs on the worker thread; the promise is set only after the step returns, which is what
// releases the wait in RunOnWorker.
void RunStep(void* user_data, int32_t) {
  Step* step = static_cast<Step*>(user_data);
  step->run();
  step->done.set_value();
}

}  // namespace

PartHost::PartHost() : ::WorkerBaseInstance(stand_in::NewInstanceHandle(), kPrefix) {
  const char* none[] = {nullptr};
  Init(0, none, none);
  clock_ = std::make_unique<velmora::RecordingClock>(pp::Module::Get()->core());
}

PartHost::~PartHost() { worker_thread_.Join(); }

void PartHost::RunOnWorker(const std::function<void()>& step) {
  // The posted step lives on this stack frame, so waiting on the future keeps it alive until
  // RunStep has finished with it.
  Step posted{step, {}};
  std::future<void> done = posted.done.get_future();
  worker_thread_.message_loop().PostWork(pp::CompletionCallback(&RunStep, &posted), 0);
  done.wait();
}

int64_t PartHost::NowMs() { return clock_->Now(); }

void PartHost::PostToWorker(const pp::CompletionCallback& callback, int64_t delay_ms) {
  worker_thread_.message_loop().PostWork(callback, delay_ms);
}

}  // namespace velmora_test
