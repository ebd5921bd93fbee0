#include "hub/services/media/media_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/repositories/hub_channel_config_repository.h"
#include "hub/services/media/motion_processor_config.h"
#include "hub/services/services_test_util.h"
#include "testing/log_capture.h"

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

// Polls cond for up to 10 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class FakeHandle final : public streaming::StreamHandle {
 public:
  explicit FakeHandle(std::string path) : path_(std::move(path)) {}
  std::string LocalRTSPURL() const override { return std::string(kBase) + "/" + path_; }
  std::string PathName() const override { return path_; }
  streaming::SegmentRecorder* Recorder() const override { return nullptr; }
  std::shared_ptr<streaming::Stream> GetStream() const override { return nullptr; }

 private:
  std::string path_;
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

  void Ready(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      handles_[path] = std::make_shared<FakeHandle>(path);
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
  void Stop() override {
    running_ = false;
    chan_->Close();
  }

 private:
  std::shared_ptr<framecapture::FrameChannel> chan_ =
      std::make_shared<framecapture::FrameChannel>(4);
  std::atomic<bool> running_{false};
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
    deps.hub_service = hub_service_;
    deps.frame_capture = capture_;
    deps.frame_processing = processing_;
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
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> sources_;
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
  EXPECT_EQ(a.source_url, "rtsp://admin:pw@192.0.2.1/p-main");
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

}  // namespace
}  // namespace tamblo::media
