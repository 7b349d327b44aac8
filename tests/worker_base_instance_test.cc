// WorkerBaseInstance in the test process, with a recording page: the envelope, both forms of the
// error and console helpers, the terminal handler, the crash callback's reach and the worker
// thread's lifetime. The start-up as a whole, through the embedder, is in platform_embedder_test.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ppapi/c/ppb_console.h"
#include "ppapi/cpp/module.h"
#include "ppapi/cpp/var_dictionary.h"
#include "stand_in/clock.h"
#include "stand_in/completion.h"
#include "stand_in/page.h"
#include "support/media_fixture.h"
#include "worker_base_instance.h"

namespace {

constexpr char kPrefix[] = "duzodOduveZoravad:";

class TestModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance instance) override { return nullptr; }
};

class TestInstance : public WorkerBaseInstance {
 public:
  TestInstance() : WorkerBaseInstance(stand_in::NewInstanceHandle(), kPrefix) {}
  pp::SimpleThread& worker_thread() { return worker_thread_; }
};

using Line = stand_in::RecordingPage::ConsoleLine;

class WorkerBaseInstanceTest : public ::testing::Test {
 protected:
  TestModule module_;
  stand_in::RecordingPage page_;
};

TEST_F(WorkerBaseInstanceTest, ErrorAndConsoleHelpers) {
  struct Case {
    std::function<void(TestInstance&)> call;
    std::vector<std::string> posted_errors;
    PP_LogLevel level;
    std::string console;
  } cases[] = {
      {[](TestInstance& i) { i.PostError("m"); }, {"m"}, PP_LOGLEVEL_ERROR, "m"},
      {[](TestInstance& i) { i.PostError("m", -3); },
       {"m, pp_error: -3"},
       PP_LOGLEVEL_ERROR,
       "m, pp_error: -3"},
      {[](TestInstance& i) { i.PostError("video configure failed:", 12); },
       {"video configure failed:, pp_error: 12"},
       PP_LOGLEVEL_ERROR,
       "video configure failed:, pp_error: 12"},
      {[](TestInstance& i) { i.LogError("m", -3); }, {}, PP_LOGLEVEL_ERROR, "m, pp_error: -3"},
      {[](TestInstance& i) { i.LogError("m"); }, {}, PP_LOGLEVEL_ERROR, "m"},
      {[](TestInstance& i) { i.Log("Starting..."); }, {}, PP_LOGLEVEL_LOG, "Starting..."},
  };
  for (const auto& c : cases) {
    page_.Clear();
    TestInstance instance;
    c.call(instance);
    std::vector<std::string> errors;
    for (const pp::Var& data : page_.DataOfType("error")) errors.push_back(data.AsString());
    EXPECT_EQ(errors, c.posted_errors) << c.console;
    EXPECT_EQ(page_.messages().size(), c.posted_errors.size()) << c.console;
    const std::vector<Line> console = page_.console();
    ASSERT_EQ(console.size(), 1u) << c.console;
    EXPECT_EQ(console[0].level, c.level);
    EXPECT_EQ(console[0].text, kPrefix + c.console);
  }
}

TEST_F(WorkerBaseInstanceTest, EnvelopeHasExactlyTypeAndData) {
  TestInstance instance;
  pp::VarDictionary data;
  data.Set("state", "recording");
  instance.PostMessage("state", data);
  instance.PostMessage("start", false);
  const std::vector<pp::Var> messages = page_.messages();
  ASSERT_EQ(messages.size(), 2u);
  const pp::VarDictionary first(messages[0]);
  ASSERT_TRUE(messages[0].is_dictionary());
  const pp::VarArray keys = first.GetKeys();
  ASSERT_EQ(keys.GetLength(), 2u);
  EXPECT_EQ(keys.Get(0).AsString(), "type");
  EXPECT_EQ(keys.Get(1).AsString(), "data");
  EXPECT_EQ(first.Get("type").AsString(), "state");
  EXPECT_EQ(pp::VarDictionary(first.Get("data")).Get("state").AsString(), "recording");
  const pp::Var second_data = pp::VarDictionary(messages[1]).Get("data");
  EXPECT_TRUE(second_data.is_bool());
  EXPECT_FALSE(second_data.AsBool());
}

TEST_F(WorkerBaseInstanceTest, TerminalHandlerPostsExactlyTheBytes) {
  TestInstance instance;
  const char bytes[] = {'a', '\0', 'b', '\n'};
  EXPECT_EQ(WorkerBaseInstance::TtyOutputHandler(bytes, sizeof bytes, &instance), 4);
  const std::vector<pp::Var> tty = page_.DataOfType("tty");
  ASSERT_EQ(tty.size(), 1u);
  EXPECT_EQ(tty[0].AsString(), std::string(bytes, sizeof bytes));
}

TEST_F(WorkerBaseInstanceTest, CrashCallbackReachesOnlyTheLastLiveInstance) {
  auto first = std::make_unique<TestInstance>();
  first->InitStackTraces();
  StackTraceCallback(R"({"frames":[]})");
  auto second = std::make_unique<TestInstance>();
  second->InitStackTraces();
  StackTraceCallback("second");
  const std::vector<pp::Var> reports = page_.DataOfType("stack_trace");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].AsString(), R"({"frames":[]})");
  EXPECT_EQ(reports[1].AsString(), "second");

  const PP_Instance second_handle = second->pp_instance();
  second.reset();
  page_.Clear();
  StackTraceCallback("after the instance is gone");
  EXPECT_TRUE(page_.messages().empty());
  EXPECT_NE(first->pp_instance(), second_handle);
}

TEST_F(WorkerBaseInstanceTest, DestructorJoinsTheWorkerThread) {
  std::atomic<bool> finished{false};
  {
    TestInstance instance;
    ASSERT_TRUE(instance.worker_thread().Start());
    std::atomic<bool> started{false};
    instance.worker_thread().message_loop().PostWork(stand_in::MakeCallback([&](int32_t) {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    }));
    while (!started) std::this_thread::yield();
    // A derived class may join first; the base's join then does nothing.
    EXPECT_TRUE(instance.worker_thread().Join());
    EXPECT_TRUE(finished);
    finished = false;
  }
  auto instance = std::make_unique<TestInstance>();
  ASSERT_TRUE(instance->worker_thread().Start());
  std::atomic<bool> started{false};
  instance->worker_thread().message_loop().PostWork(stand_in::MakeCallback([&](int32_t) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  }));
  while (!started) std::this_thread::yield();
  instance.reset();
  EXPECT_TRUE(finished);
}

// The whole start-up in this process, as the other workers' unit tests use it: the streams then
// belong to the instance until it is gone.
TEST_F(WorkerBaseInstanceTest, InitInProcessForwardsTheTerminalUntilDestroyed) {
  velmora_test::TempStorage storage;
  auto instance = std::make_unique<TestInstance>();
  const char* none[] = {nullptr};
  EXPECT_TRUE(instance->Init(0, none, none));
  ASSERT_GE(page_.WaitForType("tty"), 0);
  EXPECT_EQ(page_.DataOfType("tty")[0].AsString(), "Stack traces are available.\n");
  EXPECT_TRUE(page_.DataOfType("error").empty());
  EXPECT_EQ(page_.console()[0].text, std::string(kPrefix) + "initializing worker module\n");

  TestInstance* raw = instance.get();
  raw->worker_thread().message_loop().PostWork(stand_in::MakeCallback([raw](int32_t) {
    printf("from the worker %d\n", 7);
    raw->PostMessage("done", pp::Var(true));
  }));
  const int done = page_.WaitForType("done");
  ASSERT_GE(done, 1);
  EXPECT_EQ(pp::VarDictionary(page_.messages()[done - 1]).Get("data").AsString(),
            "from the worker 7\n");

  printf("waiting in the buffer");  // delivered when the instance goes
  instance.reset();
  EXPECT_EQ(page_.DataOfType("tty").back().AsString(), "waiting in the buffer");
  const size_t count = page_.messages().size();
  printf("after the instance\n");  // reaches the console, not a destroyed instance
  EXPECT_EQ(page_.messages().size(), count);
}

// A stream the process wrote to before the worker started (a device's library announcing itself,
// say) has set itself up by then: standard error with a buffer of one byte, standard output as
// unbuffered as a program may leave it. Whatever the worker writes afterwards still reaches the
// page one line per message.
TEST_F(WorkerBaseInstanceTest, StreamsWrittenBeforeStartStillPassOnWholeLines) {
  velmora_test::TempStorage storage;
  fputs("written to standard error before the worker starts\n", stderr);
  setvbuf(stdout, nullptr, _IONBF, 0);
  fputs("written to standard output before the worker starts\n", stdout);

  auto instance = std::make_unique<TestInstance>();
  const char* none[] = {nullptr};
  EXPECT_TRUE(instance->Init(0, none, none));
  TestInstance* raw = instance.get();
  raw->worker_thread().message_loop().PostWork(stand_in::MakeCallback([raw](int32_t) {
    // Written in several pieces each, as a library's formatted logging does.
    fprintf(stderr, "using %d threads\n", 4);
    fprintf(stdout, "frame %d of %s\n", 1, "2");
    fputs("part ", stderr);
    fputs("of a line\n", stderr);
    raw->PostMessage("done", pp::Var(true));
  }));
  ASSERT_GE(page_.WaitForType("done"), 0);
  std::vector<std::string> tty;
  for (const pp::Var& data : page_.DataOfType("tty")) tty.push_back(data.AsString());
  const std::vector<std::string> expected = {"Stack traces are available.\n", "using 4 threads\n",
                                             "frame 1 of 2\n", "part of a line\n"};
  EXPECT_EQ(tty, expected);
  instance.reset();
}

// What each open descriptor of this process refers to, as /proc names it.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error) targets[std::stoi(entry.path().filename().string())] = target;
  }
  return targets;
}

int CountReferring(const std::map<int, std::string>& descriptors, const std::string& target,
                   std::initializer_list<int> except) {
  int count = 0;
  for (const auto& [fd, name] : descriptors) {
    if (name == target && std::find(except.begin(), except.end(), fd) == except.end()) ++count;
  }
  return count;
}

// The streams are bound to their devices and nothing else stays open on them but the terminal's
// own two descriptors (its writing end, and the one its output handler was set through).
TEST_F(WorkerBaseInstanceTest, InitBindsTheStreamsAndKeepsNoStrayDescriptors) {
  velmora_test::TempStorage storage;
  // The test may have inherited some of its own.
  const int null_before = CountReferring(OpenDescriptors(), "/dev/null", {0});
  auto instance = std::make_unique<TestInstance>();
  const char* none[] = {nullptr};
  ASSERT_TRUE(instance->Init(0, none, none));
  const std::map<int, std::string> descriptors = OpenDescriptors();
  ASSERT_EQ(descriptors.count(0), 1u);
  ASSERT_EQ(descriptors.count(1), 1u);
  EXPECT_EQ(descriptors.at(0), "/dev/null");
  EXPECT_EQ(CountReferring(descriptors, "/dev/null", {0}), null_before);
  EXPECT_EQ(descriptors.at(2), descriptors.at(1));
  EXPECT_EQ(CountReferring(descriptors, descriptors.at(1), {1, 2}), 2);
  instance.reset();
}

// A stream whose device cannot be opened says so on the console and stays where it was.
TEST_F(WorkerBaseInstanceTest, AStreamThatCannotBeBoundIsReportedAndKeptAsItWas) {
  velmora_test::TempStorage storage;
  const std::string before = OpenDescriptors().at(2);
  setenv("PS_STDERR", "/nonexistent/stderr.txt", 1);
  auto instance = std::make_unique<TestInstance>();
  const char* none[] = {nullptr};
  EXPECT_TRUE(instance->Init(0, none, none));
  unsetenv("PS_STDERR");
  EXPECT_EQ(OpenDescriptors().at(2), before);
  bool reported = false;
  for (const Line& line : page_.console()) {
    if (line.level == PP_LOGLEVEL_ERROR &&
        line.text == std::string(kPrefix) + "Failed to bind PS_STDERR to /nonexistent/stderr.txt") {
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
  // Standard output still reaches the page.
  ASSERT_GE(page_.WaitForType("tty"), 0);
  EXPECT_EQ(page_.DataOfType("tty")[0].AsString(), "Stack traces are available.\n");
  instance.reset();
}

}  // namespace
