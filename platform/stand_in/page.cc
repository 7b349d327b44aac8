/*
 * Keeps the page of every instance in one atomic pointer that any posting thread reads without a
 * lock. RecordingPage installs itself on construction and puts back the previous page on
 * destruction, so nested recording pages must be destroyed in reverse order. Messages and console
 * lines are appended under one mutex and each append wakes the condition variable, so the waits
 * re-run their predicate over everything received so far.
 */
#include "stand_in/page.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "ppapi/cpp/var_dictionary.h"
#include "stand_in/terminal.h"

namespace stand_in {
namespace {

// Holds no ownership: the installed page must outlive every caller.
std::atomic<Page*> the_page{nullptr};

bool IsOfType(const pp::Var& message, const std::string& type) {
  if (!message.is_dictionary()) return false;
  const pp::Var value = pp::VarDictionary(message).Get("type");
  return value.is_string() && value.AsString() == type;
}

std::chrono::steady_clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

void SetPage(Page* page) { the_page.store(page); }

Page* GetPage() { return the_page.load(); }

// Handles start at 1 and rise by one per call across all threads.
PP_Instance NewInstanceHandle() {
  static std::atomic<PP_Instance> next{1};
  return next.fetch_add(1);
}

// The previous page is read before this one is installed, so the destructor restores it.
RecordingPage::RecordingPage() : previous_(GetPage()) { SetPage(this); }

RecordingPage::~RecordingPage() { SetPage(previous_); }

void RecordingPage::OnMessage(PP_Instance instance, const pp::Var& message) {
  if (echo_tty_ && IsOfType(message, "tty")) {
    const std::string text = pp::VarDictionary(message).Get("data").AsString();
    // Writes to the original standard error, so a worker holding the current streams does not
    // swallow the echo.
    if (::write(OriginalStandardError(), text.data(), text.size()) < 0) {
      // The echo is a courtesy to the person reading the test log; the message is kept anyway.
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }
  // Notified after the lock is released so woken waiters need not block on it.
  changed_.notify_all();
}

void RecordingPage::OnConsole(PP_Instance instance, PP_LogLevel level, const pp::Var& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A non-string value is kept as its debug string.
    console_.push_back({level, value.is_string() ? value.AsString() : value.DebugString()});
  }
  changed_.notify_all();
}

std::vector<pp::Var> RecordingPage::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<RecordingPage::ConsoleLine> RecordingPage::console() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return console_;
}

std::vector<pp::Var> RecordingPage::DataOfType(const std::string& type) const {
  std::vector<pp::Var> data;
  // Filters a copy taken under the lock, so the scan itself holds no lock.
  for (const pp::Var& message : messages()) {
    if (IsOfType(message, type)) data.push_back(pp::VarDictionary(message).Get("data"));
  }
  return data;
}

std::string RecordingPage::TtyText() const {
  std::string text;
  for (const pp::Var& data : DataOfType("tty")) text += data.AsString();
  return text;
}

int RecordingPage::WaitForType(const std::string& type, size_t from, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  int found = -1;
  // With messages tty, tty, done and `from` 1, waiting for "done" returns 2; the scan restarts at
  // `from` on every wakeup.
  changed_.wait_for(lock, Seconds(timeout_seconds), [&] {
    for (size_t i = from; i < messages_.size(); ++i) {
      if (IsOfType(messages_[i], type)) {
        found = static_cast<int>(i);
        return true;
      }
    }
    return false;
  });
  return found;
}

bool RecordingPage::WaitFor(const std::function<bool(const std::vector<pp::Var>&)>& done,
                            double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // `done` runs with the mutex held, so it must not call this page's accessors.
  return changed_.wait_for(lock, Seconds(timeout_seconds), [&] { return done(messages_); });
}

// Clears without notifying; indices for WaitForType start again at 0.
void RecordingPage::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
  console_.clear();
}

}  // namespace stand_in
