#include "edit_instance.h"

#include <string>

#include "edit_config.h"
#include "edit_config_parser.h"
#include "ppapi/cpp/module.h"
#include "stand_in_hook/page_input.h"

namespace velmora {

const char* EditStateText(EditState state) {
  switch (state) {
    case EditState::Inactive:
      return "inactive";
    case EditState::Started:
      return "started";
    case EditState::Cancelled:
      return "cancelled";
    case EditState::Done:
      return "done";
  }
  return "inactive";
}

EditInstance::EditInstance(PP_Instance instance)
    : WorkerBaseInstance(instance, "velmoraEdit:"), callback_factory_(this) {}

EditInstance::~EditInstance() {
  stand_in_finish_before_input_end(pp_instance(), nullptr, nullptr);
  // The run loop and a "start" still in the queue look at this flag; the cancel request would not
  // do, since a start that is being prepared clears it.
  closing_ = true;
  worker_thread_.Join();
}

bool EditInstance::Init(uint32_t argc, const char* argn[], const char* argv[]) {
  VELMORA_DCHECK_THREAD(main_thread_checker_);
  WorkerBaseInstance::Init(argc, argn, argv);
  core_ = pp::Module::Get()->core();
  // A page that closes its side after "start" still waits for the edit's outcome and its file.
  stand_in_finish_before_input_end(pp_instance(), &EditInstance::OnPageInputEnd, this);
  return true;
}

void EditInstance::OnPageInputEnd(void* instance) {
  EditInstance* self = static_cast<EditInstance*>(instance);
  VELMORA_DCHECK_THREAD(self->main_thread_checker_);
  self->worker_thread_.message_loop().PostWork(
      self->callback_factory_.NewCallback(&EditInstance::AnswerPageInputEnd), 0);
}

void EditInstance::AnswerPageInputEnd(int32_t /*result*/) {
  VELMORA_DCHECK_THREAD(worker_thread_checker_);
  stand_in_page_input_answered(pp_instance());
}

void EditInstance::HandleMessage(const pp::Var& message) {
  VELMORA_DCHECK_THREAD(main_thread_checker_);
  std::string command;
  pp::VarDictionary data;
  if (!ReadCommand(message, &command, &data)) return;
  if (command == "start") {
    worker_thread_.message_loop().PostWork(
        callback_factory_.NewCallback(&EditInstance::Start, data), 0);
  } else if (command == "cancel") {
    Cancel();
  } else {
    LogError("unknown message type");
  }
}

void EditInstance::Cancel() {
  VELMORA_DCHECK_THREAD(main_thread_checker_);
  // The state is moved on before the request is set, so a start can never clear a request meant
  // for its run; and in one step, so that a run which has just ended done stays done.
  if (state_.End(EditState::Cancelled)) {
    cancel_requested_ = true;
    return;
  }
  PostError("cannot cancel while not started");
}

void EditInstance::Start(int32_t /*result*/, const pp::VarDictionary& data) {
  VELMORA_DCHECK_THREAD(worker_thread_checker_);
  if (closing_) return;
  if (state_.get() != EditState::Inactive) {
    PostError("cannot start while not inactive");
    return;
  }

  const std::string text = data.Get("config").AsString();
  EditConfig config;
  if (!ParseEditConfig(text, &config)) {
    PostMessage("start", pp::Var("parsing edit config failed"));
    return;
  }
  job_.config_ = config;

  if (job_.Build() < 0) {
    PostMessage("start", pp::Var("failed to initialize filtering"));
    return;
  }

  cancel_requested_ = false;
  state_.Start();
  PostMessage("start", pp::Var(false));
  Run();
}

void EditInstance::Run() {
  // Seconds between two reports while the edit runs.
  constexpr double kReportInterval = 1.0;
  double last = core_->GetTimeTicks();
  while (true) {
    if (job_.IsDone()) {
      // A "cancel" that came after the last step and before this end has been told that the edit
      // stops: it is answered as one.
      if (!state_.End(EditState::Done)) {
        EndCancelled();
        return;
      }
      PostStatus();
      return;
    }
    if (job_.Step() < 0) PostError("edit_failed");
    if (cancel_requested_) {
      EndCancelled();
      return;
    }
    if (closing_) return;
    const double now = core_->GetTimeTicks();
    if (now - last > kReportInterval) {
      last = now;
      PostStatus();
    }
  }
}

void EditInstance::EndCancelled() {
  // A cancelled edit leaves no half-written output, and an earlier file at its path as it was.
  job_.Abandon();
  PostMessage("cancel", pp::Var(false));
}

void EditInstance::PostStatus() {
  const EditState current = state_.get();
  pp::VarDictionary status;
  status.Set("state", pp::Var(EditStateText(current)));
  if (current == EditState::Started) {
    status.Set("progressMs", pp::Var(static_cast<double>(job_.ProgressMs())));
    status.Set("totalMs", pp::Var(static_cast<double>(job_.TotalMs())));
  }
  PostMessage("state", status);
}

}  // namespace velmora
