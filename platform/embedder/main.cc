// The embedder: the process's main(), which plays the browser for one instance of the executable's
// module. Standard input carries the page's messages as JSON Lines, standard output the instance's
// messages, standard error the console. The instance's messages are handled on the main thread,
// which runs a message loop; a reader thread reads the input's lines, a message thread turns them
// into tasks on the loop, and a signal thread turns SIGINT and SIGTERM into a quit, so that the
// instance is destroyed outside any signal handler. SIGINT and SIGTERM destroy the instance (its
// threads joined) and exit 0 from the process's first moment on; so does the end of input, at once
// or, for an instance that asked to finish first, once it has answered what the page sent.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "json_lines_page.h"
#include "ppapi/c/pp_errors.h"
#include "ppapi/cpp/instance.h"
#include "ppapi/cpp/instance_handle.h"
#include "ppapi/cpp/message_loop.h"
#include "ppapi/cpp/module.h"
#include "stand_in/completion.h"
#include "stand_in/page.h"
#include "stand_in/page_input.h"
#include "stand_in/storage.h"
#include "stand_in/terminal.h"
#include "track_grants.h"
#include "var_json.h"

namespace {

constexpr char kDefaultStorage[] = "./html5fs";
constexpr int kUsageStatus = 2;
constexpr int kStartFailureStatus = 1;
constexpr size_t kReadChunk = 64 * 1024;

struct Options {
  std::string storage = kDefaultStorage;
};

void PrintUsage(FILE* stream, const char* program, const embedder::TrackGrants& grants) {
  fprintf(stream,
          "usage: %s [--storage DIR] [--track NAME=FORMAT[,KEY=VALUE...]:INPUT]... [--help]\n"
          "  Reads the page's messages as JSON Lines on standard input, writes the worker's\n"
          "  messages as JSON Lines on standard output and console lines on standard error.\n"
          "  --storage DIR   where /html5_persistent and /html5_temporary live (default %s)\n"
          "%s"
          "  --help, -h      prints this and exits\n"
          "  The messages a page sends and gets back, with every key, reply and error, are in\n"
          "  MESSAGES.md beside the README of the source tree.\n",
          program, kDefaultStorage, grants.Usage().c_str());
}

enum class Parsed { kRun, kHelp, kRefused };

Parsed ParseOptions(int argc, char** argv, embedder::TrackGrants* grants, Options* options) {
  constexpr char kStorageNeedsValue[] = "--storage needs DIR";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Parsed::kHelp;
    if (arg == "--storage" || arg.rfind("--storage=", 0) == 0) {
      const bool joined = arg != "--storage";
      if (!joined && i + 1 >= argc) {
        fprintf(stderr, "error: embedder: %s\n", kStorageNeedsValue);
        return Parsed::kRefused;
      }
      options->storage = joined ? arg.substr(sizeof("--storage=") - 1) : argv[++i];
      if (options->storage.empty()) {
        fprintf(stderr, "error: embedder: %s\n", kStorageNeedsValue);
        return Parsed::kRefused;
      }
      continue;
    }
    std::string error;
    if (grants->TakeOption(argc, argv, &i, &error)) continue;
    fprintf(stderr, "error: embedder: %s\n",
            error.empty() ? ("unknown option " + arg).c_str() : error.c_str());
    return Parsed::kRefused;
  }
  return Parsed::kRun;
}

// The input's lines, from the thread that reads them to the one that makes them messages, which
// may wait for a track's source to open; the end of input comes after the last line.
class LineQueue {
 public:
  void Push(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_one();
  }
  void End() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_one();
  }
  // False once the input has ended and every line has been taken.
  bool Pop(std::string* line) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return false;
    *line = std::move(lines_.front());
    lines_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// The reader thread: the transport's lines, in order, and then its end. A message that still waits
// for a track's source then gives up, so that the end of input is never held up by a source.
void ReadLines(int transport_fd, std::shared_ptr<LineQueue> queue, embedder::TrackGrants* grants) {
  std::string pending;
  char chunk[kReadChunk];
  while (true) {
    const ssize_t got = ::read(transport_fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<size_t>(got));
    size_t start = 0;
    size_t end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      queue->Push(pending.substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) queue->Push(pending);
  queue->End();
  grants->StopWaiting();
}

// The message thread: each line becomes a task on the main loop, in order; the end of input
// becomes the instance's end after them.
void PostMessages(std::shared_ptr<LineQueue> queue, pp::MessageLoop main_loop,
                  pp::Instance* instance, embedder::JsonLinesPage* page,
                  const embedder::TrackGrants* grants) {
  long line_number = 0;
  std::string line;
  while (queue->Pop(&line)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;  // blank lines carry nothing
    Json::Value value;
    std::string error;
    if (!embedder::ParseJsonLine(line, &value, &error)) {
      const std::string text =
          "input line " + std::to_string(line_number) + " is not JSON: " + error;
      main_loop.PostWork(
          stand_in::MakeCallback([page, text](int32_t) { page->EmbedderError(text); }));
      continue;
    }
    const pp::Var message = embedder::VarFromJson(value, *grants);
    main_loop.PostWork(
        stand_in::MakeCallback([instance, message](int32_t) { instance->HandleMessage(message); }));
  }
  main_loop.PostWork(stand_in::MakeCallback([main_loop, instance](int32_t) {
    stand_in::EndPageInput(instance->pp_instance(),
                           [main_loop]() mutable { main_loop.PostQuit(true); });
  }));
}

void WaitForStopSignal(sigset_t signals, pp::MessageLoop main_loop) {
  int signal_number = 0;
  while (sigwait(&signals, &signal_number) != 0) {
  }
  main_loop.PostQuit(true);
}

// A descriptor of the embedder's own, kept away from the numbers the instance rebinds.
int Keep(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

int main(int argc, char** argv) {
  embedder::TrackGrants grants;
  Options options;
  switch (ParseOptions(argc, argv, &grants, &options)) {
    case Parsed::kRun:
      break;
    case Parsed::kHelp:
      PrintUsage(stdout, argv[0], grants);
      return 0;
    case Parsed::kRefused:
      PrintUsage(stderr, argv[0], grants);
      return kUsageStatus;
  }
  stand_in::SetStorageRoot(options.storage);

  // Blocked already when the worker was started through its launcher (build/encoder_worker,
  // build/edit_worker), which blocks them before this program's libraries load; every thread
  // inherits the mask, so only the signal thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A page that stops reading shows as failed writes, not as a signal.
  signal(SIGPIPE, SIG_IGN);

  // Init rebinds 0, 1 and 2 to the worker's devices; the transport and console stay here.
  const int transport_in = Keep(0);
  const int transport_out = Keep(1);
  const int console = Keep(2);
  if (transport_in < 0 || transport_out < 0 || console < 0) {
    perror("embedder: cannot keep the standard streams");
    return kStartFailureStatus;
  }
  embedder::JsonLinesPage page(transport_out, console, grants);
  stand_in::SetPage(&page);
  grants.SetErrorSink([&page](const std::string& text) { page.EmbedderError(text); });

  pp::MessageLoop main_loop{pp::InstanceHandle(PP_Instance(0))};
  main_loop.AttachToCurrentThread();
  // Before anything that may take a while: a signal that comes meanwhile ends the run as soon as
  // the loop runs.
  std::thread(WaitForStopSignal, stop_signals, main_loop).detach();

  std::string error;
  if (!grants.Start(&error)) {
    page.EmbedderError(error);
    return kStartFailureStatus;
  }

  // The sources are being opened: they end, with their threads, before the process does.
  auto fail = [&page, &grants](const char* text) {
    page.EmbedderError(text);
    grants.Stop();
    return kStartFailureStatus;
  };
  pp::Module* module = pp::CreateModule();
  if (!module || !module->Init()) return fail("the module did not start");
  std::unique_ptr<pp::Instance> instance(module->CreateInstance(stand_in::NewInstanceHandle()));
  if (!instance) return fail("the module made no instance");
  const char* no_attributes[] = {nullptr};
  if (!instance->Init(0, no_attributes, no_attributes)) {
    instance.reset();
    _exit(fail("the instance refused to start"));
  }

  auto lines = std::make_shared<LineQueue>();
  std::thread(ReadLines, transport_in, lines, &grants).detach();
  std::thread(PostMessages, lines, main_loop, instance.get(), &page, &grants).detach();
  main_loop.Run();

  instance.reset();
  grants.Stop();
  stand_in::FlushTerminal();
  // The reader may still wait on input and the module lives as long as the process: leave without
  // running static destructors under their feet.
  _exit(0);
}
