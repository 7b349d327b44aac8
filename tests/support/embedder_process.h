// Runs a worker executable (or a test module) through the real embedder as a child process, with
// the test playing the page: it writes JSON lines to the child's standard input and reads the
// child's messages (standard output) and console lines (standard error) as they come.
#ifndef VELMORA_TESTS_SUPPORT_EMBEDDER_PROCESS_H_
#define VELMORA_TESTS_SUPPORT_EMBEDDER_PROCESS_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

namespace velmora_test {

class EmbedderProcess {
 public:
  // Starts `executable` with `args`; `env` entries ("NAME=VALUE") are added to (or replace in) the
  // test's own environment; `working_dir` empty keeps the test's. Throws std::runtime_error when
  // the process cannot be started.
  EmbedderProcess(const std::string& executable, const std::vector<std::string>& args = {},
                  const std::vector<std::string>& env = {}, const std::string& working_dir = "");
  // Closes the input, gives the child a few seconds to end, then kills it. A sanitizer report that
  // the child wrote to its log_path fails the running test, with the report.
  ~EmbedderProcess();
  EmbedderProcess(const EmbedderProcess&) = delete;
  EmbedderProcess& operator=(const EmbedderProcess&) = delete;

  // One line to the child's standard input (the newline is added).
  bool SendLine(const std::string& line);
  // One message, written as compact JSON.
  bool Send(const Json::Value& message);
  // {"type": type, "data": data}.
  bool SendCommand(const std::string& type,
                   const Json::Value& data = Json::Value(Json::objectValue));
  void CloseInput();

  // Every line the child wrote to standard output so far, and the same parsed (a line that is not
  // JSON appears as a null value).
  std::vector<std::string> OutputLines() const;
  std::vector<Json::Value> Messages() const;
  // The "data" of every message of `type` so far.
  std::vector<Json::Value> DataOfType(const std::string& type) const;
  std::vector<std::string> ConsoleLines() const;
  // The messages so far without the "tty" ones, and the "tty" text so far, joined.
  std::vector<Json::Value> Replies() const;
  std::string TtyText() const;
  // The console so far as one text, each line ending in a newline.
  std::string Console() const;

  // Index of the first message of `type` at or after `from`; -1 after `timeout_seconds`.
  int WaitForType(const std::string& type, size_t from = 0, double timeout_seconds = 30);
  // True once a console line contains `text`.
  bool WaitForConsole(const std::string& text, double timeout_seconds = 30);
  // True once the console text holds `text` at or after byte `from` (see Console).
  bool WaitForConsole(const std::string& text, size_t from, double timeout_seconds);
  // True once `done` holds for the messages so far.
  bool WaitFor(const std::function<bool(const std::vector<Json::Value>&)>& done,
               double timeout_seconds);
  // True once the replies (messages but "tty") number at least `count`.
  bool WaitForReplies(size_t count, double timeout_seconds);
  // True once standard output and standard error are closed (the child has ended).
  bool WaitForEnd(double timeout_seconds = 30);
  // The child's wait status (see waitpid) once it ends; -1 after `timeout_seconds`.
  int Wait(double timeout_seconds = 30);
  // True once the child ended, with its exit code in `code` (-1 when a signal ended it).
  bool WaitForExit(double timeout_seconds, int* code);
  void Signal(int signal_number);
  pid_t pid() const { return pid_; }

 private:
  void ReadLines(int fd, std::vector<std::string>* lines);

  std::string executable_;
  std::vector<std::string> sanitizer_logs_;  // the child's log_path of each sanitizer
  pid_t pid_ = -1;
  int input_fd_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> output_lines_;
  std::vector<std::string> console_lines_;
  int open_streams_ = 2;
  std::thread output_reader_;
  std::thread console_reader_;
};

// A FIFO at `path` with a writer that holds it open and writes only what the test gives it: a
// live source that delivers when the test says, or never.
class HeldFifo {
 public:
  explicit HeldFifo(const std::string& path);
  ~HeldFifo();
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;

  const std::string& path() const { return path_; }
  // Writes all of `bytes`; false when the FIFO could not be made or written.
  bool Write(const std::vector<uint8_t>& bytes);

 private:
  std::string path_;
  int fd_ = -1;
};

// {"type": type, "data": data}.
Json::Value Message(const std::string& type, const Json::Value& data);
// True when `message` is {"type": type, "data": data} exactly.
bool IsMessage(const Json::Value& message, const std::string& type, const Json::Value& data);

// True for a wait status of a normal exit with `code`.
bool ExitedWith(int status, int code);
// True for a wait status of a death by `signal_number`.
bool KilledBy(int status, int signal_number);

}  // namespace velmora_test

#endif  // VELMORA_TESTS_SUPPORT_EMBEDDER_PROCESS_H_
