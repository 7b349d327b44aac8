// The stand-in's machinery behind the platform's interface (this folder): clock, page, completions
// and scripted tracks, reached by the embedder and the tests through stand_in/include, never by the
// system's code. Here: the platform clock and its manual replacement for tests.
#include "stand_in/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "ppapi/cpp/core.h"

namespace stand_in {
namespace {

struct ClockState {
  std::mutex mutex;  // guards clients
  std::set<ClockClient*> clients;
  std::atomic<bool> manual{false};
  std::atomic<int64_t> manual_now{0};
  // Bumped on every start, end or arrival of work, so that a check for idleness across several
  // clients can tell whether something moved while it looked.
  std::atomic<uint64_t> activity{0};
  std::mutex activity_mutex;
  std::condition_variable activity_changed;
};

ClockState& State() {
  static ClockState* state = new ClockState;  // never destroyed: loops may outlive statics
  return *state;
}

void TellClients() {
  ClockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (ClockClient* client : state.clients) client->ClockChanged();
}

bool AllIdle(int64_t now) {
  ClockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (ClockClient* client : state.clients) {
    if (!client->IsIdle(now)) return false;
  }
  return true;
}

// Waits until every client is idle at `now`, seen twice with no activity between the looks.
bool WaitForSettled(int64_t now, double timeout_seconds) {
  ClockState& state = State();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  while (true) {
    const uint64_t before = state.activity.load();
    if (AllIdle(now) && state.activity.load() == before) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(state.activity_mutex);
    state.activity_changed.wait_for(lock, std::chrono::milliseconds(1),
                                    [&] { return state.activity.load() != before; });
  }
}

bool EarliestDue(int64_t* due) {
  ClockState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  bool found = false;
  for (ClockClient* client : state.clients) {
    int64_t client_due;
    if (client->NextDueTime(&client_due) && (!found || client_due < *due)) {
      *due = client_due;
      found = true;
    }
  }
  return found;
}

}  // namespace

int64_t NowNanoseconds() {
  ClockState& state = State();
  if (state.manual.load()) return state.manual_now.load();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double NowSeconds() { return static_cast<double>(NowNanoseconds()) / 1e9; }

bool ClockIsManual() { return State().manual.load(); }

void AddClockClient(ClockClient* client) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().clients.insert(client);
}

void RemoveClockClient(ClockClient* client) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().clients.erase(client);
}

void NoteClockClientActivity() {
  ClockState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.activity_mutex);
    state.activity.fetch_add(1);
  }
  state.activity_changed.notify_all();
}

ManualClock::ManualClock(double start_seconds) {
  ClockState& state = State();
  state.manual_now.store(static_cast<int64_t>(start_seconds * 1e9));
  state.manual.store(true);
  TellClients();
}

ManualClock::~ManualClock() {
  State().manual.store(false);
  TellClients();
}

bool ManualClock::Advance(int64_t ms, double settle_timeout_seconds) {
  ClockState& state = State();
  const int64_t target = state.manual_now.load() + std::max<int64_t>(ms, 0) * 1000000;
  bool settled = WaitForSettled(state.manual_now.load(), settle_timeout_seconds);
  while (settled) {
    int64_t due = 0;
    if (!EarliestDue(&due) || due > target) break;
    const int64_t now = state.manual_now.load();
    // Work that is due but still waiting after a settled look cannot run: do not spin on it.
    if (due <= now) break;
    state.manual_now.store(due);
    TellClients();
    settled = WaitForSettled(due, settle_timeout_seconds);
  }
  state.manual_now.store(std::max(state.manual_now.load(), target));
  TellClients();
  return WaitForSettled(state.manual_now.load(), settle_timeout_seconds) && settled;
}

bool ManualClock::Jump(int64_t ms, double settle_timeout_seconds) {
  ClockState& state = State();
  const bool settled = WaitForSettled(state.manual_now.load(), settle_timeout_seconds);
  state.manual_now.store(state.manual_now.load() + std::max<int64_t>(ms, 0) * 1000000);
  TellClients();
  return WaitForSettled(state.manual_now.load(), settle_timeout_seconds) && settled;
}

bool ManualClock::Settle(double settle_timeout_seconds) {
  return WaitForSettled(State().manual_now.load(), settle_timeout_seconds);
}

double ManualClock::NowSeconds() const {
  return static_cast<double>(State().manual_now.load()) / 1e9;
}

int64_t ManualClock::NowMilliseconds() const { return State().manual_now.load() / 1000000; }

}  // namespace stand_in

namespace pp {

PP_TimeTicks Core::GetTimeTicks() { return stand_in::NowSeconds(); }

}  // namespace pp
