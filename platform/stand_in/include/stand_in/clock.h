// The platform clock: the one time source of message-loop delays, `pp::Core::GetTimeTicks` and the
// media tracks. Normally the machine's monotonic clock; a test may replace it by a `ManualClock`
// that moves only when the test advances it, so that timers of seconds run at once and in a fixed
// order. Embedder and test side: the system's code sees only `pp::Core` and `pp::MessageLoop`.
#ifndef STAND_IN_CLOCK_H_
#define STAND_IN_CLOCK_H_

#include <cstdint>

namespace stand_in {

// Nanoseconds on the platform clock (any thread).
int64_t NowNanoseconds();
// The same in seconds.
double NowSeconds();
bool ClockIsManual();

// Something that waits for the platform clock to reach a time: a message loop, a paced track.
// A manual clock asks its clients when their next work is due and whether they are idle, and tells
// them when the time moved. The calls come on the advancing thread, under the clock's own lock: a
// client takes at most its own lock in them and never calls back into the clock from them.
class ClockClient {
 public:
  virtual ~ClockClient() = default;
  // The earliest clock time at which it has work that will run; false when none.
  virtual bool NextDueTime(int64_t* due_ns) = 0;
  // True when it runs nothing now and has nothing due at `now_ns`.
  virtual bool IsIdle(int64_t now_ns) = 0;
  // The clock moved or was replaced: waits are to be worked out again.
  virtual void ClockChanged() = 0;
};

void AddClockClient(ClockClient* client);
void RemoveClockClient(ClockClient* client);
// A client calls this whenever it starts or finishes work or takes new work, so that a manual
// clock waiting for everything to settle looks again.
void NoteClockClientActivity();

// How long a manual clock waits in real time for its clients to settle. The bound only tells a
// client that never settles from a slow one: a busy machine or a sanitizer build may keep a
// recorder's threads from running for seconds.
constexpr double kSettleTimeoutSeconds = 60;

// While it exists, the platform clock of the whole process stands still except when `Advance` moves
// it. Make it before the instances, loops and tracks that a test uses, destroy it after them.
class ManualClock {
 public:
  explicit ManualClock(double start_seconds = 1000.0);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves the clock forward by `ms`, stopping at every due time on the way, in order: at each stop,
  // and at the end, it waits until every client has run what is due and is idle. A timer that
  // re-posts itself every 500 ms therefore fires 12 times in an advance of 6000 ms. False when some
  // client did not settle within `settle_timeout_seconds` of real time at a stop.
  bool Advance(int64_t ms, double settle_timeout_seconds = kSettleTimeoutSeconds);
  // Moves the clock forward by `ms` in one step, without stopping at the due times on the way, as
  // when the machine was too busy to run anything for that long: what fell due meanwhile runs
  // late. Waits for every client to settle before and after. False as for `Advance`.
  bool Jump(int64_t ms, double settle_timeout_seconds = kSettleTimeoutSeconds);
  // Waits, without moving the clock, until every client has run what is due now and is idle.
  bool Settle(double settle_timeout_seconds = kSettleTimeoutSeconds);

  double NowSeconds() const;
  int64_t NowMilliseconds() const;
};

}  // namespace stand_in

#endif  // STAND_IN_CLOCK_H_
