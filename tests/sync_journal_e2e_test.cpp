// Nothing the user stores is lost on its way to the cloud: the real daemon and `tamblo` against
// the cloud stand-in, with recorders of many channels read from the ONVIF camera stand-in, a
// burst of edits and deletions, a workflow drafted for a camera, a record the cloud keeps
// refusing, an outage of the cloud, and a deletion made while a sync is under way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub_processes.h"
#include "store_rows.h"
#include "testing/peers/onvif_camera.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using IDSet = std::set<std::string>;

constexpr char kPassword[] = "s3cret-recorder";

// The kinds compared: the store's table and the stand-in's member of the sync bodies.
struct ComparedKind {
  const char* table;
  const char* kind;
};
constexpr ComparedKind kDevices{"devices", "devices"};
constexpr ComparedKind kChannels{"channels", "channels"};
constexpr ComparedKind kProfiles{"profiles", "profiles"};
constexpr ComparedKind kHubChannels{"hub_channels", "hubChannels"};
constexpr ComparedKind kHubProfiles{"hub_profiles", "hubProfiles"};
constexpr ComparedKind kCompared[] = {kDevices, kChannels, kProfiles, kHubChannels, kHubProfiles};

class SyncJournalE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = hub_.StartSignedInWithHub(daemon_, token_);
    ASSERT_NE(port_, 0);
    cloud_ = hub_.cloud();
    email_ = cloud_->DemoAccount().email;
  }

  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_, 60s); }

  platform::process::Output Run(std::vector<std::string> args, std::string input = "") const {
    return hub_.Tamblo(std::move(args), {{"TAMBLO_TOKEN", token_}}, std::move(input));
  }

  std::string DB() const { return hub_.DataDir() + "/default.db"; }

  // Waits up to timeout for done.
  static bool Eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = 60s) {
    return tamblo::testing::Eventually(done, timeout);
  }

  // Adds a recorder of n channels of one profile each, read over ONVIF from a stand-in started
  // for it; returns its device ID.
  std::string AddRecorder(int n, const std::string& name) {
    // Nothing listens there, so the hub's attempts to pull the streams fail at once.
    const std::string streams = "rtsp://" + hub_.ClosedAddress();
    testing::peers::OnvifCameraOptions options;
    options.password = kPassword;
    options.name = name;
    for (int i = 1; i <= n; ++i) {
      options.profiles.push_back("name=ch" + std::to_string(i) +
                                 ",size=640x360,encoding=H264,source=" + std::to_string(i) +
                                 ",snapshot=http://" + hub_.ClosedAddress() +
                                 "/none.jpg,uri=" + streams + "/ch" + std::to_string(i));
    }
    auto onvif = testing::peers::OnvifCamera::Start(options);
    EXPECT_TRUE(onvif) << onvif.error();
    if (!onvif) return "";
    auto out = Run({"cameras", "add", "onvif", "--host", "127.0.0.1", "--port",
                    std::to_string((*onvif)->http_port()), "--username", "admin", "--name", name,
                    "--password-stdin"},
                   std::string(kPassword) + "\n");
    EXPECT_EQ(out.status.code, 0) << out.out << out.err;
    auto rows = e2e::StoreRows(DB(), "SELECT lower(id) FROM devices WHERE name = '" + name + "'");
    EXPECT_EQ(rows.size(), 1u) << name;
    return rows.empty() ? "" : rows[0];
  }

  // The IDs of the records of kind the store holds, with their deleted flag ("id|0").
  IDSet Local(const ComparedKind& k) const {
    auto rows = e2e::StoreRows(
        DB(), std::string("SELECT lower(id) || '|' || coalesce(deleted, 0) FROM ") + k.table);
    return {rows.begin(), rows.end()};
  }

  // The account's records of kind, with their deleted flag ("id|0").
  IDSet Cloud(const ComparedKind& k) const {
    IDSet ids;
    auto records = cloud_->Records(email_, k.kind);
    EXPECT_TRUE(records) << records.error();
    if (!records) return ids;
    for (const auto& r : *records) {
      auto j = nlohmann::json::parse(r.json);
      ids.insert(r.id + "|" + (j.value("deleted", false) ? "1" : "0"));
    }
    return ids;
  }

  // The account's record of kind with that ID, or null.
  nlohmann::json CloudRecord(const ComparedKind& k, const std::string& id) const {
    auto records = cloud_->Records(email_, k.kind);
    EXPECT_TRUE(records) << records.error();
    if (records) {
      for (const auto& r : *records) {
        if (r.id == id) return nlohmann::json::parse(r.json);
      }
    }
    return nullptr;
  }

  // Whether the hub counts the latest change of the record id as sent: its journal entry is
  // not newer than the watermark of the last sync that finished (the store keeps milliseconds
  // of the entry's time comparable here, hence the millisecond's slack).
  bool Sent(const std::string& id) const {
    auto rows = e2e::StoreRows(
        DB(),
        "SELECT (SELECT last_local_synced_time FROM sync_states) >= "
        "CAST(round((julianday(updated_at) - 2440587.5) * 86400000.0) AS INTEGER) * 1000000 - "
        "1000000 FROM sync_items WHERE lower(object_id) = '" +
            id + "'");
    return rows.size() == 1 && rows[0] == "1";
  }

  // How many records of kind the store holds, not deleted.
  size_t LiveRows(const ComparedKind& k) const {
    auto n = e2e::StoreRows(
        DB(), std::string("SELECT count(*) FROM ") + k.table + " WHERE NOT coalesce(deleted, 0)");
    return n.empty() ? 0 : std::stoul(n[0]);
  }

  bool SameOnBothSides() const {
    for (const ComparedKind& k : kCompared) {
      if (Local(k) != Cloud(k)) return false;
    }
    return true;
  }
  void ExpectSameOnBothSides() const {
    for (const ComparedKind& k : kCompared) EXPECT_EQ(Local(k), Cloud(k)) << k.table;
  }

  // Runs one sync through the local API; true on 200.
  bool SyncNow() const { return e2e::CallAPI(port_, "POST", "/api/v1/sync", token_).status == 200; }

  // The bodies of the sync requests the stand-in received so far, oldest first.
  std::vector<nlohmann::json> SyncBodies() const {
    std::vector<nlohmann::json> out;
    auto requests = cloud_->Requests("core");
    EXPECT_TRUE(requests) << requests.error();
    if (!requests) return out;
    for (const auto& r : *requests) {
      if (r.method == "POST" && r.path == "/api/v2/sync") {
        out.push_back(nlohmann::json::parse(r.body, nullptr, false));
      }
    }
    return out;
  }

  // The IDs of the records of kind a sync request body carries.
  static IDSet Carried(const nlohmann::json& body, const ComparedKind& k) {
    IDSet ids;
    if (body.is_object() && body.contains(k.kind) && body[k.kind].is_array()) {
      for (const auto& r : body[k.kind]) ids.insert(r.value("id", ""));
    }
    return ids;
  }

  std::vector<std::string> CameraIDs(const std::string& name) const {
    return e2e::StoreRows(DB(), "SELECT lower(id) FROM devices WHERE name = '" + name + "'");
  }

  void AddCamera(const std::string& name) const {
    auto out = Run({"cameras", "add", "stream", "--name", name, "--url",
                    "rtsp://" + hub_.ClosedAddress() + "/" + name});
    ASSERT_EQ(out.status.code, 0) << out.err;
  }

  e2e::HubProcesses hub_{"sync_journal_e2e"};
  testing::peers::CloudStandIn* cloud_ = nullptr;
  std::string email_;
  std::optional<platform::process::Child> daemon_;
  int port_ = 0;
  std::string token_;
};

class LargeRecorderE2ETest : public SyncJournalE2ETest,
                             public ::testing::WithParamInterface<int> {};

// A recorder of many channels added at once: every channel, profile, hub channel and hub profile
// stays here and reaches the account, and two more syncs change nothing of that.
TEST_P(LargeRecorderE2ETest, EveryRecordOfTheRecorderStaysAndReachesTheCloud) {
  const size_t n = GetParam();
  const auto start = Clock::now();
  const std::string device = AddRecorder(static_cast<int>(n), "Recorder");
  ASSERT_FALSE(device.empty());
  const auto added = Clock::now();
  for (const ComparedKind& k : {kChannels, kProfiles, kHubChannels, kHubProfiles}) {
    ASSERT_EQ(LiveRows(k), n) << k.table << " as added";
  }

  // The sync that follows the addition leaves both sides holding all of it.
  EXPECT_TRUE(Eventually([&] { return Cloud(kHubProfiles).size() >= n; }, 120s))
      << "the recorder never reached the cloud";
  EXPECT_TRUE(Eventually([&] { return SameOnBothSides(); }, 60s));
  const auto synced = Clock::now();
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(SyncNow());
  for (const ComparedKind& k : {kChannels, kProfiles, kHubChannels, kHubProfiles}) {
    EXPECT_EQ(LiveRows(k), n) << k.table << " after two more syncs";
  }
  EXPECT_EQ(LiveRows(kDevices), 1u);
  ExpectSameOnBothSides();
  EXPECT_EQ(Cloud(kChannels).size(), n);
  RecordProperty("add_ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(added - start).count());
  RecordProperty("first_sync_ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(synced - added).count());
  RecordProperty(
      "two_syncs_ms",
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - synced).count());
  // Events the other subscribers of the change notifier missed (none of them is a user's edit
  // the sync depends on).
  RecordProperty("missed_events", static_cast<int>(hub_.LogCount("channel full or closed")));
  // The recorder's password never reached the log.
  EXPECT_EQ(tamblo::testing::ReadFile(hub_.LogFile()).find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Channels, LargeRecorderE2ETest, ::testing::Values(64, 1000),
                         [](const auto& info) { return std::to_string(info.param); });

// A burst of edits of 200 channels, made side by side through the local API, then the deletion
// of their recorder (which marks 200 records of each kind deleted at once): every edit and every
// deletion reaches the account, and nothing is lost here.
TEST_F(SyncJournalE2ETest, ABurstOfEditsAndDeletionsReachesTheCloudWhole) {
  constexpr int kChannelCount = 200;
  const std::string device = AddRecorder(kChannelCount, "Recorder");
  ASSERT_FALSE(device.empty());
  ASSERT_TRUE(Eventually([&] { return SameOnBothSides(); }, 120s)) << "the recorder never synced";

  auto listed = e2e::CallAPI(port_, "GET", "/api/v1/channels", token_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto channels = nlohmann::json::parse(listed.body, nullptr, false);
  if (channels.is_object() && channels.contains("data")) channels = channels["data"];
  ASSERT_TRUE(channels.is_array() && channels.size() == kChannelCount) << listed.body;
  std::map<std::string, std::string> renamed;  // channel ID -> new name
  for (auto& c : channels) {
    c["name"] = "Edited " + c.value("name", "");
    renamed[c.value("id", "")] = c["name"];
  }
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> editors;
  for (int t = 0; t < 8; ++t) {
    editors.emplace_back([&] {
      for (size_t i = next++; i < channels.size(); i = next++) {
        const std::string id = channels[i].value("id", "");
        auto r =
            e2e::TryCallAPI(port_, "PUT", "/api/v1/channels/" + id, token_, channels[i].dump());
        if (!r || r->status != 200) ++failed;
      }
    });
  }
  for (auto& e : editors) e.join();
  ASSERT_EQ(failed.load(), 0);
  auto all_renamed = [&] {
    auto records = cloud_->Records(email_, "channels");
    if (!records) return false;
    size_t n = 0;
    for (const auto& r : *records) {
      auto j = nlohmann::json::parse(r.json);
      auto it = renamed.find(r.id);
      n += it != renamed.end() && j.value("name", "") == it->second;
    }
    return n == renamed.size();
  };
  EXPECT_TRUE(Eventually(all_renamed, 60s)) << "edits of the burst never reached the cloud";

  // The recorder's deletion: 200 channels, profiles, hub channels and hub profiles at once.
  auto out = Run({"cameras", "delete", device, "--yes"});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  for (const ComparedKind& k : kCompared) EXPECT_EQ(LiveRows(k), 0u) << k.table;
  auto all_deleted = [&] {
    for (const ComparedKind& k : kCompared) {
      for (const std::string& r : Cloud(k)) {
        if (!r.ends_with("|1")) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(Eventually(all_deleted, 60s)) << "deletions of the burst never reached the cloud";
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(SyncNow());
  ExpectSameOnBothSides();
  EXPECT_EQ(Local(kChannels).size(), static_cast<size_t>(kChannelCount));
}

// A workflow drafted for a camera is the user's change: the cloud learns it, and a later copy of
// the hub channel from the cloud keeps it.
TEST_F(SyncJournalE2ETest, AWorkflowDraftedForACameraReachesTheCloudAndStays) {
  ASSERT_NO_FATAL_FAILURE(AddCamera("Porch"));
  ASSERT_TRUE(Eventually([&] { return Cloud(kHubChannels).size() == 1; }))
      << "the camera never synced";
  const std::string hub_channel = Cloud(kHubChannels).begin()->substr(0, 36);
  auto out =
      Run({"workflow", "create", "--description", "a parcel left on the doorstep", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  const std::string workflow =
      nlohmann::json::parse(out.out, nullptr, false).value("workflowId", "");
  ASSERT_FALSE(workflow.empty()) << out.out;
  const nlohmann::json linked = nlohmann::json::array({workflow});
  EXPECT_TRUE(Eventually([&] {
    return CloudRecord(kHubChannels, hub_channel).value("externalWorkflowIds", nlohmann::json()) ==
           linked;
  })) << "the workflow never reached the cloud";
  ASSERT_TRUE(Eventually([&] { return Sent(hub_channel); })) << "the sync did not finish";

  // The cloud side renames the hub channel; its copy comes down with the next sync.
  nlohmann::json renamed = CloudRecord(kHubChannels, hub_channel);
  renamed["name"] = "Renamed in the cloud";
  ASSERT_TRUE(cloud_->PutRecord(email_, "hubChannels", renamed.dump()));
  ASSERT_TRUE(SyncNow());
  EXPECT_THAT(e2e::StoreRows(DB(), "SELECT name || '|' || external_workflow_id FROM hub_channels"),
              ::testing::ElementsAre("Renamed in the cloud|" + workflow));
}

// The cloud keeps refusing one camera: only that camera is sent again with each sync, alone
// with what changed since, and it arrives once the cloud takes it.
TEST_F(SyncJournalE2ETest, ACameraTheCloudRefusesHoldsBackOnlyItself) {
  for (const char* name : {"Porch", "Garage"}) ASSERT_NO_FATAL_FAILURE(AddCamera(name));
  ASSERT_TRUE(Eventually([&] { return Cloud(kDevices).size() == 2; }))
      << "the cameras never synced";
  const std::string porch = CameraIDs("Porch").at(0), garage = CameraIDs("Garage").at(0);
  ASSERT_TRUE(cloud_->RefuseRecord(email_, "devices", garage, 409, "conflict"));
  ASSERT_TRUE(cloud_->ClearRequests());

  for (const char* name : {"Porch", "Garage"}) {
    auto out = Run({"cameras", "update", name, "--name", std::string("Front ") + name});
    ASSERT_EQ(out.status.code, 0) << out.err;
  }
  ASSERT_TRUE(Eventually([&] {
    return CloudRecord(kDevices, porch).value("name", "") == "Front Porch";
  })) << "the accepted edit never reached the cloud";
  ASSERT_NO_FATAL_FAILURE(AddCamera("Shed"));
  const std::string shed = CameraIDs("Shed").at(0);
  ASSERT_TRUE(Eventually([&] { return !CloudRecord(kDevices, shed).is_null(); }));
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(SyncNow());

  // Once sent, the accepted edit is never sent again, while the refused camera is sent with
  // every request, alone or with what changed since.
  auto bodies = SyncBodies();
  ASSERT_GE(bodies.size(), 3u);
  bool porch_sent = false, garage_sent = false;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const IDSet carried = Carried(bodies[i], kDevices);
    if (porch_sent) {
      EXPECT_FALSE(carried.contains(porch)) << "request " << i;
    }
    if (garage_sent) {
      EXPECT_TRUE(carried.contains(garage)) << "request " << i;
    }
    EXPECT_LE(carried.size(), 2u) << "request " << i;
    porch_sent = porch_sent || carried.contains(porch);
    garage_sent = garage_sent || carried.contains(garage);
  }
  // A sync asked for may overlap the one before and carry what that one did; the last carried
  // the refused camera alone.
  EXPECT_EQ(Carried(bodies.back(), kDevices), IDSet{garage});
  EXPECT_EQ(CloudRecord(kDevices, garage).value("name", ""), "Garage");
  EXPECT_EQ(CameraIDs("Front Garage").size(), 1u) << "the refused edit stays here";

  ASSERT_TRUE(cloud_->ClearRefusal(email_, "devices", garage));
  ASSERT_TRUE(SyncNow());
  EXPECT_EQ(CloudRecord(kDevices, garage).value("name", ""), "Front Garage");
  ASSERT_TRUE(SyncNow());
  EXPECT_TRUE(Carried(SyncBodies().back(), kDevices).empty());
  ExpectSameOnBothSides();
}

// A camera added while the cloud refuses every sync arrives once the cloud is back, without
// anyone asking for a sync and without waiting for the periodic one.
TEST_F(SyncJournalE2ETest, AChangeMadeInAnOutageArrivesSoonAfterItEnds) {
  ASSERT_TRUE(cloud_->Script({.api = "core",
                              .method = "POST",
                              .path = "/api/v2/sync",
                              .status = 503,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"error":"down for maintenance"})",
                              .times = std::nullopt}));
  const size_t failed_before = hub_.LogCount("Failed to sync after throttling");
  ASSERT_NO_FATAL_FAILURE(AddCamera("Porch"));
  ASSERT_TRUE(Eventually([&] {
    return hub_.LogCount("Failed to sync after throttling") > failed_before;
  })) << "the edit's sync did not run into the outage";
  ASSERT_TRUE(cloud_->ClearScript());
  const std::string porch = CameraIDs("Porch").at(0);
  EXPECT_TRUE(Eventually([&] { return !CloudRecord(kDevices, porch).is_null(); }, 30s))
      << "the camera did not arrive after the outage";
}

// The user deletes a camera while a sync is under way whose reply brings the cloud's older
// copy of its hub channel, not deleted: the deletion stands, and the next sync sends it.
TEST_F(SyncJournalE2ETest, ADeletionMadeDuringASyncIsNotUndoneByItsReply) {
  ASSERT_NO_FATAL_FAILURE(AddCamera("Porch"));
  ASSERT_TRUE(Eventually([&] { return Cloud(kHubChannels).size() == 1; }))
      << "the camera never synced";
  const std::string hub_channel = Cloud(kHubChannels).begin()->substr(0, 36);
  const nlohmann::json older = CloudRecord(kHubChannels, hub_channel);
  ASSERT_FALSE(older.value("deleted", true));

  // The next sync is answered after 5 s with the older copy of the hub channel.
  nlohmann::json reply = {{"timestamp", 4102444800000},
                          {"hubChannels", {older}},
                          {"hubChannelIds", {hub_channel}},
                          {"errors", nlohmann::json::array()}};
  ASSERT_TRUE(cloud_->ClearRequests());
  ASSERT_TRUE(cloud_->Script({.api = "core",
                              .method = "POST",
                              .path = "/api/v2/sync",
                              .status = 200,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = reply.dump(),
                              .delay = 5000ms}));
  std::atomic<bool> sync_done{false};
  std::thread sync([&] {
    EXPECT_TRUE(SyncNow());
    sync_done = true;
  });
  ASSERT_TRUE(Eventually([&] { return !SyncBodies().empty(); }, 30s)) << "the sync was not sent";
  auto out = Run({"cameras", "delete", "Porch", "--yes"});
  const bool deleted_in_flight = !sync_done;
  sync.join();
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  ASSERT_TRUE(deleted_in_flight) << "the deletion came after the reply; nothing was tested";

  EXPECT_EQ(Local(kHubChannels), IDSet{hub_channel + "|1"}) << "the reply undid the deletion";
  EXPECT_TRUE(Eventually([&] { return Cloud(kHubChannels) == IDSet{hub_channel + "|1"}; }))
      << "the deletion never reached the cloud";
  ASSERT_TRUE(SyncNow());
  EXPECT_EQ(Local(kHubChannels), IDSet{hub_channel + "|1"});
  ExpectSameOnBothSides();
}

}  // namespace
}  // namespace tamblo
