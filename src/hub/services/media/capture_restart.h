// Restart of frame captures that ended, with an exponential back-off and source stepping.
//
// When a path's decoder ends while the path is still captured, the capture service calls
// CaptureRestarter::HandleCaptureEnded. The restarter counts the end and schedules one restart
// per path, after 1 s, then 2, 4, 8, 16, 32 and 60 s (at most) for the following ones; a run of
// 120 s or more since the last successful restart starts the count and the delay afresh. After
// three ends in a row on one source the next restart moves on to the next source of the path's
// list (capture_sources.h), one source per restart, up to the main relay, which is never left
// again until the path's capture is next started (a start or stop of the capture calls
// Cancel, so every start begins again at the best source).
//
// Thread safety: every method may be called from any thread. The restarter guards its state
// with a mutex of its own. A restart runs on the clock's timer task, inside
// CaptureRestartHost::WithPipelineLock, and takes the restarter's mutex only for short sections
// inside it, never the other way round; HandleCaptureEnded, Cancel and CancelAll take only the
// restarter's mutex, so they may be called with or without the pipeline lock held. The host's
// methods are never called with the restarter's mutex held, except Closed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "hub/framecapture/capture_service.h"
#include "hub/services/media/capture_sources.h"

namespace tamblo::media {

// What the restarter needs of the media service.
class CaptureRestartHost {
 public:
  virtual ~CaptureRestartHost() = default;
  // Runs fn with the service's pipeline lock held (the lock that serialises all pipeline work).
  virtual void WithPipelineLock(const std::function<void()>& fn) = 0;
  // The service has been closed (its cancellation fired). Any thread, no lock needed.
  virtual bool Closed() const = 0;
  // The following are called only inside WithPipelineLock:
  // The path's last stream event was "ready".
  virtual bool IsReadyLocked(const std::string& path) = 0;
  // The path's hub channel runs motion detection.
  virtual Result<bool> RunsMotionDetection(const std::string& path) = 0;
  // Stops the path's capture (it calls CaptureRestarter::Cancel(path) itself).
  virtual Status StopFrameCaptureLocked(const std::string& path) = 0;
  // The path's loopback URL, or nullopt when the supervisor has no handle (not connected).
  virtual std::optional<std::string> LoopbackURL(const std::string& path) = 0;
  // The path's capture sources (ResolveMotionSources of capture_sources.h); never empty.
  virtual std::vector<MotionSource> ResolveMotionSources(const std::string& path,
                                                         const std::string& loopback_url) = 0;
  // The capture service's RestartStream.
  virtual Status RestartStream(const std::string& path, const framecapture::Source& source) = 0;
};

// The restart state of every captured path, owned by the media service.
class CaptureRestarter {
 public:
  // Delays of the back-off and the run after which it starts afresh.
  static constexpr Duration kFirstDelay = std::chrono::seconds(1);
  static constexpr Duration kMaxDelay = std::chrono::seconds(60);
  static constexpr Duration kResetAfter = std::chrono::seconds(120);
  // Ends in a row on one source after which the next restart steps to the next source.
  static constexpr int kEndsBeforeStep = 3;

  // host and clock must outlive the restarter. clock gives the time and the timers
  // (SystemClock() in production, a FakeClock in tests).
  CaptureRestarter(CaptureRestartHost& host, Clock& clock);
  // Cancels every pending restart and waits for a restart that is already running to finish,
  // so no timer reaches the host afterwards. Must not run with the pipeline lock held (a running
  // restart may be waiting for it); the host destroys the restarter before what it reaches.
  ~CaptureRestarter();
  CaptureRestarter(const CaptureRestarter&) = delete;
  CaptureRestarter& operator=(const CaptureRestarter&) = delete;

  // The capture-ended callback of the capture service: counts the end and schedules a restart
  // unless one is pending. Nothing once the host is closed. Never takes the pipeline lock.
  void HandleCaptureEnded(const std::string& path);
  // Stops the path's pending restart, if any, and forgets its restart state.
  void Cancel(const std::string& path);
  // Cancel for every path.
  void CancelAll();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tamblo::media
