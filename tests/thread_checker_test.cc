// The thread checker: bound by its first check, it fails every check from another living thread,
// and passes to the next thread once the bound one has ended (an owner's destruction after the
// join).
#include "thread_checker.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The answer of one check on a thread of its own, which ends before this returns.
bool CheckOnNewThread(const ThreadChecker& checker) {
  bool valid = false;
  std::thread([&] { valid = checker.CalledOnValidThread(); }).join();
  return valid;
}

TEST(ThreadCheckerTest, BindsToTheFirstCheckingThread) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.CalledOnValidThread());
  EXPECT_TRUE(checker.CalledOnValidThread());
  // This thread lives on: every other thread fails, also one after another.
  EXPECT_FALSE(CheckOnNewThread(checker));
  EXPECT_FALSE(CheckOnNewThread(checker));
  EXPECT_TRUE(checker.CalledOnValidThread());
}

TEST(ThreadCheckerTest, PassesToTheNextThreadOnceTheBoundOneHasEnded) {
  ThreadChecker checker;
  // Bound by a thread that ends: the owner's worker thread, joined before its destruction.
  EXPECT_TRUE(CheckOnNewThread(checker));
  EXPECT_TRUE(checker.CalledOnValidThread());
  // Now bound to this living thread again.
  EXPECT_FALSE(CheckOnNewThread(checker));
}

TEST(ThreadCheckerTest, TwoLivingThreadsCannotBothPass) {
  ThreadChecker checker;
  bool first_checked = false;
  bool second_valid = true;
  std::mutex mutex;
  std::condition_variable changed;
  bool second_done = false;
  // The first thread stays alive until the second has checked.
  std::thread first([&] {
    EXPECT_TRUE(checker.CalledOnValidThread());
    std::unique_lock<std::mutex> lock(mutex);
    first_checked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return second_done; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return first_checked; });
  }
  second_valid = checker.CalledOnValidThread();
  {
    std::lock_guard<std::mutex> lock(mutex);
    second_done = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_FALSE(second_valid);
}

TEST(ThreadCheckerTest, ACopyIsBoundByItsOwnFirstCheck) {
  ThreadChecker checker;
  ASSERT_TRUE(checker.CalledOnValidThread());
  ThreadChecker copy(checker);
  bool copy_valid = false;
  bool original_valid = true;
  std::thread other([&] {
    copy_valid = copy.CalledOnValidThread();
    original_valid = checker.CalledOnValidThread();
  });
  other.join();
  EXPECT_TRUE(copy_valid);
  EXPECT_FALSE(original_valid);
}

#ifdef VELMORA_THREAD_CHECKS
// In the builds that check, a class's call from the wrong thread stops the process with the
// assertion at the call.
TEST(ThreadCheckerDeathTest, TheCheckAssertsOnAnotherLivingThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadChecker checker;
  EXPECT_DEATH(
      {
        ASSERT_TRUE(checker.CalledOnValidThread());
        std::thread([&] { VELMORA_DCHECK_THREAD(checker); }).join();
      },
      "CalledOnValidThread");
}
#endif

}  // namespace
}  // namespace velmora
