// The cloud sync when things go wrong: the real daemon and `tamblo` against the cloud stand-in
// through an outage of the cloud (the stand-in refusing every sync, or stopped and started
// again on its state folder and ports, which keeps its accounts, tokens and records) and
// through a daemon killed in the middle of a sync. Whatever happened, the next sync leaves the
// hub and the account holding the same records, none lost and none twice, and the store stays
// sound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub_processes.h"
#include "platform/httpclient/client.h"
#include "store_rows.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kCreated = 1767225600000;

// The kinds compared: the store's table and the stand-in's member of the sync bodies.
struct ComparedKind {
  const char* table;
  const char* kind;
};
constexpr ComparedKind kCompared[] = {
    {"devices", "devices"}, {"channels", "channels"}, {"profiles", "profiles"}};

// A record UUID of the test: kind n in the first group, number i in the last.
std::string TestID(int n, int i) {
  char text[37];
  std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", n, i);
  return text;
}

// A device record of the account as a hub would send it.
nlohmann::json DeviceRecord(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"deviceType", "stream"},
          {"createdAt", kCreated},
          {"modifiedAt", kCreated},
          {"deleted", false}};
}

class SyncReliabilityE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = hub_.StartCloud({.state_dir = hub_.Sub("cloud")});
    ASSERT_NE(cloud_, nullptr);
    email_ = cloud_->DemoAccount().email;
  }

  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_); }

  void StartDaemon() {
    auto child = hub_.StartDaemon();
    ASSERT_TRUE(child) << child.error();
    daemon_.emplace(std::move(*child));
    port_ = hub_.WaitForPort(daemon_->pid());
    ASSERT_NE(port_, 0) << "the daemon recorded no port";
  }

  std::string DB() const { return hub_.DataDir() + "/default.db"; }

  // Waits up to 60 s for done.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  // The IDs of the records of kind the store holds, not deleted, each as often as stored.
  std::multiset<std::string> LocalIDs(const ComparedKind& k) const {
    auto rows = e2e::StoreRows(
        DB(), std::string("SELECT lower(id) FROM ") + k.table + " WHERE NOT coalesce(deleted, 0)");
    return {rows.begin(), rows.end()};
  }

  // The IDs of the account's records of kind, not deleted, each as often as the stand-in
  // returns it.
  std::multiset<std::string> CloudIDs(const ComparedKind& k) const {
    std::multiset<std::string> ids;
    auto records = cloud_->Records(email_, k.kind);
    EXPECT_TRUE(records) << records.error();
    if (!records) return ids;
    for (const auto& r : *records) {
      auto j = nlohmann::json::parse(r.json);
      if (!j.value("deleted", false)) ids.insert(r.id);
    }
    return ids;
  }

  // The names of the account's devices, not deleted.
  std::multiset<std::string> CloudDeviceNames() const {
    std::multiset<std::string> names;
    auto records = cloud_->Records(email_, "devices");
    EXPECT_TRUE(records) << records.error();
    if (!records) return names;
    for (const auto& r : *records) {
      auto j = nlohmann::json::parse(r.json);
      if (!j.value("deleted", false)) names.insert(j.value("name", ""));
    }
    return names;
  }

  // Both sides hold the same records of every compared kind, none twice.
  void ExpectSameOnBothSides() const {
    for (const ComparedKind& k : kCompared) {
      const auto local = LocalIDs(k);
      const auto cloud = CloudIDs(k);
      EXPECT_EQ(local, cloud) << k.table;
      EXPECT_EQ(std::set<std::string>(local.begin(), local.end()).size(), local.size())
          << k.table << " stored twice here";
      EXPECT_EQ(std::set<std::string>(cloud.begin(), cloud.end()).size(), cloud.size())
          << k.table << " stored twice in the cloud";
    }
  }

  // Runs one sync through the local API; true on 200.
  bool SyncNow() const { return e2e::CallAPI(port_, "POST", "/api/v1/sync", token_).status == 200; }

  size_t SyncRequests() const {
    auto requests = cloud_->Requests("core");
    EXPECT_TRUE(requests) << requests.error();
    size_t n = 0;
    if (requests) {
      for (const auto& r : *requests) n += r.method == "POST" && r.path == "/api/v2/sync";
    }
    return n;
  }

  // Two syncs, the second settling what the first sent back; then both sides hold the
  // devices named names (in order), and the same records.
  void CatchUp(const std::vector<std::string>& names) const {
    ASSERT_TRUE(SyncNow());
    ASSERT_TRUE(SyncNow());
    EXPECT_THAT(CloudDeviceNames(), (std::multiset<std::string>(names.begin(), names.end())));
    EXPECT_EQ(e2e::StoreRows(
                  DB(), "SELECT name FROM devices WHERE NOT coalesce(deleted, 0) ORDER BY name"),
              names);
    ExpectSameOnBothSides();
  }

  // Starts the daemon, signs in, makes the hub and adds the cameras named names, and waits
  // until the account holds them.
  void StartWithCameras(const std::vector<std::string>& names) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    token_ = hub_.SignIn();
    auto out = hub_.Tamblo({"hub", "create", "--name", "Home Hub"});
    ASSERT_EQ(out.status.code, 0) << out.err;
    for (const auto& name : names) ASSERT_NO_FATAL_FAILURE(AddCamera(name));
    ASSERT_TRUE(Eventually([&] {
      return CloudDeviceNames() == std::multiset<std::string>(names.begin(), names.end());
    })) << "the first cameras never reached the cloud";
  }

  void AddCamera(const std::string& name) const {
    auto out = hub_.Tamblo({"cameras", "add", "stream", "--name", name, "--url",
                            "rtsp://" + hub_.ClosedAddress() + "/" + name});
    ASSERT_EQ(out.status.code, 0) << out.err;
  }

  e2e::HubProcesses hub_{"sync_reliability_e2e"};
  testing::peers::CloudStandIn* cloud_ = nullptr;
  std::string email_;
  std::optional<platform::process::Child> daemon_;
  int port_ = 0;
  std::string token_;
};

TEST_F(SyncReliabilityE2ETest, EditsMadeWhileTheCloudIsDownArriveOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(StartWithCameras({"Porch"}));

  // The outage: every sync is answered 503 until the script is cleared.
  ASSERT_TRUE(cloud_->Script({.api = "core",
                              .method = "POST",
                              .path = "/api/v2/sync",
                              .status = 503,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"error":"down for maintenance"})",
                              .times = std::nullopt}));
  ASSERT_TRUE(cloud_->ClearRequests());
  ASSERT_NO_FATAL_FAILURE(AddCamera("Garage"));
  ASSERT_NO_FATAL_FAILURE(AddCamera("Garden"));
  auto out = hub_.Tamblo({"cameras", "update", "Porch", "--name", "Front Porch"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  // The edits' own sync runs into the outage, and so does one asked for.
  ASSERT_TRUE(Eventually([&] { return SyncRequests() >= 1; })) << "no sync tried in the outage";
  EXPECT_FALSE(SyncNow());
  EXPECT_THAT(CloudDeviceNames(), ElementsAre("Porch"));

  // A camera the cloud side got in the meantime comes down once it is back.
  ASSERT_TRUE(cloud_->PutRecord(email_, "devices", DeviceRecord(TestID(1, 1), "Shed").dump()));

  ASSERT_TRUE(cloud_->ClearScript());
  CatchUp({"Front Porch", "Garage", "Garden", "Shed"});
}

TEST_F(SyncReliabilityE2ETest, EditsMadeWhileTheCloudIsStoppedArriveOnceItRunsAgain) {
  ASSERT_NO_FATAL_FAILURE(StartWithCameras({"Porch", "Shed"}));
  ASSERT_TRUE(cloud_->WaitForCommandConnection(email_, 60s)) << cloud_->Stderr();
  auto state = cloud_->AccountState(email_);
  ASSERT_TRUE(state) << state.error();
  ASSERT_FALSE(state->access_tokens.empty());
  const std::string bearer = "Bearer " + state->access_tokens.back().token;

  // The outage: the stand-in ends on SIGTERM; the hub's edits meanwhile fail to sync.
  const testing::peers::CloudOptions restarting = cloud_->Restarting();
  cloud_->Stop();
  auto failed_syncs = [&] { return hub_.LogCount("Failed to sync after throttling"); };
  const size_t failed_before = failed_syncs();
  ASSERT_NO_FATAL_FAILURE(AddCamera("Garage"));
  ASSERT_NO_FATAL_FAILURE(AddCamera("Garden"));
  auto out = hub_.Tamblo({"cameras", "update", "Porch", "--name", "Front Porch"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  out = hub_.Tamblo({"cameras", "delete", "Shed", "--yes"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  ASSERT_TRUE(Eventually([&] { return failed_syncs() > failed_before; }))
      << "the edits' sync did not run into the outage";
  EXPECT_FALSE(SyncNow());

  // Started again on its folder and ports, the stand-in holds what it had, and gets a camera of
  // its own before the hub's next sync.
  cloud_ = hub_.StartCloud(restarting);
  ASSERT_NE(cloud_, nullptr);
  EXPECT_THAT(CloudDeviceNames(), (std::multiset<std::string>{"Porch", "Shed"}));
  ASSERT_TRUE(cloud_->PutRecord(email_, "devices", DeviceRecord(TestID(1, 1), "Yard").dump()));

  // The hub catches up, in both directions, with the token it had.
  CatchUp({"Front Porch", "Garage", "Garden", "Yard"});
  auto requests = cloud_->Requests("core");
  ASSERT_TRUE(requests) << requests.error();
  for (const auto& r : *requests) {
    EXPECT_EQ(r.Header("Authorization").value_or(""), bearer) << r.method << " " << r.path;
  }

  // The command channel comes back by its own back-off.
  EXPECT_TRUE(cloud_->WaitForCommandConnection(email_, 90s)) << "the channel was not reopened";
}

TEST_F(SyncReliabilityE2ETest, ADaemonKilledInTheMiddleOfASyncLeavesASoundStoreAndCatchesUp) {
  // An account with many cameras, each with two channels: storing them is the long part of the
  // hub's first sync.
  constexpr int kDevices = 500;
  for (int d = 0; d < kDevices; ++d) {
    ASSERT_TRUE(cloud_->PutRecord(
        email_, "devices", DeviceRecord(TestID(1, d), "Camera " + std::to_string(d)).dump()));
    for (int c = 0; c < 2; ++c) {
      nlohmann::json ch = {{"id", TestID(2, d * 2 + c)},
                           {"deviceId", TestID(1, d)},
                           {"name", "Channel " + std::to_string(c + 1)},
                           {"createdAt", kCreated},
                           {"modifiedAt", kCreated},
                           {"deleted", false}};
      ASSERT_TRUE(cloud_->PutRecord(email_, "channels", ch.dump()));
    }
  }

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  token_ = hub_.SignIn();  // the sign-in starts the first sync
  // Killed once the cloud has the sync request and the first records are in the store, or a
  // moment later when none shows: while the reply travels or is being stored.
  ASSERT_TRUE(Eventually([&] { return SyncRequests() >= 1; })) << "the sign-in started no sync";
  auto count = [&](const char* table) {
    auto n = e2e::StoreRows(DB(), std::string("SELECT count(*) FROM ") + table);
    return n.empty() ? -1 : std::stoi(n[0]);
  };
  for (int i = 0; i < 100 && count("devices") == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(daemon_->Kill());
  ASSERT_TRUE(daemon_->WaitFor(15s));
  daemon_.reset();

  // The reply is stored whole or not at all.
  const int devices = count("devices");
  const int channels = count("channels");
  EXPECT_TRUE((devices == 0 && channels == 0) || (devices == kDevices && channels == 2 * kDevices))
      << "killed with " << devices << " of " << kDevices << " devices and " << channels << " of "
      << 2 * kDevices << " channels stored";
  EXPECT_THAT(e2e::StoreRows(DB(), "PRAGMA integrity_check"), ElementsAre("ok"));
  EXPECT_THAT(e2e::StoreRows(DB(), "PRAGMA foreign_key_check"), IsEmpty());

  // Started again with its stored sign-in, the hub catches up.
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_TRUE(SyncNow());
  EXPECT_EQ(LocalIDs(kCompared[0]).size(), static_cast<size_t>(kDevices));
  EXPECT_EQ(LocalIDs(kCompared[1]).size(), static_cast<size_t>(2 * kDevices));
  ExpectSameOnBothSides();
  EXPECT_THAT(e2e::StoreRows(DB(), "PRAGMA integrity_check"), ElementsAre("ok"));
}

}  // namespace
}  // namespace tamblo
