#include "hub/services/media/capture_restart.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "hub/logger/logger.h"
#include "hub/services/media/motion_processor_config.h"

namespace tamblo::media {

// Shared with the timer callbacks, which hold it weakly: a callback that fires after the
// restarter is gone finds nothing to lock, and one that is already running keeps the core
// alive while the destructor waits for it.
struct CaptureRestarter::Core : std::enable_shared_from_this<Core> {
  // The restart state of one path.
  struct State {
    Duration delay{0};               // delay of the last scheduled restart; 0 before the first
    std::optional<Time> last_start;  // when a restart last succeeded
    Timer timer;                     // the pending restart
    uint64_t timer_id = 0;           // its identity; 0 when no restart is pending
    int ends = 0;                    // ends counted since the state was made or last reset
    size_t step = 0;                 // index of the source in use in the path's source list
    bool relay = false;              // the path has fallen back to the main relay
  };

  Core(CaptureRestartHost& h, Clock& c) : host(h), clock(c) {}

  void HandleCaptureEnded(const std::string& path);
  void Cancel(const std::string& path);
  void CancelAll();
  void Shutdown();

  // The timer's action: runs the restart under the pipeline lock unless the restarter is gone.
  void Restart(const std::string& path, uint64_t timer_id);
  void RestartLocked(const std::string& path, uint64_t timer_id);
  // Schedules the path's next restart unless one is pending. Caller holds mu.
  void ScheduleLocked(const std::string& path, State& state);
  // The source for this restart, stepping on after a run of ends. Caller holds mu.
  MotionSource StepLocked(const std::string& path, State& state,
                          const std::vector<MotionSource>& sources);
  // state is still the one registered for path. Caller holds mu.
  bool CurrentLocked(const std::string& path, const std::shared_ptr<State>& state) const {
    auto it = restarts.find(path);
    return it != restarts.end() && it->second == state;
  }

  CaptureRestartHost& host;
  Clock& clock;

  std::mutex mu;
  std::condition_variable idle;  // signalled when running drops to 0
  bool alive = true;             // false once the restarter is being destroyed
  int running = 0;               // restarts between their timer firing and their end
  uint64_t last_timer_id = 0;
  std::map<std::string, std::shared_ptr<State>> restarts;
};

void CaptureRestarter::Core::HandleCaptureEnded(const std::string& path) {
  if (host.Closed()) return;
  std::lock_guard lock(mu);
  if (!alive) return;
  std::shared_ptr<State>& state = restarts[path];
  if (!state) state = std::make_shared<State>();
  if (state->last_start && clock.Now() - *state->last_start >= kResetAfter) {
    state->delay = Duration::zero();
    state->ends = 0;
  }
  ++state->ends;
  ScheduleLocked(path, *state);
}

void CaptureRestarter::Core::ScheduleLocked(const std::string& path, State& state) {
  if (state.timer_id != 0) return;
  state.delay =
      state.delay == Duration::zero() ? kFirstDelay : std::min(state.delay * 2, kMaxDelay);
  logger::Info(kMediaLogTag, "Restarting frame capture for {} in {}", path,
               text::FormatDuration(state.delay));
  const uint64_t id = ++last_timer_id;
  state.timer_id = id;
  state.timer = clock.AfterFunc(state.delay, [weak = weak_from_this(), path, id] {
    if (auto core = weak.lock()) core->Restart(path, id);
  });
}

void CaptureRestarter::Core::Restart(const std::string& path, uint64_t timer_id) {
  {
    std::lock_guard lock(mu);
    if (!alive) return;
    ++running;
  }
  host.WithPipelineLock([&] { RestartLocked(path, timer_id); });
  std::lock_guard lock(mu);
  if (--running == 0) idle.notify_all();
}

void CaptureRestarter::Core::RestartLocked(const std::string& path, uint64_t timer_id) {
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(mu);
    if (!alive) return;
    auto it = restarts.find(path);
    // Cancelled, replaced or already run: not current.
    if (it == restarts.end() || it->second->timer_id != timer_id) return;
    state = it->second;
    state->timer = Timer();
    state->timer_id = 0;
  }
  if (host.Closed()) return;

  if (!host.IsReadyLocked(path)) {
    Cancel(path);
    return;
  }
  auto runs = host.RunsMotionDetection(path);
  if (!runs) {
    logger::Warning(kMediaLogTag,
                    "Restarting frame capture for {} without checking its channel: {}", path,
                    runs.error());
  } else if (!*runs) {
    logger::Info(kMediaLogTag,
                 "Not restarting frame capture for {}: its channel no longer runs motion detection",
                 path);
    if (auto stopped = host.StopFrameCaptureLocked(path); !stopped) {
      logger::Warning(kMediaLogTag, "Failed to stop frame capture for {}: {}", path,
                      stopped.error());
    }
    return;
  }
  std::optional<std::string> loopback_url = host.LoopbackURL(path);
  if (!loopback_url) {
    Cancel(path);
    return;
  }
  std::vector<MotionSource> sources = host.ResolveMotionSources(path, *loopback_url);
  if (sources.empty()) {  // the host promises at least the main relay; nothing to read from
    Cancel(path);
    return;
  }
  MotionSource source;
  {
    std::lock_guard lock(mu);
    // Close cancels without the pipeline lock; such a restart must not go on.
    if (!alive || !CurrentLocked(path, state)) return;
    source = StepLocked(path, *state, sources);
  }

  Status restarted = host.RestartStream(path, source.source);
  if (!restarted) {
    if (errors::Is(restarted.error(), framecapture::ErrStreamDoesNotExist)) {
      logger::Debug(kMediaLogTag, "Not restarting frame capture for {}: {}", path,
                    restarted.error());
      Cancel(path);
      return;
    }
    logger::Warning(kMediaLogTag, "Failed to restart frame capture for {}: {}", path,
                    restarted.error());
    std::lock_guard lock(mu);
    if (alive && !host.Closed() && CurrentLocked(path, state)) ScheduleLocked(path, *state);
    return;
  }
  {
    std::lock_guard lock(mu);
    state->last_start = clock.Now();
  }
  logger::Info(kMediaLogTag, "Restarted frame capture for {} from the {}", path, source.desc);
}

MotionSource CaptureRestarter::Core::StepLocked(const std::string& path, State& state,
                                                const std::vector<MotionSource>& sources) {
  const size_t last = sources.size() - 1;
  if (state.relay) return sources[last];
  size_t index = std::min(state.step, last);
  if (state.ends >= kEndsBeforeStep && index < last) {
    logger::Warning(kMediaLogTag,
                    "Frame capture for {} ended {} times in a row on the {}; capturing from the {} "
                    "until the stream is next started",
                    path, state.ends, sources[index].desc, sources[index + 1].desc);
    state.step = index + 1;
    state.ends = 0;
    state.relay = state.step == last;
    index = state.step;
  }
  return sources[index];
}

void CaptureRestarter::Core::Cancel(const std::string& path) {
  std::lock_guard lock(mu);
  auto it = restarts.find(path);
  if (it == restarts.end()) return;
  it->second->timer.Stop();
  restarts.erase(it);
}

void CaptureRestarter::Core::CancelAll() {
  std::lock_guard lock(mu);
  for (auto& [path, state] : restarts) state->timer.Stop();
  restarts.clear();
}

void CaptureRestarter::Core::Shutdown() {
  std::unique_lock lock(mu);
  alive = false;
  for (auto& [path, state] : restarts) state->timer.Stop();
  restarts.clear();
  idle.wait(lock, [this] { return running == 0; });
}

CaptureRestarter::CaptureRestarter(CaptureRestartHost& host, Clock& clock)
    : core_(std::make_shared<Core>(host, clock)) {}

CaptureRestarter::~CaptureRestarter() { core_->Shutdown(); }

void CaptureRestarter::HandleCaptureEnded(const std::string& path) {
  core_->HandleCaptureEnded(path);
}

void CaptureRestarter::Cancel(const std::string& path) { core_->Cancel(path); }

void CaptureRestarter::CancelAll() { core_->CancelAll(); }

}  // namespace tamblo::media
