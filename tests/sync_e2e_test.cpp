// The hub and its cloud account kept in step: the real daemon and `tamblo` against the cloud
// stand-in's own account records, changed on either side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hub_processes.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kGardenID[] = "5a0c7f1e-3b7d-4c2a-9e55-0d3b1f6a7c21";

class SyncE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = hub_.StartSignedIn(daemon_, token_);
    ASSERT_NE(port_, 0);
    cloud_ = hub_.cloud();
  }

  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_); }

  // The cloud's device records of the demo account.
  std::vector<nlohmann::json> CloudDevices() const {
    std::vector<nlohmann::json> out;
    auto records = cloud_->Records(cloud_->DemoAccount().email, "devices");
    EXPECT_TRUE(records) << records.error();
    if (!records) return out;
    for (const auto& r : *records) out.push_back(nlohmann::json::parse(r.json));
    return out;
  }

  // done within 30 s: a sync follows 2 s after the last local edit, on a loaded machine later.
  static bool Eventually(const std::function<bool()>& done) {
    return tamblo::testing::Eventually(done, 30s);
  }

  std::string LocalCameras() const {
    auto out = hub_.Tamblo({"cameras", "list", "--json"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    return out.out;
  }

  e2e::HubProcesses hub_{"sync_e2e"};
  testing::peers::CloudStandIn* cloud_ = nullptr;
  std::optional<platform::process::Child> daemon_;
  int port_ = 0;
  std::string token_;
};

TEST_F(SyncE2ETest, CamerasTravelBothWaysAndSoDoDeletions) {
  auto out = hub_.Tamblo({"hub", "create", "--name", "Home Hub"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  out = hub_.Tamblo({"cameras", "add", "stream", "--name", "Porch", "--url",
                     "rtsp://admin:s3cret@" + hub_.ClosedAddress() + "/porch"});
  ASSERT_EQ(out.status.code, 0) << out.err;

  // A local camera reaches the account.
  std::string porch;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& d : CloudDevices()) {
      if (d.value("name", "") == "Porch") porch = d.value("id", "");
    }
    return !porch.empty();
  })) << "the camera never reached the cloud";

  // A camera added on the cloud side appears after a sync.
  nlohmann::json garden = {{"id", kGardenID},
                           {"name", "Garden"},
                           {"deviceType", "stream"},
                           {"createdAt", 1767225600000},
                           {"modifiedAt", 1767225600000},
                           {"deleted", false}};
  ASSERT_TRUE(cloud_->PutRecord(cloud_->DemoAccount().email, "devices", garden.dump()));
  ASSERT_EQ(e2e::CallAPI(port_, "POST", "/api/v1/sync", token_).status, 200);
  EXPECT_TRUE(Eventually([&] { return LocalCameras().find("Garden") != std::string::npos; }))
      << LocalCameras();

  // A deletion on the cloud side removes the camera here too.
  ASSERT_TRUE(cloud_->DeleteRecord(cloud_->DemoAccount().email, "devices", porch));
  out = hub_.Tamblo({"sync", "now"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "Synchronization started successfully\n");
  EXPECT_TRUE(Eventually([&] { return LocalCameras().find("Porch") == std::string::npos; }))
      << LocalCameras();

  // A local deletion reaches the account as a deleted record.
  out = hub_.Tamblo({"cameras", "delete", "Garden", "--yes"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_TRUE(Eventually([&] {
    for (const auto& d : CloudDevices()) {
      if (d.value("id", "") == kGardenID) return d.value("deleted", false);
    }
    return false;
  })) << "the deletion never reached the cloud";

  // Nothing of the camera's password reached the daemon's log.
  EXPECT_THAT(tamblo::testing::ReadFile(hub_.LogFile()), Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace tamblo
