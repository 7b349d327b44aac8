// The Pepper instance base of both workers. Its Init starts the POSIX layer, binds the standard
// streams to the devices the PS_STDIN / PS_STDOUT / PS_STDERR variables name, forwards everything
// written to the terminal device to the page as "tty" messages, mounts the two HTML5 file systems,
// arranges for crash reports to reach the page as "stack_trace" messages and starts the worker
// thread on which the derived classes run their commands.
//
// Owned by the platform, which constructs, initialises and destroys it on the main thread. The
// message and console helpers (PostMessage, PostError, Log, LogError) may be called on any thread;
// they keep no state and take no lock of their own.
#ifndef VELMORA_WORKER_BASE_INSTANCE_H_
#define VELMORA_WORKER_BASE_INSTANCE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ppapi/cpp/instance.h"
#include "ppapi/cpp/var.h"
#include "ppapi/cpp/var_dictionary.h"
#include "ppapi/utility/threading/simple_thread.h"

class WorkerBaseInstance : public pp::Instance {
 public:
  WorkerBaseInstance(PP_Instance instance, const std::string& log_prefix);
  // Joins the worker thread (a second join, by the thread's own destructor, does nothing).
  ~WorkerBaseInstance() override;

  // The start-up, in order: log, POSIX layer and streams, crash reports, worker thread. Nothing in
  // it fails Init: problems are reported and start-up goes on. Always true.
  bool Init(uint32_t argc, const char* argn[], const char* argv[]) override;

  // Posts the envelope {"type": type, "data": data}.
  void PostMessage(const std::string& type, const pp::Var& data);
  // LogError(message), then an "error" message with the text.
  void PostError(const std::string& message);
  // The same with ", pp_error: <code>" appended to the text.
  void PostError(const std::string& message, int32_t pp_error);
  // A console line at error level: the prefix directly followed by the message.
  void LogError(const std::string& message);
  // The same with ", pp_error: <code>" appended; nothing is posted.
  void LogError(const std::string& message, int32_t pp_error);
  // A console line at log level: the prefix directly followed by the message.
  void Log(const std::string& message);

  // The shape of every command from the page: a dictionary whose "type" is a string and whose
  // "data" is a dictionary. Anything else is logged to the console ("Got non-dict message",
  // "Invalid message format") and gives false.
  bool ReadCommand(const pp::Var& message, std::string* type, pp::VarDictionary* data);

  // One write to the terminal device becomes one "tty" message of exactly those bytes.
  ssize_t HandleTtyOutput(const char* buf, size_t count);
  // The terminal device's output handler; `user_data` is the instance.
  static ssize_t TtyOutputHandler(const char* buf, size_t count, void* user_data);

  void InitNaclIo();
  void InitStackTraces();
  // Posts {"type": "stack_trace", "data": json}. Runs in the crash handler, so it builds no var.
  void PostStackTrace(const char* json);

 protected:
  std::string log_prefix_;
  pp::SimpleThread worker_thread_;
};

// The callback given to the crash-report facility: hands the report to the instance that ran Init
// last, while it exists.
void StackTraceCallback(const char* json);

#endif  // VELMORA_WORKER_BASE_INSTANCE_H_
