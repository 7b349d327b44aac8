// Lets a source thread wait for the platform clock, so that a file or a lavfi graph delivers its
// pictures and sound at their own pace on the real clock and step by step on a manual clock. While
// the thread is between waits (reading, decoding, delivering) the pacer counts as busy, so a
// manual clock's advance waits for it to finish what is due before it moves on.
// The source thread waits; any thread may stop.
#ifndef PLATFORM_TRACKS_CLOCK_PACER_H_
#define PLATFORM_TRACKS_CLOCK_PACER_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "stand_in/clock.h"

namespace tracks {

class ClockPacer : public stand_in::ClockClient {
 public:
  ClockPacer();
  ~ClockPacer() override;
  ClockPacer(const ClockPacer&) = delete;
  ClockPacer& operator=(const ClockPacer&) = delete;

  // Blocks until the platform clock reaches `due_ns`; false when stopped first.
  bool WaitUntil(int64_t due_ns);
  // The source thread is done: idle for good.
  void Finish();
  // Ends every wait, now and later.
  void Stop();

  bool NextDueTime(int64_t* due_ns) override;
  bool IsIdle(int64_t now_ns) override;
  void ClockChanged() override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool finished_ = false;
  bool stopped_ = false;
  int64_t due_ns_ = 0;
};

}  // namespace tracks

#endif  // PLATFORM_TRACKS_CLOCK_PACER_H_
