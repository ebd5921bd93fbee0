#include "hub/services/media/media_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "hub/analytics/fake_analytics.h"
#include "hub/clients/platform_api/platform_api.gen.h"
#include "hub/clients/runtime/client.h"
#include "hub/clients/stream_client.h"
#include "hub/database/records.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/hub_channel_config_repository.h"
#include "hub/services/media/motion_processor_config.h"
#include "hub/services/media/relay_testing.h"
#include "hub/services/services_test_util.h"
#include "platform/httpclient/client.h"
#include "testing/log_capture.h"
#include "testing/peers/cloud.h"
#include "testing/peers/ingest.h"
#include "testing/testing.h"

namespace tamblo::media {
namespace {

using namespace std::chrono_literals;
using repositories::entity_testing::MakeChannel;
using repositories::entity_testing::MakeDevice;
using repositories::entity_testing::MakeHubChannel;
using repositories::entity_testing::MakeHubProfile;
using repositories::entity_testing::MakeProfile;
using streaming::StreamEventOperation;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr char kBase[] = "rtsp://127.0.0.1:8554";

using tamblo::testing::Eventually;

class FakeSegmentRecorder final : public streaming::SegmentRecorder {
 public:
  void Close() override {}
};

class FakeHandle final : public streaming::StreamHandle {
 public:
  FakeHandle(std::string path, bool records, std::shared_ptr<streaming::Stream> stream = nullptr)
      : path_(std::move(path)), stream_(std::move(stream)) {
    if (records) recorder_ = std::make_shared<FakeSegmentRecorder>();
  }
  std::string LocalRTSPURL() const override { return std::string(kBase) + "/" + path_; }
  std::string PathName() const override { return path_; }
  std::shared_ptr<streaming::SegmentRecorder> Recorder() const override { return recorder_; }
  std::shared_ptr<streaming::Stream> GetStream() const override { return stream_; }

 private:
  std::string path_;
  std::shared_ptr<streaming::Stream> stream_;
  std::shared_ptr<FakeSegmentRecorder> recorder_;
};

class FakeEventRecorder final : public events::EventRecorder {
 public:
  void ApplyConfig(const events::Config&) override {}
  void TriggerEvent(const std::string&, std::map<std::string, std::any>) override {}
  Status Start() override {
    started = true;
    return OkStatus();
  }
  Status Stop() override {
    stopped = true;
    return OkStatus();
  }
  std::atomic<bool> started{false}, stopped{false};
};

// Keeps the registered recorders; recording is enabled.
class FakeRecordingManager final : public eventmanager::RecordingManager {
 public:
  Status Start() override { return OkStatus(); }
  Status Stop() override { return OkStatus(); }
  void SetMotionAlertSender(std::shared_ptr<eventmanager::MotionAlertSender>) override {}
  eventmanager::RuntimeEventRecordingConfig GetConfiguration() const override {
    eventmanager::RuntimeEventRecordingConfig config;
    config.Enabled = true;
    config.SegmentDuration = 2s;
    return config;
  }
  Status AddEventRecorderWrapper(const std::string& path,
                                 std::shared_ptr<events::EventRecorder> recorder) override {
    std::lock_guard lock(mu_);
    if (!recorders_.emplace(path, std::move(recorder)).second) {
      return errors::Errorf("event recorder wrapper for stream {} already exists", path);
    }
    return OkStatus();
  }
  Status RemoveEventRecorderWrapper(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (auto it = recorders_.find(path); it != recorders_.end()) {
      (void)it->second->Stop();
      recorders_.erase(it);
    }
    alert_watches_.erase(path);
    return OkStatus();
  }
  Status WatchMotionAlerts(const std::string& path) override {
    std::lock_guard lock(mu_);
    alert_watches_.insert(path);
    return OkStatus();
  }
  std::shared_ptr<events::JobSubmitter> GetTranscodingPool() override { return nullptr; }
  events::ClipReadyHandler BuildClipReadyHandler(const std::string&) override { return {}; }
  std::set<std::string> AlertWatches() const {
    std::lock_guard lock(mu_);
    return alert_watches_;
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [path, recorder] : recorders_) out.push_back(path);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<events::EventRecorder>> recorders_;
  std::set<std::string> alert_watches_;
};

// Records loads; the test decides which paths are connected and sends their events.
class FakeSupervisor final : public streaming::StreamSupervisor {
 public:
  void Close() override { closed = true; }
  std::shared_ptr<streaming::StreamHandle> GetHandle(const std::string& path) const override {
    std::lock_guard lock(mu_);
    auto it = handles_.find(path);
    return it == handles_.end() ? nullptr : it->second;
  }
  void Load(const std::map<std::string, streaming::StreamConfig>& configs) override {
    std::lock_guard lock(mu_);
    loads_.push_back(configs);
  }
  void SubscribeEvents(const streaming::StreamEventQueue& queue) override {
    std::lock_guard lock(mu_);
    queue_ = queue;
  }
  void UnsubscribeEvents(const streaming::StreamEventQueue&) override {
    std::lock_guard lock(mu_);
    queue_ = nullptr;
  }
  std::string LocalBaseURL() const override { return kBase; }

  void Ready(const std::string& path, bool records = false,
             std::shared_ptr<streaming::Stream> stream = nullptr) {
    {
      std::lock_guard lock(mu_);
      handles_[path] = std::make_shared<FakeHandle>(path, records, std::move(stream));
    }
    Send({path, StreamEventOperation::kReady});
  }
  void Gone(const std::string& path, StreamEventOperation op) {
    {
      std::lock_guard lock(mu_);
      handles_.erase(path);
    }
    Send({path, op});
  }
  std::vector<std::map<std::string, streaming::StreamConfig>> Loads() const {
    std::lock_guard lock(mu_);
    return loads_;
  }
  // The events waiting in the subscriber's queue.
  size_t Queued() const {
    std::lock_guard lock(mu_);
    return queue_ != nullptr ? queue_->Size() : 0;
  }

  std::atomic<bool> closed{false};

 private:
  void Send(const streaming::StreamEvent& event) {
    streaming::StreamEventQueue queue;
    {
      std::lock_guard lock(mu_);
      queue = queue_;
    }
    ASSERT_NE(queue, nullptr);
    ASSERT_TRUE(queue->TrySend(event));
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<streaming::StreamHandle>> handles_;
  std::vector<std::map<std::string, streaming::StreamConfig>> loads_;
  streaming::StreamEventQueue queue_;
};

// A capturer that runs until stopped and never delivers a frame.
class IdleCapturer final : public framecapture::FrameCapturerInterface {
 public:
  std::pair<int, int> GetDimensions() const override { return {320, 180}; }
  std::shared_ptr<framecapture::FrameChannel> GetFrameChan() const override { return chan_; }
  std::vector<framecapture::FramePtr> GetLatestFrames() const override { return {}; }
  bool IsRunning() const override { return running_; }
  Status Start() override {
    running_ = true;
    return OkStatus();
  }
  Status StartWithSink(framecapture::FrameSink sink) override {
    sink_ = std::move(sink);
    return Start();
  }
  void Stop() override {
    running_ = false;
    chan_->Close();
    if (auto ended = std::exchange(sink_, {}); ended.on_ended) ended.on_ended();
  }

 private:
  framecapture::FrameSink sink_;
  std::shared_ptr<framecapture::FrameChannel> chan_ =
      std::make_shared<framecapture::FrameChannel>(4);
  std::atomic<bool> running_{false};
};

// A motion processor that reads frames until told to stop and then fails to close.
class StubbornProcessor final : public frameprocessing::FrameProcessor {
 public:
  explicit StubbornProcessor(std::string close_error) : close_error_(std::move(close_error)) {}
  Status ApplyConfig(const frameprocessing::ProcessorConfig&) override { return OkStatus(); }
  Status Close() override { return errors::New(close_error_); }
  frameprocessing::AnyMap GetStats() const override { return {}; }
  std::string GetType() const override { return "motion_detection"; }
  Status Initialize(const frameprocessing::ProcessorConfig&) override { return OkStatus(); }
  bool IsReady() const override { return true; }
  Result<frameprocessing::ProcessingResultPtr> ProcessFrame(
      const Context&, const framecapture::FramePtr&) override {
    return frameprocessing::ProcessingResultPtr();
  }
  Status Reset() override { return OkStatus(); }
  void StartProcessing(const Context& ctx, std::shared_ptr<framecapture::FrameChannel> frames,
                       std::shared_ptr<frameprocessing::ResultChannel>) override {
    framecapture::FramePtr frame;
    while (frames->Receive(&frame, ctx) == RecvStatus::kOk) {
    }
  }

 private:
  const std::string close_error_;
};

class StubbornFactory final : public frameprocessing::ProcessorFactory {
 public:
  explicit StubbornFactory(std::string close_error) : close_error_(std::move(close_error)) {}
  Result<std::shared_ptr<frameprocessing::FrameProcessor>> CreateProcessor(
      frameprocessing::FrameProcessorType, const std::string&,
      const frameprocessing::ProcessorConfig&) override {
    return std::shared_ptr<frameprocessing::FrameProcessor>(
        std::make_shared<StubbornProcessor>(close_error_));
  }
  std::vector<frameprocessing::FrameProcessorType> GetSupportedTypes() const override {
    return {frameprocessing::FrameProcessorType::kMotionDetection};
  }

 private:
  const std::string close_error_;
};

// Reads the current hub from the store. Once armed, the next read keeps what it read until the
// test releases it, as a slow store read would.
class HeldHubProvider final : public services::CurrentHubProvider {
 public:
  explicit HeldHubProvider(std::shared_ptr<services::CurrentHubProvider> store)
      : store_(std::move(store)) {}
  Result<std::optional<models::Hub>> GetCurrentHub(const Context& ctx) override {
    auto hub = store_->GetCurrentHub(ctx);
    if (hold_next.exchange(false)) {
      held.Set();
      release.Wait();
    }
    return hub;
  }

  std::atomic<bool> hold_next{false};
  Event held;     // the held read has been made
  Event release;  // lets the held read return

 private:
  std::shared_ptr<services::CurrentHubProvider> store_;
};

class MediaServiceTest : public services::services_testing::ServicesStoreTest {
 protected:
  void SetUp() override {
    ServicesStoreTest::SetUp();
    configs_repo_ = repositories::NewHubChannelConfigRepository(db_);
    capture_ = framecapture::NewFrameCaptureServiceWithConfig(framecapture::kStartupCaptureConfig);
    capture_->WithCapturerFactory(
        [this](const Context&, const std::string& path, const framecapture::Source& source, int,
               int, int) -> Result<std::shared_ptr<framecapture::FrameCapturerInterface>> {
          if (build_gate_ != nullptr) build_gate_->Wait();
          if (build_delay_ > 0ms) std::this_thread::sleep_for(build_delay_);
          std::lock_guard lock(mu_);
          sources_[path].push_back(source.URL);
          return std::shared_ptr<framecapture::FrameCapturerInterface>(
              std::make_shared<IdleCapturer>());
        });
    ASSERT_TRUE(capture_->Start(Context::Background()));
    processing_ = frameprocessing::NewFrameProcessingServiceWithConfig(
        frameprocessing::kStartupProcessingConfig);
    ASSERT_TRUE(processing_->Start(Context::Background(), capture_));
  }
  void TearDown() override {
    if (build_gate_ != nullptr) build_gate_->Set();
    if (media_) media_->Close();
    media_.reset();
    (void)processing_->Stop();
    (void)capture_->Stop();
    ServicesStoreTest::TearDown();
  }

  // A hub "hub" with one camera (admin/pw) whose channel c1 has a 1920x1080 main profile, and
  // the hub channels given, each with a hub profile of p-main.
  void PutCamera(const std::vector<models::HubChannel>& hub_channels) {
    Install("hub");
    models::Hub hub;
    hub.ID = "hub";
    hub.Name = "Home";
    Put(hub);
    models::Device device = MakeDevice("d1");
    device.Username = "admin";
    device.Password = "pw";
    Put(device);
    Put(MakeChannel("c1", "d1"));
    Put(MakeProfile("p-main", "c1", 1920, 1080));
    for (const auto& hc : hub_channels) {
      Put(hc);
      Put(MakeHubProfile("hp-" + hc.ID, hc.ID, "p-main"));
    }
  }

  void StartMedia() {
    MediaServiceDeps deps;
    deps.supervisor = supervisor_;
    deps.notifier = notifier_;
    deps.hub_channels = hub_channels_;
    deps.hub_channel_configs = configs_repo_;
    deps.hub_profiles = hub_profiles_;
    deps.hub_service = hub_provider_ != nullptr ? hub_provider_ : hub_service_;
    deps.frame_capture = capture_;
    deps.frame_processing = processing_;
    deps.recording_manager = manager_;
    deps.new_event_recorder =
        [this](const std::string&, const std::shared_ptr<streaming::SegmentRecorder>&,
               eventmanager::RecordingManager&, const eventmanager::RuntimeEventRecordingConfig&)
        -> Result<std::shared_ptr<events::EventRecorder>> {
      auto recorder = std::make_shared<FakeEventRecorder>();
      std::lock_guard lock(mu_);
      recorders_.push_back(recorder);
      return std::shared_ptr<events::EventRecorder>(recorder);
    };
    deps.publish_service = publish_service_;
    deps.auth_repo = auth_repo_;
    deps.analytics = analytics_;
    deps.clock = clock_;
    deps.relay_retry = relay_retry_;
    deps.file_manager = file_manager_;
    media_ = NewMediaService(std::move(deps));
  }

  bool Captured(const std::string& path) const {
    for (const auto& s : capture_->GetStreams()) {
      if (s == path) return true;
    }
    return false;
  }
  bool Processed(const std::string& path) const {
    for (const auto& s : processing_->GetProcessedStreams()) {
      if (s == path) return true;
    }
    return false;
  }
  std::vector<std::string> Sources(const std::string& path) {
    std::lock_guard lock(mu_);
    return sources_[path];
  }

  testing::LogCapture logs_;
  std::shared_ptr<FakeSupervisor> supervisor_ = std::make_shared<FakeSupervisor>();
  std::shared_ptr<repositories::HubChannelConfigRepository> configs_repo_;
  std::shared_ptr<framecapture::FrameCaptureService> capture_;
  std::shared_ptr<frameprocessing::FrameProcessingService> processing_;
  std::shared_ptr<MediaService> media_;
  // Stores the hub channel row as it is now, without a change event.
  void Rewrite(const std::string& id, const std::function<void(models::HubChannel&)>& edit) {
    auto row = Stored<models::HubChannel>(id);
    edit(row);
    ASSERT_TRUE(database::Save(H(), row));
  }

  std::shared_ptr<FakeRecordingManager> manager_;  // set before StartMedia to record events
  std::shared_ptr<services::CurrentHubProvider> hub_provider_;  // null: the hub service
  // The cloud relay, set before StartMedia; null: none.
  std::shared_ptr<PublishService> publish_service_;
  std::shared_ptr<repositories::AuthRepository> auth_repo_;
  std::shared_ptr<analytics::AnalyticsServiceInterface> analytics_;
  Clock* clock_ = nullptr;        // set before StartMedia; null: the system clock
  RelayRetryDelays relay_retry_;  // set before StartMedia
  std::shared_ptr<const utils::FileManager> file_manager_;  // set before StartMedia; may be null
  std::chrono::milliseconds build_delay_{0};                // how long each capturer takes to build
  std::shared_ptr<Event> build_gate_;  // set: capturers are built only once it is set
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> sources_;
  std::vector<std::shared_ptr<FakeEventRecorder>> recorders_;
};

TEST_F(MediaServiceTest, LoadBuildsOnePathPerHubProfileAndSkipsWhatCannotRun) {
  StartMedia();
  // No hub yet: every stream is stopped.
  ASSERT_TRUE(media_->LoadCurrentHubStreams(Context::Background()));
  ASSERT_EQ(supervisor_->Loads().size(), 1u);
  EXPECT_TRUE(supervisor_->Loads()[0].empty());
  EXPECT_TRUE(logs_.Has(kMediaLogTag, "No current hub found, stopping all managed streams"));

  // Two hub channels on one camera channel are two paths; one records, one does not.
  models::HubChannel recorded = MakeHubChannel("hc-a", "c1");
  models::HubChannel plain = MakeHubChannel("hc-b", "c1");
  plain.IsDeviceRecordingEnabled = false;
  models::HubChannel evil = MakeHubChannel("..", "c1");
  PutCamera({recorded, plain, evil});
  Put(MakeChannel("c-lone"));
  Put(MakeHubChannel("hc-lone", "c-lone"));

  ASSERT_TRUE(media_->LoadCurrentHubStreams(Context::Background()));
  auto loads = supervisor_->Loads();
  ASSERT_EQ(loads.size(), 2u);
  std::vector<std::string> paths;
  for (const auto& [path, config] : loads[1]) paths.push_back(path);
  EXPECT_THAT(paths, ElementsAre("hc-a/p-main", "hc-b/p-main"));
  const streaming::StreamConfig& a = loads[1]["hc-a/p-main"];
  EXPECT_EQ(a.path_name, "hc-a/p-main");
  EXPECT_EQ(a.source.String(), "rtsp://admin:pw@192.0.2.1/p-main");
  ASSERT_TRUE(a.source.user.has_value());
  EXPECT_EQ(a.source.user->password(), "pw");
  EXPECT_TRUE(a.record);
  EXPECT_EQ(a.record_path, "./recordings/hc-a/p-main/%Y-%m-%d_%H-%M-%S-%f");
  EXPECT_EQ(a.record_format, streaming::RecordFormat::kFMP4);
  EXPECT_EQ(a.part_duration, 1s);
  EXPECT_EQ(a.segment_duration, 5s);
  EXPECT_EQ(a.reconnect_interval, 5s);
  EXPECT_FALSE(loads[1]["hc-b/p-main"].record);
  EXPECT_TRUE(logs_.Has(kMediaLogTag, "Hub channel hc-lone has no device, skipping"))
      << logs_.Dump();
  EXPECT_TRUE(logs_.HasSubstring(kMediaLogTag, "Skipping hub channel \"..\" profile \"p-main\""))
      << logs_.Dump();
  EXPECT_TRUE(logs_.Has(kMediaLogTag, "Reloading 2 managed streams for hub Home"));
  EXPECT_FALSE(logs_.HasSubstring(kMediaLogTag, "pw@")) << logs_.Dump();
}

// Two change listeners may reload at once. The reload that read the store last applies its
// table last, whatever the order in which the reads return.
TEST_F(MediaServiceTest, OverlappingReloadsLeaveTheNewestTable) {
  PutCamera({MakeHubChannel("hc-a", "c1")});
  auto held = std::make_shared<HeldHubProvider>(hub_service_);
  hub_provider_ = held;
  StartMedia();

  held->hold_next = true;
  std::thread stale([&] { EXPECT_TRUE(media_->LoadCurrentHubStreams(Context::Background())); });
  ASSERT_TRUE(held->held.WaitFor(10s));  // it has read a hub with hc-a alone
  Put(MakeHubChannel("hc-b", "c1"));
  Put(MakeHubProfile("hp-hc-b", "hc-b", "p-main"));
  std::atomic<bool> fresh_done{false};
  std::thread fresh([&] {
    EXPECT_TRUE(media_->LoadCurrentHubStreams(Context::Background()));
    fresh_done = true;
  });
  // Were the reloads not serialised, the second one would be done here, before the first.
  (void)Eventually([&] { return fresh_done.load(); }, 500ms);
  held->release.Set();
  stale.join();
  fresh.join();

  auto loads = supervisor_->Loads();
  ASSERT_EQ(loads.size(), 2u);
  std::vector<std::string> paths;
  for (const auto& [path, config] : loads.back()) paths.push_back(path);
  EXPECT_THAT(paths, ElementsAre("hc-a/p-main", "hc-b/p-main"));
}

TEST_F(MediaServiceTest, StreamEventsStartAndStopEachPathsPipelines) {
  models::HubChannel motion = MakeHubChannel("hc-a", "c1");
  models::HubChannel quiet = MakeHubChannel("hc-b", "c1");
  quiet.IsMotionDetectionEnabled = false;
  quiet.IsDeviceRecordingEnabled = false;
  PutCamera({motion, quiet});
  StartMedia();

  supervisor_->Ready("hc-b/p-main");
  supervisor_->Ready("hc-a/p-main");
  ASSERT_TRUE(Eventually([&] { return Processed("hc-a/p-main"); })) << logs_.Dump();
  EXPECT_TRUE(Captured("hc-a/p-main"));
  // The channel has no substreams: capture reads the path's loopback relay.
  EXPECT_THAT(Sources("hc-a/p-main"), ElementsAre("rtsp://127.0.0.1:8554/hc-a/p-main"));
  EXPECT_TRUE(logs_.Has(kMediaLogTag, "Capturing frames for hc-a/p-main from the main relay"));
  // Events are handled in order, so hc-b's was handled first: no motion detection, nothing runs.
  EXPECT_FALSE(Captured("hc-b/p-main"));
  EXPECT_FALSE(Processed("hc-b/p-main"));

  supervisor_->Gone("hc-a/p-main", StreamEventOperation::kNotReady);
  ASSERT_TRUE(Eventually([&] { return !Processed("hc-a/p-main") && !Captured("hc-a/p-main"); }));
  // Back again: capture starts afresh.
  supervisor_->Ready("hc-a/p-main");
  ASSERT_TRUE(Eventually([&] { return Processed("hc-a/p-main"); }));
  EXPECT_EQ(Sources("hc-a/p-main").size(), 2u);
  EXPECT_FALSE(logs_.HasSubstring(kMediaLogTag, "Failed")) << logs_.Dump();
}

TEST_F(MediaServiceTest, AHubChannelChangeRebuildsOnlyThatChannelsPaths) {
  PutCamera({MakeHubChannel("hc-a", "c1"), MakeHubChannel("hc-b", "c1")});
  StartMedia();
  supervisor_->Ready("hc-a/p-main");
  supervisor_->Ready("hc-b/p-main");
  ASSERT_TRUE(Eventually([&] { return Processed("hc-a/p-main") && Processed("hc-b/p-main"); }));

  auto hc = hub_channels_->GetByID(Context::Background(), "hc-b");
  ASSERT_TRUE(hc) << hc.error();
  hc->IsMotionDetectionEnabled = false;
  ASSERT_TRUE(hub_channels_->Update(User(), *hc));
  ASSERT_TRUE(Eventually([&] { return !Captured("hc-b/p-main") && !Processed("hc-b/p-main"); }))
      << logs_.Dump();
  // The change reloaded the stream table, and the other channel's capture was not touched.
  EXPECT_FALSE(supervisor_->Loads().empty());
  EXPECT_TRUE(Captured("hc-a/p-main"));
  EXPECT_TRUE(Processed("hc-a/p-main"));
  EXPECT_EQ(Sources("hc-a/p-main").size(), 1u);

  hc->IsMotionDetectionEnabled = true;
  ASSERT_TRUE(hub_channels_->Update(User(), *hc));
  ASSERT_TRUE(Eventually([&] { return Captured("hc-b/p-main") && Processed("hc-b/p-main"); }));
  EXPECT_EQ(Sources("hc-a/p-main").size(), 1u);
}

// The supervisor's 32-slot event queue never fills while pipelines start slowly: events are
// taken off it at once, also while the first start is held, and every path gets its pipelines.
TEST_F(MediaServiceTest, ManyReadyPathsAllGetPipelinesWhileStartsAreSlow) {
  PutCamera({MakeHubChannel("hc-a", "c1")});
  build_delay_ = 20ms;
  build_gate_ = std::make_shared<Event>();
  ASSERT_TRUE(capture_->ApplyGlobalConfig({100, 10, 50, 2, 320}));
  StartMedia();
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) paths.push_back("hc-a/p" + std::to_string(i));
  for (const auto& path : paths) {
    supervisor_->Ready(path);  // fails the test if the queue is full
    ASSERT_TRUE(Eventually([&] { return supervisor_->Queued() == 0; }, 30s)) << path;
  }
  build_gate_->Set();
  ASSERT_TRUE(Eventually([&] { return processing_->GetProcessedStreams().size() == 60; }, 30s))
      << processing_->GetProcessedStreams().size() << " of 60\n"
      << logs_.Dump();
  for (const auto& path : paths) EXPECT_EQ(Sources(path).size(), 1u) << path;
}

TEST_F(MediaServiceTest, RestartFramePipelinesFollowsTheChannels) {
  PutCamera({MakeHubChannel("hc-a", "c1"), MakeHubChannel("hc-b", "c1")});
  Rewrite("hc-b", [](models::HubChannel& hc) { hc.IsMotionDetectionEnabled = false; });
  StartMedia();
  supervisor_->Ready("hc-b/p-main");
  supervisor_->Ready("hc-a/p-main");
  ASSERT_TRUE(Eventually([&] { return Processed("hc-a/p-main"); }));
  ASSERT_FALSE(Captured("hc-b/p-main"));

  // Without restart: a running decoder stays, a newly enabled channel starts one, a disabled
  // channel loses its.
  Rewrite("hc-a", [](models::HubChannel& hc) { hc.IsMotionDetectionEnabled = false; });
  Rewrite("hc-b", [](models::HubChannel& hc) { hc.IsMotionDetectionEnabled = true; });
  ASSERT_TRUE(media_->RestartFramePipelines(false));
  EXPECT_FALSE(Captured("hc-a/p-main"));
  EXPECT_FALSE(Processed("hc-a/p-main"));
  EXPECT_TRUE(Captured("hc-b/p-main"));
  EXPECT_TRUE(Processed("hc-b/p-main"));
  EXPECT_EQ(Sources("hc-b/p-main").size(), 1u);
  ASSERT_TRUE(media_->RestartFramePipelines(false));
  EXPECT_EQ(Sources("hc-b/p-main").size(), 1u);
  // With restart: every captured path gets a new decoder.
  ASSERT_TRUE(media_->RestartFramePipelines(true));
  EXPECT_EQ(Sources("hc-b/p-main").size(), 2u);
  EXPECT_TRUE(Processed("hc-b/p-main"));
  EXPECT_TRUE(Sources("hc-a/p-main").size() == 1u);
}

TEST_F(MediaServiceTest, ApplyHubChannelConfigHandsStoredSettingsToCaptureAndProcessing) {
  PutCamera({MakeHubChannel("hc-a", "c1")});
  StartMedia();
  supervisor_->Ready("hc-a/p-main");
  ASSERT_TRUE(Eventually([&] { return Processed("hc-a/p-main"); }));

  auto none = media_->ApplyHubChannelConfig(Context::Background(), "hc-a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "reading config of hub channel hc-a: record not found");
  EXPECT_EQ(capture_->GetStreamFrameRate("hc-a/p-main"), 2);

  auto row = configs_repo_->GetOrCreate(Context::Background(), "hc-a");
  ASSERT_TRUE(row) << row.error();
  row->FrameRate = 5;
  row->History = 300;
  row->MotionDetectionMask = R"([{"x":0,"y":0,"width":4,"height":4}])";
  ASSERT_TRUE(configs_repo_->Update(Context::Background(), *row));
  ASSERT_TRUE(media_->ApplyHubChannelConfig(Context::Background(), "hc-a"));
  EXPECT_EQ(capture_->GetStreamFrameRate("hc-a/p-main"), 5);
  EXPECT_TRUE(Processed("hc-a/p-main"));
}

TEST_F(MediaServiceTest, RecordedPathsGetAnEventRecorderWithTheManager) {
  models::HubChannel quiet = MakeHubChannel("hc-q", "c1");
  quiet.IsDeviceRecordingEnabled = false;
  quiet.IsMotionDetectionNotificationEnabled = true;  // alerts without clips
  PutCamera({MakeHubChannel("hc-a", "c1"), MakeHubChannel("hc-n", "c1"), quiet});
  manager_ = std::make_shared<FakeRecordingManager>();
  StartMedia();
  ASSERT_TRUE(media_->LoadCurrentHubStreams(Context::Background()));
  EXPECT_EQ(supervisor_->Loads().back()["hc-a/p-main"].segment_duration, 2s);

  supervisor_->Ready("hc-q/p-main", /*records=*/false);
  supervisor_->Ready("hc-n/p-main", /*records=*/false);  // records events, but no segments
  supervisor_->Ready("hc-a/p-main", /*records=*/true);
  ASSERT_TRUE(Eventually([&] { return manager_->Paths().size() == 1; })) << logs_.Dump();
  EXPECT_THAT(manager_->Paths(), ElementsAre("hc-a/p-main"));
  EXPECT_TRUE(recorders_.at(0)->started);
  EXPECT_TRUE(logs_.Has(kMediaLogTag,
                        "Failed to start event recording for hc-n/p-main: stream hc-n/p-main "
                        "does not have a recorder attached"))
      << logs_.Dump();
  EXPECT_TRUE(Processed("hc-n/p-main"));  // the rest of the path still runs
  // The channel that records nothing but sends motion alerts has its results watched.
  EXPECT_THAT(manager_->AlertWatches(), ElementsAre("hc-q/p-main"));

  // A new manager takes over the recorders of the ready paths.
  auto next = std::make_shared<FakeRecordingManager>();
  ASSERT_TRUE(media_->UpdateEventRecordingManager(next));
  EXPECT_TRUE(manager_->Paths().empty());
  EXPECT_TRUE(recorders_.at(0)->stopped);
  EXPECT_THAT(next->Paths(), ElementsAre("hc-a/p-main"));

  supervisor_->Gone("hc-a/p-main", StreamEventOperation::kRemoved);
  ASSERT_TRUE(Eventually([&] { return next->Paths().empty(); }));
  EXPECT_TRUE(recorders_.at(1)->stopped);
}

TEST_F(MediaServiceTest, ARemovedPathLeavesNoSegmentFolderOnceItsRecordsAreDeleted) {
  testing::TempDir data;
  testing::ScopedEnv data_env{"TAMBLO_DATA_DIR", data.path().string()};
  file_manager_ = utils::NewFileManager();
  auto root = file_manager_->GetSegmentsPath("");
  ASSERT_TRUE(root) << root.error();
  const std::filesystem::path segments(*root);
  PutCamera({MakeHubChannel("hc-camera", "c1"), MakeHubChannel("hc-profile", "c1"),
             MakeHubChannel("hc-kept", "c1")});
  // Left by a camera deleted while the daemon was not running: gone with the first load.
  std::filesystem::create_directories(segments / "hc-gone" / "p-main");
  std::ofstream(segments / "hc-gone" / "p-main" / "2026-03-01_08-15-02-000000.mp4") << "segment";
  StartMedia();
  ASSERT_TRUE(media_->LoadCurrentHubStreams(Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(segments / "hc-gone"));
  for (const char* hc : {"hc-camera", "hc-profile", "hc-kept"}) {
    ASSERT_TRUE(std::filesystem::is_directory(segments / hc / "p-main")) << hc;
    std::ofstream(segments / hc / "p-main" / "2026-03-01_08-15-02-000000.mp4") << "segment";
  }
  std::filesystem::create_directories(segments / "hc-profile" / "p-other");

  // The camera's hub channel is deleted; of the second only the hub profile of the path; the
  // third stays and its path only stops (as at a shutdown).
  ASSERT_TRUE(hub_channels_->SoftDelete(User(), "hc-camera"));
  ASSERT_TRUE(hub_profiles_->SoftDelete(User(), "hp-hc-profile"));
  for (const char* path : {"hc-kept/p-main", "hc-profile/p-main", "hc-camera/p-main"}) {
    supervisor_->Gone(path, StreamEventOperation::kRemoved);
  }

  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(segments / "hc-camera"); }))
      << logs_.Dump();
  EXPECT_FALSE(std::filesystem::exists(segments / "hc-profile" / "p-main"));
  EXPECT_TRUE(std::filesystem::is_directory(segments / "hc-profile" / "p-other"));
  EXPECT_TRUE(
      std::filesystem::exists(segments / "hc-kept" / "p-main" / "2026-03-01_08-15-02-000000.mp4"));
}

// Only a path without processing counts as stopped; a processor that fails to close is reported
// whatever its error says, also when it names the stream or says "does not exist".
class ProcessorCloseFailureTest : public MediaServiceTest,
                                  public ::testing::WithParamInterface<std::string> {};

TEST_P(ProcessorCloseFailureTest, IsReported) {
  (void)processing_->Stop();
  processing_ = frameprocessing::NewFrameProcessingServiceWithConfig(
      frameprocessing::kStartupProcessingConfig, std::make_shared<StubbornFactory>(GetParam()));
  ASSERT_TRUE(processing_->Start(Context::Background(), capture_));
  PutCamera({MakeHubChannel("hc-a", "c1")});
  StartMedia();
  supervisor_->Ready("hc-a/p-main");
  ASSERT_TRUE(Eventually([&] { return Processed("hc-a/p-main"); }));
  supervisor_->Gone("hc-a/p-main", StreamEventOperation::kNotReady);
  ASSERT_TRUE(Eventually([&] { return !Captured("hc-a/p-main"); }));
  EXPECT_TRUE(logs_.Has(kMediaLogTag,
                        "Failed to stop frame processing for hc-a/p-main: failed to close "
                        "motion_detection processor of stream hc-a/p-main: " +
                            GetParam()))
      << logs_.Dump();
  // A stop of a path that has no processing is quiet.
  supervisor_->Gone("hc-a/p-main", StreamEventOperation::kRemoved);
  supervisor_->Ready("hc-x/p-main");  // a later event, to know the removal was handled
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(Eventually([&] { return logs_.HasSubstring(kMediaLogTag, "hc-x/p-main"); }));
  int warnings = 0;
  for (const auto& line : logs_.Lines()) {
    if (line.message.starts_with("Failed to stop frame processing")) ++warnings;
  }
  EXPECT_EQ(warnings, 1) << logs_.Dump();
}

INSTANTIATE_TEST_SUITE_P(CloseErrors, ProcessorCloseFailureTest,
                         ::testing::Values("device busy", "device does not exist"));

TEST_F(MediaServiceTest, ResolveStreamNamesWhatIsMissing) {
  PutCamera({MakeHubChannel("hc-a", "c1")});
  StartMedia();
  auto missing = media_->ResolveStream(Context::Background(), "hp-nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "hub profile hp-nope not found");
  auto connecting = media_->ResolveStream(Context::Background(), "hp-hc-a");
  ASSERT_FALSE(connecting);
  EXPECT_EQ(connecting.error().message(), "stream hc-a/p-main is not ready");
}

TEST_F(MediaServiceTest, CloseEndsListenersAndClosesTheSupervisor) {
  PutCamera({MakeHubChannel("hc-a", "c1")});
  StartMedia();
  media_->Close();
  EXPECT_TRUE(supervisor_->closed);
  const size_t loads = supervisor_->Loads().size();
  auto hc = hub_channels_->GetByID(Context::Background(), "hc-a");
  ASSERT_TRUE(hc);
  hc->Name = "renamed";
  ASSERT_TRUE(hub_channels_->Update(User(), *hc));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(supervisor_->Loads().size(), loads);
}

// --- the cloud relay ----------------------------------------------------------------------------

// The relay against the cloud stand-in's platform API and a real ingest that checks the user
// "jwt" and the account's access token.
class MediaRelayTest : public MediaServiceTest {
 protected:
  static void SetUpTestSuite() {
    auto cloud = testing::peers::CloudStandIn::Start();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
    const auto& demo = cloud_->DemoAccount();
    platform::http::Request req;
    req.method = "POST";
    req.url = cloud_->core_url() + "/api/auth/signin";
    req.ca_file = cloud_->ca_file();
    req.headers = {{"Content-Type", "application/json"}};
    req.body = nlohmann::json{{"email", demo.email}, {"password", demo.password}}.dump();
    auto res = platform::http::NewClient()->Do(Context::Background(), req);
    ASSERT_TRUE(res) << res.error();
    token_ = nlohmann::json::parse(res->body).value("accessToken", "");
    ASSERT_FALSE(token_.empty()) << res->body;
  }
  static void TearDownTestSuite() { cloud_.reset(); }

  void SetUp() override {
    MediaServiceTest::SetUp();
    ASSERT_NE(cloud_, nullptr);
    auto ingest = testing::peers::RtspIngest::Start({.password = token_});
    ASSERT_TRUE(ingest) << ingest.error();
    ingest_ = std::move(*ingest);
    ASSERT_TRUE(cloud_->SetIngestPort(ingest_->port()));
    ASSERT_TRUE(cloud_->ClearRequests());
    auth_repo_ = repositories::NewAuthRepository(db_);
    models::Auth auth;
    auth.AccessToken = token_;
    ASSERT_TRUE(auth_repo_->Save(Context::Background(), auth));
    const std::string bearer = "Bearer " + token_;
    auto platform = clients::platform_api::NewClientWithResponses(
        cloud_->platform_url(),
        {clients::runtime::WithHTTPClient(
             clients::runtime::NewHTTPSender({.ca_file = cloud_->ca_file()})),
         clients::runtime::WithRequestEditorFn(
             [bearer](const Context&, clients::runtime::Request& r) -> Status {
               r.SetHeader("Authorization", bearer);
               return OkStatus();
             })});
    ASSERT_TRUE(platform) << platform.error();
    publish_service_ = NewPublishService({.stream_client = clients::NewStreamClient(*platform),
                                          .hub_channels = hub_channels_,
                                          .hub_profiles = hub_profiles_});
    analytics_ = events_;
  }
  void TearDown() override {
    MediaServiceTest::TearDown();
    for (const auto& line : logs_.Lines()) {
      EXPECT_EQ(line.message.find(token_), std::string::npos) << line.message;
    }
  }

  // How many streams the hub asked the platform for since the test began.
  size_t StreamCreations() const {
    auto got = cloud_->Requests("platform");
    EXPECT_TRUE(got) << got.error();
    size_t n = 0;
    for (const auto& r : got ? *got : std::vector<testing::peers::RecordedRequest>{}) {
      n += r.method == "POST" && r.path == "/v1/api/streams";
    }
    return n;
  }
  std::string StateOf(const std::string& key) const {
    auto all = media_->GetPublishersStatus();
    auto it = all.find(key);
    return it == all.end() ? "" : it->second;
  }
  bool Connected(const std::string& key) {
    return Eventually([&] { return StateOf(key) == "connected"; }, 30s);
  }
  // Waits until the ingest has made its first recording file: it makes it once it has set up
  // the session, which may be a moment after the publisher counts itself connected.
  bool WaitForRecording() {
    return Eventually([&] { return !ingest_->Recordings().empty(); }, 30s);
  }
  // The platform answers the next n stream creations (nullopt: every one until the script is
  // cleared) with 503.
  void RefuseStreams(std::optional<int> n) {
    ASSERT_TRUE(cloud_->Script({.api = "platform",
                                .method = "POST",
                                .path = "/v1/api/streams",
                                .status = 503,
                                .body = R"({"errorCode":503,"errorMessage":"unavailable"})",
                                .times = n}));
  }
  void SetRemoteAccess(bool on) {
    auto hc = hub_channels_->GetByID(Context::Background(), "hc-a");
    ASSERT_TRUE(hc) << hc.error();
    hc->AllowRemoteAccess = on;
    ASSERT_TRUE(hub_channels_->Update(User(), *hc));
  }
  void EditHubProfile(const std::string& id, const std::function<void(models::HubProfile&)>& edit) {
    auto row = Stored<models::HubProfile>(id);
    edit(row);
    ASSERT_TRUE(database::Save(H(), row));
  }

  static inline std::unique_ptr<testing::peers::CloudStandIn> cloud_;
  static inline std::string token_;
  FakeClock fake_clock_;
  std::unique_ptr<testing::peers::RtspIngest> ingest_;
  std::shared_ptr<analytics::analytics_testing::FakeAnalytics> events_ =
      std::make_shared<analytics::analytics_testing::FakeAnalytics>();
};

// The first relay of a hub channel asks the platform once and stores the URLs on every hub
// profile of the channel; the channel's other path reuses them. An unnamed hub profile relays
// and stops under "default".
TEST_F(MediaRelayTest, ThePlatformIsAskedOncePerChannelAndAnUnnamedProfileIsDefault) {
  PutCamera({MakeHubChannel("hc-a", "c1")});
  Put(MakeProfile("p-sub", "c1", 640, 360));
  models::HubProfile unnamed = MakeHubProfile("hp-sub", "hc-a", "p-sub");
  unnamed.Name = "";
  Put(unnamed);
  StartMedia();

  supervisor_->Ready("hc-a/p-main", false, relay_testing::H264Stream());
  ASSERT_TRUE(Connected("hc-a/p-main-hp-hc-a")) << logs_.Dump();
  EXPECT_EQ(StreamCreations(), 1u);
  auto sent = cloud_->Requests("platform");
  ASSERT_TRUE(sent && !sent->empty());
  EXPECT_EQ(sent->back().body,
            R"({"metadata":"{\"cameraId\":\"hc-a\",\"tags\":[\"live\"]}","name":"hc-a"})");
  const std::string url = Stored<models::HubProfile>("hp-hc-a").RtspUrl.value_or("");
  EXPECT_TRUE(url.starts_with(ingest_->url("/"))) << url;
  EXPECT_EQ(Stored<models::HubProfile>("hp-sub").RtspUrl, url);
  EXPECT_TRUE(Stored<models::HubProfile>("hp-sub").HlsUrl.has_value());

  supervisor_->Ready("hc-a/p-sub", false, relay_testing::H264Stream());
  ASSERT_TRUE(Connected("hc-a/p-sub-default")) << logs_.Dump();
  EXPECT_TRUE(media_->IsPublisherActive("hc-a/p-sub", ""));
  EXPECT_EQ(StreamCreations(), 1u);
  EXPECT_TRUE(logs_.Has(kMediaLogTag, "Reusing stored RTSP publish URL for hc-a/p-sub"));
  EXPECT_TRUE(Eventually([&] { return ingest_->Recordings().size() == 2; }, 30s));
  std::vector<std::string> names = events_->Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "stream_published"), 2);

  supervisor_->Gone("hc-a/p-sub", StreamEventOperation::kNotReady);
  EXPECT_TRUE(Eventually([&] { return !media_->IsPublisherActive("hc-a/p-sub", "default"); }));
  EXPECT_TRUE(media_->IsPublisherActive("hc-a/p-main", "hp-hc-a"));
}

// A stored URL whose endpoint the platform has not named in this process (left by an earlier
// run, or written by anyone who could write the store) is not trusted with the token: the
// platform is asked afresh and the stored endpoint gets nothing.
TEST_F(MediaRelayTest, AStoredURLThePlatformDidNotGiveGetsNoToken) {
  auto other = testing::peers::RtspIngest::Start();  // records anyone, token or not
  ASSERT_TRUE(other) << other.error();
  PutCamera({MakeHubChannel("hc-a", "c1")});
  EditHubProfile("hp-hc-a", [&](models::HubProfile& hp) { hp.RtspUrl = (*other)->url("/old"); });
  StartMedia();

  supervisor_->Ready("hc-a/p-main", false, relay_testing::H264Stream());
  ASSERT_TRUE(Connected("hc-a/p-main-hp-hc-a")) << logs_.Dump();
  EXPECT_EQ(StreamCreations(), 1u);
  ASSERT_TRUE(WaitForRecording()) << logs_.Dump();
  EXPECT_EQ(ingest_->Recordings().size(), 1u);
  EXPECT_TRUE((*other)->Recordings().empty());
  EXPECT_NE(Stored<models::HubProfile>("hp-hc-a").RtspUrl, (*other)->url("/old"));
}

// A second "ready" with the same Stream keeps the publisher; one with a new connection's
// Stream (its "not_ready" folded into it) replaces the publisher of the old Stream.
TEST_F(MediaRelayTest, ASecondReadyKeepsThePublisherOfTheSameStream) {
  PutCamera({MakeHubChannel("hc-a", "c1")});
  StartMedia();
  auto stream = relay_testing::H264Stream();
  supervisor_->Ready("hc-a/p-main", false, stream);
  ASSERT_TRUE(Connected("hc-a/p-main-hp-hc-a"));
  supervisor_->Ready("hc-a/p-main", false, stream);
  ASSERT_TRUE(Eventually([&] {
    return logs_.Has(kMediaLogTag,
                     "Failed to start backend relay for hc-a/p-main: already publishing stream "
                     "hc-a/p-main to hp-hc-a");
  })) << logs_.Dump();
  EXPECT_EQ(StateOf("hc-a/p-main-hp-hc-a"), "connected");
  ASSERT_TRUE(WaitForRecording()) << logs_.Dump();
  EXPECT_EQ(ingest_->Recordings().size(), 1u);

  supervisor_->Ready("hc-a/p-main", false, relay_testing::H264Stream());
  EXPECT_TRUE(Eventually([&] { return ingest_->Recordings().size() == 2; }, 30s));
  EXPECT_TRUE(Connected("hc-a/p-main-hp-hc-a"));
}

// PublishStream's refusals, and a publisher that gave up: still active while registered, and
// replaced by the next relay of its key.
TEST_F(MediaRelayTest, APublisherThatGaveUpIsActiveUntilANewRelayReplacesIt) {
  models::HubChannel closed = MakeHubChannel("hc-a", "c1");
  closed.AllowRemoteAccess = false;  // the events start no relay of their own
  PutCamera({closed});
  StartMedia();
  const std::string path = "hc-a/p-main";
  const RemotePublishConfig refused{.URL = "rtsp://127.0.0.1:9/live", .Name = "main"};
  struct Refusal {
    std::string path;
    RemotePublishConfig config;
    std::string error;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"", refused, "empty path name not allowed"},
           {path, RemotePublishConfig{.Name = "main"}, "empty RTSP URL not allowed"},
           {path, refused, "stream hc-a/p-main is not ready"},
       }) {
    auto st = media_->PublishStream(r.path, r.config);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.error);
  }
  supervisor_->Ready(path, false, relay_testing::H264Stream());
  ASSERT_TRUE(Eventually([&] { return Processed(path); }));
  EXPECT_TRUE(media_->GetPublishersStatus().empty());

  ASSERT_TRUE(media_->PublishStream(path, refused));  // AutoReconnect off: gives up at once
  ASSERT_TRUE(Eventually([&] { return StateOf("hc-a/p-main-main") == "stopped"; }));
  EXPECT_TRUE(media_->IsPublisherActive(path, "main"));

  auto open = testing::peers::RtspIngest::Start();
  ASSERT_TRUE(open) << open.error();
  RemotePublishConfig again = refused;
  again.URL = (*open)->url("/live");
  ASSERT_TRUE(media_->PublishStream(path, again));
  EXPECT_TRUE(Connected("hc-a/p-main-main"));
  auto twice = media_->PublishStream(path, again);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "already publishing stream hc-a/p-main to main");

  ASSERT_TRUE(media_->StopPublishing(path, "main"));
  EXPECT_FALSE(media_->IsPublisherActive(path, "main"));
  auto none = media_->StopPublishing(path, "main");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no publisher found for stream hc-a/p-main to main");
}

// The relay of a path stops with the path, whatever its hub profile is called by then, and
// also when the hub profile is gone.
TEST_F(MediaRelayTest, APathsRelayStopsAfterARenameOrADeletionOfItsHubProfile) {
  PutCamera({MakeHubChannel("hc-a", "c1")});
  StartMedia();
  const std::string path = "hc-a/p-main";
  supervisor_->Ready(path, false, relay_testing::H264Stream());
  ASSERT_TRUE(Connected("hc-a/p-main-hp-hc-a"));
  EditHubProfile("hp-hc-a", [](models::HubProfile& hp) { hp.Name = "Porch"; });
  supervisor_->Gone(path, StreamEventOperation::kRemoved);
  EXPECT_TRUE(Eventually([&] { return media_->GetPublishersStatus().empty(); }))
      << ::testing::PrintToString(media_->GetPublishersStatus());

  supervisor_->Ready(path, false, relay_testing::H264Stream());
  ASSERT_TRUE(Connected("hc-a/p-main-Porch"));
  MarkDeleted<models::HubProfile>("hp-hc-a");
  supervisor_->Gone(path, StreamEventOperation::kRemoved);
  EXPECT_TRUE(Eventually([&] { return media_->GetPublishersStatus().empty(); }))
      << ::testing::PrintToString(media_->GetPublishersStatus());
}

// Only a hub channel that allows remote access is relayed, and a change of the switch is
// followed for its ready paths.
TEST_F(MediaRelayTest, TheRelayFollowsTheChannelsRemoteAccess) {
  models::HubChannel closed = MakeHubChannel("hc-a", "c1");
  closed.AllowRemoteAccess = false;
  PutCamera({closed});
  StartMedia();
  const std::string path = "hc-a/p-main";
  supervisor_->Ready(path, false, relay_testing::H264Stream());
  ASSERT_TRUE(Eventually([&] { return Processed(path); }));
  EXPECT_TRUE(media_->GetPublishersStatus().empty());
  EXPECT_EQ(StreamCreations(), 0u);

  SetRemoteAccess(true);
  ASSERT_TRUE(Connected("hc-a/p-main-hp-hc-a")) << logs_.Dump();
  ASSERT_TRUE(WaitForRecording()) << logs_.Dump();
  EXPECT_EQ(ingest_->Recordings().size(), 1u);
  SetRemoteAccess(false);
  EXPECT_TRUE(Eventually([&] { return media_->GetPublishersStatus().empty(); }));
  EXPECT_TRUE(Processed(path));  // the pipelines go on
}

// The platform refuses the endpoint when the stream becomes ready: the relay is tried again
// after a delay that doubles up to its bound, and starts once the platform answers, without any
// change of the camera or the hub channel. Once it runs, no retry is left.
TEST_F(MediaRelayTest, ARelayThePlatformRefusedIsTriedAgainUntilItAnswers) {
  PutCamera({MakeHubChannel("hc-a", "c1")});
  RefuseStreams(3);
  clock_ = &fake_clock_;
  relay_retry_ = {.first = 100ms, .max = 200ms};
  StartMedia();
  supervisor_->Ready("hc-a/p-main", false, relay_testing::H264Stream());
  for (size_t refused = 1; refused <= 3; ++refused) {
    SCOPED_TRACE(refused);
    ASSERT_TRUE(fake_clock_.WaitForPending(1, 30s)) << logs_.Dump();
    EXPECT_EQ(StreamCreations(), refused);
    EXPECT_TRUE(media_->GetPublishersStatus().empty());
    // Not due a moment before its delay: 100 ms, then 200 ms, the bound.
    const Duration delay = refused == 1 ? Duration(100ms) : Duration(200ms);
    fake_clock_.Advance(delay - 1ms);
    EXPECT_EQ(fake_clock_.PendingTimers(), 1u);
    fake_clock_.Advance(1ms);
  }
  ASSERT_TRUE(Connected("hc-a/p-main-hp-hc-a")) << logs_.Dump();
  ASSERT_TRUE(WaitForRecording()) << logs_.Dump();
  EXPECT_EQ(StreamCreations(), 4u);  // three refused, then the one that answered
  size_t retries = 0;
  for (const auto& line : logs_.Lines()) {
    retries += line.message.starts_with("Retrying the relay of hc-a/p-main in ");
  }
  EXPECT_EQ(retries, 3u);
  EXPECT_TRUE(logs_.Has(kMediaLogTag, "Retrying the relay of hc-a/p-main in 100ms"));
  EXPECT_TRUE(logs_.Has(kMediaLogTag, "Retrying the relay of hc-a/p-main in 200ms"));
  EXPECT_EQ(fake_clock_.PendingTimers(), 0u);
}

// A pending retry goes with its path, and with a change of the hub channel, which tries at once
// itself; a refused try of the change starts a retry of its own.
TEST_F(MediaRelayTest, APendingRelayRetryEndsWithItsPathOrAChangeOfItsChannel) {
  PutCamera({MakeHubChannel("hc-a", "c1")});
  RefuseStreams(std::nullopt);
  clock_ = &fake_clock_;
  relay_retry_ = {.first = 1h, .max = 1h};
  StartMedia();
  const std::string path = "hc-a/p-main";
  supervisor_->Ready(path, false, relay_testing::H264Stream());
  ASSERT_TRUE(fake_clock_.WaitForPending(1, 30s)) << logs_.Dump();
  supervisor_->Gone(path, StreamEventOperation::kNotReady);
  EXPECT_TRUE(Eventually([&] { return fake_clock_.PendingTimers() == 0; }, 30s));

  supervisor_->Ready(path, false, relay_testing::H264Stream());
  ASSERT_TRUE(fake_clock_.WaitForPending(1, 30s)) << logs_.Dump();
  // A change reaches the paths that are ready, which this one is once its pipelines run.
  ASSERT_TRUE(Eventually([&] { return Processed(path); }, 30s));
  SetRemoteAccess(false);
  EXPECT_TRUE(Eventually([&] { return fake_clock_.PendingTimers() == 0; }, 30s));
  const size_t asked = StreamCreations();
  SetRemoteAccess(true);  // still refused: the change's own try leaves a retry
  ASSERT_TRUE(fake_clock_.WaitForPending(1, 30s)) << logs_.Dump();
  EXPECT_EQ(StreamCreations(), asked + 1);

  ASSERT_TRUE(cloud_->ClearScript());
  SetRemoteAccess(false);
  SetRemoteAccess(true);  // answered now, at once, without waiting for the hour
  ASSERT_TRUE(Connected(path + "-hp-hc-a")) << logs_.Dump();
  EXPECT_EQ(fake_clock_.PendingTimers(), 0u);
}

// A platform that answers without an RTSP URL was reached: asking it again would only make it
// another stream of the hub channel, so no retry is scheduled.
TEST_F(MediaRelayTest, AnEndpointWithoutAnRTSPURLIsNotAskedForAgain) {
  PutCamera({MakeHubChannel("hc-a", "c1")});
  ASSERT_TRUE(cloud_->SetIngestPort(0));  // the platform's streams get no RTSP URL
  clock_ = &fake_clock_;
  StartMedia();
  const std::string path = "hc-a/p-main";
  supervisor_->Ready(path, false, relay_testing::H264Stream());
  ASSERT_TRUE(Eventually([&] { return Processed(path); }, 30s));  // the relay was tried first
  EXPECT_TRUE(logs_.Has(kMediaLogTag,
                        "Failed to start backend relay for hc-a/p-main: platform did not return an "
                        "RTSP publish URL for hc-a/p-main"))
      << logs_.Dump();
  EXPECT_EQ(fake_clock_.PendingTimers(), 0u);
  EXPECT_EQ(StreamCreations(), 1u);
}

}  // namespace
}  // namespace tamblo::media
