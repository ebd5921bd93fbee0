/*
 * Drives a CaptureRestarter with a fake clock and a scripted host, so delays of up to a minute
 * pass without real waiting. A test reports ends through HandleCaptureEnded and then advances the
 * clock; due timers run inside Advance, and the restart calls back into the fake host, which
 * answers from its fields and records what it was asked. Results are read from the recorded URLs
 * and stops, the number of pending timers and the captured log, where delays and source steps are
 * announced. The log lives as long as the test, so loops that build a new restarter for each case
 * compare against a count taken beforehand. Only the destructor test starts threads of its own.
 */
#include "hub/services/media/capture_restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "testing/log_capture.h"

namespace tamblo::media {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kPath[] = "hub1/main";
// Doubles as the URL of the main relay, so a restart from the relay shows up under this value in
// FakeHost::restarted.
constexpr char kLoopback[] = "rtsp://127.0.0.1:8554/hub1/main";

// The description has to match what the log expectations spell out: Substream("small", 320, 180)
// is described as substream "small" 320x180.
MotionSource Substream(const std::string& name, int width, int height) {
  return MotionSource{.source = {.URL = "rtsp://cam/" + name, .Width = width, .Height = height},
                      .desc = fmt::format("substream \"{}\" {}x{}", name, width, height)};
}

// Turns errors into failing statuses for FakeHost::restart_results, which are handed out in the
// order given, one per RestartStream call.
std::deque<Status> Failures(std::initializer_list<Error> errs) {
  std::deque<Status> out;
  for (const auto& e : errs) out.emplace_back(e);
  return out;
}

const MotionSource kSmall = Substream("small", 320, 180);
const MotionSource kMid = Substream("mid", 640, 360);
const MotionSource kRelay{.source = {.URL = kLoopback}, .desc = "main relay"};

// The media service as the restarter sees it: a pipeline mutex, a set of ready paths and
// scripted answers; it records what the restarter asked of it.
class FakeHost : public CaptureRestartHost {
 public:
  void WithPipelineLock(const std::function<void()>& fn) override {
    // Signalled before locking, not after: a test that holds pipeline_mu itself can then tell that
    // a restart has arrived and is about to block.
    entered.Set();
    std::lock_guard lock(pipeline_mu);
    fn();
  }
  bool Closed() const override { return closed.load(); }
  bool IsReadyLocked(const std::string& path) override { return ready.contains(path); }
  Result<bool> RunsMotionDetection(const std::string&) override { return runs_motion; }
  // Calls Cancel as the host interface demands, which is what drops the path's state on this
  // route, since the restarter does not cancel by itself here. Cancel takes the restarter's mutex,
  // so this would deadlock if the restarter called it with that mutex held. The state goes even
  // when stop_result is a failure.
  Status StopFrameCaptureLocked(const std::string& path) override {
    stops.push_back(path);
    if (restarter != nullptr) restarter->Cancel(path);
    return stop_result;
  }
  std::optional<std::string> LoopbackURL(const std::string&) override { return loopback; }
  std::vector<MotionSource> ResolveMotionSources(const std::string&,
                                                 const std::string& loopback_url) override {
    // Checks that the restarter passes on the URL it got from LoopbackURL.
    EXPECT_EQ(loopback_url, kLoopback);
    // Runs with the pipeline lock held but the restarter's mutex free, so the hook may call the
    // restarter's own methods.
    if (on_resolve) on_resolve();
    return sources;
  }
  Status RestartStream(const std::string& path, const framecapture::Source& source) override {
    EXPECT_EQ(path, kPath);
    // Recorded before the result is chosen, so the size of restarted counts failed attempts as
    // well as successful ones.
    restarted.push_back(source.URL);
    if (restart_results.empty()) return OkStatus();
    Status result = restart_results.front();
    restart_results.pop_front();
    return result;
  }

  std::mutex pipeline_mu;
  Event entered;  // set when a restart asks for the pipeline lock
  // Atomic because Closed may be asked from any thread, without a lock.
  std::atomic<bool> closed = false;
  std::set<std::string> ready = {kPath};
  Result<bool> runs_motion = true;
  Status stop_result = OkStatus();
  std::optional<std::string> loopback = kLoopback;
  std::vector<MotionSource> sources = {kRelay};
  std::deque<Status> restart_results;  // answers of RestartStream, then OkStatus
  // Not owned. Make points it at the current restarter, and it is cleared once that one is
  // destroyed.
  CaptureRestarter* restarter = nullptr;
  std::function<void()> on_resolve;  // runs while a restart resolves its sources

  std::vector<std::string> stops;
  std::vector<std::string> restarted;  // URLs RestartStream was called with

  // Back to a ready, connected path that runs motion detection and restarts fine.
  void Heal() {
    ready = {kPath};
    runs_motion = true;
    loopback = kLoopback;
    restart_results.clear();
  }
  // Goes further than Heal, which keeps the sources, the closed flag and the records so that a
  // test can go on with the same scenario. The restarter pointer and the entered event stay as
  // they are.
  void Reset() {
    on_resolve = nullptr;
    Heal();
    closed = false;
    stop_result = OkStatus();
    sources = {kRelay};
    stops.clear();
    restarted.clear();
  }
};

// A clock whose timers cannot be stopped: a stop that comes too late, as on the real timer
// task when the callback has already started.
class UnstoppableClock : public Clock {
 public:
  explicit UnstoppableClock(FakeClock& clock) : clock_(clock) {}
  Time Now() const override { return clock_.Now(); }
  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    // The handle of the real timer is dropped and an empty one returned, so the restarter's Stop
    // has nothing to act on and the callback still fires when due. Dropping a handle does not
    // cancel its timer: the stale timer test gets its one restart from such a timer.
    clock_.AfterFunc(d, std::move(fn));
    return Timer();
  }
  bool Sleep(Duration d, const Context& ctx) override { return clock_.Sleep(d, ctx); }

 private:
  FakeClock& clock_;
};

class CaptureRestartTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(clock_); }
  void Make(Clock& clock) {
    // The old restarter is shut down before the new one is built; a plain assignment would build
    // the new one first and have both alive for a moment.
    restarter_.reset();
    restarter_ = std::make_unique<CaptureRestarter>(host_, clock);
    host_.restarter = restarter_.get();
  }
  void TearDown() override {
    restarter_.reset();
    host_.restarter = nullptr;
  }

  // The delays announced by "Restarting frame capture for ... in ..." so far.
  std::vector<std::string> Delays() const {
    // Reads the delays from the log, since the restarter does not expose them. Retries after a
    // failed restart are included, as they go through the same scheduling and log line.
    std::vector<std::string> delays;
    const std::string prefix = std::string("Restarting frame capture for ") + kPath + " in ";
    for (const auto& line : logs_.Lines()) {
      if (line.tag == "media_service" && line.message.starts_with(prefix))
        delays.push_back(line.message.substr(prefix.size()));
    }
    return delays;
  }
  size_t CountWithPrefix(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& line : logs_.Lines()) n += line.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // An end followed by the restart it schedules.
  void EndAndRestart(Duration delay) {
    // The delay must be at least the one scheduled, or the restart stays pending. 60 s covers each
    // step of the back-off, being its maximum, and still leaves less than the 120 s run that would
    // reset the count.
    restarter_->HandleCaptureEnded(kPath);
    clock_.Advance(delay);
  }

  testing::LogCapture logs_;
  FakeClock clock_;
  FakeHost host_;
  // Declared after the clock and the host, so it is destroyed before them; the restarter keeps
  // references to both.
  std::unique_ptr<CaptureRestarter> restarter_;
};

TEST_F(CaptureRestartTest, DelaysDoubleUpToAMinute) {
  // Doubling 32 s would give 64 s, which the limit cuts to 60 s, and it stays there. Each end
  // comes right after a restart, so the run is far too short to reset the delay.
  const std::vector<int> want = {1, 2, 4, 8, 16, 32, 60, 60};
  for (size_t i = 0; i < want.size(); ++i) {
    restarter_->HandleCaptureEnded(kPath);
    // Stopping 1 ms short and then adding it pins the delay from both sides.
    clock_.Advance(seconds(want[i]) - milliseconds(1));
    EXPECT_EQ(host_.restarted.size(), i) << "restart " << i << " came early";
    clock_.Advance(milliseconds(1));
    ASSERT_EQ(host_.restarted.size(), i + 1) << "restart " << i << " did not come";
  }
  EXPECT_THAT(Delays(), ElementsAre("1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"));
  EXPECT_TRUE(
      logs_.Has("media_service", "Restarted frame capture for hub1/main from the main relay"))
      << logs_.Dump();
}

TEST_F(CaptureRestartTest, StepsOneSourceAfterThreeEndsUpToTheMainRelay) {
  host_.sources = {kSmall, kMid, kRelay};
  // Ends 1 and 2 restart on small; end 3 steps to mid and sets the count back to 0. Ends 4 and 5
  // stay on mid, end 6 steps to the relay, and ends 7 to 9 stay there: two, three and four
  // restarts.
  for (int i = 0; i < 9; ++i) EndAndRestart(seconds(60));
  EXPECT_THAT(host_.restarted,
              ElementsAre(kSmall.source.URL, kSmall.source.URL, kMid.source.URL, kMid.source.URL,
                          kMid.source.URL, kLoopback, kLoopback, kLoopback, kLoopback));
  EXPECT_TRUE(logs_.Has("media_service",
                        "Frame capture for hub1/main ended 3 times in a row on the substream "
                        "\"small\" 320x180; capturing from the substream \"mid\" 640x360 until the "
                        "stream is next started"))
      << logs_.Dump();
  EXPECT_TRUE(logs_.Has("media_service",
                        "Frame capture for hub1/main ended 3 times in a row on the substream "
                        "\"mid\" 640x360; capturing from the main relay until the stream is next "
                        "started"))
      << logs_.Dump();
  // One warning per step; further ends on the relay log none, as there is no source left to step
  // to.
  EXPECT_EQ(CountWithPrefix("Frame capture for hub1/main ended"), 2u) << logs_.Dump();
  EXPECT_TRUE(logs_.Has("media_service",
                        "Restarted frame capture for hub1/main from the substream \"mid\" 640x360"))
      << logs_.Dump();
}

TEST_F(CaptureRestartTest, ShorterSourceListEndsOnTheMainRelay) {
  host_.sources = {kSmall, kMid, kRelay};
  for (int i = 0; i < 3; ++i) EndAndRestart(seconds(60));  // now on "mid"
  // The stored index is 1, which in the shorter list is the relay. It is reached without a step,
  // hence the single warning expected below.
  host_.sources = {kSmall, kRelay};                        // "mid" went away
  for (int i = 0; i < 4; ++i) EndAndRestart(seconds(60));
  EXPECT_THAT(host_.restarted, ElementsAre(kSmall.source.URL, kSmall.source.URL, kMid.source.URL,
                                           kLoopback, kLoopback, kLoopback, kLoopback));
  EXPECT_EQ(CountWithPrefix("Frame capture for hub1/main ended"), 1u) << logs_.Dump();
}

TEST_F(CaptureRestartTest, MainRelayIsKeptWhenSubstreamsComeBack) {
  host_.sources = {kSmall, kRelay};
  for (int i = 0; i < 3; ++i) EndAndRestart(seconds(60));  // now on the main relay
  // Index 1 would now mean mid. The relay flag set by the step is checked before the index and
  // keeps the path on the last source.
  host_.sources = {kSmall, kMid, kRelay};
  for (int i = 0; i < 4; ++i) EndAndRestart(seconds(60));
  EXPECT_THAT(host_.restarted, ElementsAre(kSmall.source.URL, kSmall.source.URL, kLoopback,
                                           kLoopback, kLoopback, kLoopback, kLoopback));
}

TEST_F(CaptureRestartTest, LongRunAfterARestartStartsTheCountAfresh) {
  struct Case {
    Duration run;
    std::string delay;
    std::string source;
  };
  const Case cases[] = {
      {seconds(119), "4s", kLoopback},          // third end in a row: steps on
      {seconds(120), "1s", kSmall.source.URL},  // counted as the first end
      {seconds(600), "1s", kSmall.source.URL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::FormatDuration(c.run));
    host_.sources = {kSmall, kRelay};
    Make(clock_);
    host_.restarted.clear();
    // Advancing by exactly the scheduled delays puts the last successful restart at the current
    // time, so the run that follows is exactly c.run. That matters at the limit, where 119 s keeps
    // the count and 120 s resets it.
    EndAndRestart(seconds(1));
    EndAndRestart(seconds(2));
    clock_.Advance(c.run);
    // Earlier cases have left their delays in the same log, so only the growth is checked.
    const size_t before = Delays().size();
    EndAndRestart(seconds(60));
    ASSERT_EQ(Delays().size(), before + 1);
    EXPECT_EQ(Delays().back(), c.delay);
    ASSERT_EQ(host_.restarted.size(), 3u);
    EXPECT_EQ(host_.restarted.back(), c.source);
  }
}

TEST_F(CaptureRestartTest, EndBeforeAnyRestartSucceededNeverResets) {
  host_.sources = {kSmall, kRelay};
  host_.restart_results =
      Failures({errors::New("a"), errors::New("b"), errors::New("c"), errors::New("d"),
                errors::New("e"), errors::New("f"), errors::New("g"), errors::New("h")});
  restarter_->HandleCaptureEnded(kPath);
  clock_.Advance(seconds(300));  // every retry fails
  restarter_->HandleCaptureEnded(kPath);
  // Ends one, two and three: restarts do not change the count unless they step, so this one brings
  // it to the limit and the next restart moves to the relay.
  restarter_->HandleCaptureEnded(kPath);
  host_.restart_results.clear();
  clock_.Advance(seconds(60));
  ASSERT_FALSE(host_.restarted.empty());
  EXPECT_EQ(host_.restarted.back(), kLoopback);  // three ends counted: stepped on
}

TEST_F(CaptureRestartTest, EndWhileARestartIsPendingCountsButSchedulesNothing) {
  host_.sources = {kSmall, kRelay};
  // All three ends fall before the first restart. The count reaches 3 while one timer is pending,
  // so that restart goes straight to the relay and small is never tried.
  restarter_->HandleCaptureEnded(kPath);
  restarter_->HandleCaptureEnded(kPath);
  restarter_->HandleCaptureEnded(kPath);
  EXPECT_THAT(Delays(), ElementsAre("1s"));
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(seconds(60));
  EXPECT_THAT(host_.restarted, ElementsAre(kLoopback));
}

TEST_F(CaptureRestartTest, FailedRestartRetriesWithTheNextDelayWithoutCountingAnEnd) {
  host_.sources = {kSmall, kRelay};
  host_.restart_results = Failures({errors::New("decoder would not start")});
  restarter_->HandleCaptureEnded(kPath);
  clock_.Advance(seconds(1));
  EXPECT_TRUE(logs_.Has("media_service",
                        "Failed to restart frame capture for hub1/main: decoder would not start"))
      << logs_.Dump();
  EXPECT_THAT(Delays(), ElementsAre("1s", "2s"));
  clock_.Advance(seconds(2) - milliseconds(1));
  EXPECT_EQ(host_.restarted.size(), 1u);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(host_.restarted.size(), 2u);
  // The failed attempt must not count: if it did, this would be the third end and the restart
  // would go to the relay.
  EndAndRestart(seconds(4));  // second end: still the first source
  EXPECT_THAT(Delays(), ElementsAre("1s", "2s", "4s"));
  EXPECT_THAT(host_.restarted,
              ElementsAre(kSmall.source.URL, kSmall.source.URL, kSmall.source.URL));
}

// Outcomes that drop the path's restart state: the next end starts again at 1 s on the first
// source with no ends counted.
TEST_F(CaptureRestartTest, RestartThatFindsThePathGoneDropsItsState) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> break_it;
    size_t restart_calls;  // RestartStream calls of the broken restart
    std::string log;
  };
  const Case cases[] = {
      {"no longer captured",
       [](FakeHost& h) {
         h.restart_results =
             Failures({errors::Errorf("restarting: {}", framecapture::ErrStreamDoesNotExist)});
       },
       1, "Not restarting frame capture for hub1/main: restarting: stream does not exist"},
      {"not ready", [](FakeHost& h) { h.ready.clear(); }, 0, ""},
      {"not connected", [](FakeHost& h) { h.loopback.reset(); }, 0, ""},
      {"no longer runs motion detection", [](FakeHost& h) { h.runs_motion = false; }, 0,
       "Not restarting frame capture for hub1/main: its channel no longer runs motion detection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Reset();
    host_.sources = {kSmall, kRelay};
    Make(clock_);
    const size_t delays_before = Delays().size();
    EndAndRestart(seconds(1));
    // The second end, with a 2 s delay pending. The scenario is broken only after this, so the
    // restart meets it when the timer fires.
    restarter_->HandleCaptureEnded(kPath);
    c.break_it(host_);
    clock_.Advance(seconds(2));
    EXPECT_EQ(host_.restarted.size(), 1 + c.restart_calls);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_.Has("media_service", c.log)) << logs_.Dump();
    }

    host_.Heal();
    host_.restarted.clear();
    // Had the old state survived, this would be the third end: a 4 s delay and a step to the relay
    // instead of 1 s on the first source.
    EndAndRestart(seconds(1));
    EndAndRestart(seconds(2));
    auto delays = Delays();
    delays.erase(delays.begin(), delays.begin() + static_cast<long>(delays_before));
    EXPECT_THAT(delays, ElementsAre("1s", "2s", "1s", "2s"));
    EXPECT_THAT(host_.restarted, ElementsAre(kSmall.source.URL, kSmall.source.URL));
  }
}

TEST_F(CaptureRestartTest, ChannelWithoutMotionDetectionStopsTheCapture) {
  host_.runs_motion = false;
  // A failed stop is only logged; no restart or retry follows.
  host_.stop_result = errors::New("decoder stuck");
  EndAndRestart(seconds(1));
  EXPECT_THAT(host_.stops, ElementsAre(kPath));
  EXPECT_THAT(host_.restarted, IsEmpty());
  EXPECT_TRUE(
      logs_.Has("media_service", "Failed to stop frame capture for hub1/main: decoder stuck"))
      << logs_.Dump();
}

TEST_F(CaptureRestartTest, UnreadableChannelStillRestarts) {
  // An error is not taken as a no: the capture restarts with a warning, so a passing read failure
  // does not end motion detection.
  host_.runs_motion = errors::New("reading hub channel hub1: disk I/O error");
  EndAndRestart(seconds(1));
  EXPECT_THAT(host_.restarted, ElementsAre(kLoopback));
  EXPECT_THAT(host_.stops, IsEmpty());
  EXPECT_TRUE(logs_.Has("media_service",
                        "Restarting frame capture for hub1/main without checking its channel: "
                        "reading hub channel hub1: disk I/O error"))
      << logs_.Dump();
}

// A pending restart that was cancelled, or whose service closed, does nothing, also when its
// timer could not be stopped in time.
TEST_F(CaptureRestartTest, CancelledOrClosedPendingRestartDoesNothing) {
  struct Case {
    std::string name;
    std::function<void(CaptureRestarter&, FakeHost&)> cancel;
  };
  const Case cases[] = {
      {"Cancel", [](CaptureRestarter& r, FakeHost&) { r.Cancel(kPath); }},
      {"CancelAll", [](CaptureRestarter& r, FakeHost&) { r.CancelAll(); }},
      {"Closed", [](CaptureRestarter&, FakeHost& h) { h.closed = true; }},
  };
  // With timers that do fire, Cancel and CancelAll rely on the path's state being gone from the
  // map when the callback looks for it. In the Closed case the timer fires with either clock, and
  // the restart gives up on asking the host.
  UnstoppableClock unstoppable(clock_);
  for (bool stoppable : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (stoppable ? "" : ", timer not stopped"));
      host_.Reset();
      if (stoppable) {
        Make(clock_);
      } else {
        Make(unstoppable);
      }
      restarter_->HandleCaptureEnded(kPath);
      c.cancel(*restarter_, host_);
      clock_.Advance(seconds(5));
      EXPECT_THAT(host_.restarted, IsEmpty());
      EXPECT_EQ(clock_.PendingTimers(), 0u);
    }
  }
}

// Close runs without the pipeline lock: a restart already past its first checks must not go on.
TEST_F(CaptureRestartTest, CloseDuringARestartStopsIt) {
  // At this point the restart has cleared its timer and passed its closed check, so there is no
  // timer left to stop. It is halted by finding, after the sources are resolved, that its state is
  // no longer registered.
  host_.on_resolve = [this] {
    host_.closed = true;
    restarter_->CancelAll();
  };
  EndAndRestart(seconds(1));
  EXPECT_THAT(host_.restarted, IsEmpty());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(CaptureRestartTest, ClosedServiceIgnoresEnds) {
  host_.closed = true;
  restarter_->HandleCaptureEnded(kPath);
  EXPECT_THAT(Delays(), IsEmpty());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(CaptureRestartTest, StaleTimerOfAReplacedStateDoesNothing) {
  UnstoppableClock unstoppable(clock_);
  Make(unstoppable);
  restarter_->HandleCaptureEnded(kPath);  // restart due at 1 s
  clock_.Advance(milliseconds(500));
  restarter_->Cancel(kPath);              // its timer keeps running
  restarter_->HandleCaptureEnded(kPath);  // a new state, restart due at 1.5 s
  // The first timer fires at 1 s and finds a state for the path, but with another timer id. Ids
  // are numbered across the whole restarter; numbered per state, both would be 1 and the stale
  // timer would restart the capture too early.
  clock_.Advance(milliseconds(500));
  EXPECT_THAT(host_.restarted, IsEmpty());
  clock_.Advance(milliseconds(500));
  EXPECT_THAT(host_.restarted, ElementsAre(kLoopback));
}

TEST_F(CaptureRestartTest, TimerAfterDestructionDoesNothing) {
  UnstoppableClock unstoppable(clock_);
  Make(unstoppable);
  restarter_->HandleCaptureEnded(kPath);
  // The callback holds the core weakly, so when it fires it finds nothing to lock and returns
  // without reaching the host.
  restarter_.reset();
  host_.restarter = nullptr;
  clock_.Advance(seconds(5));
  EXPECT_THAT(host_.restarted, IsEmpty());
}

// The destructor waits for a restart that already waits for the pipeline lock; that restart
// then does nothing.
TEST_F(CaptureRestartTest, DestructorWaitsForARunningRestart) {
  std::unique_lock pipeline(host_.pipeline_mu);
  restarter_->HandleCaptureEnded(kPath);
  std::jthread timer_task([this] { clock_.Advance(seconds(1)); });
  // The destructor may start only once the restart is counted as running; before that, there would
  // be nothing for it to wait for.
  ASSERT_TRUE(host_.entered.WaitFor(std::chrono::seconds(10)));
  std::atomic<bool> destroyed = false;
  std::jthread destroyer([this, &destroyed] {
    restarter_.reset();
    destroyed = true;
  });
  // Gives the destroyer time to mark the core as no longer alive and start waiting. The restart,
  // still blocked on the pipeline lock, then sees the mark as soon as it gets the lock and leaves
  // without calling RestartStream.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  pipeline.unlock();
  destroyer.join();
  timer_task.join();
  EXPECT_TRUE(destroyed.load());
  host_.restarter = nullptr;
  EXPECT_THAT(host_.restarted, IsEmpty());
}

}  // namespace
}  // namespace tamblo::media
