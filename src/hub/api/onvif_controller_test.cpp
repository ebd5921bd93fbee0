/*
 * Runs the discovery handler against an in-process fake and checks what reaches the client, the
 * fake's listener bookkeeping and the usage event. The fake plays its fixed camera list from a
 * separate thread, so cameras cross threads on their way into the reply. Windows are cut to a few
 * hundred milliseconds, because a request that has a discovery lasts its whole window however
 * early the cameras arrive. Bodies are compared byte for byte, which pins key order and record
 * order too.
 */
#include "hub/api/onvif_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/analytics/fake_analytics.h"
#include "hub/api/controller_test_util.h"

namespace tamblo::api {
namespace {

using namespace std::chrono_literals;
using api_testing::Reply;
using api_testing::Run;

// Delivers its cameras from a thread of its own when a probe is asked for, as the real service
// does from its probe threads; keeps late ones for the test to deliver after the window.
class FakeDiscovery final : public discovery::DiscoveryService {
 public:
  explicit FakeDiscovery(std::vector<discovery::Onvif> cameras) : cameras_(std::move(cameras)) {}
  // The probe thread uses the camera list, the mutex and the listener map, so it has to end before
  // those members are destroyed. When no probe was asked for there is no thread to join.
  ~FakeDiscovery() override {
    if (prober_.joinable()) prober_.join();
  }

  void Start(Duration) override {}
  void Stop() override {}
  bool IsDeviceOnline(std::string_view, std::string_view, std::string_view) const override {
    return false;
  }
  // Ids start at 1, since the counter is raised before it is used. The listener is copied into
  // ever_ before it is moved into the map; in the other order ever_ would keep a moved-from
  // function.
  discovery::ListenerID OnDeviceFound(discovery::DeviceListener listener) override {
    std::lock_guard lock(mu_);
    ever_.push_back(listener);
    listeners_[++next_] = std::move(listener);
    return next_;
  }
  void RemoveDeviceListener(discovery::ListenerID id) override {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
    // Counts calls rather than successful removals: an unknown id raises it as well.
    ++removed_;
  }
  // Good for one call per fake, because assigning over a std::thread that is still joinable
  // terminates the program. It returns without waiting, so deliveries overlap with the handler's
  // wait.
  void TriggerProbe() override {
    ++triggers_;
    prober_ = std::thread([this] {
      for (const auto& camera : cameras_) Deliver(camera);
    });
  }
  std::map<std::string, discovery::Onvif> GetCachedDevices() const override { return {}; }
  Time GetLastScanTime() const override { return {}; }

  // Calls every registered listener with camera, as a probe thread would.
  void Deliver(const discovery::Onvif& camera) {
    // Listeners are copied under the lock and called outside it, so a listener may register or
    // remove without deadlocking. The price is that a listener removed in between is still called
    // once more.
    std::vector<discovery::DeviceListener> listeners;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, l] : listeners_) listeners.push_back(l);
    }
    for (auto& l : listeners) l(camera);
  }
  size_t listeners() {
    std::lock_guard lock(mu_);
    return listeners_.size();
  }

  std::atomic<int> triggers_ = 0;
  std::atomic<int> removed_ = 0;
  // Keeps a callable copy after RemoveDeviceListener has emptied the map, and with it whatever the
  // listener captured.
  std::vector<discovery::DeviceListener> ever_;  // every listener registered, kept

 private:
  // Const, so the probe thread can read it without taking mu_.
  const std::vector<discovery::Onvif> cameras_;
  std::thread prober_;
  std::mutex mu_;
  std::map<discovery::ListenerID, discovery::DeviceListener> listeners_;
  discovery::ListenerID next_ = 0;
};

Reply Discover(const OnvifController& controller) {
  return Run([&](auto& req, auto& resp) { controller.HandleDiscoverDevices(req, resp); }, "GET",
             "/api/v1/onvif/discover", "/api/v1/onvif/discover");
}

TEST(OnvifControllerTest, StreamsEachCameraAsALineAndCountsThemWhenTheWindowEnds) {
  discovery::Onvif full{.Hostname = "127.0.0.1",
                        .Port = "8080",
                        .Path = "/onvif/device_service",
                        .URN = "urn:uuid:1",
                        .MAC = "00:11:22:33:44:55",
                        .Hardware = "IPC",
                        .Name = "Front Door",
                        .Location = "garden",
                        .Types = {"video_encoder", "ptz"}};
  // The unset optional fields are left out of the expected line, while the empty port is still
  // written as "".
  discovery::Onvif bare{.Hostname = "127.0.0.2", .Port = "", .Path = "/", .URN = "urn:uuid:2"};
  auto discovery = std::make_shared<FakeDiscovery>(std::vector{full, bare, full});
  auto analytics = std::make_shared<analytics::analytics_testing::FakeAnalytics>();
  OnvifController controller(discovery, analytics, 300ms);

  Reply reply = Discover(controller);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json-seq");
  // A camera that answers twice is written twice; one without the optional keys has four.
  const std::string full_line =
      R"({"hostname":"127.0.0.1","port":"8080","path":"/onvif/device_service",)"
      R"("urn":"urn:uuid:1","mac":"00:11:22:33:44:55","hardware":"IPC","name":"Front Door",)"
      R"("location":"garden","types":["video_encoder","ptz"]})";
  EXPECT_EQ(reply.body, full_line + "\n" +
                            R"({"hostname":"127.0.0.2","port":"","path":"/","urn":"urn:uuid:2"})" +
                            "\n" + full_line + "\n");
  EXPECT_EQ(discovery->triggers_, 1);
  EXPECT_EQ(discovery->listeners(), 0u);
  auto events = analytics->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "onvif_discovery_completed");
  // Records are counted, not distinct cameras: full, bare, full gives 3 although only two hosts
  // answered.
  EXPECT_EQ(events[0].properties.at("found_count"), 3);
}

// A window that passes without an answer still counts as completed, so the event is recorded with
// 0 rather than skipped.
TEST(OnvifControllerTest, NoCameraGivesAnEmptyBodyAndACountOfZero) {
  auto discovery = std::make_shared<FakeDiscovery>(std::vector<discovery::Onvif>{});
  auto analytics = std::make_shared<analytics::analytics_testing::FakeAnalytics>();
  Reply reply = Discover(OnvifController(discovery, analytics, 200ms));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  auto events = analytics->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].properties.at("found_count"), 0);
}

TEST(OnvifControllerTest, WithoutDiscoveryTheBodyIsOneErrorRecord) {
  Reply reply = Discover(OnvifController(nullptr, nullptr));
  // Still 200, because status and headers are flushed before the handler looks at its discovery.
  // It then returns without waiting, so the default three-second window does not slow this test.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"message":"Discovery service not available","status":"error"})"
                        "\n");
}

TEST(OnvifControllerTest, ACameraDeliveredAfterTheWindowNeitherBlocksNorIsWritten) {
  // A probe thread that took its copy of the listener just before it was removed calls it once
  // the reply is finished: the call returns at once and the camera goes nowhere.
  auto discovery = std::make_shared<FakeDiscovery>(std::vector<discovery::Onvif>{});
  OnvifController controller(discovery, nullptr, 100ms);
  Reply reply = Discover(controller);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(discovery->removed_, 1);
  ASSERT_EQ(discovery->ever_.size(), 1u);
  // The listener shares ownership of the hand-off, so calling it after the request is valid. A
  // thousand calls exceed the queue's 256 places, but a closed hand-off returns before it looks at
  // the size.
  for (int i = 0; i < 1000; ++i) discovery->ever_[0]({.Hostname = "late", .URN = "urn:late"});
}

}  // namespace
}  // namespace tamblo::api
