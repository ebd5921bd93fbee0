/*
 * Keeps one capturer per stream and passes its frames to the queues subscribed to that stream.
 * Methods that build a capturer copy what they need under mu_, release it for the slow factory
 * call, then lock again and check that the stream is still as they left it. AddStream and
 * RebuildStream register or swap capturers this way, and StartCaptureLocked connects them to
 * FanOut for frames and CaptureEnded for the end. Stop is final: it cancels the context given to
 * the factory, empties the capture tables, and makes later calls to Start and AddStream fail.
 */
#include "hub/framecapture/capture_service.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/task.h"
#include "hub/framecapture/subscribers.h"
#include "hub/logger/logger.h"

namespace tamblo::framecapture {
namespace {

constexpr std::string_view kTag = "frame_capture_service";

// Carries ErrStreamDoesNotExist as its cause, so callers can test for it with errors::Is while the
// message names the stream.
Error StreamDoesNotExist(const std::string& stream_id) {
  return errors::WithCause(fmt::format("stream {} does not exist", stream_id),
                           ErrStreamDoesNotExist);
}

using CapturerPtr = std::shared_ptr<FrameCapturerInterface>;
using Queue = std::shared_ptr<FrameChannel>;

// One stream's own settings. A value counts only when its flag is set; ApplyStreamConfig stores 0
// for an absent one, so two equal requests compare equal. Its rollback relies on that comparison.
struct StreamCaptureOverride {
  int frame_rate = 0;
  bool has_frame_rate = false;
  int target_width = 0;
  bool has_target_width = false;
  bool operator==(const StreamCaptureOverride&) const = default;
};

class FrameCaptureServiceImpl : public FrameCaptureService {
 public:
  explicit FrameCaptureServiceImpl(const FrameCaptureServiceConfig& config)
      : config_(config),
        frame_rate_(config.DefaultFrameRate),
        target_width_(config.DefaultTargetWidth),
        capturer_factory_(DefaultCapturerFactory) {
    std::tie(ctx_, cancel_) = Context().WithCancel();
  }
  // The sinks hold a plain pointer to this object, so the capturers are stopped while its members
  // still exist.
  ~FrameCaptureServiceImpl() override { (void)Stop(); }

  Status AddStream(const std::string& stream_id, const Source& source) override;
  Status RemoveStream(const std::string& stream_id) override;
  Status RestartStream(const std::string& stream_id, const Source& source) override;
  Status ApplyStreamConfig(const std::string& stream_id, std::optional<int> frame_rate,
                           std::optional<int> target_width) override;
  Status ApplyGlobalConfig(const FrameCaptureServiceConfig& config) override;
  Status SetFrameRate(int fps) override;
  Status SetTargetWidth(int width) override;
  int GetFrameRate() const override {
    std::shared_lock lock(mu_);
    return frame_rate_;
  }
  int GetStreamFrameRate(const std::string& stream_id) const override {
    std::shared_lock lock(mu_);
    return EffectiveLocked(stream_id).first;
  }
  Result<std::pair<int, int>> GetStreamDimensions(const std::string& stream_id) const override {
    std::shared_lock lock(mu_);
    auto it = workers_.find(stream_id);
    if (it == workers_.end()) return errors::Errorf("stream {} not found", stream_id);
    return it->second->GetDimensions();
  }
  std::vector<std::string> GetStreams() const override {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, _] : workers_) out.push_back(id);
    return out;
  }
  FrameCaptureServiceConfig GetConfiguration() const override {
    std::shared_lock lock(mu_);
    return config_;
  }
  int GetActiveStreamCount() const override {
    std::shared_lock lock(mu_);
    return static_cast<int>(workers_.size());
  }
  void OnCaptureEnded(std::function<void(const std::string&)> callback) override {
    std::unique_lock lock(mu_);
    on_capture_ended_ = std::move(callback);
  }
  Result<Queue> Subscribe(const std::string& stream_id) override;
  Status Unsubscribe(const std::string& stream_id, const Queue& queue) override;
  void WithCapturerFactory(CapturerFactory factory) override {
    std::unique_lock lock(mu_);
    // A build in progress works with its own copy of the factory, so a replacement affects later
    // builds only.
    capturer_factory_ = std::move(factory);
  }
  Status Start(const Context& ctx) override;
  Status Stop() override;

 private:
  // Needs mu_ held. Each value falls back separately: with defaults of 2 fps and 320 px and an
  // override of only 5 fps, the result is {5, 320}. The stream need not be captured.
  std::pair<int, int> EffectiveLocked(const std::string& stream_id) const {
    int rate = frame_rate_;
    int width = target_width_;
    if (auto it = stream_overrides_.find(stream_id); it != stream_overrides_.end()) {
      if (it->second.has_frame_rate) rate = it->second.frame_rate;
      if (it->second.has_target_width) width = it->second.target_width;
    }
    return {rate, width};
  }
  // Needs mu_ held. The duplicate test precedes the limit: with a limit of 2 and streams a and b
  // present, adding a reports that it exists, while adding c reports the limit. A limit of 0 or
  // less refuses every stream.
  Status CheckCanAddLocked(const std::string& stream_id) const {
    if (stopped_) return errors::New("frame capture service has been stopped");
    if (workers_.contains(stream_id)) return errors::Errorf("stream {} already exists", stream_id);
    if (static_cast<int>(workers_.size()) >= config_.MaxConcurrentStreams) {
      return errors::Errorf("maximum concurrent streams limit reached ({})",
                            config_.MaxConcurrentStreams);
    }
    return OkStatus();
  }
  // Closes the stream's queues and forgets it; returns its capturer for stopping outside the lock.
  CapturerPtr DetachStreamLocked(const std::string& stream_id) {
    if (auto it = subscribers_.find(stream_id); it != subscribers_.end()) {
      for (const Queue& q : it->second) q->Close();
      subscribers_.erase(it);
    }
    CapturerPtr capturer;
    if (auto it = workers_.find(stream_id); it != workers_.end()) {
      // Taken out of the table before the caller stops it, so an end reported during that stop
      // finds no matching entry and does not count as unexpected.
      capturer = std::move(it->second);
      workers_.erase(it);
    }
    // The override is left in place, so a stream added again under this ID gets its earlier
    // settings.
    stream_sources_.erase(stream_id);
    logger::Debug(kTag, "Removed stream {}", stream_id);
    return capturer;
  }
  // Starts the capturer with FanOut as its sink: frames reach the subscribers on its reader's
  // thread.
  Status StartCaptureLocked(const std::string& stream_id, const CapturerPtr& capturer) {
    // A plain pointer, used only for comparison in CaptureEnded. A shared pointer here would make
    // the capturer's sink own the capturer itself. The sink must not be called on this thread
    // during the start, because both callbacks lock mu_, which the caller already holds.
    const FrameCapturerInterface* identity = capturer.get();
    return capturer->StartWithSink(
        {.on_frame = [this, stream_id](const FramePtr& frame) { FanOut(stream_id, frame); },
         .on_ended = [this, stream_id, identity] { CaptureEnded(stream_id, identity); }});
  }
  // Offers frame to every subscriber of the stream without waiting; a full queue drops it.
  void FanOut(const std::string& stream_id, const FramePtr& frame) const;
  // The end of a capture: reported when capturer is still the stream's and the service runs.
  void CaptureEnded(const std::string& stream_id, const FrameCapturerInterface* capturer);
  Status RebuildStream(const std::string& stream_id, const Source& source, const CapturerPtr& old,
                       int fps, int width);

  // Guards the tables, flags and settings below. Getters and FanOut take it shared, changes take
  // it exclusively; ctx_ is read without it.
  mutable std::shared_mutex mu_;
  // A stream counts as captured when it has an entry here. AddStream fills this table,
  // stream_sources_ and subscribers_ together, and DetachStreamLocked clears them together.
  std::map<std::string, CapturerPtr> workers_;
  std::map<std::string, Source> stream_sources_;
  // May hold streams that are not captured: settings can be stored before AddStream and outlive
  // RemoveStream.
  std::map<std::string, StreamCaptureOverride> stream_overrides_;
  SubscriberLists<FramePtr> subscribers_;
  Context ctx_;
  CancelFunc cancel_;
  bool running_ = false;
  // Never reset. Only Stop clears running_, and it sets this too, so the service can run at most
  // once.
  bool stopped_ = false;
  FrameCaptureServiceConfig config_;
  // The defaults that EffectiveLocked reads. SetFrameRate and SetTargetWidth change these two and
  // leave config_ as it is.
  int frame_rate_;
  int target_width_;
  CapturerFactory capturer_factory_;
  std::function<void(const std::string&)> on_capture_ended_;
};

Status FrameCaptureServiceImpl::AddStream(const std::string& stream_id, const Source& source) {
  std::pair<int, int> effective;
  int ring_size;
  CapturerFactory factory;
  {
    std::shared_lock lock(mu_);
    // An early check that saves a build bound to be refused. Its answer can be out of date once
    // the lock is released, so it is repeated after the build.
    TAMBLO_RETURN_IF_ERROR(CheckCanAddLocked(stream_id));
    effective = EffectiveLocked(stream_id);
    ring_size = config_.CircularBufferSize;
    factory = capturer_factory_;
  }
  auto built = factory(ctx_, stream_id, source, effective.first, effective.second, ring_size);
  if (!built) return errors::Errorf("failed to create capturer: {}", built.error());
  CapturerPtr capturer = std::move(*built);

  std::unique_lock lock(mu_);
  // During the build another call may have added the same stream, taken the last free place or
  // stopped the service. The capturer built here is then surplus and is stopped without having
  // been started.
  if (auto st = CheckCanAddLocked(stream_id); !st) {
    // Released first because stopping can take seconds, and FanOut for all streams would wait for
    // the lock meanwhile.
    lock.unlock();
    capturer->Stop();
    return st;
  }
  // The capturer was built for the earlier settings, say 2 fps, while ApplyStreamConfig stored 5.
  // That call found no capturer to rebuild, so registering this one would leave the stream running
  // at the old rate.
  if (EffectiveLocked(stream_id) != effective) {
    lock.unlock();
    capturer->Stop();
    return errors::Errorf("capture settings of stream {} changed while it was being added",
                          stream_id);
  }
  workers_[stream_id] = capturer;
  stream_sources_[stream_id] = source;
  subscribers_[stream_id] = {};
  // When the service is not running yet, the capturer just waits in the table until Start.
  if (running_) {
    if (auto st = StartCaptureLocked(stream_id, capturer); !st) {
      // The lock has been held since these entries were made, so no other thread has seen them.
      workers_.erase(stream_id);
      stream_sources_.erase(stream_id);
      subscribers_.erase(stream_id);
      lock.unlock();
      capturer->Stop();
      return errors::Errorf("failed to start capturer: {}", st.error());
    }
  }
  logger::Debug(kTag, "Added stream {} (total: {}/{})", stream_id, workers_.size(),
                config_.MaxConcurrentStreams);
  return OkStatus();
}

Status FrameCaptureServiceImpl::RemoveStream(const std::string& stream_id) {
  CapturerPtr capturer;
  {
    std::unique_lock lock(mu_);
    if (!workers_.contains(stream_id)) return StreamDoesNotExist(stream_id);
    capturer = DetachStreamLocked(stream_id);
  }
  // Called without the lock: a capturer may report its end from within Stop, and CaptureEnded
  // locks mu_, which would deadlock here.
  if (capturer) capturer->Stop();
  return OkStatus();
}

Status FrameCaptureServiceImpl::ApplyStreamConfig(const std::string& stream_id,
                                                  std::optional<int> frame_rate,
                                                  std::optional<int> target_width) {
  // Both values are checked before anything is stored, so a bad width cannot leave a new rate
  // behind.
  if (frame_rate && (*frame_rate < 1 || *frame_rate > 60)) {
    return errors::Errorf("invalid frame rate: {} (must be 1-60)", *frame_rate);
  }
  if (target_width && (*target_width < 1 || *target_width > 4096)) {
    return errors::Errorf("invalid target width: {} (must be 1-4096)", *target_width);
  }
  std::optional<StreamCaptureOverride> previous;
  StreamCaptureOverride stored;
  std::pair<int, int> before, after;
  CapturerPtr current;
  Source source;
  {
    std::unique_lock lock(mu_);
    if (auto it = stream_overrides_.find(stream_id); it != stream_overrides_.end()) {
      previous = it->second;
    }
    before = EffectiveLocked(stream_id);
    // The new override replaces the old one as a whole. An absent argument clears that value
    // instead of keeping it: after an override of 5 fps, a call with only a width of 640 returns
    // the rate to the default.
    stored.has_frame_rate = frame_rate.has_value();
    stored.frame_rate = frame_rate.value_or(0);
    stored.has_target_width = target_width.has_value();
    stored.target_width = target_width.value_or(0);
    stream_overrides_[stream_id] = stored;
    after = EffectiveLocked(stream_id);
    logger::Debug(kTag, "Stream {} capture settings: {}fps {}px (was {}fps {}px)", stream_id,
                  after.first, after.second, before.first, before.second);
    if (auto it = workers_.find(stream_id); it != workers_.end()) current = it->second;
    if (auto it = stream_sources_.find(stream_id); it != stream_sources_.end()) {
      source = it->second;
    }
  }
  // Without a capturer the override simply waits for AddStream. Equal effective values need no
  // rebuild either, such as an override of 2 fps over a default of 2 fps.
  if (!current || before == after) return OkStatus();
  if (source.URL.empty()) return errors::Errorf("no RTSP URL recorded for stream {}", stream_id);
  auto st = RebuildStream(stream_id, source, current, after.first, after.second);
  if (!st) {
    std::unique_lock lock(mu_);
    // Undone only if the override is still the one stored by this call; a concurrent call may have
    // put in newer settings, which must stand.
    if (auto it = stream_overrides_.find(stream_id);
        it != stream_overrides_.end() && it->second == stored) {
      if (previous) {
        it->second = *previous;
      } else {
        // There was no override before, so erasing the entry brings back the defaults.
        stream_overrides_.erase(it);
      }
    }
  }
  return st;
}

// Builds a capturer, swaps it in for old, then stops old. subscribers_ is not touched, so existing
// queues go on with the new capturer's frames. If the build or the start fails, old stays
// registered and is not stopped.
Status FrameCaptureServiceImpl::RebuildStream(const std::string& stream_id, const Source& source,
                                              const CapturerPtr& old, int fps, int width) {
  int ring_size;
  CapturerFactory factory;
  {
    std::shared_lock lock(mu_);
    ring_size = config_.CircularBufferSize;
    factory = capturer_factory_;
  }
  auto built = factory(ctx_, stream_id, source, fps, width, ring_size);
  if (!built) {
    return errors::Errorf("failed to rebuild capturer for {}: {}", stream_id, built.error());
  }
  CapturerPtr fresh = std::move(*built);
  bool was_running;
  {
    std::unique_lock lock(mu_);
    auto it = workers_.find(stream_id);
    // The stream was removed, or another rebuild replaced its capturer, after the caller read old.
    // Swapping now would bring back a removed stream or lose the newer capturer, so the fresh one
    // is discarded and the call still succeeds.
    if (it == workers_.end() || it->second != old) {
      lock.unlock();
      fresh->Stop();
      logger::Debug(kTag, "Discarded stale rebuild for stream {}", stream_id);
      return OkStatus();
    }
    was_running = running_;
    if (running_) {
      // Started before the swap, so that on failure the table still points to old.
      if (auto st = StartCaptureLocked(stream_id, fresh); !st) {
        lock.unlock();
        fresh->Stop();
        return errors::Errorf("failed to restart capturer for {}: {}", stream_id, st.error());
      }
    }
    // The iterator is still valid because the lock has been held since the lookup. Until old is
    // stopped below, both capturers may feed the same queues, so a few old frames can mix with the
    // new ones.
    it->second = fresh;
    stream_sources_[stream_id] = source;
  }
  // Comes after the swap: CaptureEnded then finds the fresh capturer under this ID and does not
  // report the end of old as unexpected.
  old->Stop();
  if (was_running) logger::Info(kTag, "Restarted stream {} at {}fps {}px", stream_id, fps, width);
  return OkStatus();
}

Status FrameCaptureServiceImpl::RestartStream(const std::string& stream_id, const Source& source) {
  CapturerPtr current;
  std::pair<int, int> effective;
  {
    std::shared_lock lock(mu_);
    if (auto it = workers_.find(stream_id); it != workers_.end()) current = it->second;
    effective = EffectiveLocked(stream_id);
  }
  if (!current) return errors::Errorf("restarting stream {}: {}", stream_id, ErrStreamDoesNotExist);
  // Tested without the lock, so the capturer may be replaced right after; RebuildStream compares
  // it with the table again before swapping.
  if (current->IsRunning()) return OkStatus();
  if (source.URL.empty()) {
    return errors::Errorf("no RTSP URL given to restart stream {}", stream_id);
  }
  // The given source replaces the recorded one, while rate and width come from the current
  // override or defaults.
  return RebuildStream(stream_id, source, current, effective.first, effective.second);
}

Result<Queue> FrameCaptureServiceImpl::Subscribe(const std::string& stream_id) {
  std::unique_lock lock(mu_);
  if (!workers_.contains(stream_id)) return StreamDoesNotExist(stream_id);
  // A non-positive capacity still gives a queue of one.
  auto queue = std::make_shared<FrameChannel>(
      config_.ChannelBufferSize > 0 ? static_cast<size_t>(config_.ChannelBufferSize) : 1);
  // Every call adds a queue of its own, so two subscriptions to one stream each get offered all
  // its frames.
  subscribers_[stream_id].push_back(queue);
  logger::Debug(kTag, "New subscriber for stream {}", stream_id);
  return queue;
}

Status FrameCaptureServiceImpl::Unsubscribe(const std::string& stream_id, const Queue& queue) {
  std::unique_lock lock(mu_);
  TAMBLO_RETURN_IF_ERROR(RemoveSubscriber(subscribers_, stream_id, queue));
  logger::Debug(kTag, "Removed subscriber for stream {}", stream_id);
  return OkStatus();
}

void FrameCaptureServiceImpl::FanOut(const std::string& stream_id, const FramePtr& frame) const {
  // The shared lock lets the reader threads of several streams deliver at once, and keeps a queue
  // from being removed from the list during the loop.
  std::shared_lock lock(mu_);
  if (auto it = subscribers_.find(stream_id); it != subscribers_.end()) {
    for (const Queue& q : it->second) {
      // The new frame is the one lost, not the oldest: a queue of capacity 3 that is not read
      // while frames 1 to 5 arrive keeps 1, 2 and 3.
      if (!q->TrySend(frame)) logger::Debug(kTag, "Dropping frame for subscriber: channel full");
    }
  }
}

void FrameCaptureServiceImpl::CaptureEnded(const std::string& stream_id,
                                           const FrameCapturerInterface* capturer) {
  // Stop cancels the context before it stops the capturers, so ends caused by the shutdown leave
  // here unreported.
  if (ctx_.Done()) {
    logger::Debug(kTag, "Stopping frame distribution for {}: service shutdown", stream_id);
    return;
  }
  logger::Debug(kTag, "Stopping frame distribution for {}: frame channel closed", stream_id);
  std::function<void(const std::string&)> callback;
  bool current;
  {
    std::shared_lock lock(mu_);
    auto it = workers_.find(stream_id);
    // False after a removal or a rebuild, when the table holds no capturer or a different one for
    // this stream. Only the end of the registered capturer is unexpected.
    current = it != workers_.end() && it->second.get() == capturer;
    // Copied so that it can run after the lock is released; called under the lock, it would
    // deadlock on any service method that takes mu_ exclusively.
    callback = on_capture_ended_;
  }
  if (current) {
    logger::Warning(kTag, "Capture of stream {} ended unexpectedly", stream_id);
    if (callback) callback(stream_id);
  }
}

Status FrameCaptureServiceImpl::Start(const Context&) {
  std::unique_lock lock(mu_);
  if (running_) return errors::New("frame capture service is already running");
  if (stopped_) return errors::New("frame capture service has been stopped");
  for (const auto& [id, capturer] : workers_) {
    // A failed start is logged and does not keep the other streams from starting. The stream stays
    // registered, so RestartStream can still rebuild it.
    if (auto st = StartCaptureLocked(id, capturer); !st) {
      logger::Error(kTag, "Failed to start worker for {}: {}", id, st.error());
    }
  }
  running_ = true;
  logger::Info(kTag, "Started frame capture service");
  return OkStatus();
}

Status FrameCaptureServiceImpl::Stop() {
  bool was_running;
  std::vector<std::pair<std::string, CapturerPtr>> detached;
  {
    std::unique_lock lock(mu_);
    was_running = running_;
    running_ = false;
    stopped_ = true;
    // Cancelled before any capturer is stopped, so that CaptureEnded recognises the shutdown.
    cancel_();
    // The IDs are copied first because DetachStreamLocked erases from workers_, which would
    // invalidate the iterator of a loop over it.
    std::vector<std::string> ids;
    for (const auto& [id, _] : workers_) ids.push_back(id);
    for (const auto& id : ids) detached.emplace_back(id, DetachStreamLocked(id));
  }
  // Runs without the lock, as in RemoveStream. A second Stop finds no streams left and logs
  // nothing, since running_ is already false.
  for (auto& [id, capturer] : detached) {
    if (capturer) capturer->Stop();
    logger::Debug(kTag, "Stopped worker for {}", id);
  }
  if (was_running) logger::Info(kTag, "Stopped frame capture service");
  return OkStatus();
}

// Allowed while running, unlike the two setters below. Capturers already built keep their rate and
// width; the new defaults apply to later builds. A lower stream limit removes nothing and only
// makes AddStream refuse more.
Status FrameCaptureServiceImpl::ApplyGlobalConfig(const FrameCaptureServiceConfig& config) {
  std::unique_lock lock(mu_);
  frame_rate_ = config.DefaultFrameRate;
  target_width_ = config.DefaultTargetWidth;
  config_ = config;
  logger::Info(kTag, "Global config updated: frameRate={}, targetWidth={}", frame_rate_,
               target_width_);
  return OkStatus();
}

Status FrameCaptureServiceImpl::SetFrameRate(int fps) {
  std::unique_lock lock(mu_);
  if (running_) return errors::New("cannot change frame rate while service is running");
  // Both bounds are allowed: 1 and 60 pass, 0 and 61 are refused. A refused value leaves the
  // default unchanged.
  if (fps < 1 || fps > 60) {
    return errors::Errorf("frame rate must be between 1 and 60 fps, got {}", fps);
  }
  frame_rate_ = fps;
  logger::Debug(kTag, "Frame rate set to {} fps", fps);
  return OkStatus();
}

Status FrameCaptureServiceImpl::SetTargetWidth(int width) {
  std::unique_lock lock(mu_);
  if (running_) return errors::New("cannot change target width while service is running");
  // The same limits as for a stream's own width in ApplyStreamConfig, so a default set here is
  // also valid as an override.
  if (width < 1 || width > 4096) {
    return errors::Errorf("target width must be between 1 and 4096 pixels, got {}", width);
  }
  target_width_ = width;
  logger::Debug(kTag, "Target width set to {} pixels", width);
  return OkStatus();
}

}  // namespace

std::shared_ptr<FrameCaptureService> NewFrameCaptureServiceWithConfig(
    const FrameCaptureServiceConfig& config) {
  return std::make_shared<FrameCaptureServiceImpl>(config);
}

}  // namespace tamblo::framecapture
