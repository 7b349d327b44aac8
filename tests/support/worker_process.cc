/*
 * Runs a child process with its three standard streams on pipes, writes JSON lines to its input
 * and collects its output on two reader threads. The constructor spawns the child, then starts one
 * thread per output pipe; each thread appends to shared state under `mutex_` and notifies
 * `changed_`, which the Wait methods sleep on until their condition holds or a deadline passes.
 * The destructor closes the input, waits, kills on timeout, and only then joins the readers, which
 * end when their pipes reach end of file. `WaitForExit` polls `waitpid` and caches the status, so
 * later calls return it again.
 */
#include "support/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

extern char** environ;

namespace velmora_test {
namespace {

// Seconds the destructor waits for a worker whose input it closed before killing it.
constexpr double kExitGraceSeconds = 10;

// Any line jsoncpp cannot parse yields false; the error text is discarded.
bool ParseLine(const std::string& line, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(line.data(), line.data() + line.size(), value, &errors);
}

// Calls `on_line` with each line read from `fd` until its end.
void ReadLines(int fd, const std::function<void(const std::string&)>& on_line) {
  std::string pending;
  char chunk[65536];
  while (true) {
    // Bytes after the last newline stay in `pending` across reads, so a line split between chunks
    // arrives whole: "ab\ncd" then "e\n" gives "ab", then "cde".
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<size_t>(got));
    size_t start = 0;
    size_t end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      on_line(pending.substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  // A last line without a newline is still delivered at end of file.
  if (!pending.empty()) on_line(pending);
  close(fd);
}

}  // namespace

WorkerProcess::WorkerProcess(const std::string& executable, const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto 0, 1 and 2 do
  // not carry the flag, so the child keeps those. On failure `pid_` stays -1 and started() is
  // false.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> words = {executable};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // `argv` points into `words`, which must stay alive until posix_spawn has returned.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int err = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the child's ends must close, or the readers never see end of file and
  // the child never sees its input end after CloseInput.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (err != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return;
  }
  pid_ = pid;
  input_fd_ = in_pipe[1];
  // The threads start only after the spawn succeeded; each owns and closes its descriptor.
  stdout_reader_ = std::thread(&WorkerProcess::ReadMessages, this, out_pipe[0]);
  stderr_reader_ = std::thread(&WorkerProcess::ReadConsole, this, err_pipe[0]);
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0) {
    CloseInput();
    int status = 0;
    // After SIGKILL the second wait reaps the child.
    if (!WaitForExit(kExitGraceSeconds, &status)) {
      kill(pid_, SIGKILL);
      WaitForExit(kExitGraceSeconds, &status);
    }
  }
  // Joining before the child is gone would block, since a reader returns only at end of file.
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

bool WorkerProcess::Send(const Json::Value& message) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return SendLine(Json::writeString(builder, message));
}

bool WorkerProcess::SendLine(const std::string& line) {
  if (input_fd_ < 0) return false;
  // Partial writes are continued and EINTR retried; a write returning 0 or another error gives
  // false.
  const std::string text = line + "\n";
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(input_fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

void WorkerProcess::CloseInput() {
  if (input_fd_ < 0) return;
  close(input_fd_);
  input_fd_ = -1;
}

std::vector<Json::Value> WorkerProcess::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<Json::Value> WorkerProcess::Replies() const {
  std::vector<Json::Value> replies;
  for (const Json::Value& message : Messages()) {
    // A message without "type" compares unequal to "tty", so it counts as a reply.
    if (message["type"] != "tty") replies.push_back(message);
  }
  return replies;
}

std::string WorkerProcess::TtyText() const {
  std::string text;
  for (const Json::Value& message : Messages()) {
    if (message["type"] == "tty") text += message["data"].asString();
  }
  return text;
}

std::string WorkerProcess::Console() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return console_;
}

bool WorkerProcess::WaitFor(const std::function<bool(const std::vector<Json::Value>&)>& done,
                            double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(timeout_seconds);
  std::unique_lock<std::mutex> lock(mutex_);
  // `done` runs with `mutex_` held, so it must not call Messages() or Console(); spurious wakeups
  // simply re-check.
  while (!done(messages_)) {
    // A last check at the deadline catches a message that arrived with the timeout.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return done(messages_);
  }
  return true;
}

bool WorkerProcess::WaitForReplies(size_t count, double timeout_seconds) {
  return WaitFor(
      [count](const std::vector<Json::Value>& messages) {
        size_t replies = 0;
        for (const Json::Value& message : messages) {
          if (message["type"] != "tty") ++replies;
        }
        return replies >= count;
      },
      timeout_seconds);
}

bool WorkerProcess::WaitForConsole(const std::string& text, size_t from, double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(timeout_seconds);
  std::unique_lock<std::mutex> lock(mutex_);
  // `from` is a byte offset into `console_`; passing an earlier Console().size() searches only the
  // newer text.
  while (console_.find(text, from) == std::string::npos) {
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return console_.find(text, from) != std::string::npos;
    }
  }
  return true;
}

bool WorkerProcess::WaitForExit(double timeout_seconds, int* status) {
  if (pid_ <= 0) return false;
  if (!exited_) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(timeout_seconds);
    while (true) {
      int raw = 0;
      const pid_t got = waitpid(pid_, &raw, WNOHANG);
      if (got == pid_) {
        exited_ = true;
        // A child ended by a signal reports -1.
        exit_status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        break;
      }
      // An error other than EINTR, such as no such child, gives false at once; otherwise it polls
      // every 5 ms.
      if (got < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  *status = exit_status_;
  return true;
}

void WorkerProcess::ReadMessages(int fd) {
  ReadLines(fd, [this](const std::string& line) {
    Json::Value value;
    std::lock_guard<std::mutex> lock(mutex_);
    // A line that is not JSON is not a message; the embedder writes none.
    if (ParseLine(line, &value)) messages_.push_back(value);
    // Waiters are woken even for an unparsed line; they re-check and sleep again.
    changed_.notify_all();
  });
}

void WorkerProcess::ReadConsole(int fd) {
  ReadLines(fd, [this](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // ReadLines strips the newline, so it is put back to keep lines apart.
    console_ += line + "\n";
    changed_.notify_all();
  });
}

Json::Value Message(const std::string& type, const Json::Value& data) {
  Json::Value message(Json::objectValue);
  message["type"] = type;
  message["data"] = data;
  return message;
}

bool IsMessage(const Json::Value& message, const std::string& type, const Json::Value& data) {
  // Exact equality: any extra member in `message` makes it false.
  return message == Message(type, data);
}

}  // namespace velmora_test
