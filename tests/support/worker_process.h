// Runs a worker executable as a child process and plays the page over its JSON Lines protocol:
// messages go to its standard input, its standard output is read as messages, its standard error
// as console lines. Reader threads collect both; the test waits for what it expects with a
// timeout, so a worker that hangs fails the test instead of holding it.
#ifndef VELMORA_TESTS_SUPPORT_WORKER_PROCESS_H_
#define VELMORA_TESTS_SUPPORT_WORKER_PROCESS_H_

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

namespace velmora_test {

class WorkerProcess {
 public:
  // Starts `executable` with `args`. started() tells whether it runs.
  WorkerProcess(const std::string& executable, const std::vector<std::string>& args);
  // Closes the input, gives the worker a few seconds to end and kills it otherwise.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Writes one message (compact JSON, one line). False when the input is closed or broken.
  bool Send(const Json::Value& message);
  // Writes one raw line as given (a newline is added).
  bool SendLine(const std::string& line);
  // The end of input: the page has gone.
  void CloseInput();

  // Every message so far, in order.
  std::vector<Json::Value> Messages() const;
  // The messages so far without the "tty" ones.
  std::vector<Json::Value> Replies() const;
  // The "tty" text so far, joined.
  std::string TtyText() const;
  // The console (standard error) so far.
  std::string Console() const;

  // Waits until `done` holds for the messages so far; false after `timeout_seconds`.
  bool WaitFor(const std::function<bool(const std::vector<Json::Value>&)>& done,
               double timeout_seconds);
  // Waits until the replies (messages without "tty") number at least `count`; false on timeout.
  bool WaitForReplies(size_t count, double timeout_seconds);
  // Waits until the console holds `text` at or after byte `from`; false on timeout.
  bool WaitForConsole(const std::string& text, size_t from, double timeout_seconds);

  // Waits for the process to end. True with its exit status (or -1 when a signal ended it);
  // false when it still runs after `timeout_seconds`.
  bool WaitForExit(double timeout_seconds, int* status);

 private:
  void ReadMessages(int fd);
  void ReadConsole(int fd);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  bool exited_ = false;
  int exit_status_ = -1;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> messages_;
  std::string console_;
};

// {"type": type, "data": data}.
Json::Value Message(const std::string& type, const Json::Value& data);
// True when `message` is {"type": type, "data": data} exactly.
bool IsMessage(const Json::Value& message, const std::string& type, const Json::Value& data);

}  // namespace velmora_test

#endif  // VELMORA_TESTS_SUPPORT_WORKER_PROCESS_H_
