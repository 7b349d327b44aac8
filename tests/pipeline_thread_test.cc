// The pipeline's thread: tasks run in posting order on a thread of their own, the poster is held
// back while the queue is full or hears of room, and neither waiting for it nor destroying it
// loses a task.
#include "pipeline_thread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ppapi/cpp/instance_handle.h"

namespace {

using velmora::PipelineThread;

const pp::InstanceHandle kInstance(PP_Instance(1));

// What the tasks record, and a gate that lets them run one at a time when the test says so.
class Journal {
 public:
  void Ran(int task) {
    std::lock_guard<std::mutex> lock(mutex_);
    ran_.push_back(task);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  std::vector<int> ran() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ran_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

  // Task side of the gate: note the start, then wait until the test lets `task` finish.
  void StartAndWait(int task) {
    std::unique_lock<std::mutex> lock(mutex_);
    started_ = task + 1;
    changed_.notify_all();
    changed_.wait(lock, [&] { return allowed_ > task; });
  }
  void WaitStarted(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  void Allow(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    allowed_ = count;
    changed_.notify_all();
  }

  // Poster side: how many Post calls have returned.
  void Posted() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++posted_;
    changed_.notify_all();
  }
  int WaitPosted(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return posted_ >= count; });
    return posted_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> ran_;
  std::vector<std::thread::id> threads_;
  int started_ = 0;
  int allowed_ = 0;
  int posted_ = 0;
};

TEST(PipelineThreadTest, RunsTasksInPostingOrderOnItsOwnThread) {
  Journal journal;
  PipelineThread pipeline(kInstance, 3);
  ASSERT_TRUE(pipeline.Start());
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) {
    pipeline.Post([&journal, i] { journal.Ran(i); });
    expected.push_back(i);
  }
  pipeline.WaitIdle();
  EXPECT_EQ(journal.ran(), expected);
  const std::vector<std::thread::id> threads = journal.threads();
  for (const std::thread::id id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(PipelineThreadTest, ThePosterGetsNoMoreThanTheCapacityAhead) {
  const struct { int capacity; } cases[] = {{1}, {2}, {4}};
  constexpr int kTasks = 8;
  for (const auto& c : cases) {
    Journal journal;
    PipelineThread pipeline(kInstance, c.capacity);
    ASSERT_TRUE(pipeline.Start());
    std::thread poster([&] {
      for (int i = 0; i < kTasks; ++i) {
        pipeline.Post([&journal, i] {
          journal.StartAndWait(i);
          journal.Ran(i);
        });
        journal.Posted();
      }
    });
    for (int task = 0; task < kTasks; ++task) {
      journal.WaitStarted(task + 1);
      // Task `task` runs and the ones before it are done: the queue is full once the poster has
      // handed over `capacity` tasks from this one on, and it hands over no more.
      const int full = std::min(kTasks, task + c.capacity);
      EXPECT_EQ(journal.WaitPosted(full), full) << "capacity " << c.capacity << ", task " << task;
      journal.Allow(task + 1);
    }
    poster.join();
    pipeline.WaitIdle();
    EXPECT_EQ(journal.ran().size(), static_cast<size_t>(kTasks));
  }
}

// A poster that must not wait asks for room: it has some while fewer than the capacity are
// queued or running, and otherwise hears of it once, on the pipeline thread, when a task ends.
TEST(PipelineThreadTest, APosterThatMustNotWaitHearsOfRoomOnceATaskHasEnded) {
  Journal journal;
  PipelineThread pipeline(kInstance, 2);
  ASSERT_TRUE(pipeline.Start());
  const auto gated = [&journal](int i) {
    return [&journal, i] {
      journal.StartAndWait(i);
      journal.Ran(i);
    };
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> notices;
  const auto notice = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    notices.push_back(std::this_thread::get_id());
    changed.notify_all();
  };
  const auto notice_count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return notices.size();
  };

  EXPECT_TRUE(pipeline.HasRoom(notice));
  pipeline.Post(gated(0));
  EXPECT_TRUE(pipeline.HasRoom(notice));
  pipeline.Post(gated(1));
  journal.WaitStarted(1);
  // Full: the first notice kept is replaced by the second, and only that one is called.
  EXPECT_FALSE(pipeline.HasRoom([] { ADD_FAILURE() << "a replaced notice was called"; }));
  EXPECT_FALSE(pipeline.HasRoom(notice));
  EXPECT_EQ(notice_count(), 0u);
  journal.Allow(1);
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !notices.empty(); });
  }
  EXPECT_TRUE(pipeline.HasRoom(notice));
  pipeline.Post(gated(2));
  journal.Allow(3);
  pipeline.WaitIdle();
  // Called once, not again at the later tasks' ends.
  ASSERT_EQ(notice_count(), 1u);
  EXPECT_EQ(notices[0], journal.threads()[0]);
  EXPECT_NE(notices[0], std::this_thread::get_id());
  EXPECT_EQ(journal.ran(), (std::vector<int>{0, 1, 2}));
}

// Whoever waits for the thread to be idle may then destroy what a room notice uses (the
// recording's parts at its end): the notice of a task's end counts as part of the task.
TEST(PipelineThreadTest, TheThreadIsNotIdleUntilARoomNoticeHasRun) {
  Journal journal;
  PipelineThread pipeline(kInstance, 1);
  ASSERT_TRUE(pipeline.Start());
  pipeline.Post([&journal] {
    journal.StartAndWait(0);
    journal.Ran(0);
  });
  journal.WaitStarted(1);
  ASSERT_FALSE(pipeline.HasRoom([&journal] {
    journal.StartAndWait(1);
    journal.Ran(1);
  }));
  journal.Allow(1);
  journal.WaitStarted(2);  // the task has ended, its notice is under way
  EXPECT_FALSE(pipeline.WaitIdleFor(std::chrono::milliseconds(50)));
  journal.Allow(2);
  pipeline.WaitIdle();
  EXPECT_EQ(journal.ran(), (std::vector<int>{0, 1}));
}

TEST(PipelineThreadTest, DestructionRunsWhatIsStillQueued) {
  Journal journal;
  auto held = std::make_shared<int>(0);
  {
    PipelineThread pipeline(kInstance, 4);
    ASSERT_TRUE(pipeline.Start());
    for (int i = 0; i < 4; ++i) pipeline.Post([&journal, held, i] { journal.Ran(i); });
  }
  EXPECT_EQ(journal.ran(), (std::vector<int>{0, 1, 2, 3}));
  // The tasks' own data went with them.
  EXPECT_EQ(held.use_count(), 1);
}

// A recording that must end by a deadline drops the media tasks that have not begun; the sound
// and the close, posted unbounded, are never dropped, never wait for room, and run past a hold.
TEST(PipelineThreadTest, DroppedMediaNeverRunsAndUnboundedTasksDoNotWait) {
  Journal journal;
  auto held = std::make_shared<int>(0);
  PipelineThread pipeline(kInstance, 2);
  ASSERT_TRUE(pipeline.Start());
  pipeline.HoldMediaForTesting(true);
  pipeline.Post([&journal, held] { journal.Ran(0); });
  pipeline.Post([&journal, held] { journal.Ran(1); });
  // The queue is full of media; these do not wait for room.
  pipeline.PostUnbounded([&journal] { journal.Ran(2); });
  pipeline.PostUnbounded([&journal] { journal.Ran(3); });
  EXPECT_FALSE(pipeline.WaitIdleFor(std::chrono::milliseconds(50)));
  EXPECT_TRUE(journal.ran().empty());  // held behind the media in front of them
  EXPECT_EQ(pipeline.DropMedia(), 2);
  EXPECT_TRUE(pipeline.WaitIdleFor(std::chrono::seconds(10)));
  EXPECT_EQ(journal.ran(), (std::vector<int>{2, 3}));
  // What the dropped tasks held went with them.
  EXPECT_EQ(held.use_count(), 1);
  // The hold ends: media runs again, in order with the rest.
  pipeline.HoldMediaForTesting(false);
  pipeline.Post([&journal] { journal.Ran(4); });
  pipeline.PostUnbounded([&journal] { journal.Ran(5); });
  pipeline.WaitIdle();
  EXPECT_EQ(pipeline.DropMedia(), 0);
  EXPECT_EQ(journal.ran(), (std::vector<int>{2, 3, 4, 5}));
}

}  // namespace
