// A worker run through the real embedder as a child process, the test playing the page: JSON Lines
// both ways, console lines, the terminal forwarding, the mounts, the stream variables, crash
// reports and the ways the process ends.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using velmora_test::EmbedderProcess;
using velmora_test::ExitedWith;
using velmora_test::KilledBy;
using velmora_test::TempDir;

const std::string kEcho = std::string(VELMORA_TEST_MODULE_DIR) + "/echo_module";

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

size_t CountMessages(const EmbedderProcess& process, const std::string& type) {
  return process.DataOfType(type).size();
}

std::vector<std::string> ConsoleMatching(const EmbedderProcess& process, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : process.ConsoleLines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// "NAME=<the test's own options>:extra", for a sanitizer's options variable NAME.
std::string SanitizerOptions(const char* name, const std::string& extra) {
  const char* options = getenv(name);
  return std::string(name) + "=" + (options ? std::string(options) + ":" : "") + extra;
}

// A worker in a fresh storage directory; waits for its start-up to finish.
class EchoWorker {
 public:
  explicit EchoWorker(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                      const std::string& storage = "")
      : storage_(storage.empty() ? dir_.path() + "/storage" : storage),
        process_(kEcho, WithStorage(std::move(args)), std::move(env), dir_.path()) {
    EXPECT_TRUE(process_.WaitForConsole("log: echoTest:ready"));
  }
  EmbedderProcess& process() { return process_; }
  const std::string& dir() const { return dir_.path(); }
  const std::string& storage() const { return storage_; }

 private:
  std::vector<std::string> WithStorage(std::vector<std::string> args) {
    args.insert(args.begin(), {"--storage", storage_});
    return args;
  }

  TempDir dir_;
  std::string storage_;
  EmbedderProcess process_;
};

TEST(EmbedderTest, MessageInReplyOutAsOneJsonLine) {
  EchoWorker worker;
  EmbedderProcess& process = worker.process();
  ASSERT_TRUE(process.SendLine(
      R"({"type":"echo","data":{"n":44.9,"i":7,"big":3000000000,"nested":{"list":[1,2.5,null,true,"x"],"empty":{}}}})"));
  const int index = process.WaitForType("echo");
  ASSERT_GE(index, 0);
  const std::string line = process.OutputLines()[index];
  EXPECT_EQ(
      line,
      R"({"type":"echo","data":{"big":3000000000.0,"i":7,"n":44.9,"nested":{"empty":{},"list":[1,2.5,null,true,"x"]}}})");
  process.CloseInput();
  EXPECT_TRUE(ExitedWith(process.Wait(), 0));
}

// How the page's JSON values arrive in the worker, as the worker itself describes them.
TEST(EmbedderTest, JsonNumbersAndContainersBecomeTheRightVars) {
  EchoWorker worker;
  EmbedderProcess& process = worker.process();
  struct Case {
    const char* json;
    const char* described;
  } cases[] = {
      {"7", "int:7"},
      {"-2147483648", "int:-2147483648"},
      {"2147483647", "int:2147483647"},
      {"2147483648", "double:2147483648"},
      {"-3000000000", "double:-3000000000"},
      {"44.9", "double:44.899999999999999"},
      {"44.0", "double:44"},
      {"1e2", "double:100"},
      {"null", "null"},
      {"true", "bool:true"},
      {"\"caf\\u00e9\"", "string:caf\xC3\xA9"},
      {"[1,[2.5],{}]", "[int:1,[double:2.5],{}]"},
      {"{\"a\":{\"b\":{\"c\":1}}}", "{a={b={c=int:1}}}"},
      // A name that was not granted stays the dictionary it is.
      {"{\"$track\":\"no such track\"}", "{$track=string:no such track}"},
  };
  size_t from = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(process.SendLine(std::string(R"({"type":"describe","data":)") + c.json + "}"));
    const int index = process.WaitForType("describe", from);
    ASSERT_GE(index, 0) << c.json;
    EXPECT_EQ(process.Messages()[index]["data"].asString(), c.described) << c.json;
    from = index + 1;
  }
}

TEST(EmbedderTest, ConsoleLinesCarryLevelAndPrefix) {
  EchoWorker worker;
  EmbedderProcess& process = worker.process();
  process.SendCommand("log", "Starting...");
  process.SendCommand("logError", "bad thing");
  process.SendCommand("postError", Parse(R"({"message":"video configure failed:","code":-2})"));
  ASSERT_GE(process.WaitForType("error"), 0);
  ASSERT_TRUE(process.WaitForConsole("video configure failed:"));
  const std::vector<std::string> lines = process.ConsoleLines();
  const std::vector<std::string> expected = {
      "log: echoTest:initializing worker module",
      "log: echoTest:ready",
      "log: echoTest:Starting...",
      "error: echoTest:bad thing",
      "error: echoTest:video configure failed:, pp_error: -2",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(process.DataOfType("error"),
            std::vector<Json::Value>{"video configure failed:, pp_error: -2"});
}

TEST(EmbedderTest, TerminalTextArrivesAsTtyBeforeTheReplyAfterIt) {
  EchoWorker worker;
  EmbedderProcess& process = worker.process();
  // Written by the worker thread, which posts its reply right after writing.
  // A single write stays one message however long ("write" is one call below the C library's
  // buffering, which itself writes in pieces of its buffer's size).
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"print", "hello\n"},
      {"print", "no line end"},
      {"printErr", "on stderr\n"},
      {"print", "  spaced \t tabs\n"},
      {"print", "two\nlines\n"},
      {"write", std::string(4096, 'a')},
      {"write", std::string(4097, 'b') + "\n"},
      {"write", std::string(70000, 'c')},
      {"write", std::string(300000, 'd') + "\n"},
  };
  const std::map<std::string, std::string> replies = {
      {"print", "printed"}, {"printErr", "printedErr"}, {"write", "written"}};
  size_t from = 0;
  for (const auto& [command, text] : writes) {
    process.SendCommand(command, text);
    const int reply = process.WaitForType(replies.at(command), from);
    ASSERT_GE(reply, 1);
    const Json::Value before = process.Messages()[reply - 1];
    EXPECT_EQ(before["type"].asString(), "tty") << text;
    EXPECT_EQ(before["data"].asString(), text) << text.size() << " bytes";
    from = reply + 1;
  }
  // The start-up's own text came the same way.
  EXPECT_EQ(process.DataOfType("tty").front().asString(), "Stack traces are available.\n");
}

TEST(EmbedderTest, ALineThatIsNotJsonGetsOneConsoleErrorAndTheWorkerGoesOn) {
  EchoWorker worker;
  EmbedderProcess& process = worker.process();
  process.SendLine("this is not json");
  process.SendLine("");
  process.SendLine(R"({"type":"echo","data":1} trailing)");
  process.SendCommand("echo", "still here");
  ASSERT_GE(process.WaitForType("echo"), 0);
  // Console and messages travel on separate streams: wait for the console too.
  ASSERT_TRUE(process.WaitForConsole("input line 3"));
  const std::vector<std::string> errors = ConsoleMatching(process, "error: embedder:");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("input line 1 is not JSON"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("input line 3 is not JSON"), std::string::npos) << errors[1];
  EXPECT_EQ(process.DataOfType("echo"), std::vector<Json::Value>{"still here"});
}

TEST(EmbedderTest, EndOfInputAndStopSignalsExitZero) {
  for (int signal_number : {0, SIGTERM, SIGINT}) {
    EchoWorker worker;
    EmbedderProcess& process = worker.process();
    if (signal_number == 0) {
      process.CloseInput();
    } else {
      process.Signal(signal_number);
    }
    EXPECT_TRUE(ExitedWith(process.Wait(), 0)) << "signal " << signal_number;
  }
}

TEST(EmbedderTest, BothMountsFailingGiveExactlyOneError) {
  TempDir dir;
  const std::string not_a_directory = dir.path() + "/file";
  std::ofstream(not_a_directory) << "x";
  EchoWorker worker({}, {}, not_a_directory);
  EmbedderProcess& process = worker.process();
  process.SendCommand("echo", "after init");  // Init returned, the instance runs
  ASSERT_GE(process.WaitForType("echo"), 0);
  ASSERT_TRUE(process.WaitForConsole("failed to mount any html5 filesystem"));
  EXPECT_EQ(process.DataOfType("error"),
            std::vector<Json::Value>{"failed to mount any html5 filesystem"});
  EXPECT_EQ(ConsoleMatching(process, "error: echoTest:failed to mount any html5 filesystem").size(),
            1u);
  for (const Json::Value& tty : process.DataOfType("tty")) {
    EXPECT_EQ(tty.asString().find("html5 filesystem is not available"), std::string::npos);
  }
}

TEST(EmbedderTest, OneMountFailingIsReportedOnStandardError) {
  for (const std::string kind : {"temporary", "persistent"}) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "/storage").c_str(), 0777), 0);
    std::ofstream(dir.path() + "/storage/" + kind) << "in the way";
    EchoWorker worker({}, {}, dir.path() + "/storage");
    EmbedderProcess& process = worker.process();
    process.SendCommand("echo", "after init");
    ASSERT_GE(process.WaitForType("echo"), 0);
    const std::vector<Json::Value> tty = process.DataOfType("tty");
    EXPECT_NE(std::find(tty.begin(), tty.end(),
                        Json::Value(kind + " html5 filesystem is not available\n")),
              tty.end())
        << kind;
    EXPECT_EQ(CountMessages(process, "error"), 0u) << kind;
  }
}

TEST(EmbedderTest, MountsMapToTheStorageDirectory) {
  EchoWorker worker;
  struct stat st;
  EXPECT_EQ(stat((worker.storage() + "/persistent").c_str(), &st), 0);
  EXPECT_EQ(stat((worker.storage() + "/temporary").c_str(), &st), 0);
}

TEST(EmbedderTest, StorageDefaultsToHtml5fsInTheWorkingDirectory) {
  TempDir dir;
  {
    EmbedderProcess process(kEcho, {}, {}, dir.path());
    ASSERT_TRUE(process.WaitForConsole("log: echoTest:ready"));
  }
  struct stat st;
  EXPECT_EQ(stat((dir.path() + "/html5fs/persistent").c_str(), &st), 0);
}

TEST(EmbedderTest, StandardOutputVariableSetBeforehandIsRespected) {
  TempDir dir;
  const std::string file = dir.path() + "/stdout.txt";
  std::ofstream(file).flush();
  EchoWorker worker({}, {"PS_STDOUT=" + file});
  EmbedderProcess& process = worker.process();
  process.SendCommand("print", "to the file\n");
  process.SendCommand("printErr", "to the page\n");
  ASSERT_GE(process.WaitForType("printedErr"), 0);
  EXPECT_EQ(process.DataOfType("tty"), std::vector<Json::Value>{"to the page\n"});
  EXPECT_EQ(ReadFile(file), "Stack traces are available.\nto the file\n");
}

TEST(EmbedderTest, FailedAssertionArrivesAsStackTraceBeforeTheProcessDies) {
  struct Case {
    const char* command;
    int signal_number;
    const char* name;
  } cases[] = {{"assert", SIGABRT, "SIGABRT"}, {"segv", SIGSEGV, "SIGSEGV"}};
  // The system posts the report from the crashing thread, allocating in the signal handler (the
  // crash handler's watchdog ends a post that hangs); ThreadSanitizer would report that allocation,
  // and symbolizing its report can outlast the watchdog.
  const std::vector<std::string> env = {SanitizerOptions("TSAN_OPTIONS", "report_signal_unsafe=0")};
  for (const auto& c : cases) {
    EchoWorker worker({}, env);
    EmbedderProcess& process = worker.process();
    process.SendCommand(c.command);
    ASSERT_TRUE(process.WaitForEnd()) << c.command;
    EXPECT_TRUE(KilledBy(process.Wait(), c.signal_number)) << c.command;
    const std::vector<Json::Value> messages = process.Messages();
    ASSERT_GE(messages.size(), 2u);
    const Json::Value& last = messages.back();
    ASSERT_EQ(last["type"].asString(), "stack_trace") << c.command;
    const Json::Value report = Parse(last["data"].asString());
    EXPECT_EQ(report["signal"].asInt(), c.signal_number);
    EXPECT_EQ(report["signal_name"].asString(), c.name);
    EXPECT_GT(report["frames"].size(), 0u);
    if (c.signal_number == SIGABRT) {
      const Json::Value& before = messages[messages.size() - 2];
      EXPECT_EQ(before["type"].asString(), "tty");
      EXPECT_NE(before["data"].asString().find("Assertion `!asked_to_fail' failed."),
                std::string::npos)
          << before["data"].asString();
    }
  }
}

// The file-call wrappers take the C library's place from the very start, inside the sanitizers'
// own start-up too, which makes the directories of a log_path. Every executable that links the
// platform (the workers, a test module, a test itself) must still start, mount, work and end.
TEST(EmbedderTest, ExecutablesRunWithTheSanitizersLoggingToAFile) {
  const std::string bin = VELMORA_BIN_DIR;
  struct Case {
    std::string executable;
    std::vector<std::string> args;
    const char* ready;  // a console line once it runs; none: it ends by itself
  } cases[] = {
      {kEcho, {"--storage", "storage"}, "log: echoTest:ready"},
      {bin + "/encoder_worker", {"--storage", "storage"}, "initializing encoder module"},
      {bin + "/edit_worker", {"--storage", "storage"}, "velmoraEdit:initializing worker module"},
      {bin + "/tests/storage_test",
       {"--gtest_filter=StorageTest.PagePathsLandUnderTheStorageDirectory"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    TempDir dir;
    // Directories that do not exist yet: the sanitizers make them at start-up.
    const std::string logs = dir.path() + "/logs/of/run";
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      env.push_back(SanitizerOptions(name, "log_path=" + logs + "/" + name));
    }
    {
      EmbedderProcess process(c.executable, c.args, env, dir.path());
      if (c.ready) {
        ASSERT_TRUE(process.WaitForConsole(c.ready)) << process.Console();
        process.CloseInput();
      }
      EXPECT_TRUE(ExitedWith(process.Wait(), 0)) << process.Console();
    }
    if (c.ready) {
      struct stat st;
      EXPECT_EQ(stat((dir.path() + "/storage/persistent").c_str(), &st), 0);
    }
  }
}

// The report is made and written in the signal handler without allocating or waiting on a lock:
// it still arrives when the crash comes from inside the allocator (a double free, found with the
// allocator's lock held) and while another thread keeps writing to the terminal. Under a
// sanitizer the allocator is the sanitizer's own: a double free is its report, never a signal of
// the C library's, so there only the failed assertion is tried.
TEST(EmbedderTest, StackTraceArrivesFromInsideTheAllocatorAndWhileAnotherThreadWrites) {
  const std::string crash_module = std::string(VELMORA_TEST_MODULE_DIR) + "/crash_module";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitizerOwnsTheAllocator = true;
#else
  constexpr bool kSanitizerOwnsTheAllocator = false;
#endif
  struct Case {
    const char* command;
    bool chatter;
    const char* text;  // on the terminal before the report
  } cases[] = {
      {"doubleFree", false, "double free or corruption"},
      {"doubleFree", true, "double free or corruption"},
      {"assert", true, "Assertion `!asked_to_fail' failed."},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.command) + (c.chatter ? " with chatter" : "");
    if (kSanitizerOwnsTheAllocator && std::string(c.command) == "doubleFree") continue;
    TempDir dir;
    EmbedderProcess process(crash_module, {"--storage", dir.path() + "/storage"});
    ASSERT_TRUE(process.WaitForConsole("log: crashTest:ready")) << name;
    if (c.chatter) {
      process.SendCommand("chatter");
      ASSERT_TRUE(process.WaitForConsole("log: crashTest:chattering")) << name;
    }
    process.SendCommand(c.command);
    ASSERT_TRUE(process.WaitForEnd()) << name;
    const int status = process.Wait();
    EXPECT_TRUE(KilledBy(status, SIGABRT)) << name << ": status " << status;
    const std::vector<Json::Value> messages = process.Messages();
    size_t report_index = 0;
    while (report_index < messages.size() && messages[report_index]["type"] != "stack_trace") {
      ++report_index;
    }
    ASSERT_LT(report_index, messages.size()) << name << ": no stack_trace";
    const Json::Value report = Parse(messages[report_index]["data"].asString());
    EXPECT_EQ(report["signal"].asInt(), SIGABRT) << name;
    EXPECT_GT(report["frames"].size(), 0u) << name;
    bool text_before = false;
    for (size_t i = 0; i < report_index; ++i) {
      if (messages[i]["type"] == "tty" &&
          messages[i]["data"].asString().find(c.text) != std::string::npos) {
        text_before = true;
      }
    }
    EXPECT_TRUE(text_before) << name;
  }
}

TEST(EmbedderTest, UnknownOptionIsRefused) {
  EmbedderProcess process(kEcho, {"--no-such-option"});
  ASSERT_TRUE(process.WaitForEnd());
  EXPECT_TRUE(ExitedWith(process.Wait(), 2));
  EXPECT_FALSE(ConsoleMatching(process, "unknown option --no-such-option").empty());
}

// "--help" prints the usage, every option in it, on standard output and starts no worker; an
// option without its value says which one, then the usage goes to standard error.
TEST(EmbedderTest, HelpAndMissingValues) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* error;  // the console's error line; null: none
  } cases[] = {
      {{"--help"}, 0, nullptr},
      {{"-h"}, 0, nullptr},
      {{"--storage", "storage", "--help"}, 0, nullptr},
      {{"--storage"}, 2, "error: embedder: --storage needs DIR"},
      {{"--storage="}, 2, "error: embedder: --storage needs DIR"},
      {{"--storage", "storage", "--track"}, 2, "error: embedder: --track needs NAME=FORMAT:INPUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EmbedderProcess process(kEcho, c.args);
    ASSERT_TRUE(process.WaitForEnd());
    EXPECT_TRUE(ExitedWith(process.Wait(), c.status));
    std::string usage;
    for (const std::string& line : c.error ? process.ConsoleLines() : process.OutputLines()) {
      usage += line + "\n";
    }
    EXPECT_EQ(usage.rfind(c.error ? std::string(c.error) + "\nusage: " : "usage: ", 0), 0u)
        << usage;
    for (const char* option :
         {"--storage DIR", "--track NAME=FORMAT[,KEY=VALUE...]:INPUT", "--help"}) {
      EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    // No worker ran: it would have said so first.
    EXPECT_EQ(usage.find("echoTest"), std::string::npos) << usage;
  }
}

}  // namespace
