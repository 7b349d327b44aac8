// The embedder's track sources (this folder): FFmpeg inputs that feed the granted media tracks,
// paced to the platform clock. Part of the embedder's library. Here: the pacing.
#include "clock_pacer.h"

#include <chrono>

namespace tracks {
namespace {

// On the real clock a wait is a timed sleep; the manual clock wakes waiters when it moves.
constexpr std::chrono::milliseconds kManualRecheck(50);

}  // namespace

ClockPacer::ClockPacer() { stand_in::AddClockClient(this); }

ClockPacer::~ClockPacer() { stand_in::RemoveClockClient(this); }

bool ClockPacer::WaitUntil(int64_t due_ns) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    due_ns_ = due_ns;
  }
  stand_in::NoteClockClientActivity();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    const int64_t now = stand_in::NowNanoseconds();
    if (now >= due_ns) break;
    if (stand_in::ClockIsManual()) {
      changed_.wait_for(lock, kManualRecheck);
    } else {
      changed_.wait_for(lock, std::chrono::nanoseconds(due_ns - now));
    }
  }
  waiting_ = false;
  const bool go_on = !stopped_;
  lock.unlock();
  stand_in::NoteClockClientActivity();
  return go_on;
}

void ClockPacer::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  stand_in::NoteClockClientActivity();
}

void ClockPacer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool ClockPacer::NextDueTime(int64_t* due_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!waiting_ || stopped_ || finished_) return false;
  *due_ns = due_ns_;
  return true;
}

bool ClockPacer::IsIdle(int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_ || stopped_ || (waiting_ && due_ns_ > now_ns);
}

void ClockPacer::ClockChanged() { changed_.notify_all(); }

}  // namespace tracks
