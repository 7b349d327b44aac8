// The editing worker's instance: takes the page's "start" (a JSON edit configuration) and
// "cancel", runs the one edit of its life on the worker thread and reports its state.
//
// Made, initialised and destroyed by the platform on the main thread, where its messages arrive
// too. "start" and the whole run of the edit happen on the worker thread; "cancel" is handled at
// once on the main thread, which is free while the edit runs. The two threads share only the
// atomic state and the atomic cancel and closing requests; no lock.
#ifndef VELMORA_EDIT_INSTANCE_H_
#define VELMORA_EDIT_INSTANCE_H_

#include <atomic>
#include <cstdint>

#include "edit_job.h"
#include "edit_run_state.h"
#include "ppapi/cpp/core.h"
#include "ppapi/cpp/var.h"
#include "ppapi/cpp/var_dictionary.h"
#include "ppapi/utility/completion_callback_factory.h"
#include "thread_checker.h"
#include "worker_base_instance.h"

namespace velmora {

// The text that the "state" report carries for a state.
const char* EditStateText(EditState state);

class EditInstance : public WorkerBaseInstance {
 public:
  explicit EditInstance(PP_Instance instance);
  // Makes a running edit stop at its next step and keeps a queued "start" from beginning, then
  // joins the worker thread before the job goes.
  ~EditInstance() override;

  bool Init(uint32_t argc, const char* argn[], const char* argv[]) override;
  void HandleMessage(const pp::Var& message) override;

  // The "start" command, on the worker thread; runs the whole edit when it is accepted.
  void Start(int32_t result, const pp::VarDictionary& data);
  // The "cancel" command, on the main thread.
  void Cancel();

 private:
  // The page's input has ended (main thread): what it sent before is still answered, a "start"
  // already sent runs to its end, and then the instance may be ended.
  static void OnPageInputEnd(void* instance);
  // Queued behind every command the page sent, on the worker thread.
  void AnswerPageInputEnd(int32_t result);
  // Steps the edit until it is done or cancelled, with a report at most once a second.
  void Run();
  // A cancelled run's end: the output stays as far as it was written, and the page hears of it.
  void EndCancelled();
  void PostStatus();

  pp::CompletionCallbackFactory<EditInstance, pp::ThreadSafeThreadTraits> callback_factory_;
  EditJob job_;
  std::atomic<bool> cancel_requested_{false};
  EditRunState state_;
  pp::Core* core_ = nullptr;
  // Set by the destructor: the page is gone, so nothing more is started, run or answered.
  std::atomic<bool> closing_{false};
  // One for each side of the instance: its commands and the run of its edit.
  ThreadChecker main_thread_checker_;
  ThreadChecker worker_thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_EDIT_INSTANCE_H_
