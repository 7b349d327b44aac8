// A small worker for the platform's end-to-end tests: a WorkerBaseInstance that answers simple
// commands, so that the embedder, the terminal forwarding, the mounts and the crash reports can be
// driven from outside. Commands {"type": T, "data": D}:
//   "echo"       posts {"type": "echo", "data": D} from the main thread
//   "describe"   posts {"type": "describe", "data": <D's kinds and values as text>}
//   "print"      on the worker thread writes the string D to standard output, flushes, and then
//                posts {"type": "printed", "data": D}
//   "printErr"   the same on standard error, then "printedErr"
//   "write"      on the worker thread writes the string D to standard output in one write call
//                (below the C library's buffering), then posts {"type": "written", "data": D}
//   "log", "logError"  console lines with D
//   "postError"  PostError(D["message"], D["code"]) (without a code when D has none)
//   "assert"     fails an assertion on the worker thread
//   "segv"       raises SIGSEGV on the worker thread
#include <assert.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "ppapi/cpp/module.h"
#include "ppapi/cpp/var_array.h"
#include "ppapi/cpp/var_dictionary.h"
#include "ppapi/utility/completion_callback_factory.h"
#include "worker_base_instance.h"

namespace {

std::string Describe(const pp::Var& var) {
  switch (var.type()) {
    case pp::Var::Type::kUndefined:
      return "undefined";
    case pp::Var::Type::kNull:
      return "null";
    case pp::Var::Type::kBool:
      return var.AsBool() ? "bool:true" : "bool:false";
    case pp::Var::Type::kInt:
      return "int:" + std::to_string(var.AsInt());
    case pp::Var::Type::kDouble: {
      char text[32];
      snprintf(text, sizeof text, "double:%.17g", var.AsDouble());
      return text;
    }
    case pp::Var::Type::kString:
      return "string:" + var.AsString();
    case pp::Var::Type::kResource:
      return "resource";
    case pp::Var::Type::kArray: {
      const pp::VarArray array(var);
      std::string text = "[";
      for (uint32_t i = 0; i < array.GetLength(); ++i) {
        if (i) text += ",";
        text += Describe(array.Get(i));
      }
      return text + "]";
    }
    case pp::Var::Type::kDictionary: {
      const pp::VarDictionary dictionary(var);
      const pp::VarArray keys = dictionary.GetKeys();
      std::string text = "{";
      for (uint32_t i = 0; i < keys.GetLength(); ++i) {
        if (i) text += ",";
        text += keys.Get(i).AsString() + "=" + Describe(dictionary.Get(keys.Get(i)));
      }
      return text + "}";
    }
  }
  return "?";
}

class EchoInstance : public WorkerBaseInstance {
 public:
  explicit EchoInstance(PP_Instance instance)
      : WorkerBaseInstance(instance, "echoTest:"), factory_(this) {}
  ~EchoInstance() override { worker_thread_.Join(); }

  bool Init(uint32_t argc, const char* argn[], const char* argv[]) override {
    WorkerBaseInstance::Init(argc, argn, argv);
    Log("ready");
    return true;
  }

  void HandleMessage(const pp::Var& message) override {
    const pp::VarDictionary dictionary(message);
    const std::string type = dictionary.Get("type").AsString();
    const pp::Var data = dictionary.Get("data");
    if (type == "echo") {
      PostMessage("echo", data);
    } else if (type == "describe") {
      PostMessage("describe", pp::Var(Describe(data)));
    } else if (type == "print") {
      OnWorker(&EchoInstance::Print, data);
    } else if (type == "printErr") {
      OnWorker(&EchoInstance::PrintErr, data);
    } else if (type == "write") {
      OnWorker(&EchoInstance::Write, data);
    } else if (type == "log") {
      Log(data.AsString());
    } else if (type == "logError") {
      LogError(data.AsString());
    } else if (type == "postError") {
      const pp::VarDictionary details(data);
      if (details.HasKey("code")) {
        PostError(details.Get("message").AsString(), details.Get("code").AsInt());
      } else {
        PostError(details.Get("message").AsString());
      }
    } else if (type == "assert") {
      OnWorker(&EchoInstance::Assert, data);
    } else if (type == "segv") {
      OnWorker(&EchoInstance::Segv, data);
    } else {
      LogError("unknown message type");
    }
  }

 private:
  void OnWorker(void (EchoInstance::*method)(int32_t, const pp::Var&), const pp::Var& data) {
    worker_thread_.message_loop().PostWork(factory_.NewCallback(method, data));
  }

  void Print(int32_t, const pp::Var& data) {
    const std::string text = data.AsString();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    PostMessage("printed", data);
  }

  void PrintErr(int32_t, const pp::Var& data) {
    const std::string text = data.AsString();
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
    PostMessage("printedErr", data);
  }

  void Write(int32_t, const pp::Var& data) {
    const std::string text = data.AsString();
    if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      LogError("short write");
    }
    PostMessage("written", data);
  }

  void Assert(int32_t, const pp::Var& data) {
    const bool asked_to_fail = true;
    assert(!asked_to_fail);
  }

  void Segv(int32_t, const pp::Var& data) { raise(SIGSEGV); }

  pp::CompletionCallbackFactory<EchoInstance, pp::ThreadSafeThreadTraits> factory_;
};

class EchoModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance instance) override { return new EchoInstance(instance); }
};

}  // namespace

namespace pp {
Module* CreateModule() { return new EchoModule; }
}  // namespace pp
