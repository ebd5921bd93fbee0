/*
 * Ties recorders, motion results, alerts and uploads together for the hub's streams, keyed by
 * stream path. A motion result arrives on its processor's thread, triggers the stream's recorder
 * if it has one, and may send an alert when a new episode of motion begins. Finished clips come
 * back through the handler from BuildClipReadyHandler and wait on a bounded list, from which one
 * background task passes them to the upload queue. A second task follows hub channel changes and
 * adds or drops subscriptions to match. One cancellable context ends both tasks, and Stop shuts
 * the parts down in a fixed order.
 */
#include "hub/eventmanager/event_recording_manager.h"

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/task.h"
#include "hub/eventmanager/transcoding_pool.h"
#include "hub/logger/logger.h"
#include "hub/models/errors.h"
#include "hub/models/stream_path.h"

namespace tamblo::eventmanager {
namespace {

using namespace std::chrono_literals;

// Motion results of one hub channel less than this far apart count as one episode. The gap is
// measured from the latest result, not from the last alert, so continuous motion alerts once.
constexpr auto kEpisodeGap = 60s;
constexpr size_t kChangeQueueSize = 50;
constexpr int kRenderWorkers = 2;
constexpr int kRenderQueue = 100;

// The hub channel ID of a stream path; nullopt for text that is no models::StreamPath.
std::optional<std::string> HubChannelOf(const std::string& path) {
  auto stream_path = models::StreamPath::Parse(path);
  if (!stream_path) return std::nullopt;
  return stream_path->hub_channel_id();
}

// Two locks split the state: mu_ covers the configuration, recorders, watches and alert-only
// marks, alert_mu_ the alert sender and the latest motion times. The subscription callbacks hold a
// plain `this`, so a subscription must end before the object does; the clip handlers hold a weak
// pointer instead and may outlive it.
class RecordingManagerImpl final : public RecordingManager,
                                   public std::enable_shared_from_this<RecordingManagerImpl> {
 public:
  // The initializers read deps_, not the moved-from argument. That works because deps_ is the
  // first member declared and so the first one built.
  explicit RecordingManagerImpl(RecordingManagerDeps deps)
      : deps_(std::move(deps)),
        config_(deps_.config),
        clock_(deps_.clock != nullptr ? *deps_.clock : SystemClock()),
        handoffs_(deps_.handoff_backlog) {
    std::tie(ctx_, cancel_) = Context::Background().WithCancel();
    if (deps_.pool != nullptr) {
      pool_ = deps_.pool;
      stop_pool_ = deps_.stop_pool;
    } else {
      // With no pool supplied, the manager makes its own and the closure keeps it alive until it
      // is stopped. A supplied pool is stopped only when the caller also gives a stop_pool
      // function.
      auto pool = NewTranscodingPool(kRenderWorkers, kRenderQueue);
      pool_ = pool;
      stop_pool_ = [pool] { pool->Stop(); };
    }
  }

  // Cancelling comes first so that waiting tasks wake up; without it the final Wait could block on
  // a loop still receiving. The body repeats part of Stop, so a manager that was never stopped
  // still ends its subscriptions and tasks before its members go.
  ~RecordingManagerImpl() override {
    cancel_();
    UnsubscribeAll();  // no result handler may run on a manager that is going
    tasks_.Wait();
  }

  // When recording is disabled this succeeds without starting the uploader or the change listener.
  // A missing hub is only logged, but a failing uploader start is returned, and the listener is
  // then not started.
  Status Start() override {
    const RuntimeEventRecordingConfig config = GetConfiguration();
    if (!config.Enabled) {
      logger::Info(kManagerLogTag, "Event recording is disabled");
      return OkStatus();
    }
    logger::Info(kManagerLogTag, "Starting event recording manager");
    if (deps_.uploader != nullptr) {
      // An empty current_hub function is treated like a lookup that found no hub, so the check
      // below handles a failed read, an absent hub and an unset function together.
      Result<std::optional<models::Hub>> hub =
          deps_.current_hub ? deps_.current_hub(ctx_)
                            : Result<std::optional<models::Hub>>(std::optional<models::Hub>());
      if (!hub || !hub->has_value()) {
        logger::Warning(kManagerLogTag, "Could not get current hub for uploader: {}",
                        hub ? std::string("no current hub") : hub.error().message());
      } else {
        deps_.uploader->SetHubID((*hub)->ID);
        logger::Debug(kManagerLogTag, "Set uploader hub ID to: {}", (*hub)->ID);
      }
      if (auto st = deps_.uploader->Start(); !st) {
        return errors::Errorf("failed to start uploader service: {}", st.error());
      }
    }
    if (deps_.notifier != nullptr) StartChangeListener();
    return OkStatus();
  }

  Status Stop() override {
    // The first caller does the work. A later or concurrent call returns OK at once, possibly
    // before the first has finished.
    if (stopped_.exchange(true)) return OkStatus();
    logger::Info(kManagerLogTag, "Stopping event recording manager");
    // Cancelled before anything is stopped: motion results are ignored from here on, and the
    // hand-off task stops waiting for room on the upload queue.
    cancel_();
    if (deps_.uploader != nullptr) {
      if (auto st = deps_.uploader->Stop(); !st) {
        logger::Warning(kManagerLogTag, "Error stopping uploader service: {}", st.error());
      }
    }
    std::map<std::string, std::shared_ptr<events::EventRecorder>> recorders;
    {
      // The map is emptied under the lock and the recorders are stopped after it is released, so a
      // slow stop does not hold up result handlers, which need mu_ too. Handlers that run
      // meanwhile find no recorder.
      std::unique_lock lock(mu_);
      recorders.swap(recorders_);
      for (const auto& [path, recorder] : recorders) {
        logger::Info(kManagerLogTag, "Stopping wrapper for stream {}", path);
      }
    }
    for (const auto& [path, recorder] : recorders) {
      if (auto st = recorder->Stop(); !st) {
        logger::Warning(kManagerLogTag, "Error stopping wrapper: {}", st.error());
      }
    }
    logger::Info(kManagerLogTag, "All event recorder wrappers stopped");
    UnsubscribeAll();
    // The pool goes after the recorders, which were stopped above, so it is still running while
    // they finish.
    if (stop_pool_) stop_pool_();
    if (change_queue_ != nullptr && deps_.notifier != nullptr) {
      deps_.notifier->Unsubscribe(models::ObjectTypeHubChannel, session::OriginAny, change_queue_);
    }
    // Waits for the hand-off task, the change listener and alerts still being sent; the cancel
    // above is what lets the first two return.
    tasks_.Wait();
    return OkStatus();
  }

  // May be called at any time; a null sender turns alerts off. An alert already being sent keeps
  // its own reference to the sender it started with.
  void SetMotionAlertSender(std::shared_ptr<MotionAlertSender> sender) override {
    std::lock_guard lock(alert_mu_);
    alert_sender_ = std::move(sender);
  }

  RuntimeEventRecordingConfig GetConfiguration() const override {
    std::shared_lock lock(mu_);
    return config_;
  }

  // With recording disabled the recorder is dropped and the call still succeeds. A second recorder
  // for a path is refused, and a failed subscription leaves no recorder registered.
  Status AddEventRecorderWrapper(const std::string& path,
                                 std::shared_ptr<events::EventRecorder> recorder) override {
    if (!GetConfiguration().Enabled) return OkStatus();
    // Decided before mu_ is taken, because it may read the hub channel and that read should not
    // hold up result handlers.
    const bool motion = RunsMotionDetection(path);
    std::unique_lock lock(mu_);
    if (recorders_.contains(path)) {
      return errors::Errorf("event recorder wrapper for stream {} already exists", path);
    }
    if (motion && deps_.frame_processing != nullptr) {
      auto replaced = WatchResultsLocked(path);
      if (!replaced) {
        return errors::Errorf("failed to subscribe to processing results for {}: {}", path,
                              replaced.error());
      }
      // Stored under the same lock as the new watch. A result that arrives right after subscribing
      // waits for mu_ in HandleResult and then finds the recorder.
      recorders_[path] = std::move(recorder);
      lock.unlock();
      // An alert-only watch of this path may have been replaced. Its subscription is ended after
      // the unlock, since ending it waits for a handler that may itself be waiting for mu_.
      Unsubscribe(path, *replaced);
    } else {
      recorders_[path] = std::move(recorder);
    }
    return OkStatus();
  }

  // Forgets all that is held for the path, an alert-only watch included. An unknown path is not an
  // error.
  Status RemoveEventRecorderWrapper(const std::string& path) override {
    frameprocessing::ResultSubscriptionPtr subscription;
    {
      std::unique_lock lock(mu_);
      if (auto it = recorders_.find(path); it != recorders_.end()) {
        (void)it->second->Stop();
        recorders_.erase(it);
      }
      alert_only_.erase(path);
      if (auto it = watches_.find(path); it != watches_.end()) {
        subscription = std::move(it->second.subscription);
        watches_.erase(it);
      }
    }
    Unsubscribe(path, subscription);
    return OkStatus();
  }

  // Watches a stream that need not have a recorder, whether or not recording is enabled. If the
  // stream is watched already, nothing changes.
  Status WatchMotionAlerts(const std::string& path) override {
    if (deps_.frame_processing == nullptr) return OkStatus();
    std::unique_lock lock(mu_);
    if (watches_.contains(path)) return OkStatus();
    // The check above ran under the same lock, so there is no earlier subscription to end and the
    // returned pointer is null.
    auto replaced = WatchResultsLocked(path);
    if (!replaced) {
      return errors::Errorf("failed to subscribe to processing results for {}: {}", path,
                            replaced.error());
    }
    alert_only_.insert(path);
    return OkStatus();
  }

  std::shared_ptr<events::JobSubmitter> GetTranscodingPool() override { return pool_; }

  events::ClipReadyHandler BuildClipReadyHandler(const std::string& path) override {
    // A weak pointer lets a recorder keep the handler without keeping the manager alive. Once the
    // manager is gone, a finished clip is ignored; while one is being handed off, the locked
    // pointer holds the manager.
    std::weak_ptr<RecordingManagerImpl> weak = weak_from_this();
    return [weak, path](const events::CompletedClip& clip) {
      if (auto self = weak.lock()) self->HandOff(path, clip);
    };
  }

 private:
  // A stream's subscription to the processing results; id tells it from a later one.
  struct Watch {
    frameprocessing::ResultSubscriptionPtr subscription;
    uint64_t id = 0;
  };

  // Motion detection of a stream: its hub channel's rule; yes when it cannot be read.
  bool RunsMotionDetection(const std::string& path) {
    auto id = HubChannelOf(path);
    if (!id || deps_.hub_channels == nullptr) return true;
    auto hub_channel = deps_.hub_channels->GetByID(ctx_, *id);
    if (!hub_channel) {
      logger::Warning(kManagerLogTag, "Could not read hub channel {}, detecting motion on {}: {}",
                      *id, path, hub_channel.error());
      return true;
    }
    return hub_channel->RunsMotionDetection();
  }

  // Subscribes to the stream's results, which are then handled on the processor's thread
  // (HandleResult). Returns the subscription it replaced, if any, to end with Unsubscribe once
  // mu_ is released: ending one waits for its handler, which takes mu_.
  Result<frameprocessing::ResultSubscriptionPtr> WatchResultsLocked(const std::string& path) {
    // Taken before subscribing because the close callback must carry it. A failed subscription
    // just leaves a gap in the numbers.
    const uint64_t id = ++last_watch_id_;
    auto subscription = deps_.frame_processing->SubscribeResults(
        path, {[this, path](const frameprocessing::ProcessingResultPtr& result) {
                 HandleResult(path, result);
               },
               [this, path, id] { ResultsClosed(path, id); }});
    if (!subscription) return subscription.error();
    frameprocessing::ResultSubscriptionPtr replaced;
    if (auto it = watches_.find(path); it != watches_.end()) {
      replaced = std::move(it->second.subscription);
    }
    watches_[path] = Watch{std::move(*subscription), id};
    return replaced;
  }

  // Ends a subscription of WatchResultsLocked; called without mu_.
  void Unsubscribe(const std::string& path,
                   const frameprocessing::ResultSubscriptionPtr& subscription) {
    // Null is accepted so callers can pass on whatever WatchResultsLocked replaced, including
    // nothing.
    if (subscription == nullptr || deps_.frame_processing == nullptr) return;
    if (auto st = deps_.frame_processing->UnsubscribeResults(path, subscription); !st) {
      logger::Debug(kManagerLogTag, "Processing results of {} already closed: {}", path,
                    st.error());
    }
  }

  // Takes the whole map under the lock and ends the subscriptions outside it. A second call, such
  // as the destructor's after Stop, finds the map empty.
  void UnsubscribeAll() {
    std::map<std::string, Watch> watches;
    {
      std::unique_lock lock(mu_);
      watches.swap(watches_);
    }
    for (const auto& [path, watch] : watches) Unsubscribe(path, watch.subscription);
  }

  // The stream's results have ended (its last processor went): the watch is forgotten.
  void ResultsClosed(const std::string& path, uint64_t id) {
    logger::Warning(kManagerLogTag, "Result channel closed for stream {}", path);
    std::unique_lock lock(mu_);
    // The id guards against a late close. If watch 1 was replaced by watch 2, the close of 1 finds
    // id 2 and leaves it alone. The recorder stays registered, so a later hub channel update can
    // subscribe again.
    if (auto it = watches_.find(path); it != watches_.end() && it->second.id == id) {
      watches_.erase(it);
    }
  }

  // One result of the stream, on its processor's thread.
  void HandleResult(const std::string& path, const frameprocessing::ProcessingResultPtr& result) {
    if (ctx_.Done()) return;
    if (!result->IsDetected || result->ProcessorType != "motion_detection") return;
    std::shared_ptr<events::EventRecorder> recorder;
    bool alert_only = false;
    {
      std::shared_lock lock(mu_);
      // The shared pointer is copied so that TriggerEvent runs without mu_ and the recorder stays
      // alive even if it is removed meanwhile.
      if (auto it = recorders_.find(path); it != recorders_.end()) recorder = it->second;
      alert_only = alert_only_.contains(path);
    }
    if (recorder != nullptr) {
      logger::Debug(kManagerLogTag, "Motion detected on stream {} (confidence: {:.1f}%)", path,
                    result->Confidence * 100);
      // The recorder gets the confidence as reported; only the log line scales it, so 0.87 is
      // logged as 87.0%.
      recorder->TriggerEvent("motion_detection", {{"confidence", result->Confidence},
                                                  {"timestamp", result->Timestamp},
                                                  {"metadata", result->Metadata}});
    } else if (!alert_only) {
      logger::Warning(kManagerLogTag, "Motion detected but no wrapper found for stream {}", path);
      return;
    }
    AlertOnNewEpisode(path);
  }

  // Episodes belong to the hub channel, not the stream, so two streams of one channel share them
  // and do not alert twice for the same motion.
  void AlertOnNewEpisode(const std::string& path) {
    auto id = HubChannelOf(path);
    if (!id || deps_.hub_channels == nullptr) return;
    std::shared_ptr<MotionAlertSender> sender;
    std::optional<Time> previous;
    const Time now = clock_.Now();
    {
      // The old time is read and the new one stored under one lock. When two streams of a channel
      // report together, the second sees the first's time and stays quiet.
      std::lock_guard lock(alert_mu_);
      sender = alert_sender_;
      if (auto it = last_motion_.find(*id); it != last_motion_.end()) previous = it->second;
      last_motion_[*id] = now;
    }
    // Checked after the time is recorded, so a sender set in the middle of an episode stays silent
    // until the next one.
    if (sender == nullptr) return;
    // With results at 0, 50, 100 and 160 seconds, the first alerts, those at 50 and 100 are 50
    // seconds after their predecessor and do not, and the one at 160 does, as a gap of exactly 60
    // seconds starts a new episode.
    if (previous && now - *previous < kEpisodeGap) return;
    auto hub_channel = deps_.hub_channels->GetByID(ctx_, *id);
    if (!hub_channel) {
      logger::Warning(kManagerLogTag, "No motion alert for hub channel {}: {}", *id,
                      hub_channel.error());
      return;
    }
    // Both switches must be on. They are read at the start of an episode, so turning one on during
    // it takes effect with the next.
    if (!hub_channel->IsMotionDetectionEnabled ||
        !hub_channel->IsMotionDetectionNotificationEnabled) {
      return;
    }
    if (!hub_channel->Channel.has_value() || hub_channel->Channel->DeviceID.empty()) {
      logger::Warning(kManagerLogTag, "No motion alert for hub channel {}: it has no camera", *id);
      return;
    }
    // Sent from a task so that the processor's thread does not wait for delivery. The closure
    // holds copies and does not use the manager.
    tasks_.Go("motion-alert", [sender, device = hub_channel->Channel->DeviceID, id = *id] {
      if (auto st = sender->SendMotionDetected(device); !st) {
        logger::Warning(kManagerLogTag, "Motion alert for hub channel {} not sent: {}", id,
                        st.error());
      }
    });
  }

  // Puts one finished clip on the list of clips waiting for the upload queue, and starts the
  // hand-off task with the first one.
  void HandOff(const std::string& path, const events::CompletedClip& clip) {
    if (deps_.uploader == nullptr) {
      logger::Warning(kManagerLogTag, "No uploader service available for stream {}", path);
      return;
    }
    auto stream_path = models::StreamPath::Parse(path);
    if (!stream_path) {
      logger::Error(kManagerLogTag, "Invalid stream ID format: {}", path);
      return;
    }
    auto event = std::make_shared<RecordedEvent>(
        NewRecordedEvent(stream_path->hub_channel_id(), path, clip.FilePath, clip.FileName,
                         clip.EventStart, clip.EventEnd));
    if (!handoffs_.TrySend(event)) {
      // A refused clip means one of two things: the list was closed because the hand-off task has
      // ended, or it is full because the upload queue is not keeping up.
      if (handoffs_.Closed()) {
        DiscardOnStop(*event);
      } else {
        logger::Error(kManagerLogTag,
                      "Upload queue stalled with {} clips waiting: event {} for stream {} is not "
                      "queued for upload; its clip stays on disk (file: {})",
                      handoffs_.Capacity(), event->ID, path, event->FilePath);
      }
      return;
    }
    // Started after the first clip is on the list, and once only even if several recorders finish
    // together, so a manager without clips runs no such task.
    std::call_once(handoff_started_,
                   [this] { tasks_.Go("clip-handoff", [this] { HandOffLoop(); }); });
  }

  // The hand-off task: offers the waiting clips to the upload queue one at a time, in order,
  // until the manager stops; then discards what still waits.
  void HandOffLoop() {
    std::shared_ptr<RecordedEvent> event;
    while (handoffs_.Receive(&event, ctx_) == RecvStatus::kOk) {
      std::shared_ptr<RecordedEventQueue> queue = deps_.uploader->GetUploadQueue();
      // Derived from ctx_, so this wait ends at the timeout or when the manager stops, whichever
      // comes first.
      auto [wait_ctx, release] = ctx_.WithTimeout(deps_.handoff_timeout);
      bool queued = queue->Send(event, wait_ctx);
      // Send also fails when the manager stops or the queue closes. Ruling those out leaves the
      // timeout, the one case worth retrying.
      const bool timed_out = !queued && !ctx_.Done() && !queue->Closed();
      release();
      if (timed_out) {
        logger::Warning(kManagerLogTag, "Timed out queuing event {} for stream {} (file: {})",
                        event->ID, event->StreamID, event->FileName);
        // The clip would otherwise never be uploaded: keep waiting until the queue takes it or
        // the manager stops.
        queued = queue->Send(event, ctx_);
      }
      if (queued) {
        logger::Info(kManagerLogTag, "Queued event {} for upload (file: {})", event->ID,
                     event->FileName);
      } else if (queue->Closed()) {
        // A closed queue costs this clip its upload, but the loop goes on and asks the uploader
        // for its queue again with the next clip.
        logger::Warning(kManagerLogTag, "Send recovered during shutdown for event {}: {}",
                        event->ID, "send on closed channel");
      } else {
        // Neither queued nor closed leaves only a cancelled context, so the manager is stopping.
        DiscardOnStop(*event);
        break;
      }
    }
    // Closed before it is emptied: a clip sent at this moment either got in and is drained below,
    // or is refused and logged by HandOff. In the other order one could slip in after the drain
    // and vanish unlogged.
    handoffs_.Close();
    while (auto left = handoffs_.TryReceive()) DiscardOnStop(**left);
  }

  // A clip the stopping manager no longer hands on; its file stays in the clip folder.
  void DiscardOnStop(const RecordedEvent& event) {
    logger::Warning(kManagerLogTag,
                    "Context cancelled, discarding event {} for stream {} (file: {})", event.ID,
                    event.StreamID, event.FileName);
  }

  // --- hub channel changes --------------------------------------------------------------------

  void StartChangeListener() {
    change_queue_ = std::make_shared<session::ChangeQueue>(kChangeQueueSize);
    // Subscribed before the task starts, so changes made in between wait in the queue.
    deps_.notifier->Subscribe(models::ObjectTypeHubChannel, session::OriginAny, change_queue_);
    tasks_.Go("recording-hubchan", [this, queue = change_queue_] {
      session::ChangeEvent change;
      for (;;) {
        const RecvStatus status = queue->Receive(&change, ctx_);
        // A closed queue is unexpected and logged as an error; any other failure to receive, such
        // as the cancelled context on Stop, ends the task quietly.
        if (status == RecvStatus::kClosed) {
          logger::Error(kManagerLogTag, "Hub channel changes channel closed");
          return;
        }
        if (status != RecvStatus::kOk) return;
        if (change.Operation == session::OperationDelete) {
          HandleHubChannelDelete(change.ObjectID);
        } else if (change.Operation == session::OperationUpdate) {
          HandleHubChannelUpdate(change.ObjectID);
        }
      }
    });
  }

  // Acts on the channel as it is stored now, not on the change itself, so repeated or late updates
  // lead to the same state.
  void HandleHubChannelUpdate(const std::string& id) {
    if (deps_.hub_channels == nullptr) return;
    auto hub_channel = deps_.hub_channels->GetByID(ctx_, id);
    if (!hub_channel) {
      // A soft-deleted channel can arrive as an update and then reads as not found, so it is
      // cleaned up like a delete. Other read errors leave recorders and watches as they are.
      if (errors::Is(hub_channel, models::ErrRecordNotFound)) {
        logger::Debug(kManagerLogTag, "Hub channel {} soft-deleted, cleaning up resources", id);
        HandleHubChannelDelete(id);
        return;
      }
      logger::Error(kManagerLogTag, "Failed to get hub channel {}: {}", id, hub_channel.error());
      return;
    }
    for (const models::HubProfile& hub_profile : hub_channel->HubProfiles) {
      if (!hub_profile.Profile.has_value()) continue;
      auto stream_path = models::StreamPath::Make(hub_channel->ID, hub_profile.ProfileID);
      if (!stream_path) continue;  // never a stream
      const std::string path = stream_path->String();
      if (hub_channel->RunsMotionDetection()) {
        SubscribeStreamIfWrapped(path);
      } else {
        UnsubscribeStream(path);
      }
    }
  }

  void HandleHubChannelDelete(const std::string& id) {
    // A path that does not parse gives nullopt, which equals no id, so such entries are left
    // alone.
    auto of_channel = [&id](const std::string& path) { return HubChannelOf(path) == id; };
    std::vector<std::shared_ptr<events::EventRecorder>> recorders;
    std::vector<std::pair<std::string, frameprocessing::ResultSubscriptionPtr>> subscriptions;
    {
      // Entries are collected under the lock and dealt with after it, because ending a
      // subscription waits for handlers that take mu_.
      std::unique_lock lock(mu_);
      for (auto it = recorders_.begin(); it != recorders_.end();) {
        if (!of_channel(it->first)) {
          ++it;
          continue;
        }
        logger::Debug(kManagerLogTag, "Removing wrapper for deleted hub channel stream {}",
                      it->first);
        recorders.push_back(std::move(it->second));
        // erase returns the next entry, so the loop advances here without ++it; the recorder was
        // moved out first because the entry is gone afterwards.
        it = recorders_.erase(it);
      }
      for (auto it = watches_.begin(); it != watches_.end();) {
        if (!of_channel(it->first)) {
          ++it;
          continue;
        }
        subscriptions.emplace_back(it->first, std::move(it->second.subscription));
        alert_only_.erase(it->first);
        it = watches_.erase(it);
      }
    }
    for (const auto& recorder : recorders) {
      if (auto st = recorder->Stop(); !st) {
        logger::Warning(kManagerLogTag, "Error stopping wrapper during hub channel delete: {}",
                        st.error());
      }
    }
    if (deps_.frame_processing != nullptr) {
      for (const auto& [path, subscription] : subscriptions) {
        if (auto st = deps_.frame_processing->UnsubscribeResults(path, subscription); !st) {
          logger::Warning(kManagerLogTag, "Error unsubscribing from processing results for {}: {}",
                          path, st.error());
        }
      }
    }
    if (!recorders.empty() || !subscriptions.empty()) {
      logger::Debug(kManagerLogTag,
                    "Cleaned up {} wrappers and {} processing subscriptions for hub channel {}",
                    recorders.size(), subscriptions.size(), id);
    }
  }

  void SubscribeStreamIfWrapped(const std::string& path) {
    if (deps_.frame_processing == nullptr) return;
    std::unique_lock lock(mu_);
    // Does nothing for a stream without a recorder or one already watched, so an update that did
    // not touch motion detection causes no new subscription.
    if (!recorders_.contains(path) || watches_.contains(path)) return;
    auto replaced = WatchResultsLocked(path);  // none: there is no watch
    if (!replaced) {
      logger::Error(kManagerLogTag, "Failed to subscribe to processing results for {}: {}", path,
                    replaced.error());
      return;
    }
    logger::Debug(kManagerLogTag,
                  "Motion detection enabled for stream {} - added processing subscription", path);
  }

  // Ends the watch but keeps the recorder, which is what lets SubscribeStreamIfWrapped turn
  // detection on again later.
  void UnsubscribeStream(const std::string& path) {
    frameprocessing::ResultSubscriptionPtr subscription;
    {
      std::unique_lock lock(mu_);
      auto it = watches_.find(path);
      if (it == watches_.end()) return;
      subscription = std::move(it->second.subscription);
      alert_only_.erase(path);
      watches_.erase(it);
    }
    if (deps_.frame_processing == nullptr) return;
    logger::Debug(kManagerLogTag,
                  "Motion detection disabled for stream {} - removing processing subscription",
                  path);
    if (auto st = deps_.frame_processing->UnsubscribeResults(path, subscription); !st) {
      logger::Error(kManagerLogTag, "Failed to unsubscribe from processing results for {}: {}",
                    path, st.error());
    }
  }

  // Must stay ahead of config_, clock_ and handoffs_, which are initialized from it.
  const RecordingManagerDeps deps_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> stopped_{false};

  // Must not be held while a subscription is ended. Taken shared by result handlers and
  // exclusively wherever the maps change.
  mutable std::shared_mutex mu_;
  RuntimeEventRecordingConfig config_;
  std::map<std::string, std::shared_ptr<events::EventRecorder>> recorders_;
  // At most one watch per path; a new one replaces the old, whose subscription must then be ended.
  std::map<std::string, Watch> watches_;
  uint64_t last_watch_id_ = 0;
  std::set<std::string> alert_only_;  // watched for alerts without a recorder

  std::mutex alert_mu_;
  std::shared_ptr<MotionAlertSender> alert_sender_;
  std::map<std::string, Time> last_motion_;  // hub channel ID -> latest motion result
  Clock& clock_;

  std::shared_ptr<events::JobSubmitter> pool_;
  std::function<void()> stop_pool_;
  // Null until Start launches the change listener, so Stop checks it before unsubscribing.
  std::shared_ptr<session::ChangeQueue> change_queue_;
  // Finished clips waiting for room on the upload queue; closed when the hand-off task ends.
  Channel<std::shared_ptr<RecordedEvent>> handoffs_;
  std::once_flag handoff_started_;
  TaskGroup tasks_;  // last: waited for before the members above go
};

}  // namespace

// The manager has to live in a shared_ptr, or weak_from_this would be empty and the clip handlers
// would do nothing. It is returned unstarted; the uploader and the change listener begin with
// Start.
std::shared_ptr<RecordingManager> NewRecordingManager(RecordingManagerDeps deps) {
  return std::make_shared<RecordingManagerImpl>(std::move(deps));
}

}  // namespace tamblo::eventmanager
