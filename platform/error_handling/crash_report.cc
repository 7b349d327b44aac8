// The crash-report stand-in. The report is made in the signal handler from fixed buffers filled at
// install time (the modules' address ranges, the unwinder loaded once): no allocation and no lock
// there. The callback then runs on the crashing thread; what it does is its own affair, so a
// watchdog ends the process with the original signal if the callback hangs on a lock that the
// crashed thread holds.
#include "error_handling/error_handling.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kMaxFrames = 64;
constexpr int kMaxModules = 128;
constexpr size_t kModuleNameSize = 256;
constexpr size_t kReportSize = 32 * 1024;
constexpr size_t kMainSignalStackSize = 64 * 1024;
// Long enough for a callback that posts a message, short enough that a stuck one is noticed.
constexpr unsigned kWatchdogSeconds = 5;

struct Module {
  uintptr_t start;
  uintptr_t end;
  uintptr_t base;
  char name[kModuleNameSize];
};

std::atomic<EHJsonHandler> the_callback{nullptr};
std::atomic<bool> installed{false};
std::atomic<long> crashing_thread{0};
std::atomic<int> crash_signal{0};

Module modules[kMaxModules];
int module_count = 0;
char main_signal_stack[kMainSignalStackSize];
char report[kReportSize];

// Report text, appended without allocation; text past the end is cut.
class ReportWriter {
 public:
  ReportWriter(char* buffer, size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }
  void Raw(const char* text) {
    while (*text) Char(*text++);
  }
  void Char(char c) {
    if (length_ + 1 < size_) {
      buffer_[length_++] = c;
      buffer_[length_] = '\0';
    }
  }
  void Quoted(const char* text) {
    Char('"');
    for (; *text; ++text) {
      const unsigned char c = static_cast<unsigned char>(*text);
      if (c == '"' || c == '\\') {
        Char('\\');
        Char(static_cast<char>(c));
      } else if (c >= 0x20) {
        Char(static_cast<char>(c));
      }
    }
    Char('"');
  }
  void Decimal(long long value) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude);
    if (value < 0) Char('-');
    while (n) Char(digits[--n]);
  }
  void Hex(uintptr_t value) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value);
    Raw("\"0x");
    while (n) Char(digits[--n]);
    Char('"');
  }

 private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
};

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "unknown";
  }
}

int RecordModule(dl_phdr_info* info, size_t, void*) {
  if (module_count >= kMaxModules) return 1;
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    if (start < low) low = start;
    if (start + header.p_memsz > high) high = start + header.p_memsz;
  }
  if (high <= low) return 0;
  Module& module = modules[module_count++];
  module.start = low;
  module.end = high;
  module.base = info->dlpi_addr;
  const char* name = info->dlpi_name;
  if (!name || !*name) {
    const ssize_t n = readlink("/proc/self/exe", module.name, kModuleNameSize - 1);
    module.name[n > 0 ? n : 0] = '\0';
  } else {
    std::strncpy(module.name, name, kModuleNameSize - 1);
    module.name[kModuleNameSize - 1] = '\0';
  }
  return 0;
}

const Module* ModuleOf(uintptr_t pc) {
  for (int i = 0; i < module_count; ++i) {
    if (pc >= modules[i].start && pc < modules[i].end) return &modules[i];
  }
  return nullptr;
}

void MakeReport(int signal_number, const siginfo_t* info) {
  ReportWriter out(report, sizeof report);
  out.Raw("{\"reason\":\"signal\",\"signal\":");
  out.Decimal(signal_number);
  out.Raw(",\"signal_name\":");
  out.Quoted(SignalName(signal_number));
  out.Raw(",\"code\":");
  out.Decimal(info ? info->si_code : 0);
  out.Raw(",\"fault_address\":");
  out.Hex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  out.Raw(",\"thread_id\":");
  out.Decimal(crashing_thread.load());
  out.Raw(",\"frames\":[");
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  for (int i = 0; i < count; ++i) {
    const uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]);
    if (i) out.Char(',');
    out.Raw("{\"pc\":");
    out.Hex(pc);
    if (const Module* module = ModuleOf(pc)) {
      out.Raw(",\"module\":");
      out.Quoted(module->name);
      out.Raw(",\"offset\":");
      out.Hex(pc - module->base);
    }
    out.Char('}');
  }
  out.Raw("]}");
}

// The process dies of `signal_number` with the default action, as it would have.
[[noreturn]] void DieOf(int signal_number) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  kill(getpid(), signal_number);
  raise(signal_number);
  _exit(128 + signal_number);
}

void OnWatchdog(int) { DieOf(crash_signal.load()); }

void OnFatalSignal(int signal_number, siginfo_t* info, void*) {
  const long self = syscall(SYS_gettid);
  long expected = 0;
  if (!crashing_thread.compare_exchange_strong(expected, self)) {
    // A crash inside the report, or on a second thread while the first reports: the first report
    // is the one that counts.
    if (expected == self) DieOf(signal_number);
    while (true) pause();
  }
  crash_signal.store(signal_number);

  struct sigaction watchdog = {};
  watchdog.sa_handler = &OnWatchdog;
  sigemptyset(&watchdog.sa_mask);
  sigaction(SIGALRM, &watchdog, nullptr);
  alarm(kWatchdogSeconds);

  MakeReport(signal_number, info);
  if (EHJsonHandler callback = the_callback.load()) callback(report);
  DieOf(signal_number);
}

}  // namespace

extern "C" {

void EHRequestExceptionsJson(EHJsonHandler callback) {
  the_callback.store(callback);
  if (installed.load()) return;

  // Everything the handler needs that would allocate: the unwinder's first use loads a library.
  void* warm_up[1];
  backtrace(warm_up, 1);
  dl_iterate_phdr(&RecordModule, nullptr);

  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t signal_stack = {};
    signal_stack.ss_sp = main_signal_stack;
    signal_stack.ss_size = sizeof main_signal_stack;
    sigaltstack(&signal_stack, nullptr);
  }

  struct sigaction action = {};
  action.sa_sigaction = &OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  bool all = true;
  for (int signal_number : kFatalSignals) {
    if (sigaction(signal_number, &action, nullptr) != 0) all = false;
  }
  installed.store(all);
}

int EHHanderInstalled(void) { return installed.load() ? 1 : 0; }

}  // extern "C"
