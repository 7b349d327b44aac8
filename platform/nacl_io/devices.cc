// The devices of the nacl_io stand-in. "/dev/tty" is one packet-mode pipe: every open of the device
// gets a descriptor of its writing end, and the C library's own writes (standard streams included)
// land there one packet per write. A reader thread hands each packet to the output handler that
// TIOCNACLOUTPUT set; a post to the page first drains the pipe on the posting thread
// (FlushTerminal), so text written before a message reaches the page before it. Reading and
// handing on happen under one lock, which keeps the packets in order whoever drains. The crash
// handler drains through the same path, so nothing on it allocates but the handler itself.
// "/dev/stdin" reads as an empty stream: the page talks to an instance through messages only.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "nacl_io/nacl_io.h"
#include "stand_in/terminal.h"

namespace {

// The most a read can return: one packet of the pipe, or more when the kernel has no packet mode.
constexpr size_t kReadSize = 64 * 1024;
// Room for bursts of writes before writers wait for the reader.
constexpr int kPipeCapacity = 1024 * 1024;

// A handler once set stays reachable for good: a thread that read it may still be calling it.
struct OutputRecord {
  tioc_nacl_output output;
  OutputRecord* previous;
};

struct Terminal {
  std::atomic<bool> started{false};
  std::mutex start_mutex;
  int read_fd = -1;
  int write_fd = -1;
  dev_t pipe_device = 0;
  ino_t pipe_inode = 0;
  int console_fd = 2;
  std::atomic<const tioc_nacl_output*> output{nullptr};
  std::atomic<OutputRecord*> records{nullptr};
  std::mutex drain_mutex;
  char buffer[kReadSize];  // used under drain_mutex only
};

Terminal& TheTerminal() {
  static Terminal* terminal = new Terminal;  // never destroyed: writes may come during exit
  return *terminal;
}

thread_local bool draining_here = false;

void Deliver(Terminal& terminal, const char* data, size_t count) {
  const tioc_nacl_output* output = terminal.output.load();
  if (!output || !output->handler) {
    // Nobody listens: the text goes to the console rather than nowhere.
    while (count > 0) {
      const ssize_t written = ::write(terminal.console_fd, data, count);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      data += written;
      count -= static_cast<size_t>(written);
    }
    return;
  }
  while (count > 0) {
    const ssize_t taken = output->handler(data, count, output->user_data);
    if (taken <= 0) return;
    data += taken;
    count -= static_cast<size_t>(taken) < count ? static_cast<size_t>(taken) : count;
  }
}

// With drain_mutex held: hands on every packet the pipe holds.
void DrainLocked(Terminal& terminal) {
  draining_here = true;
  while (true) {
    const ssize_t got = ::read(terminal.read_fd, terminal.buffer, sizeof terminal.buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    Deliver(terminal, terminal.buffer, static_cast<size_t>(got));
  }
  draining_here = false;
}

void Drain() {
  Terminal& terminal = TheTerminal();
  if (!terminal.started.load() || draining_here) return;
  std::lock_guard<std::mutex> lock(terminal.drain_mutex);
  DrainLocked(terminal);
}

void ReaderMain() {
  Terminal& terminal = TheTerminal();
  while (true) {
    pollfd readable = {terminal.read_fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, -1);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0) Drain();
  }
}

bool StartTerminal() {
  Terminal& terminal = TheTerminal();
  std::lock_guard<std::mutex> lock(terminal.start_mutex);
  if (terminal.started.load()) return true;
  int fds[2];
  // Packet mode keeps every write a unit of its own (up to the pipe's atomic size); without it the
  // reader would see a byte stream.
  if (::pipe2(fds, O_CLOEXEC | O_DIRECT) != 0 && ::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETPIPE_SZ, kPipeCapacity);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  struct stat st;
  if (::fstat(fds[1], &st) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  terminal.read_fd = fds[0];
  terminal.write_fd = fds[1];
  terminal.pipe_device = st.st_dev;
  terminal.pipe_inode = st.st_ino;
  const int console = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (console >= 0) terminal.console_fd = console;

  // The reader takes no signals meant for the process's own threads.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread(ReaderMain).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  terminal.started.store(true);
  return true;
}

bool IsTerminal(int fd) {
  Terminal& terminal = TheTerminal();
  struct stat st;
  return terminal.started.load() && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
         st.st_dev == terminal.pipe_device && st.st_ino == terminal.pipe_inode;
}

}  // namespace

namespace stand_in {

void FlushTerminal() { Drain(); }

int OriginalStandardError() { return TheTerminal().console_fd; }

}  // namespace stand_in

extern "C" {

int nacl_io_init_ppapi(PP_Instance instance, PPB_GetInterface get_browser_interface) {
  return StartTerminal() ? 0 : -1;
}

// -2: not a device path; the caller opens it as a file.
int stand_in_device_open(const char* path, int flags) {
  Terminal& terminal = TheTerminal();
  if (!path || !terminal.started.load()) return -2;
  if (std::strcmp(path, "/dev/tty") == 0) {
    return ::fcntl(terminal.write_fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
  }
  if (std::strcmp(path, "/dev/stdin") == 0) {
    return ::open("/dev/null", (flags & O_ACCMODE) | (flags & O_CLOEXEC));
  }
  return -2;
}

int stand_in_tty_ioctl(int fd, const void* argument) {
  if (!IsTerminal(fd) || !argument) {
    errno = ENOTTY;
    return -1;
  }
  Terminal& terminal = TheTerminal();
  OutputRecord* record =
      new OutputRecord{*static_cast<const tioc_nacl_output*>(argument), terminal.records.load()};
  terminal.records.store(record);
  const tioc_nacl_output* replacement = &record->output;
  if (draining_here) {
    terminal.output.store(replacement);
    return 0;
  }
  // What the old handler was owed reaches it before the new one takes over.
  std::lock_guard<std::mutex> lock(terminal.drain_mutex);
  DrainLocked(terminal);
  terminal.output.store(replacement);
  return 0;
}

}  // extern "C"
