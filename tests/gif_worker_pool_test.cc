// The threads that share out the pieces of one step of a GIF batch: every piece runs exactly
// once whatever the number of threads and pieces, the pool can be used again, and a piece that
// throws fails the step without stopping the other pieces.
#include <atomic>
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

}  // namespace
