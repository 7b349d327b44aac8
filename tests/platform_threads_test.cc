// The stand-in's message loops, threads and callbacks: the order in which work runs, delays on the
// manual clock, where completions run, and what a gone factory or a second join does.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ppapi/c/pp_errors.h"
#include "ppapi/cpp/core.h"
#include "ppapi/cpp/message_loop.h"
#include "ppapi/cpp/module.h"
#include "ppapi/cpp/var_dictionary.h"
#include "ppapi/utility/completion_callback_factory.h"
#include "ppapi/utility/threading/simple_thread.h"
#include "stand_in/clock.h"
#include "stand_in/completion.h"

namespace {

// Every thread in these tests is made for this one instance handle.
const pp::InstanceHandle kInstance(PP_Instance(1));

// Records the order in which tasks run, from any thread.
class Journal {
 public:
  // Locks because tasks on loop threads and the test thread may append at the same time.
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy taken under the lock, so the test can compare it while tasks keep adding.
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  // Mutable so that the const entries() can still lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The callback appends entry whatever result code it is run with; journal must outlive the run.
pp::CompletionCallback Note(Journal* journal, const std::string& entry) {
  return stand_in::MakeCallback([journal, entry](int32_t) { journal->Add(entry); });
}

// Work runs ordered by due time, and items due at the same time run in posting order: delays 500,
// 0, 200, 500 and -5 become due times 500, 0, 200, 500 and 0.
TEST(MessageLoopTest, RunsWorkByDueTimeThenPostingOrder) {
  stand_in::ManualClock clock;
  Journal journal;
  pp::SimpleThread thread(kInstance);
  pp::MessageLoop& loop = thread.message_loop();
  // Posted before the thread runs: work waits for it.
  ASSERT_EQ(loop.PostWork(Note(&journal, "late 500 a"), 500), PP_OK);
  ASSERT_EQ(loop.PostWork(Note(&journal, "first 0"), 0), PP_OK);
  ASSERT_EQ(loop.PostWork(Note(&journal, "early 200"), 200), PP_OK);
  ASSERT_EQ(loop.PostWork(Note(&journal, "late 500 b"), 500), PP_OK);
  ASSERT_EQ(loop.PostWork(Note(&journal, "second 0"), -5), PP_OK);  // a negative delay is none
  ASSERT_TRUE(thread.Start());

  // Settle runs what is due at the current time: the two zero-delay items, in posting order, and
  // nothing later.
  ASSERT_TRUE(clock.Settle());
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"first 0", "second 0"}));
  // 199 ms is one short of the item due at 200, so still only two entries; the next single
  // millisecond reaches it.
  ASSERT_TRUE(clock.Advance(199));
  EXPECT_EQ(journal.entries().size(), 2u);
  ASSERT_TRUE(clock.Advance(1));
  EXPECT_EQ(journal.entries().back(), "early 200");
  // Now at 500 ms, both items due then run in the order they were posted: "a" before "b".
  ASSERT_TRUE(clock.Advance(300));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"first 0", "second 0", "early 200",
                                                         "late 500 a", "late 500 b"}));
}

// A timer that re-posts itself fires at every period of a long advance, not once.
class RepeatingTimer {
 public:
  // The factory uses thread-safe traits because callbacks are made from two threads: from the test
  // thread through Arm, and from the loop thread when OnTimer re-arms.
  explicit RepeatingTimer(pp::MessageLoop loop) : loop_(loop), factory_(this) {}
  void Arm() { loop_.PostWork(factory_.NewCallback(&RepeatingTimer::OnTimer), 500); }
  std::vector<double> fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  // Records the clock's time, then re-arms, so each firing schedules the next one 500 ms after its
  // own run.
  void OnTimer(int32_t) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fired_.push_back(stand_in::NowSeconds());
    }
    Arm();
  }

  pp::MessageLoop loop_;
  std::mutex mutex_;
  std::vector<double> fired_;
  // Declared last, so it is destroyed first, before the members its callbacks would touch.
  pp::CompletionCallbackFactory<RepeatingTimer, pp::ThreadSafeThreadTraits> factory_;
};

// The clock starts at 50 s. Advancing 6000 ms gives 12 periods of 500 ms, so the timer fires at
// 50.5, 51.0, and so on up to 56.0.
TEST(MessageLoopTest, ManualClockStopsAtEveryDueTime) {
  stand_in::ManualClock clock(50.0);
  pp::SimpleThread thread(kInstance);
  ASSERT_TRUE(thread.Start());
  RepeatingTimer timer(thread.message_loop());
  timer.Arm();
  // Advance stops at each due time, so a re-post made during the advance falls due within that
  // same advance and fires too.
  ASSERT_TRUE(clock.Advance(6000));
  const std::vector<double> fired = timer.fired();
  ASSERT_EQ(fired.size(), 12u);
  for (size_t i = 0; i < fired.size(); ++i) EXPECT_DOUBLE_EQ(fired[i], 50.0 + 0.5 * (i + 1));
  EXPECT_DOUBLE_EQ(clock.NowSeconds(), 56.0);
  EXPECT_EQ(clock.NowMilliseconds(), 56000);
  thread.Join();  // the armed timer is dropped, not waited for
}

TEST(MessageLoopTest, CoreTicksFollowThePlatformClock) {
  // A module that creates no instance; it exists only so that Module::Get and core() have a module
  // to serve.
  class NullModule : public pp::Module {
    pp::Instance* CreateInstance(PP_Instance) override { return nullptr; }
  } module;
  // With no manual clock in scope, ticks come from a real monotonic clock.
  const double real_before = module.core()->GetTimeTicks();
  EXPECT_LE(real_before, module.core()->GetTimeTicks());  // monotonic
  {
    stand_in::ManualClock clock(7.25);
    EXPECT_DOUBLE_EQ(pp::Module::Get()->core()->GetTimeTicks(), 7.25);
    // Advancing 1500 ms moves the ticks from 7.25 s to 8.75 s.
    clock.Advance(1500);
    EXPECT_DOUBLE_EQ(pp::Module::Get()->core()->GetTimeTicks(), 8.75);
  }
  // Once the manual clock is gone, ticks are real again and never fall below the earlier reading.
  EXPECT_GE(module.core()->GetTimeTicks(), real_before);
}

TEST(MessageLoopTest, QuitEndsAfterTheRunningTaskAndDropsTheRest) {
  Journal journal;
  pp::SimpleThread thread(kInstance);
  pp::MessageLoop& loop = thread.message_loop();
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  // This task spins until released, keeping the loop busy while the three tasks behind it wait.
  loop.PostWork(stand_in::MakeCallback([&](int32_t) {
    started = true;
    while (!release) std::this_thread::yield();
    journal.Add("running");
  }));
  std::atomic<int> dropped_ran{0};
  for (int i = 0; i < 3; ++i) {
    loop.PostWork(stand_in::MakeCallback([&](int32_t) { ++dropped_ran; }));
  }
  ASSERT_TRUE(thread.Start());
  while (!started) std::this_thread::yield();
  loop.PostQuit(true);
  // A loop asked to quit refuses new work at once, even before the running task returns.
  EXPECT_EQ(loop.PostWork(Note(&journal, "after quit")), PP_ERROR_FAILED);
  release = true;
  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"running"}));
  EXPECT_EQ(dropped_ran, 0);
  // After the join, the loop still refuses work.
  EXPECT_EQ(loop.PostWork(Note(&journal, "after join")), PP_ERROR_FAILED);
}

TEST(SimpleThreadTest, JoinIsIdempotentAndNothingWhenNotRunning) {
  pp::SimpleThread never_started(kInstance);
  // Join on a thread that was never started does nothing and returns false.
  EXPECT_FALSE(never_started.Join());

  pp::SimpleThread thread(kInstance);
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start());
  std::atomic<bool> ran{false};
  thread.message_loop().PostWork(stand_in::MakeCallback([&](int32_t) { ran = true; }));
  while (!ran) std::this_thread::yield();
  EXPECT_TRUE(thread.Join());
  EXPECT_FALSE(thread.Join());
  // The destructor joins a third time and does nothing.
}

TEST(SimpleThreadTest, EachThreadHasItsOwnLoop) {
  pp::SimpleThread first(kInstance);
  pp::SimpleThread second(kInstance);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  EXPECT_NE(first.message_loop().pp_resource(), second.message_loop().pp_resource());
  // Zero marks "not yet seen"; the wait below depends on the loop's resource being nonzero.
  std::atomic<PP_Resource> seen{0};
  first.message_loop().PostWork(
      stand_in::MakeCallback([&](int32_t) { seen = pp::MessageLoop::GetCurrent().pp_resource(); }));
  while (seen == 0) std::this_thread::yield();
  EXPECT_EQ(seen, first.message_loop().pp_resource());
  // The test thread has no loop, so GetCurrent gives a null loop here.
  EXPECT_TRUE(pp::MessageLoop::GetCurrent().is_null());  // this thread has none
}

// A request made on a thread completes on that thread, whichever thread completes it.
TEST(CompletionTest, CompletesOnTheThreadThatIssuedTheRequest) {
  pp::SimpleThread requester(kInstance);
  pp::SimpleThread platform(kInstance);
  ASSERT_TRUE(requester.Start());
  ASSERT_TRUE(platform.Start());
  std::atomic<bool> done{false};
  std::thread::id requester_id, completed_on;
  int32_t result = 0;
  // The completion is created inside work on the requester's loop, so it captures that loop; the
  // platform thread then completes it with an abort code.
  requester.message_loop().PostWork(stand_in::MakeCallback([&](int32_t) {
    requester_id = std::this_thread::get_id();
    stand_in::PendingCompletion pending(stand_in::MakeCallback([&](int32_t code) {
      completed_on = std::this_thread::get_id();
      result = code;
      done = true;
    }));
    // A failed assertion here returns only from this lambda.
    ASSERT_TRUE(pending.has_loop());
    platform.message_loop().PostWork(
        stand_in::MakeCallback([pending](int32_t) mutable { pending.Complete(PP_ERROR_ABORTED); }));
  }));
  while (!done) std::this_thread::yield();
  EXPECT_EQ(completed_on, requester_id);
  EXPECT_EQ(result, PP_ERROR_ABORTED);

  // Created on the test thread, which has no loop, so there is nowhere to deliver the result and
  // Complete returns false.
  stand_in::PendingCompletion no_loop(stand_in::MakeCallback([](int32_t) {}));
  EXPECT_FALSE(no_loop.has_loop());
  EXPECT_FALSE(no_loop.Complete(PP_OK));
}

// Records each call as a string, so the test can check both the order of calls and their
// arguments.
class Target {
 public:
  void OnDone(int32_t result) { calls.push_back("done " + std::to_string(result)); }
  void OnBound(int32_t result, const pp::VarDictionary& data, int number) {
    calls.push_back("bound " + std::to_string(result) + " " + data.Get("k").AsString() + " " +
                    std::to_string(number));
  }
  void OnOutput(int32_t result, const std::string& output, int generation) {
    calls.push_back("output " + std::to_string(result) + " " + output + " " +
                    std::to_string(generation));
  }
  std::vector<std::string> calls;
};

TEST(CompletionCallbackFactoryTest, MemberGetsCodeThenOutputThenBoundValues) {
  Target target;
  pp::CompletionCallbackFactory<Target, pp::ThreadSafeThreadTraits> factory(&target);
  pp::VarDictionary data;
  data.Set("k", "v");
  factory.NewCallback(&Target::OnDone).Run(PP_OK);
  // The member receives the result code first, then the bound values: -2, then the dictionary's
  // "v", then 7.
  factory.NewCallback(&Target::OnBound, data, 7).Run(-2);
  // The output value set below comes between the code and the bound 3, giving "output 0 frame 3".
  pp::CompletionCallbackWithOutput<std::string> with_output =
      factory.NewCallbackWithOutput(&Target::OnOutput, 3);
  *with_output.output() = "frame";
  // The copy refers to the same callback, so once one has run, the other runs nothing.
  pp::CompletionCallback copy = with_output;
  with_output.Run(PP_OK);
  copy.Run(PP_OK);  // a callback runs once, through whichever copy
  EXPECT_EQ(target.calls, (std::vector<std::string>{"done 0", "bound -2 v 7", "output 0 frame 3"}));
}

TEST(CompletionCallbackFactoryTest, CallbackOfAGoneFactoryCallsNothing) {
  Target target;
  pp::CompletionCallback orphan;
  pp::CompletionCallback cancelled;
  {
    pp::CompletionCallbackFactory<Target, pp::ThreadSafeThreadTraits> factory(&target);
    cancelled = factory.NewCallback(&Target::OnDone);
    // CancelAll disarms only callbacks made before it.
    factory.CancelAll();
    factory.NewCallback(&Target::OnDone).Run(1);  // made after the cancel: calls again
    orphan = factory.NewCallback(&Target::OnDone);
  }
  // The factory is gone, so this call reaches nothing.
  orphan.Run(PP_OK);
  cancelled.Run(PP_OK);
  EXPECT_EQ(target.calls, (std::vector<std::string>{"done 1"}));

  // The same through a loop: the work item runs, the member does not.
  pp::SimpleThread thread(kInstance);
  ASSERT_TRUE(thread.Start());
  auto factory =
      std::make_unique<pp::CompletionCallbackFactory<Target, pp::ThreadSafeThreadTraits>>(&target);
  stand_in::ManualClock clock;
  // The 100 ms delay falls due only when the test advances this clock, and by then the factory has
  // been reset.
  thread.message_loop().PostWork(factory->NewCallback(&Target::OnDone), 100);
  factory.reset();
  ASSERT_TRUE(clock.Advance(100));
  // Only the "done 1" from before remains.
  EXPECT_EQ(target.calls.size(), 1u);
}

}  // namespace
