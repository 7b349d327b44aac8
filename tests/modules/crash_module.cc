// A worker that crashes where a crash report is hardest to make, for the crash tests of the
// platform. Commands {"type": T, "data": D}:
//   "chatter"     starts a thread that writes lines to standard output without pause, then logs
//                 "chattering" to the console once the first line is out (the console, since the
//                 messages are flooded)
//   "doubleFree"  frees one block twice on the worker thread; the allocator finds the second free
//                 with its arena locked and aborts there
//   "assert"      fails an assertion on the worker thread
#include <assert.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "ppapi/cpp/module.h"
#include "ppapi/cpp/var_dictionary.h"
#include "ppapi/utility/completion_callback_factory.h"
#include "worker_base_instance.h"

namespace {

// Above the allocator's per-thread cache and fast bins, whose double-free checks run without the
// arena lock; a block of this size is checked, and the abort raised, with the lock held.
constexpr size_t kLockedFreeSize = 4096;

std::atomic<bool> chatter_started{false};

void Chatter() {
  static const char kLine[] = "chatter chatter chatter\n";
  while (true) {
    if (::write(1, kLine, sizeof kLine - 1) > 0) chatter_started = true;
  }
}

// Kept where the compiler cannot see the two frees of the same block.
void* volatile kept_block = nullptr;
void* volatile neighbour = nullptr;

class CrashInstance : public WorkerBaseInstance {
 public:
  explicit CrashInstance(PP_Instance instance)
      : WorkerBaseInstance(instance, "crashTest:"), factory_(this) {}
  ~CrashInstance() override { worker_thread_.Join(); }

  bool Init(uint32_t argc, const char* argn[], const char* argv[]) override {
    WorkerBaseInstance::Init(argc, argn, argv);
    Log("ready");
    return true;
  }

  void HandleMessage(const pp::Var& message) override {
    const pp::VarDictionary dictionary(message);
    const std::string type = dictionary.Get("type").AsString();
    const pp::Var data = dictionary.Get("data");
    if (type == "chatter") {
      std::thread(Chatter).detach();
      while (!chatter_started) std::this_thread::yield();
      Log("chattering");
    } else if (type == "doubleFree") {
      OnWorker(&CrashInstance::DoubleFree);
    } else if (type == "assert") {
      OnWorker(&CrashInstance::Assert);
    } else {
      LogError("unknown message type");
    }
  }

 private:
  void OnWorker(void (CrashInstance::*method)(int32_t)) {
    worker_thread_.message_loop().PostWork(factory_.NewCallback(method));
  }

  void DoubleFree(int32_t) {
    kept_block = malloc(kLockedFreeSize);
    // Keeps the block from merging with the top of the heap, so the second free is a plain one.
    neighbour = malloc(64);
    free(kept_block);
    free(kept_block);
  }

  void Assert(int32_t) {
    const bool asked_to_fail = true;
    assert(!asked_to_fail);
  }

  pp::CompletionCallbackFactory<CrashInstance, pp::ThreadSafeThreadTraits> factory_;
};

class CrashModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance instance) override {
    return new CrashInstance(instance);
  }
};

}  // namespace

namespace pp {
Module* CreateModule() { return new CrashModule; }
}  // namespace pp
