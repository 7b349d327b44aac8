// What the page's side starts as a worker: it blocks SIGINT and SIGTERM and becomes the worker
// proper, NAME.process beside it, which keeps them blocked across the exec until its signal thread
// takes them. The worker loads some two hundred libraries before any code of its own runs, a tenth
// of a second and more on a busy machine, and a stop signal in that time would end it by the
// signal's default action instead of with status 0; this program loads the C library alone.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

  constexpr char kSuffix[] = ".process";
  char worker[4096];
  const ssize_t length = readlink("/proc/self/exe", worker, sizeof worker - sizeof kSuffix);
  if (length <= 0) {
    fprintf(stderr, "error: embedder: cannot find the worker beside this program: %s\n",
            strerror(errno));
    return 1;
  }
  memcpy(worker + length, kSuffix, sizeof kSuffix);
  execv(worker, argv);
  fprintf(stderr, "error: embedder: cannot start %s: %s\n", worker, strerror(errno));
  return 1;
}
