// The page's side of the instances: where their posted messages and console lines go. The embedder
// installs a page that writes JSON Lines; a unit test installs a `RecordingPage` and reads what the
// instance sent. Embedder and test side only.
#ifndef STAND_IN_PAGE_H_
#define STAND_IN_PAGE_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ppapi/c/pp_instance.h"
#include "ppapi/c/ppb_console.h"
#include "ppapi/cpp/var.h"

namespace stand_in {

// Called on whatever thread posts or logs.
class Page {
 public:
  virtual ~Page() = default;
  virtual void OnMessage(PP_Instance instance, const pp::Var& message) = 0;
  virtual void OnConsole(PP_Instance instance, PP_LogLevel level, const pp::Var& value) = 0;
  // The message {"type": type, "data": the `size` bytes at `data` as a string}, posted from a crash
  // handler on the crashing thread: it must neither allocate nor wait on a lock.
  virtual void OnStringMessageFromSignal(PP_Instance instance, const char* type, const char* data,
                                         size_t size) = 0;
};

// Installs the page of every instance (null: messages and console lines are dropped). A page must
// outlive the instances that post to it.
void SetPage(Page* page);
Page* GetPage();

// A fresh handle for an instance about to be created.
PP_Instance NewInstanceHandle();

// How long a test page waits for a message by default: long enough for a sanitizer build on a
// busy machine, since only a message that never comes should end the wait.
constexpr double kPageWaitSeconds = 60;

// A page for tests: keeps every message and console line and lets the test wait for them (in real
// time, since the instance's threads run freely). It echoes "tty" text to the process's original
// standard error so that output of the test itself stays visible while a worker holds the streams.
class RecordingPage : public Page {
 public:
  struct ConsoleLine {
    PP_LogLevel level;
    std::string text;
  };

  // Becomes the page; the previous page is put back by the destructor.
  RecordingPage();
  ~RecordingPage() override;
  RecordingPage(const RecordingPage&) = delete;
  RecordingPage& operator=(const RecordingPage&) = delete;

  void OnMessage(PP_Instance instance, const pp::Var& message) override;
  void OnConsole(PP_Instance instance, PP_LogLevel level, const pp::Var& value) override;
  // Kept as OnMessage keeps any other message: a test calls the crash callback itself, outside
  // any signal handler.
  void OnStringMessageFromSignal(PP_Instance instance, const char* type, const char* data,
                                 size_t size) override;

  std::vector<pp::Var> messages() const;
  std::vector<ConsoleLine> console() const;
  // The "data" of every {"type": type, "data": ...} message so far, in order.
  std::vector<pp::Var> DataOfType(const std::string& type) const;
  // The "tty" data so far, joined.
  std::string TtyText() const;
  // Waits until a message of `type` has arrived at or after index `from`; its index, or -1 after
  // `timeout_seconds`.
  int WaitForType(const std::string& type, size_t from = 0,
                  double timeout_seconds = kPageWaitSeconds);
  // Waits until `done` holds for the messages so far; false after `timeout_seconds`.
  bool WaitFor(const std::function<bool(const std::vector<pp::Var>&)>& done,
               double timeout_seconds = kPageWaitSeconds);
  void Clear();
  void set_echo_tty(bool echo) { echo_tty_ = echo; }

 private:
  Page* previous_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pp::Var> messages_;
  std::vector<ConsoleLine> console_;
  bool echo_tty_ = true;
};

}  // namespace stand_in

#endif  // STAND_IN_PAGE_H_
