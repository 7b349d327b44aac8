// The threads that share out the pieces of one step of a GIF batch: every piece runs exactly
// once whatever the number of threads and pieces, the pool can be used again, a piece that
// throws fails the step without stopping the other pieces, and OpenMP loops run on one thread
// on the pool's helpers while other threads keep their teams.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gif_worker_pool.h"

namespace {

using velmora::GifWorkerPool;

TEST(GifWorkerPoolTest, RunsEveryPieceOnceOnTheCallerAndTheHelpers) {
  struct Case {
    int helpers;
    size_t pieces;
  };
  // No helpers, fewer pieces than threads, one piece, none, and many more pieces than threads.
  const Case cases[] = {{0, 5}, {3, 2}, {3, 1}, {3, 0}, {6, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.helpers) + " helpers, " + std::to_string(c.pieces) + " pieces");
    GifWorkerPool pool(c.helpers);
    // Twice, so that a helper that took part in the first step takes part in the second.
    for (int step = 0; step < 2; ++step) {
      std::vector<std::atomic<int>> runs(c.pieces);
      std::vector<std::thread::id> threads(c.pieces);
      pool.ParallelFor(c.pieces, [&](size_t i) {
        ++runs[i];
        threads[i] = std::this_thread::get_id();
      });
      for (size_t i = 0; i < c.pieces; ++i) EXPECT_EQ(runs[i], 1) << "piece " << i;
      if (c.helpers == 0) {
        for (size_t i = 0; i < c.pieces; ++i) EXPECT_EQ(threads[i], std::this_thread::get_id());
      }
    }
  }
}

TEST(GifWorkerPoolTest, APieceThatThrowsFailsTheStepAfterTheOthersRan) {
  for (int helpers : {0, 3}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    GifWorkerPool pool(helpers);
    constexpr size_t kPieces = 20;
    std::atomic<size_t> ran{0};
    EXPECT_THROW(pool.ParallelFor(kPieces,
                                  [&](size_t i) {
                                    ++ran;
                                    if (i % 7 == 3) throw std::runtime_error("piece failed");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(ran, kPieces);
    // The failure is not left over for the next step.
    EXPECT_NO_THROW(pool.ParallelFor(kPieces, [](size_t) {}));
  }
}

// The size of the team that a parallel loop gets on the calling thread when it asks for `wanted`
// threads, as ImageMagick's loops ask for its thread limit.
int TeamSize(int wanted) {
  int size = 0;
  // Read on the calling thread, which is the team's thread 0: OpenMP's own synchronisation is
  // not visible to ThreadSanitizer.
#pragma omp parallel num_threads(wanted)
  {
    if (omp_get_thread_num() == 0) size = omp_get_num_threads();
  }
  return size;
}

TEST(GifWorkerPoolTest, HelpersRunParallelLoopsOnOneThreadAndLeaveOtherThreadsAlone) {
  constexpr int kWanted = 4;
  const int before = TeamSize(kWanted);
  ASSERT_GT(before, 1);
  const std::thread::id caller = std::this_thread::get_id();
  GifWorkerPool pool(3);
  constexpr size_t kPieces = 40;
  std::vector<int> helper_teams;
  std::mutex mutex;
  std::condition_variable recorded;
  pool.ParallelFor(kPieces, [&](size_t) {
    std::unique_lock<std::mutex> lock(mutex);
    if (std::this_thread::get_id() == caller) {
      // Leaves pieces to the helpers; the bound only keeps a broken pool from hanging the test.
      recorded.wait_for(lock, std::chrono::seconds(30), [&] { return !helper_teams.empty(); });
      return;
    }
    lock.unlock();
    // Also a loop that asks for more threads than the process would give by default.
    const int team = std::max(TeamSize(kWanted), TeamSize(4 * omp_get_num_procs()));
    lock.lock();
    helper_teams.push_back(team);
    recorded.notify_all();
  });
  ASSERT_FALSE(helper_teams.empty());
  for (int team : helper_teams) EXPECT_EQ(team, 1);
  // The caller is not one of the pool's threads: its loops keep the team they had.
  EXPECT_EQ(TeamSize(kWanted), before);
  std::thread other([&] { EXPECT_EQ(TeamSize(kWanted), before); });
  other.join();
}

}  // namespace
