// The edit's state where "cancel" on the main thread meets the run's end on the worker thread:
// exactly one of the two ends wins, and the state is the winner's.
#include "edit_run_state.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(EditRunStateTest, EndsOnlyAStartedRunAndOnlyOnce) {
  struct Case {
    const char* name;
    bool started;
    EditState first;  // Inactive: no first end
    EditState end;
    bool ends;
    EditState after;
  };
  // clang-format off
  const Case cases[] = {
      {"cancel before any start", false, EditState::Inactive, EditState::Cancelled, false,
       EditState::Inactive},
      {"done before any start", false, EditState::Inactive, EditState::Done, false,
       EditState::Inactive},
      {"cancel of a running edit", true, EditState::Inactive, EditState::Cancelled, true,
       EditState::Cancelled},
      {"done of a running edit", true, EditState::Inactive, EditState::Done, true,
       EditState::Done},
      {"cancel after done", true, EditState::Done, EditState::Cancelled, false, EditState::Done},
      {"done after cancel", true, EditState::Cancelled, EditState::Done, false,
       EditState::Cancelled},
      {"a second cancel", true, EditState::Cancelled, EditState::Cancelled, false,
       EditState::Cancelled},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditRunState state;
    if (c.started) state.Start();
    if (c.first != EditState::Inactive) {
      ASSERT_TRUE(state.End(c.first));
    }
    EXPECT_EQ(state.End(c.end), c.ends);
    EXPECT_EQ(state.get(), c.after);
  }
}

// Both ends at the same moment, over and over, each on a thread of its own as on the worker: a
// test of the state followed by a separate store lets both believe they won, and the later store
// overwrites the earlier (a "done" report followed by a cancelled state, or a cancel whose reply
// never comes).
TEST(EditRunStateTest, ACancelMeetingTheRunsEndLosesNeitherEnd) {
  constexpr int kRounds = 100000;
  EditRunState state;
  // Round r begins when `round` reaches r; each end then counts itself in `ended`.
  std::atomic<int> round{0};
  std::atomic<int> ended{0};
  std::atomic<bool> won[2] = {{false}, {false}};
  auto end_as = [&](EditState end, std::atomic<bool>* end_won) {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load() < r) std::this_thread::yield();
      *end_won = state.End(end);
      ended.fetch_add(1);
    }
  };
  std::thread cancel(end_as, EditState::Cancelled, &won[0]);
  std::thread done(end_as, EditState::Done, &won[1]);
  int cancels_won = 0;
  bool held = true;
  for (int r = 1; r <= kRounds && held; ++r) {
    state.Start();
    ended = 0;
    round = r;
    while (ended.load() < 2) std::this_thread::yield();
    const bool cancel_won = won[0];
    held = cancel_won != won[1] &&
           state.get() == (cancel_won ? EditState::Cancelled : EditState::Done);
    EXPECT_TRUE(held) << "round " << r << ": cancel " << cancel_won << ", done " << won[1]
                      << ", state " << static_cast<int>(state.get());
    cancels_won += cancel_won ? 1 : 0;
  }
  // A failed round ends the test: the threads are let through the rounds that are left.
  round = kRounds;
  cancel.join();
  done.join();
  // Which end wins is the machine's; the test only holds that there is always exactly one.
  RecordProperty("cancels_won", cancels_won);
}

}  // namespace
}  // namespace velmora
