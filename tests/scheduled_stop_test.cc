// The scheduled stop alone, against a fake of what it asks of the instance: when a stop completes
// (both sides, or the force timer of its kind), that it completes once and with its stop time, and
// how the close waits for the pipeline, drops what is unencoded by the stop's deadline and ends.
// All time is the manual clock's, so the timers fire exactly when the test moves past them.
#include "scheduled_stop.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/optional.hpp>

#include "ppapi/cpp/module.h"
#include "stand_in/clock.h"
#include "stand_in/page.h"
#include "stand_in/terminal.h"
#include "support/part_host.h"

namespace {

using velmora::ScheduledStop;
using Kind = ScheduledStop::Kind;
using Log = std::vector<std::string>;

constexpr int64_t kStopMs = 5000;
constexpr char kForceLine[] = "force stopping\n";
constexpr char kCompletedLine[] = "stop completed\n";

class TestModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance) override { return nullptr; }
};

// The instance as the stop sees it: the two sides' stop times, and what waits for the pipeline.
// What the stop does to it is logged in order; the questions it asks are not.
struct FakeEvents : ScheduledStop::Events {
  virtual ~FakeEvents() = default;

  // Set by the test.
  int64_t next_stop_ms = kStopMs;
  bool audio_track = true;
  bool recorder = true;
  // The close finds pictures still waiting for the pipeline until they are dropped.
  bool nothing_waits = true;
  int unencoded = 0;
  // What the instance does on a completed stop (a "stop" closes).
  std::function<void(int64_t)> on_reached;

  // Kept by the fake.
  boost::optional<int64_t> video_stop;
  boost::optional<int64_t> audio_stop;
  Log log;

  int64_t ScheduleMediaStop(Kind kind) override {
    log.push_back("schedule");
    video_stop = next_stop_ms;
    audio_stop = boost::none;
    if (audio_track && kind != Kind::kTrackReplacement) audio_stop = next_stop_ms;
    return next_stop_ms;
  }
  boost::optional<int64_t> TakeVideoStop() override { return Take(&video_stop); }
  boost::optional<int64_t> TakeAudioStop() override { return Take(&audio_stop); }
  bool VideoStopPending() override { return video_stop.has_value(); }
  bool AudioStopPending() override { return audio_stop.has_value(); }
  bool ForceVideoSide() override { return Force("force video", video_stop); }
  bool ForceAudioSide() override { return Force("force audio", audio_stop); }
  void OnStopReached(int64_t stop_ms) override {
    log.push_back("reached " + std::to_string(stop_ms));
    if (on_reached) on_reached(stop_ms);
  }
  bool HandOverWaitingForClose() override {
    log.push_back("hand over");
    return nothing_waits;
  }
  bool PostClose() override {
    log.push_back("post close");
    return recorder;
  }
  int DropUnencoded() override {
    log.push_back("drop");
    nothing_waits = true;
    return std::exchange(unencoded, 0);
  }
  void OnClosed(bool ok) override { log.push_back(ok ? "closed ok" : "closed failed"); }

 private:
  static boost::optional<int64_t> Take(boost::optional<int64_t>* stop) {
    boost::optional<int64_t> taken;
    std::swap(taken, *stop);
    return taken;
  }
  bool Force(const char* what, const boost::optional<int64_t>& stop) {
    if (!stop) return false;
    log.push_back(what);
    return true;
  }
};

class ScheduledStopTest : public ::testing::Test {
 protected:
  // Forgets what was logged so far, also what printed lines are still on their way.
  void ClearPage() {
    stand_in::FlushTerminal();
    page_.Clear();
  }
  int Printed(const std::string& line) {
    stand_in::FlushTerminal();
    const std::string tty = page_.TtyText();
    int count = 0;
    for (size_t at = tty.find(line); at != std::string::npos; at = tty.find(line, at + 1)) {
      ++count;
    }
    return count;
  }
  void Run(const std::function<void()>& step) { host_.RunOnWorker(step); }
  void Advance(int64_t ms) { ASSERT_TRUE(clock_.Advance(ms)); }
  void Settle() { ASSERT_TRUE(clock_.Settle()); }

  TestModule module_;
  stand_in::ManualClock clock_;
  stand_in::RecordingPage page_;
  velmora_test::PartHost host_;
};

// A side that does not reach the stop is forced once the stop's kind has waited its time; a
// replacement has no audio side to force.
TEST_F(ScheduledStopTest, ForceTimerOfEachKind) {
  enum class Reached { kNone, kVideo, kAudio };
  struct Case {
    Kind kind;
    Reached before;
    int64_t force_ms;
    Log forced;
  };
  const Log both = {"force audio", "force video", "reached 5000"};
  for (const Case& c : {
           Case{Kind::kStop, Reached::kNone, 6000, both},
           Case{Kind::kStop, Reached::kVideo, 6000, {"force audio", "reached 5000"}},
           Case{Kind::kPause, Reached::kNone, 500, both},
           Case{Kind::kPause, Reached::kAudio, 500, {"force video", "reached 5000"}},
           Case{Kind::kTrackReplacement, Reached::kNone, 500, {"force video", "reached 5000"}},
       }) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << ", reached "
                                    << static_cast<int>(c.before));
    ClearPage();
    FakeEvents events;
    ScheduledStop stop(&host_, &events);
    Run([&] { stop.Schedule(c.kind); });
    if (c.before == Reached::kVideo) stop.PostVideoStopReached();
    if (c.before == Reached::kAudio) stop.PostAudioStopReached();
    Advance(c.force_ms - 1);
    EXPECT_EQ(Printed(kForceLine), 0);
    EXPECT_EQ(events.log.size(), 1u);

    Advance(1);
    EXPECT_EQ(Printed(kForceLine), 1);
    Log expected = {"schedule"};
    expected.insert(expected.end(), c.forced.begin(), c.forced.end());
    EXPECT_EQ(events.log, expected);
    EXPECT_EQ(Printed(kCompletedLine), 1);

    // The notice of a side that arrives after the force finds nothing left to reach.
    stop.PostVideoStopReached();
    stop.PostAudioStopReached();
    Advance(6000);
    EXPECT_EQ(events.log, expected);
  }
}

// Whichever side arrives last completes the stop, once, at the stop time; the force timer that
// fires later does nothing.
TEST_F(ScheduledStopTest, BothSidesCompleteOnceInEitherOrder) {
  struct Case {
    const char* name;
    Kind kind;
    bool audio_track;
    // "video" or "audio", in the order the sides arrive.
    std::vector<std::string> arrivals;
    int64_t force_ms;
  };
  for (const Case& c : {
           Case{"video first", Kind::kStop, true, {"video", "audio"}, 6000},
           Case{"audio first", Kind::kPause, true, {"audio", "video"}, 500},
           Case{"no audio track", Kind::kStop, false, {"video"}, 6000},
           Case{"replacement", Kind::kTrackReplacement, true, {"video"}, 500},
       }) {
    SCOPED_TRACE(c.name);
    ClearPage();
    FakeEvents events;
    events.audio_track = c.audio_track;
    ScheduledStop stop(&host_, &events);
    Run([&] { stop.Schedule(c.kind); });
    Advance(100);
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      // Not posted from the worker thread: the media paths post from their own.
      if (c.arrivals[i] == "video") stop.PostVideoStopReached();
      if (c.arrivals[i] == "audio") stop.PostAudioStopReached();
      Settle();
      const bool last = i + 1 == c.arrivals.size();
      EXPECT_EQ(events.log, last ? Log({"schedule", "reached 5000"}) : Log({"schedule"})) << i;
    }
    EXPECT_EQ(Printed("got scheduled video\n"), 1);
    EXPECT_EQ(Printed("got scheduled audio\n"), c.arrivals.size() == 2 ? 1 : 0);

    Advance(c.force_ms);
    EXPECT_EQ(events.log, Log({"schedule", "reached 5000"}));
    EXPECT_EQ(Printed(kForceLine), 0);
    EXPECT_EQ(Printed(kCompletedLine), 1);
  }
}

// The media paths' notices come from their own threads, at the same time.
TEST_F(ScheduledStopTest, SidesPostedFromTwoThreadsAtOnce) {
  FakeEvents events;
  ScheduledStop stop(&host_, &events);
  Run([&] { stop.Schedule(Kind::kStop); });
  std::thread video([&] { stop.PostVideoStopReached(); });
  std::thread audio([&] { stop.PostAudioStopReached(); });
  video.join();
  audio.join();
  Settle();
  EXPECT_EQ(events.log, Log({"schedule", "reached 5000"}));
}

// A stop's timer belongs to that stop: it neither forces a later stop nor one that took over.
TEST_F(ScheduledStopTest, TimerOfAnEarlierStopLeavesALaterOneAlone) {
  struct Case {
    const char* name;
    Kind earlier;
    // The earlier stop is completed before the later one is scheduled.
    bool earlier_completes;
    Log expected;
  };
  for (const Case& c : {
           Case{"pause, then stop",
                Kind::kPause,
                true,
                {"schedule", "reached 5000", "schedule", "force audio", "force video",
                 "reached 7000"}},
           Case{"stop takes over from a replacement",
                Kind::kTrackReplacement,
                false,
                {"schedule", "schedule", "force audio", "force video", "reached 7000"}},
       }) {
    SCOPED_TRACE(c.name);
    ClearPage();
    FakeEvents events;
    ScheduledStop stop(&host_, &events);
    Run([&] { stop.Schedule(c.earlier); });
    if (c.earlier_completes) {
      stop.PostVideoStopReached();
      stop.PostAudioStopReached();
    }
    Advance(100);
    events.next_stop_ms = 7000;
    Run([&] { stop.Schedule(Kind::kStop); });
    // Past the earlier stop's 500 ms.
    Advance(5000);
    EXPECT_EQ(Printed(kForceLine), 0);
    // The later stop's own 6000 ms.
    Advance(1000);
    EXPECT_EQ(Printed(kForceLine), 1);
    EXPECT_EQ(events.log, c.expected);
  }
}

// ForceNow completes a pending stop at once, and does nothing when no stop is pending.
TEST_F(ScheduledStopTest, ForceNow) {
  FakeEvents events;
  ScheduledStop stop(&host_, &events);
  Run([&] { stop.ForceNow(); });
  EXPECT_TRUE(events.log.empty());
  EXPECT_EQ(Printed(kForceLine), 0);

  Run([&] {
    stop.Schedule(Kind::kStop);
    stop.ForceNow();
  });
  const Log forced = {"schedule", "force audio", "force video", "reached 5000"};
  EXPECT_EQ(events.log, forced);
  Run([&] { stop.ForceNow(); });
  Advance(6000);
  EXPECT_EQ(events.log, forced);
  EXPECT_EQ(Printed(kForceLine), 1);
}

// A "stop" while paused: the sides stand at the pause's stop, so it completes at once, and it
// leaves no timer behind.
TEST_F(ScheduledStopTest, StopFromPauseCompletesAtOnce) {
  FakeEvents events;
  ScheduledStop stop(&host_, &events);
  Run([&] { stop.Schedule(Kind::kPause); });
  stop.PostVideoStopReached();
  stop.PostAudioStopReached();
  Settle();
  Run([&] { stop.StopFromPause(); });
  EXPECT_EQ(events.log, Log({"schedule", "reached 5000", "reached 0"}));
  Advance(6000);
  EXPECT_EQ(events.log.size(), 3u);
  EXPECT_EQ(Printed(kForceLine), 0);
}

// The close goes to the pipeline only once nothing waits before it, then only once; without a
// recorder it ends at once.
TEST_F(ScheduledStopTest, CloseWaitsForTheWaitingPicturesThenPostsOnce) {
  for (const bool recorder : {true, false}) {
    SCOPED_TRACE(recorder ? "recorder" : "no recorder");
    FakeEvents events;
    events.recorder = recorder;
    events.nothing_waits = false;
    ScheduledStop stop(&host_, &events);
    // Not closing: there is nothing to continue.
    Run([&] { stop.ContinueClose(); });
    EXPECT_TRUE(events.log.empty());

    Run([&] { stop.Close(); });
    Run([&] { stop.ContinueClose(); });
    EXPECT_EQ(events.log, Log({"hand over", "hand over"}));
    EXPECT_TRUE(stop.closing());
    EXPECT_FALSE(stop.close_posted());

    events.nothing_waits = true;
    Run([&] {
      stop.ContinueClose();
      stop.ContinueClose();
    });
    Log expected = {"hand over", "hand over", "hand over", "post close"};
    if (!recorder) {
      expected.push_back("closed ok");
      EXPECT_EQ(events.log, expected);
      EXPECT_FALSE(stop.closing());
      continue;
    }
    EXPECT_EQ(events.log, expected);
    EXPECT_TRUE(stop.close_posted());
    Run([&] { stop.OnEncoderClosed(true); });
    expected.push_back("closed ok");
    Run([&] { stop.ContinueClose(); });
    EXPECT_EQ(events.log, expected);
    EXPECT_FALSE(stop.closing());
    EXPECT_FALSE(stop.close_posted());
  }
}

// The close has until 6500 ms after the "stop" came: what is not encoded by then is dropped, with
// a line when there was any, and the close goes on. A close that starts later drops at once.
TEST_F(ScheduledStopTest, CloseDeadlineDropsWhatIsUnencoded) {
  struct Case {
    const char* name;
    // When the close starts after the command, and what it finds.
    int64_t close_at_ms;
    bool nothing_waits;
    int unencoded;
    Log at_close;
    Log at_deadline;
    bool recorder = true;
  };
  const Log waits = {"hand over"};
  const Log dropped_then_posted = {"hand over", "drop", "hand over", "post close"};
  for (const Case& c : {
           Case{"waiting pictures", 0, false, 3, waits, dropped_then_posted},
           // The encoder has all it was handed, and only writes the file's end.
           Case{"forced stop, encoder caught up",
                6000,
                true,
                0,
                {"hand over", "post close"},
                {"hand over", "post close", "drop"}},
           Case{"close posted, encoder behind",
                100,
                true,
                2,
                {"hand over", "post close"},
                {"hand over", "post close", "drop"}},
           // Without a recorder the close is done before its deadline, which then drops nothing.
           Case{"closed before the deadline",
                100,
                true,
                0,
                {"hand over", "post close", "closed ok"},
                {},
                false},
           Case{"at the deadline", 6500, false, 4, {"drop", "hand over", "post close"}, {}},
           Case{"after the deadline", 9000, false, 1, {"drop", "hand over", "post close"}, {}},
       }) {
    SCOPED_TRACE(c.name);
    ClearPage();
    FakeEvents events;
    events.nothing_waits = c.nothing_waits;
    events.unencoded = c.unencoded;
    events.recorder = c.recorder;
    const int dropped = c.unencoded;
    ScheduledStop stop(&host_, &events);
    Run([&] { stop.ArmCloseDeadline(); });
    Advance(c.close_at_ms);
    Run([&] { stop.Close(); });
    EXPECT_EQ(events.log, c.at_close);
    const Log& at_deadline = c.at_deadline.empty() ? c.at_close : c.at_deadline;
    if (c.close_at_ms < 6500) {
      Advance(6499 - c.close_at_ms);
      EXPECT_EQ(events.log, c.at_close);
      Advance(1);
    }
    // Nothing further, however long the encoder takes.
    Advance(6000);
    EXPECT_EQ(events.log, at_deadline);
    EXPECT_EQ(Printed("dropped " + std::to_string(dropped) +
                      " pictures that the encoder had not reached by the stop's deadline\n"),
              dropped > 0 ? 1 : 0);
    EXPECT_EQ(Printed("dropped "), dropped > 0 ? 1 : 0);

    if (stop.closing()) Run([&] { stop.OnEncoderClosed(true); });
    EXPECT_EQ(events.log.back(), "closed ok");
    EXPECT_FALSE(stop.closing());
  }
}

// A stop from its command to its file: the audio stalls, the force timer completes the stop, the
// close waits for the pictures until the deadline drops them, and the encoder's outcome ends it.
TEST_F(ScheduledStopTest, ForcedStopClosesByItsDeadlineWithTheEncodersOutcome) {
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "ok" : "failed");
    ClearPage();
    FakeEvents events;
    ScheduledStop stop(&host_, &events);
    events.on_reached = [&](int64_t) { stop.Close(); };
    events.nothing_waits = false;
    events.unencoded = 5;
    Run([&] {
      stop.ArmCloseDeadline();
      stop.Schedule(Kind::kStop);
    });
    stop.PostVideoStopReached();
    Advance(6000);
    EXPECT_EQ(events.log, Log({"schedule", "force audio", "reached 5000", "hand over"}));
    Advance(500);
    EXPECT_EQ(Printed("dropped 5 pictures"), 1);
    Run([&] { stop.OnEncoderClosed(ok); });
    EXPECT_EQ(events.log, Log({"schedule", "force audio", "reached 5000", "hand over", "drop",
                               "hand over", "post close", ok ? "closed ok" : "closed failed"}));
    EXPECT_FALSE(stop.closing());
  }
}

// The next stop after a Reset runs as the first did, and the first one's force and close timers,
// which fire while the second close waits, leave it alone.
TEST_F(ScheduledStopTest, SecondStopAfterResetIgnoresTheFirstOnesTimers) {
  FakeEvents events;
  ScheduledStop stop(&host_, &events);
  events.on_reached = [&](int64_t) { stop.Close(); };
  const auto stop_in_time = [&] {
    Run([&] {
      stop.ArmCloseDeadline();
      stop.Schedule(Kind::kStop);
    });
    stop.PostVideoStopReached();
    stop.PostAudioStopReached();
    Settle();
  };
  stop_in_time();
  Run([&] { stop.OnEncoderClosed(true); });
  const Log first = {"schedule", "reached 5000", "hand over", "post close", "closed ok"};
  EXPECT_EQ(events.log, first);

  Advance(1000);
  Run([&] { stop.Reset(); });
  events.log.clear();
  events.nothing_waits = false;
  events.unencoded = 2;
  stop_in_time();
  // Past the first stop's force timer (6000) and its close's deadline (6500).
  Advance(6499);
  EXPECT_EQ(events.log, Log({"schedule", "reached 5000", "hand over"}));
  EXPECT_EQ(Printed(kForceLine), 0);
  Advance(1);
  Run([&] { stop.OnEncoderClosed(true); });
  EXPECT_EQ(events.log, Log({"schedule", "reached 5000", "hand over", "drop", "hand over",
                             "post close", "closed ok"}));
  EXPECT_EQ(Printed("dropped 2 pictures"), 1);
}

}  // namespace
