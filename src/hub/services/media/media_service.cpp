#include "hub/services/media/media_service.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "hub/logger/logger.h"
#include "hub/logger/redact.h"
#include "hub/models/errors.h"
#include "hub/models/stream_path.h"
#include "hub/services/media/capture_restart.h"
#include "hub/services/media/capture_sources.h"
#include "hub/services/media/motion_processor_config.h"
#include "hub/utils/stream_url.h"
#include "platform/url/url.h"

namespace tamblo::media {
namespace {

using namespace std::chrono_literals;
using streaming::StreamEventOperation;

constexpr auto kDefaultSegmentDuration = 5s;
constexpr auto kPartDuration = 1s;
constexpr auto kReconnectInterval = 5s;
constexpr size_t kStreamEventQueueSize = 32;
constexpr size_t kChangeQueueSize = 50;

// The relay of a path (see media_service.h).
constexpr auto kRelayConnectTimeout = 30s;
constexpr auto kRelayReconnectInterval = 5s;
constexpr auto kPublishEndpointTimeout = 15s;
// PublishStream's replacements of settings that are not positive, and of an empty name.
constexpr auto kDefaultPublishConnectTimeout = 10s;
constexpr auto kDefaultPublishReconnectInterval = 5s;
constexpr std::string_view kDefaultPublisherName = "default";

// The platform answered the endpoint request without an RTSP URL. It was reached, so asking
// again would only make it another stream of the hub channel: such a relay is not retried.
const Error ErrNoPublishURL = errors::New("no RTSP publish URL");

using models::StreamPath;

class MediaServiceImpl final : public MediaService,
                               public CaptureRestartHost,
                               public std::enable_shared_from_this<MediaServiceImpl> {
 public:
  explicit MediaServiceImpl(MediaServiceDeps deps)
      : deps_(std::move(deps)),
        clock_(deps_.clock != nullptr ? *deps_.clock : SystemClock()),
        recording_manager_(deps_.recording_manager),
        stream_events_(std::make_shared<Channel<streaming::StreamEvent>>(kStreamEventQueueSize)),
        wake_(std::make_shared<Channel<bool>>(1)) {
    std::tie(ctx_, cancel_) = Context::Background().WithCancel();
    restarter_ = std::make_unique<CaptureRestarter>(*this, clock_);
  }

  ~MediaServiceImpl() override { Close(); }

  // Subscriptions that hand out a pointer to this service; called once, right after making it.
  void Init() {
    deps_.supervisor->SubscribeEvents(stream_events_);
    if (deps_.frame_capture != nullptr) {
      std::weak_ptr<MediaServiceImpl> weak = weak_from_this();
      deps_.frame_capture->OnCaptureEnded([weak](const std::string& path) {
        if (auto self = weak.lock()) self->restarter_->HandleCaptureEnded(path);
      });
    }
    StartListeners(ctx_);
  }

  // --- services::MediaService -----------------------------------------------------------------

  void Close() override {
    if (closed_.exchange(true)) return;
    cancel_();
    restarter_->CancelAll();
    CancelAllRelayRetries();
    deps_.supervisor->UnsubscribeEvents(stream_events_);
    stream_events_->Close();
    if (deps_.notifier != nullptr) {
      for (auto& [type, queue] : change_queues_) {
        deps_.notifier->Unsubscribe(type, session::OriginAny, queue);
        queue->Close();
      }
    }
    for (Task& task : tasks_) task.Stop();
    tasks_.clear();
    StopAllPublishing();
    JoinStoppedPublishers(/*all=*/true);
    deps_.supervisor->Close();
  }

  Status UpdateEventRecordingManager(
      std::shared_ptr<eventmanager::RecordingManager> manager) override {
    MutexLock lock(pipeline_mu_);
    std::shared_ptr<eventmanager::RecordingManager> old;
    {
      MutexLock manager_lock(manager_mu_);
      old = std::exchange(recording_manager_, std::move(manager));
    }
    // A reload restarts only the paths whose configuration changed, so the recorders of the
    // other ready paths move to the new manager here.
    for (const StreamPath& path : ready_paths_) {
      if (old != nullptr) (void)old->RemoveEventRecorderWrapper(path.String());
      if (auto st = StartEventRecordingForPath(path); !st) {
        logger::Error(kMediaLogTag, "Failed to start event recording for {}: {}", path, st.error());
      }
    }
    return OkStatus();
  }

  Status LoadCurrentHubStreams(const Context&) EXCLUDES(reload_mu_) override {
    // Read and load are one step: of two overlapping reloads, the one that read last loads last,
    // so a stale table is never applied over a newer one.
    MutexLock reload(reload_mu_);
    auto hub = deps_.hub_service->GetCurrentHub(ctx_);
    if (!hub) return errors::Errorf("failed to get current hub: {}", hub.error());
    if (!hub->has_value()) {
      logger::Info(kMediaLogTag, "No current hub found, stopping all managed streams");
      deps_.supervisor->Load({});
      return OkStatus();
    }
    const Duration segment_duration = SegmentDuration();
    std::map<std::string, streaming::StreamConfig> configs;
    for (const models::HubChannel& hub_channel : (*hub)->HubChannels) {
      if (!hub_channel.Channel.has_value() || !hub_channel.Channel->Device.has_value()) {
        logger::Warning(kMediaLogTag, "Hub channel {} has no device, skipping", hub_channel.ID);
        continue;
      }
      const models::Device& device = *hub_channel.Channel->Device;
      const std::string user = device.Username.value_or("");
      const std::string password = device.Password.value_or("");
      for (const models::HubProfile& hub_profile : hub_channel.HubProfiles) {
        if (!hub_profile.Profile.has_value() || hub_profile.Profile->URL.empty()) continue;
        const models::Profile& profile = *hub_profile.Profile;
        // The path names folders on disk: only IDs that are plain names may form it.
        auto stream_path = StreamPath::Make(hub_channel.ID, profile.ID);
        if (!stream_path) {
          logger::Warning(kMediaLogTag,
                          "Skipping hub channel {} profile {}: not usable as a stream name",
                          text::Quote(hub_channel.ID), text::Quote(profile.ID));
          continue;
        }
        const std::string path = stream_path->String();
        auto source_url = utils::BuildStreamURL(profile.URL, user, password);
        if (!source_url) {
          logger::Warning(kMediaLogTag, "Skipping {}: failed to build source URL: {}", path,
                          logger::RedactURLCredentials(source_url.error().message()));
          continue;
        }
        streaming::StreamConfig config;
        config.path_name = path;
        config.source = std::move(*source_url);
        config.record = hub_channel.NeedsSegmentRecorder();
        config.record_path = SegmentPathFormat(path);
        config.record_format = streaming::RecordFormat::kFMP4;
        config.part_duration = kPartDuration;
        config.segment_duration = segment_duration;
        config.reconnect_interval = kReconnectInterval;
        configs[path] = std::move(config);
      }
    }
    logger::Info(kMediaLogTag, "Reloading {} managed streams for hub {}", configs.size(),
                 (*hub)->Name);
    // Before the first load no recorder runs yet: segment folders of streams deleted while the
    // daemon was not running go now.
    if (!swept_segments_) {
      swept_segments_ = true;
      RemoveSegmentsOfDeletedStreams(configs);
    }
    deps_.supervisor->Load(configs);
    return OkStatus();
  }

  Status RestartFramePipelines(bool restart_capture) override {
    MutexLock lock(pipeline_mu_);
    errors::ErrorList errs;
    for (const StreamPath& path : ready_paths_) {
      errs.Add(RebuildPipelineLocked(path, restart_capture));
    }
    return errs.ToStatus();
  }

  Status ApplyHubChannelConfig(const Context& ctx, const std::string& hub_channel_id) override {
    MutexLock lock(pipeline_mu_);
    if (deps_.hub_channel_configs == nullptr) {
      return errors::Errorf("reading config of hub channel {}: no settings store", hub_channel_id);
    }
    auto settings = deps_.hub_channel_configs->GetByHubChannelID(ctx, hub_channel_id);
    if (!settings) {
      return errors::Errorf("reading config of hub channel {}: {}", hub_channel_id,
                            settings.error());
    }
    auto profiles = deps_.hub_profiles->GetByHubChannelID(ctx, hub_channel_id);
    if (!profiles) {
      return errors::Errorf("listing profiles of hub channel {}: {}", hub_channel_id,
                            profiles.error());
    }
    errors::ErrorList errs;
    for (const models::HubProfile& hub_profile : *profiles) {
      auto stream_path = StreamPath::Make(hub_channel_id, hub_profile.ProfileID);
      if (!stream_path) continue;  // never a stream: nothing captures or processes it
      const std::string path = stream_path->String();
      int frame_rate = 0;
      if (deps_.frame_capture != nullptr) {
        if (auto st = deps_.frame_capture->ApplyStreamConfig(path, settings->FrameRate,
                                                             settings->TargetWidth);
            !st) {
          errs.Add(errors::Errorf("applying capture config to {}: {}", path, st.error()));
        }
        frame_rate = deps_.frame_capture->GetStreamFrameRate(path);
      }
      if (deps_.frame_processing != nullptr) {
        if (auto st = deps_.frame_processing->ApplyStreamConfig(
                path, MotionProcessorConfig(&*settings, frame_rate));
            !st) {
          errs.Add(errors::Errorf("applying motion config to {}: {}", path, st.error()));
        }
      }
    }
    return errs.ToStatus();
  }

  // --- MediaService -----------------------------------------------------------------------------

  void SetStreamCloser(std::shared_ptr<P2PStreamCloser> closer) override {
    MutexLock lock(p2p_mu_);
    stream_closer_ = std::move(closer);
  }

  Result<std::shared_ptr<streaming::Stream>> ResolveStream(
      const Context& ctx, const std::string& hub_profile_id) override {
    auto hub_profile = deps_.hub_profiles->GetByID(ctx, hub_profile_id);
    if (!hub_profile) {
      if (errors::Is(hub_profile, models::ErrRecordNotFound)) {
        return errors::Errorf("hub profile {} not found", hub_profile_id);
      }
      return errors::Errorf("hub profile {}: {}", hub_profile_id, hub_profile.error());
    }
    auto path = StreamPath::Make(hub_profile->HubChannelID, hub_profile->ProfileID);
    if (!path) return errors::Errorf("hub profile {}: {}", hub_profile_id, path.error());
    auto handle = deps_.supervisor->GetHandle(path->String());
    std::shared_ptr<streaming::Stream> stream = handle != nullptr ? handle->GetStream() : nullptr;
    if (stream == nullptr) return errors::Errorf("stream {} is not ready", *path);
    MutexLock lock(p2p_mu_);
    p2p_streams_[*path] = stream;
    return stream;
  }

  Status RecreateEventRecorderWrappers() override { return LoadCurrentHubStreams(ctx_); }

  // --- the cloud relay ------------------------------------------------------------------------

  Status PublishStream(const std::string& path, RemotePublishConfig config) override
      EXCLUDES(publish_mu_) {
    if (path.empty()) return errors::New("empty path name not allowed");
    if (config.URL.empty()) return errors::New("empty RTSP URL not allowed");
    auto handle = deps_.supervisor->GetHandle(path);
    std::shared_ptr<streaming::Stream> stream = handle != nullptr ? handle->GetStream() : nullptr;
    if (stream == nullptr) return errors::Errorf("stream {} is not ready", path);
    if (config.Name.empty()) config.Name = kDefaultPublisherName;
    if (config.ConnectTimeout <= Duration::zero())
      config.ConnectTimeout = kDefaultPublishConnectTimeout;
    if (config.ReconnectInterval <= Duration::zero()) {
      config.ReconnectInterval = kDefaultPublishReconnectInterval;
    }
    const std::string key = path + "-" + config.Name;
    JoinStoppedPublishers(/*all=*/false);
    WriterLock lock(publish_mu_);
    if (auto it = publishers_.find(key); it != publishers_.end()) {
      const std::shared_ptr<MediaPublisher>& old = it->second;
      // One that gave up, or that reads a Stream of an earlier connection of the path, publishes
      // nothing any more: the new relay takes its place.
      if (!old->Finished() && old->stream() == stream) {
        return errors::Errorf("already publishing stream {} to {}", path, config.Name);
      }
      old->Stop();
      stopped_publishers_.push_back(old);
      publishers_.erase(it);
    }
    auto publisher = std::make_shared<MediaPublisher>(path, std::move(stream), std::move(config),
                                                      PublisherDeps{.auth_repo = deps_.auth_repo,
                                                                    .token_allowed = TokenAllowed(),
                                                                    .analytics = deps_.analytics});
    publishers_.emplace(key, publisher);
    publisher->Start();
    return OkStatus();
  }

  Status StopPublishing(const std::string& path, const std::string& name) override
      EXCLUDES(publish_mu_) {
    const std::string shown = name.empty() ? std::string(kDefaultPublisherName) : name;
    std::shared_ptr<MediaPublisher> publisher;
    {
      WriterLock lock(publish_mu_);
      auto it = publishers_.find(path + "-" + shown);
      if (it == publishers_.end()) {
        return errors::Errorf("no publisher found for stream {} to {}", path, shown);
      }
      publisher = std::move(it->second);
      publishers_.erase(it);
      stopped_publishers_.push_back(publisher);
    }
    publisher->Stop();
    return OkStatus();
  }

  void StopAllPublishing() override EXCLUDES(publish_mu_) {
    std::map<std::string, std::shared_ptr<MediaPublisher>> all;
    {
      WriterLock lock(publish_mu_);
      all.swap(publishers_);
      for (const auto& [key, publisher] : all) stopped_publishers_.push_back(publisher);
    }
    for (const auto& [key, publisher] : all) publisher->Stop();
  }

  std::map<std::string, std::string> GetPublishersStatus() const override EXCLUDES(publish_mu_) {
    ReaderLock lock(publish_mu_);
    std::map<std::string, std::string> out;
    for (const auto& [key, publisher] : publishers_) {
      out[key] = PublisherStateText(publisher->state());
    }
    return out;
  }

  bool IsPublisherActive(const std::string& path, const std::string& name) const override
      EXCLUDES(publish_mu_) {
    const std::string shown = name.empty() ? std::string(kDefaultPublisherName) : name;
    ReaderLock lock(publish_mu_);
    return publishers_.contains(path + "-" + shown);
  }

  // --- CaptureRestartHost ---------------------------------------------------------------------

  void WithPipelineLock(const std::function<void()>& fn) override {
    MutexLock lock(pipeline_mu_);
    fn();
  }
  bool Closed() const override { return closed_.load() || ctx_.Done(); }
  bool IsReadyLocked(const std::string& path) REQUIRES(pipeline_mu_) override {
    auto stream_path = StreamPath::Parse(path);
    return stream_path && ready_paths_.contains(*stream_path);
  }
  Result<bool> RunsMotionDetection(const std::string& path) override {
    TAMBLO_ASSIGN_OR_RETURN(StreamPath stream_path, StreamPath::Parse(path));
    return RunsMotionDetection(stream_path);
  }
  Status StopFrameCaptureLocked(const std::string& path) REQUIRES(pipeline_mu_) override {
    TAMBLO_ASSIGN_OR_RETURN(StreamPath stream_path, StreamPath::Parse(path));
    return StopFrameCaptureForPath(stream_path);
  }
  std::optional<std::string> LoopbackURL(const std::string& path) override {
    auto handle = deps_.supervisor->GetHandle(path);
    if (handle == nullptr) return std::nullopt;
    return handle->LocalRTSPURL();
  }
  std::vector<MotionSource> ResolveMotionSources(const std::string& path,
                                                 const std::string& loopback_url) override {
    return media::ResolveMotionSources(ctx_, *deps_.hub_channels, path, loopback_url);
  }
  Status RestartStream(const std::string& path, const framecapture::Source& source) override {
    return deps_.frame_capture->RestartStream(path, source);
  }

 private:
  // --- listeners ------------------------------------------------------------------------------

  void StartListeners(const Context& ctx) {
    if (deps_.notifier != nullptr) {
      for (const models::ObjectType& type :
           {models::ObjectTypeHubProfile, models::ObjectTypeHubChannel}) {
        auto queue = std::make_shared<session::ChangeQueue>(kChangeQueueSize);
        deps_.notifier->Subscribe(type, session::OriginAny, queue);
        change_queues_.emplace_back(type, queue);
        const bool hub_channel = type == models::ObjectTypeHubChannel;
        tasks_.push_back(Task::Start(hub_channel ? "media-hubchan" : "media-hubprof", ctx,
                                     [this, queue, hub_channel](const Context& task_ctx) {
                                       ListenForChanges(task_ctx, *queue, hub_channel);
                                     }));
      }
    }
    tasks_.push_back(Task::Start("media-events", ctx,
                                 [this](const Context& task_ctx) { DrainStreamEvents(task_ctx); }));
    tasks_.push_back(Task::Start(
        "media-pipeline", ctx, [this](const Context& task_ctx) { HandleStreamEvents(task_ctx); }));
  }

  void ListenForChanges(const Context& ctx, session::ChangeQueue& queue, bool hub_channel) {
    const std::string_view what = hub_channel ? "Hub channel" : "Hub profile";
    const std::string_view kind = hub_channel ? "hub channel" : "hub profile";
    session::ChangeEvent change;
    while (queue.Receive(&change, ctx) == RecvStatus::kOk) {
      logger::Debug(kMediaLogTag, "{} change detected ({} {}), reloading streams", what,
                    change.Operation, change.ObjectID);
      if (auto st = LoadCurrentHubStreams(ctx_); !st) {
        logger::Error(kMediaLogTag, "Failed to reload streams after {} change {}: {}", kind,
                      change.ObjectID, st.error());
      }
      // A path whose stream configuration did not change keeps running, so the new flags and
      // settings of a hub channel reach its ready paths here.
      if (hub_channel) {
        RebuildHubChannelPaths(change.ObjectID);
        SyncRelaysOfHubChannel(change.ObjectID);
      }
    }
  }

  void RebuildHubChannelPaths(const std::string& hub_channel_id) {
    MutexLock lock(pipeline_mu_);
    for (const StreamPath& path : ready_paths_) {
      if (path.hub_channel_id() != hub_channel_id) continue;
      if (auto st = RebuildPipelineLocked(path, /*restart_capture=*/false); !st) {
        logger::Warning(kMediaLogTag, "Failed to update the pipelines of {}: {}", path, st.error());
      }
    }
  }

  // Moves the supervisor's events into the pending table as soon as they come, so that its
  // bounded queue never fills while pipelines start.
  void DrainStreamEvents(const Context& ctx) {
    streaming::StreamEvent event;
    while (stream_events_->Receive(&event, ctx) == RecvStatus::kOk) {
      {
        MutexLock lock(pending_mu_);
        auto [it, inserted] = pending_.try_emplace(event.path_name, event.operation);
        if (inserted) {
          pending_order_.push_back(event.path_name);
        } else {
          it->second = event.operation;  // only the newest event of a waiting path counts
        }
      }
      (void)wake_->TrySend(true);
    }
  }

  // Handles the waiting stream events in order and, when none waits, the relay retries that
  // are due, so that relay starts and stops all run on this task.
  void HandleStreamEvents(const Context& ctx) {
    while (!ctx.Done()) {
      std::optional<streaming::StreamEvent> next;
      std::optional<std::pair<StreamPath, uint64_t>> retry;
      {
        MutexLock lock(pending_mu_);
        if (!pending_order_.empty()) {
          std::string path = std::move(pending_order_.front());
          pending_order_.pop_front();
          auto it = pending_.find(path);
          next = streaming::StreamEvent{path, it->second};
          pending_.erase(it);
        } else if (!due_relay_retries_.empty()) {
          retry = *due_relay_retries_.begin();
          due_relay_retries_.erase(due_relay_retries_.begin());
        }
      }
      if (next) {
        HandleStreamEvent(*next);
        continue;
      }
      if (retry) {
        RetryRelay(retry->first, retry->second);
        continue;
      }
      bool ignored;
      if (wake_->Receive(&ignored, ctx) != RecvStatus::kOk) return;
    }
  }

  void HandleStreamEvent(const streaming::StreamEvent& event) {
    auto path = StreamPath::Parse(event.path_name);
    if (!path) {
      // Every path the supervisor runs was loaded from a StreamPath.
      logger::Warning(kMediaLogTag, "Ignoring stream event {}: {}", FormatStreamEvent(event),
                      path.error());
      return;
    }
    switch (event.operation) {
      case StreamEventOperation::kReady: {
        // A retry left from the path's previous connection is not needed any more.
        CancelRelayRetry(*path);
        StartRelayOrRetry(*path);
        MutexLock lock(pipeline_mu_);
        // A ready path that is ready already had its not-ready event folded into this one: its
        // pipelines belong to the previous connection.
        if (ready_paths_.contains(*path)) StopPipelinesLocked(*path);
        StartPipelinesLocked(*path);
        break;
      }
      case StreamEventOperation::kNotReady:
      case StreamEventOperation::kRemoved: {
        {
          MutexLock lock(pipeline_mu_);
          StopPipelinesLocked(*path);
        }
        CancelRelayRetry(*path);
        StopRelayForPath(*path);
        // The supervisor has stopped the path's segment recorder before it reports the removal.
        if (event.operation == StreamEventOperation::kRemoved) RemoveSegmentsIfDeleted(*path);
        break;
      }
    }
  }

  // --- the relay of a path ---------------------------------------------------------------------

  // Starts the relay of a ready path whose hub channel allows remote access.
  Status StartRelayForPath(const StreamPath& path) EXCLUDES(relay_mu_) {
    if (deps_.publish_service == nullptr) return OkStatus();
    MutexLock relay(relay_mu_);
    auto hub_channel = deps_.hub_channels->GetByID(ctx_, path.hub_channel_id());
    if (!hub_channel) {
      return errors::Errorf("failed to get hub channel {}: {}", path.hub_channel_id(),
                            hub_channel.error());
    }
    const models::HubProfile* hub_profile = nullptr;
    for (const models::HubProfile& candidate : hub_channel->HubProfiles) {
      if (candidate.ProfileID == path.profile_id()) hub_profile = &candidate;
    }
    if (hub_profile == nullptr) return errors::Errorf("no hub profile found for path {}", path);
    if (!hub_channel->AllowRemoteAccess) {
      logger::Debug(kMediaLogTag, "Remote access is off for hub channel {}: {} is not relayed",
                    path.hub_channel_id(), path);
      return OkStatus();
    }
    TAMBLO_ASSIGN_OR_RETURN(std::string url, PublishURLFor(path, *hub_profile));
    return PublishStream(path.String(),
                         RemotePublishConfig{.URL = std::move(url),
                                             .Name = hub_profile->Name,
                                             .ConnectTimeout = kRelayConnectTimeout,
                                             .AutoReconnect = true,
                                             .ReconnectInterval = kRelayReconnectInterval,
                                             .MaxBufferSize = 0});
  }

  // The stored publish URL when the platform gave its endpoint in this process, else a new one
  // from the platform.
  Result<std::string> PublishURLFor(const StreamPath& path, const models::HubProfile& hub_profile) {
    const std::string stored = hub_profile.RtspUrl.value_or("");
    if (!stored.empty()) {
      auto parsed = platform::url::Parse(stored);
      if (parsed && deps_.publish_service->IsPlatformEndpoint(*parsed)) {
        logger::Debug(kMediaLogTag, "Reusing stored RTSP publish URL for {}", path);
        return stored;
      }
      logger::Info(kMediaLogTag,
                   "The stored RTSP publish URL of {} is not an endpoint the platform gave, "
                   "asking the platform for one",
                   path);
    }
    auto [ctx, cancel] = ctx_.WithTimeout(kPublishEndpointTimeout);
    auto urls = deps_.publish_service->GetPublishEndpoint(
        ctx, path.hub_channel_id(),
        nlohmann::json{{"cameraId", path.hub_channel_id()}, {"tags", {"live"}}});
    cancel();
    if (!urls) return errors::Errorf("failed to get publish endpoint: {}", urls.error());
    if (urls->RTSP.empty()) {
      return errors::WithCause(
          fmt::format("platform did not return an RTSP publish URL for {}", path), ErrNoPublishURL);
    }
    return urls->RTSP;
  }

  // Stops every relay of a path, whatever its publisher is named: the hub profile may have been
  // renamed or deleted since the relay started.
  void StopRelayForPath(const StreamPath& path) EXCLUDES(relay_mu_, publish_mu_) {
    MutexLock relay(relay_mu_);
    std::vector<std::shared_ptr<MediaPublisher>> stopping;
    {
      WriterLock lock(publish_mu_);
      for (auto it = publishers_.begin(); it != publishers_.end();) {
        if (it->second->path() == path.String()) {
          stopping.push_back(it->second);
          stopped_publishers_.push_back(it->second);
          it = publishers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& publisher : stopping) publisher->Stop();
  }

  bool IsRelayed(const StreamPath& path) const EXCLUDES(publish_mu_) {
    ReaderLock lock(publish_mu_);
    for (const auto& [key, publisher] : publishers_) {
      if (publisher->path() == path.String()) return true;
    }
    return false;
  }

  // Follows the remote access of a hub channel: its ready paths are relayed while it is on.
  void SyncRelaysOfHubChannel(const std::string& hub_channel_id) {
    if (deps_.publish_service == nullptr) return;
    std::vector<StreamPath> ready;
    {
      MutexLock lock(pipeline_mu_);
      for (const StreamPath& path : ready_paths_) {
        if (path.hub_channel_id() == hub_channel_id) ready.push_back(path);
      }
    }
    if (ready.empty()) return;
    auto hub_channel = deps_.hub_channels->GetByID(ctx_, hub_channel_id);
    const bool allowed = hub_channel && hub_channel->AllowRemoteAccess;
    for (const StreamPath& path : ready) {
      // The change decides afresh: a pending retry goes, and a failure here starts a new one.
      CancelRelayRetry(path);
      if (!allowed) {
        StopRelayForPath(path);
      } else if (!IsRelayed(path)) {
        StartRelayOrRetry(path);
      }
    }
  }

  // --- retries of relays that could not be started -------------------------------------------

  // Starts the relay of a ready path; when that fails and the path has no relay, schedules a
  // retry (a path with a relay already, such as one whose second "ready" found its publisher,
  // needs none, and neither does one the platform answered without a URL). A start that
  // succeeds or finds nothing to relay forgets the path's back-off.
  void StartRelayOrRetry(const StreamPath& path) {
    if (auto st = StartRelayForPath(path); !st) {
      logger::Error(kMediaLogTag, "Failed to start backend relay for {}: {}", path, st.error());
      if (!errors::Is(st.error(), ErrNoPublishURL) && !IsRelayed(path)) ScheduleRelayRetry(path);
      return;
    }
    CancelRelayRetry(path);
  }

  // Schedules the next retry of the path's relay unless one is pending: after the first delay,
  // then twice the previous one up to the maximum.
  void ScheduleRelayRetry(const StreamPath& path) EXCLUDES(retry_mu_) {
    MutexLock lock(retry_mu_);
    if (Closed()) return;
    RelayRetry& retry = relay_retries_[path];
    if (retry.id != 0) return;
    const RelayRetryDelays& delays = deps_.relay_retry;
    retry.delay =
        retry.delay == Duration::zero() ? delays.first : std::min(retry.delay * 2, delays.max);
    retry.id = ++last_relay_retry_id_;
    logger::Info(kMediaLogTag, "Retrying the relay of {} in {}", path,
                 text::FormatDuration(retry.delay));
    retry.timer = clock_.AfterFunc(retry.delay, [weak = weak_from_this(), path, id = retry.id] {
      if (auto self = weak.lock()) self->RelayRetryDue(path, id);
    });
  }

  // The timer's action: hands the retry to the stream-event task.
  void RelayRetryDue(const StreamPath& path, uint64_t id) EXCLUDES(pending_mu_) {
    {
      MutexLock lock(pending_mu_);
      due_relay_retries_[path] = id;
    }
    (void)wake_->TrySend(true);
  }

  // Runs a due retry, unless it was cancelled or replaced since, or its path is no longer ready.
  void RetryRelay(const StreamPath& path, uint64_t id) EXCLUDES(retry_mu_, pipeline_mu_) {
    {
      MutexLock lock(retry_mu_);
      auto it = relay_retries_.find(path);
      if (it == relay_retries_.end() || it->second.id != id) return;
      it->second.id = 0;
      it->second.timer = Timer();
    }
    if (Closed()) return;
    bool ready;
    {
      MutexLock lock(pipeline_mu_);
      ready = ready_paths_.contains(path);
    }
    if (!ready || IsRelayed(path)) {
      CancelRelayRetry(path);
      return;
    }
    StartRelayOrRetry(path);
  }

  // Stops the path's pending retry, if any, and forgets its back-off.
  void CancelRelayRetry(const StreamPath& path) EXCLUDES(retry_mu_) {
    MutexLock lock(retry_mu_);
    if (auto it = relay_retries_.find(path); it != relay_retries_.end()) {
      it->second.timer.Stop();
      relay_retries_.erase(it);
    }
  }

  void CancelAllRelayRetries() EXCLUDES(retry_mu_) {
    MutexLock lock(retry_mu_);
    for (auto& [path, retry] : relay_retries_) retry.timer.Stop();
    relay_retries_.clear();
  }

  // Whether a publish URL may carry the access token.
  std::function<bool(const platform::url::URL&)> TokenAllowed() const {
    std::weak_ptr<PublishService> publish = deps_.publish_service;
    return [publish](const platform::url::URL& u) {
      auto service = publish.lock();
      return service != nullptr && service->IsPlatformEndpoint(u);
    };
  }

  // Joins the publishers taken out of the table that have ended (all: every one, after Stop).
  void JoinStoppedPublishers(bool all) EXCLUDES(publish_mu_) {
    std::vector<std::shared_ptr<MediaPublisher>> done;
    {
      WriterLock lock(publish_mu_);
      for (auto it = stopped_publishers_.begin(); it != stopped_publishers_.end();) {
        if (all || (*it)->Finished()) {
          done.push_back(std::move(*it));
          it = stopped_publishers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& publisher : done) publisher->Join();
  }

  // --- per-path pipelines (callers hold pipeline_mu_) -----------------------------------------

  void StartPipelinesLocked(const StreamPath& path) REQUIRES(pipeline_mu_) {
    ready_paths_.insert(path);
    if (auto st = SyncFrameCaptureForPath(path, /*restart=*/true); !st) {
      logger::Error(kMediaLogTag, "Failed to start frame capture for {}: {}", path, st.error());
    }
    if (auto st = StartFrameProcessingForPath(path); !st) {
      logger::Error(kMediaLogTag, "Failed to start frame processing for {}: {}", path, st.error());
    }
    if (auto st = StartEventRecordingForPath(path); !st) {
      logger::Error(kMediaLogTag, "Failed to start event recording for {}: {}", path, st.error());
    }
  }

  void StopPipelinesLocked(const StreamPath& path) REQUIRES(pipeline_mu_) {
    ready_paths_.erase(path);
    CloseP2PPeersForPath(path);
    if (auto manager = CurrentManager(); manager != nullptr) {
      if (auto st = manager->RemoveEventRecorderWrapper(path.String()); !st) {
        logger::Warning(kMediaLogTag, "Failed to stop event recording for {}: {}", path,
                        st.error());
      }
    }
    if (auto st = StopFrameProcessingForPath(path); !st) {
      logger::Warning(kMediaLogTag, "Failed to stop frame processing for {}: {}", path, st.error());
    }
    if (auto st = StopFrameCaptureForPath(path); !st) {
      logger::Warning(kMediaLogTag, "Failed to stop frame capture for {}: {}", path, st.error());
    }
  }

  Status RebuildPipelineLocked(const StreamPath& path, bool restart_capture)
      REQUIRES(pipeline_mu_) {
    errors::ErrorList errs;
    if (auto manager = CurrentManager(); manager != nullptr) {
      if (auto st = manager->RemoveEventRecorderWrapper(path.String()); !st) {
        errs.Add(errors::Errorf("stopping event recording for {}: {}", path, st.error()));
      }
    }
    if (auto st = StopFrameProcessingForPath(path); !st) {
      errs.Add(errors::Errorf("stopping frame processing for {}: {}", path, st.error()));
    }
    if (auto st = SyncFrameCaptureForPath(path, restart_capture); !st) {
      errs.Add(errors::Errorf("syncing frame capture for {}: {}", path, st.error()));
    }
    if (auto st = StartFrameProcessingForPath(path); !st) {
      errs.Add(errors::Errorf("starting frame processing for {}: {}", path, st.error()));
    }
    if (auto st = StartEventRecordingForPath(path); !st) {
      errs.Add(errors::Errorf("starting event recording for {}: {}", path, st.error()));
    }
    return errs.ToStatus();
  }

  Status SyncFrameCaptureForPath(const StreamPath& path, bool restart) REQUIRES(pipeline_mu_) {
    if (deps_.frame_capture == nullptr) return OkStatus();
    TAMBLO_ASSIGN_OR_RETURN(bool runs, RunsMotionDetection(path));
    if (!runs) return StopFrameCaptureForPath(path);
    if (!restart) {
      for (const std::string& captured : deps_.frame_capture->GetStreams()) {
        if (captured == path.String()) return OkStatus();
      }
    }
    return StartFrameCaptureForPath(path);
  }

  Status StartFrameCaptureForPath(const StreamPath& path) REQUIRES(pipeline_mu_) {
    if (deps_.frame_capture == nullptr) return OkStatus();
    auto loopback = LoopbackURL(path.String());
    if (!loopback) return errors::Errorf("stream {} is not ready", path);
    if (auto st = StopFrameCaptureForPath(path); !st) {
      logger::Debug(kMediaLogTag, "Ignoring frame capture stop during start for {}: {}", path,
                    st.error());
    }
    const std::vector<MotionSource> sources = ResolveMotionSources(path.String(), *loopback);
    const MotionSource& source = sources.front();
    if (auto st = deps_.frame_capture->AddStream(path.String(), source.source); !st) {
      return errors::Errorf("failed to add stream to frame capture service: {}", st.error());
    }
    logger::Info(kMediaLogTag, "Capturing frames for {} from the {}", path, source.desc);
    return OkStatus();
  }

  Status StopFrameCaptureForPath(const StreamPath& path) REQUIRES(pipeline_mu_) {
    if (deps_.frame_capture == nullptr) return OkStatus();
    Status st = deps_.frame_capture->RemoveStream(path.String());
    restarter_->Cancel(path.String());
    // A path that is not captured counts as stopped.
    if (!st && !errors::Is(st.error(), framecapture::ErrStreamDoesNotExist)) return st;
    return OkStatus();
  }

  Status StartFrameProcessingForPath(const StreamPath& path) REQUIRES(pipeline_mu_) {
    if (deps_.frame_processing == nullptr) return OkStatus();
    if (auto st = StopFrameProcessingForPath(path); !st) {
      return errors::Errorf("stopping the previous processor for {}: {}", path, st.error());
    }
    TAMBLO_ASSIGN_OR_RETURN(bool runs, RunsMotionDetection(path));
    if (!runs) return OkStatus();
    const std::string& hub_channel_id = path.hub_channel_id();
    std::optional<models::HubChannelConfig> settings;
    if (deps_.hub_channel_configs != nullptr) {
      auto stored = deps_.hub_channel_configs->GetByHubChannelID(ctx_, hub_channel_id);
      if (stored) {
        settings = std::move(*stored);
      } else if (!errors::Is(stored, models::ErrRecordNotFound)) {
        return errors::Errorf("reading motion config of hub channel {}: {}", hub_channel_id,
                              stored.error());
      }
    }
    const int frame_rate =
        deps_.frame_capture != nullptr ? deps_.frame_capture->GetStreamFrameRate(path.String()) : 0;
    return deps_.frame_processing->AddStreamProcessor(
        path.String(), frameprocessing::FrameProcessorType::kMotionDetection,
        MotionProcessorConfig(settings ? &*settings : nullptr, frame_rate));
  }

  Status StopFrameProcessingForPath(const StreamPath& path) REQUIRES(pipeline_mu_) {
    if (deps_.frame_processing == nullptr) return OkStatus();
    Status st = deps_.frame_processing->RemoveStreamProcessor(
        path.String(), frameprocessing::FrameProcessorType::kMotionDetection);
    // Only a path without processing counts as stopped; a processor that failed to close is a
    // failure to report, whatever its text says.
    if (!st && !errors::Is(st.error(), frameprocessing::ErrStreamDoesNotExist) &&
        !errors::Is(st.error(), frameprocessing::ErrProcessorDoesNotExist)) {
      return st;
    }
    return OkStatus();
  }

  Status StartEventRecordingForPath(const StreamPath& path) REQUIRES(pipeline_mu_) {
    auto manager = CurrentManager();
    if (manager == nullptr) return OkStatus();
    auto hub_channel = deps_.hub_channels->GetByID(ctx_, path.hub_channel_id());
    if (!hub_channel) {
      if (errors::Is(hub_channel, models::ErrRecordNotFound)) return OkStatus();
      return hub_channel.error();
    }
    const eventmanager::RuntimeEventRecordingConfig settings = manager->GetConfiguration();
    Status recording = OkStatus();
    if (hub_channel->RecordsEvents() && settings.Enabled) {
      recording = CreateEventRecorderWrapper(path, settings, *manager);
      if (recording) return OkStatus();
    }
    // A channel that sends motion alerts gets them also when it records no clips.
    if (hub_channel->SendsMotionAlerts()) {
      if (auto st = manager->WatchMotionAlerts(path.String()); !st) return st;
    }
    return recording;
  }

  Status CreateEventRecorderWrapper(const StreamPath& path,
                                    const eventmanager::RuntimeEventRecordingConfig& settings,
                                    eventmanager::RecordingManager& manager) {
    auto handle = deps_.supervisor->GetHandle(path.String());
    if (handle == nullptr) return errors::Errorf("stream {} is not ready", path);
    std::shared_ptr<streaming::SegmentRecorder> segments = handle->Recorder();
    if (segments == nullptr) {
      return errors::Errorf("stream {} does not have a recorder attached", path);
    }
    if (!deps_.new_event_recorder) {
      return errors::Errorf("no event clip recorder is available for stream {}", path);
    }
    TAMBLO_ASSIGN_OR_RETURN(auto recorder,
                            deps_.new_event_recorder(path.String(), segments, manager, settings));
    TAMBLO_RETURN_IF_ERROR(recorder->Start());
    if (auto st = manager.AddEventRecorderWrapper(path.String(), recorder); !st) {
      (void)recorder->Stop();
      return st;
    }
    return OkStatus();
  }

  // --- helpers --------------------------------------------------------------------------------

  Result<bool> RunsMotionDetection(const StreamPath& path) {
    auto hub_channel = deps_.hub_channels->GetByID(ctx_, path.hub_channel_id());
    if (!hub_channel) {
      return errors::Errorf("reading hub channel {}: {}", path.hub_channel_id(),
                            hub_channel.error());
    }
    return hub_channel->RunsMotionDetection();
  }

  std::shared_ptr<eventmanager::RecordingManager> CurrentManager() const EXCLUDES(manager_mu_) {
    MutexLock lock(manager_mu_);
    return recording_manager_;
  }

  Duration SegmentDuration() const {
    if (auto manager = CurrentManager(); manager != nullptr) {
      const Duration d = manager->GetConfiguration().SegmentDuration;
      if (d > Duration::zero()) return d;
    }
    return kDefaultSegmentDuration;
  }

  // Whether the store no longer serves path: its hub channel is deleted (or gone), or no
  // longer has a hub profile of the path's profile. A failed read answers no.
  bool PathDeleted(const StreamPath& path) const {
    auto hub_channel = deps_.hub_channels->GetByID(ctx_, path.hub_channel_id());
    if (!hub_channel) return errors::Is(hub_channel.error(), models::ErrRecordNotFound);
    return std::none_of(
        hub_channel->HubProfiles.begin(), hub_channel->HubProfiles.end(),
        [&](const models::HubProfile& hp) { return hp.ProfileID == path.profile_id(); });
  }

  // Removes the segment folder of a removed path whose hub channel or hub profile was deleted,
  // and the hub channel's folder once it is empty, so that a deleted camera leaves no folders
  // behind. A path removed for another reason (a shutdown, a profile without an address) keeps
  // its newest segments.
  void RemoveSegmentsIfDeleted(const StreamPath& path) {
    if (deps_.file_manager == nullptr || !PathDeleted(path)) return;
    auto root = deps_.file_manager->GetBasePath(utils::kPathTypeSegments);
    if (!root) return;
    const std::filesystem::path channel_dir = std::filesystem::path(*root) / path.hub_channel_id();
    std::error_code ec;
    std::filesystem::remove_all(channel_dir / path.profile_id(), ec);
    if (ec) {
      logger::Warning(kMediaLogTag, "Failed to remove the segments of deleted stream {}: {}", path,
                      ec.message());
      return;
    }
    if (std::filesystem::is_empty(channel_dir, ec) && !ec) std::filesystem::remove(channel_dir, ec);
    logger::Debug(kMediaLogTag, "Removed the segments of deleted stream {}", path);
  }

  // RemoveSegmentsIfDeleted for every stream folder on disk that configs does not run.
  void RemoveSegmentsOfDeletedStreams(
      const std::map<std::string, streaming::StreamConfig>& configs) {
    if (deps_.file_manager == nullptr) return;
    auto root = deps_.file_manager->GetBasePath(utils::kPathTypeSegments);
    if (!root) return;
    std::error_code ec;
    std::vector<StreamPath> found;
    for (const auto& channel : std::filesystem::directory_iterator(*root, ec)) {
      std::error_code inner;
      for (const auto& profile : std::filesystem::directory_iterator(channel.path(), inner)) {
        auto path = StreamPath::Make(channel.path().filename().string(),
                                     profile.path().filename().string());
        if (path && !configs.contains(path->String())) found.push_back(*path);
      }
    }
    for (const StreamPath& path : found) RemoveSegmentsIfDeleted(path);
  }

  // The segment file pattern of a path; the recorder fills in the time of each segment.
  std::string SegmentPathFormat(const std::string& path) const {
    if (deps_.file_manager != nullptr) {
      if (auto folder = deps_.file_manager->GetSegmentsPath(path); folder) {
        return *folder + "/%Y-%m-%d_%H-%M-%S-%f";
      }
    }
    return "./recordings/" + path + "/%Y-%m-%d_%H-%M-%S-%f";
  }

  void CloseP2PPeersForPath(const StreamPath& path) {
    std::shared_ptr<streaming::Stream> stream;
    std::shared_ptr<P2PStreamCloser> closer;
    {
      MutexLock lock(p2p_mu_);
      if (auto it = p2p_streams_.find(path); it != p2p_streams_.end()) {
        stream = std::move(it->second);
        p2p_streams_.erase(it);
      }
      closer = stream_closer_;
    }
    if (stream != nullptr && closer != nullptr) closer->CloseStream(stream);
  }

  const MediaServiceDeps deps_;
  Clock& clock_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};

  // Held by a reload across its read of the store and its Load.
  Mutex reload_mu_;
  bool swept_segments_ GUARDED_BY(reload_mu_) = false;

  mutable Mutex manager_mu_;
  std::shared_ptr<eventmanager::RecordingManager> recording_manager_ GUARDED_BY(manager_mu_);

  streaming::StreamEventQueue stream_events_;
  std::vector<std::pair<models::ObjectType, std::shared_ptr<session::ChangeQueue>>> change_queues_;

  // Stream events waiting to be handled: the newest operation per path, paths in arrival order.
  Mutex pending_mu_;
  std::map<std::string, StreamEventOperation> pending_ GUARDED_BY(pending_mu_);
  std::deque<std::string> pending_order_ GUARDED_BY(pending_mu_);
  // Relay retries whose delay has passed: path -> the ID of the retry's timer.
  std::map<StreamPath, uint64_t> due_relay_retries_ GUARDED_BY(pending_mu_);
  std::shared_ptr<Channel<bool>> wake_;

  // Serialises all pipeline work of all paths.
  Mutex pipeline_mu_;
  std::set<StreamPath> ready_paths_ GUARDED_BY(pipeline_mu_);

  // Serialises the relay starts and stops of the stream events and of remote-access changes.
  Mutex relay_mu_;
  // Guards the publisher table only; never taken under pipeline_mu_.
  mutable SharedMutex publish_mu_;
  std::map<std::string, std::shared_ptr<MediaPublisher>> publishers_ GUARDED_BY(publish_mu_);
  // Publishers taken out of the table and told to stop, joined once they have ended.
  std::vector<std::shared_ptr<MediaPublisher>> stopped_publishers_ GUARDED_BY(publish_mu_);

  // The retry state of each ready path whose relay could not be started.
  struct RelayRetry {
    Duration delay{0};  // of the last retry scheduled; 0 before the first
    Timer timer;        // the pending retry
    uint64_t id = 0;    // its identity; 0 when none is pending
  };
  Mutex retry_mu_;
  std::map<StreamPath, RelayRetry> relay_retries_ GUARDED_BY(retry_mu_);
  uint64_t last_relay_retry_id_ GUARDED_BY(retry_mu_) = 0;

  Mutex p2p_mu_;
  std::shared_ptr<P2PStreamCloser> stream_closer_ GUARDED_BY(p2p_mu_);
  std::map<StreamPath, std::shared_ptr<streaming::Stream>> p2p_streams_ GUARDED_BY(p2p_mu_);

  std::vector<Task> tasks_;
  // Last: destroyed first, so that no restart runs into members already gone.
  std::unique_ptr<CaptureRestarter> restarter_;
};

}  // namespace

std::shared_ptr<MediaService> NewMediaService(MediaServiceDeps deps) {
  auto service = std::make_shared<MediaServiceImpl>(std::move(deps));
  service->Init();
  return service;
}

}  // namespace tamblo::media
