#include "worker_base_instance.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "error_handling/error_handling.h"
#include "nacl_io/nacl_io.h"
#include "ppapi/c/ppb_console.h"
#include "ppapi/cpp/instance_handle.h"
#include "ppapi/cpp/module.h"
#include "ppapi/cpp/var_dictionary.h"
#include "stand_in_hook/crash_message.h"

namespace {

// Calls the PostStackTrace of the instance that ran InitStackTraces last.
std::function<void(const char*)> stack_trace_handler;

// The stream bindings, the terminal handler and the crash callback are process-wide and outlive
// the instance that set them up. These name the instance they may still reach; its destructor
// clears them, so that a crash or a write to the terminal afterwards never reaches a destroyed
// instance.
std::atomic<WorkerBaseInstance*> stack_trace_instance{nullptr};
std::atomic<WorkerBaseInstance*> tty_instance{nullptr};
std::atomic<int> tty_descriptor{-1};

// Set on the crashing thread while the crash report is posted. Nothing there may allocate or wait
// on a lock (the crash may have come from inside the allocator, or from a thread holding a lock),
// so the report, and the terminal's text handed on before it, go out as they stand, without a
// var being built.
thread_local bool posting_crash_report = false;

// Makes `descriptor` refer to the file at `path`, closing the descriptor the open gave it. False
// when the file cannot be opened or bound, leaving `descriptor` as it was.
bool BindDescriptor(const char* path, int flags, int descriptor) {
  const int opened = open(path, flags);
  if (opened < 0) return false;
  if (opened == descriptor) return true;
  const bool bound = dup2(opened, descriptor) == descriptor;
  close(opened);
  return bound;
}

std::string WithCode(const std::string& message, int32_t pp_error) {
  return message + ", pp_error: " + std::to_string(pp_error);
}

}  // namespace

WorkerBaseInstance::WorkerBaseInstance(PP_Instance instance, const std::string& log_prefix)
    : pp::Instance(instance), log_prefix_(log_prefix), worker_thread_(pp::InstanceHandle(this)) {}

WorkerBaseInstance::~WorkerBaseInstance() {
  worker_thread_.Join();

  WorkerBaseInstance* self = this;
  stack_trace_instance.compare_exchange_strong(self, nullptr);
  self = this;
  if (tty_instance.compare_exchange_strong(self, nullptr)) {
    // Text still waiting in the streams belongs to this instance's page.
    fflush(stdout);
    fflush(stderr);
    tioc_nacl_output none = {nullptr, nullptr};
    ioctl(tty_descriptor.load(), TIOCNACLOUTPUT, &none);
  }
}

bool WorkerBaseInstance::Init(uint32_t argc, const char* argn[], const char* argv[]) {
  Log("initializing worker module\n");
  InitNaclIo();
  InitStackTraces();
  worker_thread_.Start();
  return true;
}

void WorkerBaseInstance::InitNaclIo() {
  nacl_io_init_ppapi(pp_instance(), pp::Module::Get()->get_browser_interface());

  setenv("PS_STDIN", "/dev/stdin", 0);
  setenv("PS_STDOUT", "/dev/tty", 0);
  setenv("PS_STDERR", "/dev/tty", 0);
  const struct {
    const char* variable;
    int flags;
    int descriptor;
  } streams[] = {
      {"PS_STDIN", O_RDONLY, STDIN_FILENO},
      {"PS_STDOUT", O_WRONLY, STDOUT_FILENO},
      {"PS_STDERR", O_WRONLY, STDERR_FILENO},
  };
  for (const auto& stream : streams) {
    // A stream whose device cannot be opened keeps what it was bound to.
    if (!BindDescriptor(getenv(stream.variable), stream.flags, stream.descriptor)) {
      LogError(std::string("Failed to bind ") + stream.variable + " to " + getenv(stream.variable));
    }
  }

  const int tty = open("/dev/tty", O_WRONLY);
  if (tty < 0) {
    LogError("Failed to open /dev/tty.");
  } else {
    tioc_nacl_output handler = {&WorkerBaseInstance::TtyOutputHandler, this};
    ioctl(tty, TIOCNACLOUTPUT, &handler);
    tty_descriptor.store(tty);
    tty_instance.store(this);
  }

  // A stream already written to keeps the buffer it had then, and for standard error that is one
  // byte, so setvbuf without a buffer of its own would pass each line on in pieces. These buffers
  // serve the streams for the rest of the process, past any one instance.
  static char stderr_buffer[BUFSIZ];
  static char stdout_buffer[BUFSIZ];
  fflush(stderr);
  fflush(stdout);
  setvbuf(stderr, stderr_buffer, _IOLBF, sizeof stderr_buffer);
  setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);

  const bool persistent =
      mount("", "/html5_persistent", "html5fs", 0, "type=PERSISTENT,expected_size=1048576") == 0;
  const bool temporary =
      mount("", "/html5_temporary", "html5fs", 0, "type=TEMPORARY,expected_size=1048576") == 0;
  if (!persistent && !temporary) {
    PostError("failed to mount any html5 filesystem");
  } else if (!persistent) {
    fprintf(stderr, "persistent html5 filesystem is not available\n");
  } else if (!temporary) {
    fprintf(stderr, "temporary html5 filesystem is not available\n");
  }
}

void WorkerBaseInstance::InitStackTraces() {
  stack_trace_handler = [this](const char* json) {
    if (stack_trace_instance.load() == this) PostStackTrace(json);
  };
  stack_trace_instance.store(this);
  EHRequestExceptionsJson(&StackTraceCallback);
  if (EHHanderInstalled()) {
    fprintf(stdout, "Stack traces are available.\n");
  } else {
    fprintf(stderr, "Stack traces NOT available.\n");
  }
}

void WorkerBaseInstance::PostMessage(const std::string& type, const pp::Var& data) {
  pp::VarDictionary message;
  message.Set("type", type);
  message.Set("data", data);
  pp::Instance::PostMessage(message);
}

void WorkerBaseInstance::PostError(const std::string& message) {
  LogError(message);
  PostMessage("error", pp::Var(message));
}

void WorkerBaseInstance::PostError(const std::string& message, int32_t pp_error) {
  PostError(WithCode(message, pp_error));
}

bool WorkerBaseInstance::ReadCommand(const pp::Var& message, std::string* type,
                                     pp::VarDictionary* data) {
  if (!message.is_dictionary()) {
    LogError("Got non-dict message");
    return false;
  }
  const pp::VarDictionary dictionary(message);
  const pp::Var type_var = dictionary.Get("type");
  const pp::Var data_var = dictionary.Get("data");
  if (!type_var.is_string() || !data_var.is_dictionary()) {
    LogError("Invalid message format");
    return false;
  }
  *type = type_var.AsString();
  *data = pp::VarDictionary(data_var);
  return true;
}

void WorkerBaseInstance::LogError(const std::string& message) {
  LogToConsole(PP_LOGLEVEL_ERROR, pp::Var(log_prefix_ + message));
}

void WorkerBaseInstance::LogError(const std::string& message, int32_t pp_error) {
  LogError(WithCode(message, pp_error));
}

void WorkerBaseInstance::Log(const std::string& message) {
  LogToConsole(PP_LOGLEVEL_LOG, pp::Var(log_prefix_ + message));
}

ssize_t WorkerBaseInstance::HandleTtyOutput(const char* buf, size_t count) {
  if (posting_crash_report) {
    stand_in_post_string_message_from_signal(pp_instance(), "tty", buf, count);
    return static_cast<ssize_t>(count);
  }
  PostMessage("tty", pp::Var(std::string(buf, count)));
  return static_cast<ssize_t>(count);
}

ssize_t WorkerBaseInstance::TtyOutputHandler(const char* buf, size_t count, void* user_data) {
  return static_cast<WorkerBaseInstance*>(user_data)->HandleTtyOutput(buf, count);
}

void WorkerBaseInstance::PostStackTrace(const char* json) {
  // Called from the crash handler: the envelope {"type": "stack_trace", "data": json}, written
  // without a dictionary.
  stand_in_post_string_message_from_signal(pp_instance(), "stack_trace", json, strlen(json));
}

void StackTraceCallback(const char* json) {
  posting_crash_report = true;
  if (stack_trace_handler) stack_trace_handler(json);
  posting_crash_report = false;
}
