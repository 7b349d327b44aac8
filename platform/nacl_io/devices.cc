// The devices of the nacl_io stand-in. "/dev/tty" is one sequenced-packet socket: every open of
// the device gets a descriptor of its writing end, and the C library's own writes (standard streams
// included) land there one record per write, whole, however long. A reader thread hands each
// record to the output handler that TIOCNACLOUTPUT set; a post to the page first drains the socket
// on the posting thread (FlushTerminal), so text written before a message reaches the page before
// it. Reading and handing on happen under one lock, which keeps the records in order whoever
// drains. The crash handler drains without that lock (FlushTerminalInSignal), into a buffer of its
// own, since the crashed thread or one stopped behind it may hold the lock.
// "/dev/stdin" reads as an empty stream: the page talks to an instance through messages only.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "nacl_io/nacl_io.h"
#include "stand_in/terminal.h"

namespace {

// Asked for as the socket's send buffer, which bounds both the longest write that stays one
// record and the bursts of writes before writers wait for the reader. The kernel caps it
// (net.core.wmem_max, doubled), which still leaves several hundred KiB.
constexpr int kSendBufferRequest = 8 * 1024 * 1024;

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
  dev_t socket_device = 0;
  ino_t socket_inode = 0;
  int console_fd = 2;
  std::atomic<const tioc_nacl_output*> output{nullptr};
  std::atomic<OutputRecord*> records{nullptr};
  std::mutex drain_mutex;
  // A drain under drain_mutex is handing records on: what it read is no longer in the socket.
  std::atomic<bool> handing_on{false};
  // Each holds the longest record. `buffer` is used under drain_mutex only, `signal_buffer` by the
  // one crashing thread.
  size_t buffer_size = 0;
  std::unique_ptr<char[]> buffer;
  std::unique_ptr<char[]> signal_buffer;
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

// Hands on the records the socket holds now, read into `buffer`. Records written meanwhile are
// left to the next drain: a thread that writes without pause cannot keep a drain going for good.
void DrainInto(Terminal& terminal, char* buffer) {
  int held = 0;
  // Past the wrapped ioctl, whose symbol lookup is no call for a signal handler.
  if (::syscall(SYS_ioctl, terminal.read_fd, FIONREAD, &held) != 0) return;
  const bool was_draining = draining_here;
  draining_here = true;
  size_t left = held > 0 ? static_cast<size_t>(held) : 0;
  // At least one read: a write of no bytes is a record too, which the count does not show, and it
  // is taken (and dropped) so that the reader does not find it waiting for good.
  do {
    const ssize_t got = ::recv(terminal.read_fd, buffer, terminal.buffer_size, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got > 0) Deliver(terminal, buffer, static_cast<size_t>(got));
    left -= static_cast<size_t>(got) < left ? static_cast<size_t>(got) : left;
  } while (left > 0);
  draining_here = was_draining;
}

// With drain_mutex held.
void DrainLocked(Terminal& terminal) {
  terminal.handing_on.store(true);
  DrainInto(terminal, terminal.buffer.get());
  terminal.handing_on.store(false);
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
  // A record per write: a pipe in packet mode would cut every write above 4096 bytes into
  // several, and a plain pipe gives a byte stream.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  int send_buffer = kSendBufferRequest;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  socklen_t length = sizeof send_buffer;
  struct stat st;
  if (::getsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, &length) != 0 || send_buffer <= 0 ||
      ::fstat(fds[1], &st) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  // One way only: the device's descriptors write, the reader's end reads.
  ::shutdown(fds[1], SHUT_RD);
  ::shutdown(fds[0], SHUT_WR);
  terminal.read_fd = fds[0];
  terminal.write_fd = fds[1];
  terminal.socket_device = st.st_dev;
  terminal.socket_inode = st.st_ino;
  // No record is longer than the send buffer.
  terminal.buffer_size = static_cast<size_t>(send_buffer);
  terminal.buffer.reset(new char[terminal.buffer_size]);
  terminal.signal_buffer.reset(new char[terminal.buffer_size]);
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
  return terminal.started.load() && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_dev == terminal.socket_device && st.st_ino == terminal.socket_inode;
}

}  // namespace

namespace stand_in {

void FlushTerminal() { Drain(); }

void FlushTerminalInSignal() {
  // The handler's own posts come back here while a record is still being handed on from the
  // buffer; it is never read into twice.
  static bool signal_draining = false;
  Terminal& terminal = TheTerminal();
  if (!terminal.started.load() || signal_draining) return;
  signal_draining = true;
  // Another thread may have read the last records (an assertion's text, say) and be handing them
  // on: they must reach the page before the report, so the crash waits a little for that thread,
  // never for the lock. A thread stuck behind the crash ends the wait at its bound.
  if (!draining_here) {
    constexpr int kHandOnWaitSteps = 200;
    const timespec step = {0, 1000 * 1000};  // 1 ms
    for (int i = 0; i < kHandOnWaitSteps && terminal.handing_on.load(); ++i)
      nanosleep(&step, nullptr);
  }
  DrainInto(terminal, terminal.signal_buffer.get());
  signal_draining = false;
}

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
