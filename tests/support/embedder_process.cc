/*
 * Starts the child with three pipes, then two reader threads split its standard output and
 * standard error into lines under one mutex and wake every waiter through one condition variable
 * on each line and at each stream's end. The Wait methods block on that variable until their test
 * holds or both streams have closed, and lines are parsed as JSON only when asked for, never
 * stored parsed. The child is reaped by polling waitpid. The destructor closes input, reaps or
 * kills, joins both readers and only then scans the console and the sanitizer log files for
 * reports.
 */
#include "support/embedder_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/media_fixture.h"

extern char** environ;

namespace velmora_test {
namespace {

// How long the destructor waits for the child, first after closing its input and again after
// SIGKILL.
constexpr double kGraceSeconds = 10;

// Converts fractional seconds for wait_for and for deadlines: 0.5 becomes half a second of
// steady_clock ticks rather than being truncated to zero.
std::chrono::steady_clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// A line that fails to parse becomes a null Json::Value, which is how non-JSON output shows up in
// Messages and why it never matches IsOfType.
Json::Value ParseLine(const std::string& line) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors)) return Json::Value();
  return value;
}

// The log_path in a sanitizer's options ("a=1:log_path=/x b=2"); the last one counts, as in the
// sanitizers' own reading. Empty when reports go to standard error.
std::string LogPathOf(const std::string& options) {
  // Each step takes the text up to the next separator as one flag, and the compare of 9 characters
  // matches only flags that begin with log_path=, so a later flag of that kind overwrites an
  // earlier one.
  std::string path;
  size_t start = 0;
  while (start < options.size()) {
    size_t end = options.find_first_of(": \t\n", start);
    if (end == std::string::npos) end = options.size();
    const std::string flag = options.substr(start, end - start);
    if (flag.compare(0, 9, "log_path=") == 0) path = flag.substr(9);
    start = end + 1;
  }
  return path;
}

// Gives an empty string when the file cannot be opened, so a sanitizer log that was never written
// adds nothing to the report.
std::string ReadWhole(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The shape is checked first, so a null value from ParseLine or a message whose type is not a
// string counts as having no type instead of reaching asString.
bool IsOfType(const Json::Value& message, const std::string& type) {
  return message.isObject() && message["type"].isString() && message["type"].asString() == type;
}

}  // namespace

EmbedderProcess::EmbedderProcess(const std::string& executable,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::string>& env,
                                 const std::string& working_dir) {
  // Each pipe is close-on-exec, so the child keeps only the copies made onto 0, 1 and 2 (dup2
  // clears the flag on the copy), and the parent's pipe ends do not pass into the executed
  // program.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text = {executable};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  // Each inherited entry whose name is overridden in `env` is dropped and all of `env` is appended
  // afterwards, so passing TSAN_OPTIONS=log_path=/tmp/t replaces the test's own TSAN_OPTIONS
  // instead of adding a second one.
  for (char** entry = environ; *entry; ++entry) {
    const std::string item = *entry;
    const std::string name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const std::string& extra : env) replaced |= extra.substr(0, extra.find('=')) == name;
    if (!replaced) env_text.push_back(item);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  // Records from the final environment where each sanitizer will write, so the destructor can read
  // <path>.<pid>; a log_path of stderr or stdout puts the report among the console lines instead.
  for (const std::string& item : env_text) {
    for (const char* name : {"ASAN_OPTIONS=", "TSAN_OPTIONS=", "UBSAN_OPTIONS="}) {
      if (item.compare(0, strlen(name), name) != 0) continue;
      const std::string path = LogPathOf(item.substr(strlen(name)));
      if (!path.empty() && path != "stderr" && path != "stdout") sanitizer_logs_.push_back(path);
    }
  }
  executable_ = executable;
  // The pointer arrays are built before fork, so the child, forked from a process that may already
  // run reader threads, calls only dup2, chdir, execve and _exit; they point into argv_text and
  // env_text, which outlive execve.
  std::vector<char*> argv_ptrs, env_ptrs;
  for (auto& text : argv_text) argv_ptrs.push_back(&text[0]);
  argv_ptrs.push_back(nullptr);
  for (auto& text : env_text) env_ptrs.push_back(&text[0]);
  env_ptrs.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Exit code 126 means the working directory could not be entered and 127 that execve failed,
  // both before any of the executable's code ran.
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    execve(executable.c_str(), argv_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  // The parent closes the child's ends so that the readers see end of file once every process
  // holding the write ends of the output pipes has exited.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_fd_ = in[1];
  // Both readers share mutex_ and changed_; each lowers open_streams_ from its starting 2 when its
  // stream ends.
  output_reader_ = std::thread(&EmbedderProcess::ReadLines, this, out[0], &output_lines_);
  console_reader_ = std::thread(&EmbedderProcess::ReadLines, this, err[0], &console_lines_);
}

EmbedderProcess::~EmbedderProcess() {
  // Closing input first lets a child that reads standard input until end of file finish on its own
  // before it is killed.
  CloseInput();
  if (Wait(kGraceSeconds) == -1) {
    Signal(SIGKILL);
    Wait(kGraceSeconds);
  }
  // The joins come before console_lines_ is read, so the scan below sees every line the child
  // wrote; they return once both pipes have closed.
  output_reader_.join();
  console_reader_.join();
  // A sanitizer's report goes to <log_path>.<pid>, or to standard error among the console lines.
  std::string report;
  for (const std::string& log : sanitizer_logs_)
    report += ReadWhole(log + "." + std::to_string(pid_));
  // Reports that went to standard error are found by their marker lines only; a line is copied
  // into the report when it holds one of the three markers.
  for (const std::string& line : console_lines_) {
    for (const char* mark :
         {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
      if (line.find(mark) != std::string::npos) report += line + "\n";
    }
  }
  // ReportFailure goes through the reporter set with SetFailureReporter, so a report found only at
  // shutdown still fails the test that owned the process.
  if (!report.empty()) {
    ReportFailure(executable_ + " (pid " + std::to_string(pid_) + ") reported:\n" + report);
  }
}

// Runs on its own thread per stream until read returns end of file or an error other than EINTR;
// bytes wait in `pending` until a newline, so a line split across reads arrives whole.
void EmbedderProcess::ReadLines(int fd, std::vector<std::string>* lines) {
  std::string pending;
  char chunk[4096];
  while (true) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<size_t>(got));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each line is stored and announced on its own, so a waiter can return as soon as the line
        // it needs arrives, before the rest of the chunk is split.
        lines->push_back(pending.substr(0, newline));
      }
      changed_.notify_all();
      pending.erase(0, newline + 1);
    }
  }
  // A final line without a newline is still kept, and lowering open_streams_ with a notify lets
  // every waiter stop once both streams are done instead of sleeping out its timeout.
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pending.empty()) lines->push_back(pending);
  --open_streams_;
  changed_.notify_all();
}

bool EmbedderProcess::SendLine(const std::string& line) {
  // Returns false once CloseInput has run or when write fails; partial writes are continued until
  // the whole line with its newline is sent.
  if (input_fd_ < 0) return false;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(input_fd_, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

bool EmbedderProcess::Send(const Json::Value& message) {
  Json::StreamWriterBuilder builder;
  // Empty indentation makes the writer put the whole message on one line, as one line per message
  // needs.
  builder["indentation"] = "";
  return SendLine(Json::writeString(builder, message));
}

bool EmbedderProcess::SendCommand(const std::string& type, const Json::Value& data) {
  Json::Value message(Json::objectValue);
  message["type"] = type;
  message["data"] = data;
  return Send(message);
}

void EmbedderProcess::CloseInput() {
  // Calling it again does nothing, because input_fd_ is set to -1.
  if (input_fd_ >= 0) close(input_fd_);
  input_fd_ = -1;
}

std::vector<std::string> EmbedderProcess::OutputLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_lines_;
}

std::vector<Json::Value> EmbedderProcess::Messages() const {
  std::vector<Json::Value> messages;
  // Every line is parsed again on each call; a non-JSON line gives a null entry, so indices match
  // OutputLines.
  for (const std::string& line : OutputLines()) messages.push_back(ParseLine(line));
  return messages;
}

std::vector<Json::Value> EmbedderProcess::DataOfType(const std::string& type) const {
  std::vector<Json::Value> data;
  for (const Json::Value& message : Messages()) {
    if (IsOfType(message, type)) data.push_back(message["data"]);
  }
  return data;
}

std::vector<std::string> EmbedderProcess::ConsoleLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return console_lines_;
}

std::vector<Json::Value> EmbedderProcess::Replies() const {
  std::vector<Json::Value> replies;
  for (const Json::Value& message : Messages()) {
    // Everything but "tty" counts as a reply, including the null entries of non-JSON lines.
    if (!IsOfType(message, "tty")) replies.push_back(message);
  }
  return replies;
}

std::string EmbedderProcess::TtyText() const {
  std::string text;
  for (const Json::Value& data : DataOfType("tty")) text += data.asString();
  return text;
}

std::string EmbedderProcess::Console() const {
  std::string text;
  for (const std::string& line : ConsoleLines()) text += line + "\n";
  return text;
}

// The console text is rebuilt in the same form as Console on each wake-up, so `from` can be the
// length of an earlier Console() to look only at newer output.
bool EmbedderProcess::WaitForConsole(const std::string& text, size_t from, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool found = false;
  // wait_for with a predicate checks it once before sleeping, so text already present returns at
  // once, and the open_streams_ test ends the wait early when the child has closed both streams.
  changed_.wait_for(lock, Seconds(timeout_seconds), [&] {
    std::string console;
    for (const std::string& line : console_lines_) console += line + "\n";
    found = console.find(text, from) != std::string::npos;
    return found || open_streams_ == 0;
  });
  return found;
}

bool EmbedderProcess::WaitFor(const std::function<bool(const std::vector<Json::Value>&)>& done,
                              double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool holds = false;
  // `done` runs with mutex_ held, so it must not call OutputLines, Messages or any other method
  // that locks mutex_; it gets every message so far, non-JSON lines as null.
  changed_.wait_for(lock, Seconds(timeout_seconds), [&] {
    std::vector<Json::Value> messages;
    for (const std::string& line : output_lines_) messages.push_back(ParseLine(line));
    holds = done(messages);
    return holds || open_streams_ == 0;
  });
  return holds;
}

bool EmbedderProcess::WaitForReplies(size_t count, double timeout_seconds) {
  return WaitFor(
      [count](const std::vector<Json::Value>& messages) {
        size_t replies = 0;
        for (const Json::Value& message : messages) replies += IsOfType(message, "tty") ? 0 : 1;
        return replies >= count;
      },
      timeout_seconds);
}

int EmbedderProcess::WaitForType(const std::string& type, size_t from, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  int found = -1;
  changed_.wait_for(lock, Seconds(timeout_seconds), [&] {
    // The index is into output_lines_, and so also into OutputLines and Messages; passing the last
    // result plus one finds the next message of that type.
    for (size_t i = from; i < output_lines_.size(); ++i) {
      if (IsOfType(ParseLine(output_lines_[i]), type)) {
        found = static_cast<int>(i);
        return true;
      }
    }
    return open_streams_ == 0;
  });
  return found;
}

bool EmbedderProcess::WaitForConsole(const std::string& text, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool found = false;
  changed_.wait_for(lock, Seconds(timeout_seconds), [&] {
    // Unlike the overload with `from`, each line is searched alone, so `text` cannot span two
    // lines.
    for (const std::string& line : console_lines_) {
      if (line.find(text) != std::string::npos) found = true;
    }
    return found || open_streams_ == 0;
  });
  return found;
}

bool EmbedderProcess::WaitForEnd(double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True only when both readers have reached end of file within the timeout.
  return changed_.wait_for(lock, Seconds(timeout_seconds), [&] { return open_streams_ == 0; });
}

int EmbedderProcess::Wait(double timeout_seconds) {
  // After the first successful reap the status is kept, since the child cannot be waited for twice
  // and its pid may since belong to another process.
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + Seconds(timeout_seconds);
  while (true) {
    int status = 0;
    // Polls with WNOHANG every 5 ms so the wait can end at the deadline; -1 comes back on timeout
    // or on a waitpid error other than EINTR.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = status;
      return status_;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void EmbedderProcess::Signal(int signal_number) {
  // Does nothing once the child has been reaped, so a reused pid is never signalled.
  if (!reaped_ && pid_ > 0) kill(pid_, signal_number);
}

// `code` is written only when the child ended within the timeout, and gets -1 when a signal ended
// it.
bool EmbedderProcess::WaitForExit(double timeout_seconds, int* code) {
  const int status = Wait(timeout_seconds);
  if (status == -1) return false;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

Json::Value Message(const std::string& type, const Json::Value& data) {
  Json::Value message(Json::objectValue);
  message["type"] = type;
  message["data"] = data;
  return message;
}

// Whole-value equality, so a message whose data has an extra member does not match.
bool IsMessage(const Json::Value& message, const std::string& type, const Json::Value& data) {
  return message == Message(type, data);
}

// The -1 check keeps a Wait timeout from being read as a wait status.
bool ExitedWith(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool KilledBy(int status, int signal_number) {
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

HeldFifo::HeldFifo(const std::string& path) : path_(path) {
  // Read and write: open at once without a reader, and a writer for as long as it lives.
  if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

HeldFifo::~HeldFifo() {
  if (fd_ >= 0) ::close(fd_);
}

// Blocks while the FIFO is full and nobody reads it; since this object holds a read end too, a
// write never finds the FIFO without a reader.
bool HeldFifo::Write(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return fd_ >= 0;
}

}  // namespace velmora_test
