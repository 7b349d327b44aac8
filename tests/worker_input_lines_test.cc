// Input lines a page may send that no worker may die of, sent to both real worker executables
// through the embedder: each gets its console line, the worker answers the next message, and the
// end of input still ends the process with status 0.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/embedder_process.h"
#include "support/media_fixture.h"

namespace {

using velmora_test::EmbedderProcess;
using velmora_test::ExitedWith;
using velmora_test::IsMessage;
using velmora_test::TempDir;

constexpr double kTimeout = 60;

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// `levels` arrays, one inside the other, the innermost empty.
std::string NestedArrays(int levels) { return Repeat("[", levels) + Repeat("]", levels); }

// `levels` objects, each the member "a" of the one around it, the innermost empty.
std::string NestedObjects(int levels) {
  return Repeat("{\"a\":", levels - 1) + "{}" + Repeat("}", levels - 1);
}

struct Worker {
  const char* executable;
  const char* log_prefix;
  // A message the idle worker answers, and its answer.
  const char* probe_type;
  const char* answer_type;
  const char* answer;
};

const Worker kWorkers[] = {
    {VELMORA_BIN_DIR "/encoder_worker", "duzodOduveZoravad:", "stop", "stop",
     "cannot stop in this state"},
    {VELMORA_BIN_DIR "/edit_worker", "velmoraEdit:", "cancel", "error",
     "cannot cancel while not started"},
};

TEST(WorkerInputLinesTest, LinesNestedTooDeeplyOrMalformedGetOneConsoleLineAndTheWorkerGoesOn) {
  const std::string too_deep = "is not JSON: nested deeper than 1000 levels";
  struct Case {
    const char* name;
    std::string line;
    // The console line's text after "error: embedder: input line N " or, for a line that reaches
    // the worker, after "error: " and the worker's prefix.
    std::string console;
    bool reaches_worker;
  };
  const Case cases[] = {
      {"arrays 1001 deep", NestedArrays(1001), too_deep, false},
      {"objects 1001 deep", NestedObjects(1001), too_deep, false},
      {"a start whose data nests that deep",
       "{\"type\":\"start\",\"data\":{\"config\":" + NestedArrays(1000) + "}}", too_deep, false},
      {"a value inside the 1000th array", Repeat("[", 1000) + "1" + Repeat("]", 1000), too_deep,
       false},
      {"arrays never closed", Repeat("[", 200000), too_deep, false},
      {"arrays 1000 deep", NestedArrays(1000), "Got non-dict message", true},
      {"objects 1000 deep", NestedObjects(1000), "Invalid message format", true},
      // The reader explains this one on two lines; the console gets one.
      {"a lone surrogate", "[\"\\ud800\"]",
       "is not JSON: Column 2: additional six characters expected to parse unicode surrogate pair. "
       "See Line 1, Column 9 for detail.",
       false},
  };
  for (const Worker& worker : kWorkers) {
    SCOPED_TRACE(worker.executable);
    TempDir dir;
    EmbedderProcess process(worker.executable, {"--storage", dir.path() + "/storage"}, {},
                            dir.path());
    int line_number = 0;
    size_t answers = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t console_before = process.Console().size();
      ASSERT_TRUE(process.SendLine(c.line));
      ++line_number;
      const std::string console =
          c.reaches_worker
              ? std::string("error: ") + worker.log_prefix + c.console
              : "error: embedder: input line " + std::to_string(line_number) + " " + c.console;
      EXPECT_TRUE(process.WaitForConsole(console + "\n", console_before, kTimeout))
          << process.Console();

      ASSERT_TRUE(process.SendCommand(worker.probe_type));
      ++line_number;
      ++answers;
      ASSERT_TRUE(process.WaitForReplies(answers, kTimeout)) << process.Console();
      EXPECT_TRUE(IsMessage(process.Replies().back(), worker.answer_type, worker.answer))
          << process.Replies().back();
    }
    EXPECT_EQ(process.Replies().size(), answers);
    process.CloseInput();
    EXPECT_TRUE(ExitedWith(process.Wait(kTimeout), 0));
  }
}

}  // namespace
