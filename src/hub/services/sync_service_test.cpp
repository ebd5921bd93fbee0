// The sync service over a real store: what travels each way, what the cloud's ID lists delete,
// how the watermarks move when records are refused or cannot be stored, the debounce of the
// user's edits, and (over the cloud stand-in) that camera credentials travel but are never
// logged.
#include "hub/services/sync_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "hub/clients/core_api/core_api.gen.h"
#include "hub/clients/middleware/logging_doer.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/sync_item_repository.h"
#include "hub/repositories/sync_journal.h"
#include "hub/repositories/sync_state_repository.h"
#include "hub/services/services_test_util.h"
#include "testing/log_capture.h"
#include "testing/peers/cloud.h"

namespace tamblo::services {
namespace {

using repositories::entity_testing::IDs;
using repositories::entity_testing::MakeChannel;
using repositories::entity_testing::MakeDevice;
using repositories::entity_testing::MakeHubChannel;
using repositories::entity_testing::MakeHubProfile;
using repositories::entity_testing::MakeProfile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr char kHub[] = "6f1b0c2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kOtherHub[] = "7a2c1d3e-4b5f-4a6b-9c8d-1e2f3a4b5c6d";
constexpr char kDevA[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kDevB[] = "1e9fad5b-d9cb-469f-a165-70867728950f";
constexpr char kDevC[] = "2d0fad5b-d9cb-469f-a165-708677289510";
constexpr char kChan[] = "3c1fad5b-d9cb-469f-a165-708677289511";
constexpr char kSecret[] = "cam-Secret2";

// A sync client answering from a script and keeping every request.
class FakeSyncClient final : public clients::SyncClient {
 public:
  Result<clients::SyncResponse> Sync(const Context&,
                                     const clients::SyncRequest& request) const override {
    std::function<void()> during;
    Result<clients::SyncResponse> reply = clients::SyncResponse{};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      } else if (responder_) {
        reply = responder_(request);
      }
      during = std::exchange(during_, nullptr);
    }
    if (during) during();
    cv_.notify_all();
    return reply;
  }

  void Script(Result<clients::SyncResponse> reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  // Once the scripted replies are used up, each call is answered with fn(request).
  void Respond(std::function<Result<clients::SyncResponse>(const clients::SyncRequest&)> fn) {
    std::lock_guard lock(mu_);
    responder_ = std::move(fn);
  }
  // fn runs inside the next call, after the request arrived and before the reply returns.
  void During(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    during_ = std::move(fn);
  }
  std::vector<clients::SyncRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool WaitForCalls(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::deque<Result<clients::SyncResponse>> replies_;
  mutable std::vector<clients::SyncRequest> requests_;
  mutable std::function<void()> during_;
  std::function<Result<clients::SyncResponse>(const clients::SyncRequest&)> responder_;
};

// The account's side of the exchange as the cloud keeps it: every record sent is stored, and
// each reply lists the IDs of all records stored so far, kind by kind. Not thread-safe; the
// fake client calls it under its lock.
class KeepingCloud {
 public:
  clients::SyncResponse Answer(const clients::SyncRequest& request) {
    Keep(request.Devices, devices_);
    Keep(request.Channels, channels_);
    Keep(request.Profiles, profiles_);
    Keep(request.Layouts, layouts_);
    Keep(request.Hubs, hubs_);
    Keep(request.HubChannels, hub_channels_);
    Keep(request.HubProfiles, hub_profiles_);
    clients::SyncResponse reply;
    reply.Timestamp = ++clock_;
    reply.DeviceIds = List(devices_);
    reply.ChannelIds = List(channels_);
    reply.ProfileIds = List(profiles_);
    reply.LayoutIds = List(layouts_);
    reply.HubIds = List(hubs_);
    reply.HubChannelIds = List(hub_channels_);
    reply.HubProfileIds = List(hub_profiles_);
    return reply;
  }

  std::set<std::string> devices_, channels_, profiles_, layouts_, hubs_, hub_channels_,
      hub_profiles_;

 private:
  template <class R>
  static void Keep(const std::vector<R>& records, std::set<std::string>& ids) {
    for (const R& r : records) ids.insert(r.ID);
  }
  static std::vector<std::string> List(const std::set<std::string>& ids) {
    return {ids.begin(), ids.end()};
  }
  int64_t clock_ = 1000;
};

int64_t Nanos(const models::Timestamp& t) {
  return t.UnixSeconds() * 1'000'000'000 + t.Nanoseconds();
}

class SyncServiceTest : public services_testing::ServicesStoreTest {
 protected:
  void SetUp() override {
    ServicesStoreTest::SetUp();
    auths_ = repositories::NewAuthRepository(db_);
    sync_states_ = repositories::NewSyncStateRepository(db_);
    sync_items_ = repositories::NewSyncItemRepository(db_);
    // As the application wires it: the user's edits are journalled as they are made.
    journal_ = repositories::NewSyncJournal(sync_items_);
    notifier_->SetJournal(journal_);
    Install(kHub);
    models::Auth auth;
    auth.AccessToken = "cloud-access";
    ASSERT_TRUE(auths_->Save(ctx_, auth));
    service_ = Build(client_);
  }

  void TearDown() override {
    service_.reset();
    ServicesStoreTest::TearDown();
  }

  std::shared_ptr<SyncService> Build(std::shared_ptr<clients::SyncClient> client) {
    return NewSyncService({.session = session_,
                           .auths = auths_,
                           .sync_states = sync_states_,
                           .sync_items = sync_items_,
                           .devices = devices_,
                           .layouts = layouts_,
                           .users = users_,
                           .channels = channels_,
                           .profiles = profiles_,
                           .hubs = hubs_,
                           .hub_channels = hub_channels_,
                           .hub_profiles = hub_profiles_,
                           .installations = installations_,
                           .client = std::move(client),
                           .journal = journal_,
                           .analytics = analytics_,
                           .clock = &clock_});
  }

  // A device the user added (its sync item journalled with it).
  void UserAdds(models::Device device) {
    ASSERT_TRUE(devices_->Create(User(), device));
    Journal(device.ID, models::ObjectTypeDevice);
  }
  void Journal(const std::string& id, const models::ObjectType& type) {
    ASSERT_TRUE(sync_items_->CreateOrUpdateByObjectId(ctx_, id, type));
  }
  // A device stored as a sync brought it: no sync item.
  void FromCloud(models::Device device) {
    ASSERT_TRUE(devices_->Create(session::WithOrigin(ctx_, session::OriginSync), device));
  }

  models::SyncState State() {
    auto state = sync_states_->GetSyncState(ctx_);
    EXPECT_TRUE(state) << state.error();
    return state ? *state : models::SyncState{};
  }

  std::vector<std::string> StoredDevices() {
    auto all = devices_->GetAllIncludeDeleted(ctx_);
    EXPECT_TRUE(all) << all.error();
    return all ? IDs(*all) : std::vector<std::string>{};
  }

  static clients::SyncResponse Reply(int64_t timestamp) {
    clients::SyncResponse r;
    r.Timestamp = timestamp;
    return r;
  }

  static clients::SyncError Refusal(int32_t code) {
    return clients::SyncError{.Code = code, .Message = "refused", .AdditionalInfo = std::nullopt};
  }

  Context ctx_;
  std::shared_ptr<repositories::AuthRepository> auths_;
  std::shared_ptr<repositories::SyncStateRepository> sync_states_;
  std::shared_ptr<repositories::SyncItemRepository> sync_items_;
  std::shared_ptr<repositories::SyncJournal> journal_;
  std::shared_ptr<FakeSyncClient> client_ = std::make_shared<FakeSyncClient>();
  std::shared_ptr<SyncService> service_;
};

TEST_F(SyncServiceTest, LocalChangesTravelOnceWithTheirDeletedFlagAndTheWatermarksAdvance) {
  models::Device live = MakeDevice(kDevA);
  live.Channels.push_back(MakeChannel(kChan, kDevA));
  UserAdds(live);
  UserAdds(MakeDevice(kDevB));
  ASSERT_TRUE(devices_->SoftDelete(User(), kDevB));
  Journal(kDevB, models::ObjectTypeDevice);
  Journal(kDevC, models::ObjectTypeDevice);  // deleted for real before the sync
  Journal(kChan, models::ObjectTypeChannel);
  Journal("any-user", models::ObjectTypeUser);  // users do not travel
  Advance(std::chrono::seconds(1));
  const auto newest = sync_items_->GetByObjectId(ctx_, "any-user");
  ASSERT_TRUE(newest);

  client_->Script(Reply(5000));
  ASSERT_TRUE(service_->Sync(ctx_, false));

  auto sent = client_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Timestamp, 0);
  ASSERT_THAT(IDs(sent[0].Devices), UnorderedElementsAre(kDevA, kDevB));
  for (const models::Device& d : sent[0].Devices) {
    EXPECT_EQ(d.Deleted, d.ID == kDevB) << d.ID;
    EXPECT_TRUE(d.Channels.empty()) << "relations do not travel";
  }
  EXPECT_THAT(IDs(sent[0].Channels), UnorderedElementsAre(kChan));
  EXPECT_EQ(State().LastUpdateTime, 5000);
  EXPECT_EQ(State().LastLocalSyncedTime, Nanos(newest->UpdatedAt));

  // Nothing changed since: nothing is sent again, and the cloud's timestamp goes back.
  client_->Script(Reply(6000));
  ASSERT_TRUE(service_->Sync(ctx_, false));
  sent = client_->Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Timestamp, 5000);
  EXPECT_TRUE(sent[1].Devices.empty() && sent[1].Channels.empty());

  // A forced sync starts over: every change ever journalled, and timestamp 0.
  ASSERT_TRUE(service_->Sync(ctx_, true));
  sent = client_->Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].Timestamp, 0);
  EXPECT_THAT(IDs(sent[2].Devices), UnorderedElementsAre(kDevA, kDevB));
}

TEST_F(SyncServiceTest, CloudRecordsAreStoredAndOnlyThisHubsHubRecords) {
  clients::SyncResponse reply = Reply(7000);
  models::Device cloud_device = MakeDevice(kDevA);
  cloud_device.Password = kSecret;
  reply.Devices = {cloud_device};
  models::Layout layout;
  layout.ID = "8b3d2e4f-5c6a-4b7c-8d9e-2f3a4b5c6d7e";
  layout.Name = "Wall";
  reply.Layouts = {layout};
  models::Hub mine;
  mine.ID = kHub;
  mine.Name = "Mine";
  models::Hub theirs = mine;
  theirs.ID = kOtherHub;
  reply.Hubs = {mine, theirs};
  reply.HubChannels = {MakeHubChannel("hc-mine", "", kHub),
                       MakeHubChannel("hc-theirs", "", kOtherHub)};
  reply.HubProfiles = {MakeHubProfile("hp-mine", "hc-mine", ""),
                       MakeHubProfile("hp-unknown", "hc-theirs", "")};
  client_->Script(reply);

  ASSERT_TRUE(service_->Sync(ctx_, false));

  EXPECT_EQ(Stored<models::Device>(kDevA).Password, kSecret);
  EXPECT_EQ(Rows<models::Layout>(), 1);
  EXPECT_THAT(IDs(All<models::Hub>()), UnorderedElementsAre(kHub));
  EXPECT_THAT(IDs(All<models::HubChannel>()), UnorderedElementsAre("hc-mine"));
  EXPECT_THAT(IDs(All<models::HubProfile>()), UnorderedElementsAre("hp-mine"));
  // The writes of a sync are its own: nothing of them is journalled to be sent back.
  EXPECT_EQ(Rows<models::SyncItem>(), 0);
  for (const session::ChangeEvent& e : Events()) EXPECT_EQ(e.Origin, session::OriginSync);
}

TEST_F(SyncServiceTest, OnlyAListedIDSetDeletesTheLocalRecordsMissingFromIt) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> device_ids;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"absent list says nothing", std::nullopt, {kDevA, kDevB}},
      {"empty list: the account holds none", std::vector<std::string>{}, {}},
      {"listed ones stay", std::vector<std::string>{kDevA}, {kDevA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& id : StoredDevices()) ASSERT_TRUE(devices_->Delete(ctx_, id));
    FromCloud(MakeDevice(kDevA));
    FromCloud(MakeDevice(kDevB));
    MarkDeleted<models::Device>(kDevB);  // soft-deleted rows count too
    clients::SyncResponse reply = Reply(8000);
    reply.DeviceIds = c.device_ids;
    reply.LayoutIds = std::vector<std::string>{};  // another kind's list touches no device
    client_->Script(reply);

    ASSERT_TRUE(service_->Sync(ctx_, false));
    EXPECT_THAT(StoredDevices(), UnorderedElementsAreArray(c.left));
  }
}

TEST_F(SyncServiceTest, DeletionSparesRecordsTheReplyCannotSpeakFor) {
  // A record the cloud refused: sent, missing from the list, and it must be sent again.
  UserAdds(MakeDevice(kDevA));
  clients::SyncResponse refused = Reply(9000);
  refused.DeviceIds = std::vector<std::string>{};
  refused.Errors = {Refusal(3)};
  client_->Script(refused);
  // A record the user adds while the request is under way, and one the cloud side of another
  // sync stores meanwhile: neither was known to the request.
  client_->During([&] {
    UserAdds(MakeDevice(kDevB));
    FromCloud(MakeDevice(kDevC));
  });

  ASSERT_TRUE(service_->Sync(ctx_, false));
  EXPECT_THAT(StoredDevices(), UnorderedElementsAre(kDevA, kDevB, kDevC));

  // The next sync carries both local devices; the cloud takes them and no longer keeps kDevC.
  clients::SyncResponse taken = Reply(9100);
  taken.DeviceIds = std::vector<std::string>{kDevA, kDevB};
  client_->Script(taken);
  ASSERT_TRUE(service_->Sync(ctx_, false));
  EXPECT_THAT(IDs(client_->Requests().back().Devices), UnorderedElementsAre(kDevA, kDevB));
  EXPECT_THAT(StoredDevices(), UnorderedElementsAre(kDevA, kDevB));
}

TEST_F(SyncServiceTest, RefusedRecordsKeepTheLocalWatermarkAndAreSentAgain) {
  UserAdds(MakeDevice(kDevA));
  clients::SyncResponse reply = Reply(7000);
  reply.Errors = {Refusal(7), Refusal(8)};
  client_->Script(reply);
  testing::LogCapture log;

  ASSERT_TRUE(service_->Sync(ctx_, false));

  EXPECT_TRUE(log.Has("sync_service", "Backend rejected a record: refused (code 7)")) << log.Dump();
  EXPECT_TRUE(log.Has("sync_service", "Backend rejected a record: refused (code 8)"));
  auto tracked = analytics_->Events();
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0].event, "sync_failed");
  EXPECT_THAT(tracked[0].properties["error_message"].get<std::string>(),
              StartsWith("2 record(s) rejected: [refused (code 7) refused (code 8)]"));
  // The cloud's part was applied; the local changes are still to be sent.
  EXPECT_EQ(State().LastUpdateTime, 7000);
  auto item = sync_items_->GetByObjectId(ctx_, kDevA);
  ASSERT_TRUE(item);
  EXPECT_LT(State().LastLocalSyncedTime, Nanos(item->UpdatedAt));

  client_->Script(Reply(7100));
  ASSERT_TRUE(service_->Sync(ctx_, false));
  EXPECT_THAT(IDs(client_->Requests().back().Devices), UnorderedElementsAre(kDevA));
  EXPECT_EQ(client_->Requests().back().Timestamp, 7000);

  ASSERT_TRUE(service_->Sync(ctx_, false));
  EXPECT_TRUE(client_->Requests().back().Devices.empty()) << "accepted changes are not resent";
}

TEST_F(SyncServiceTest, CloudRecordsThatCannotBeStoredAreAskedForAgain) {
  UserAdds(MakeDevice(kDevA));
  Refuse("no_device_inserts", "INSERT ON devices");
  clients::SyncResponse reply = Reply(7000);
  reply.Devices = {MakeDevice(kDevB)};
  models::Layout layout;
  layout.ID = "8b3d2e4f-5c6a-4b7c-8d9e-2f3a4b5c6d7e";
  reply.Layouts = {layout};
  client_->Script(reply);

  ASSERT_TRUE(service_->Sync(ctx_, false));

  EXPECT_EQ(Rows<models::Layout>(), 1) << "the other rows are stored";
  EXPECT_THAT(StoredDevices(), UnorderedElementsAre(kDevA));
  EXPECT_EQ(State().LastUpdateTime, 0) << "the cloud must send the device again";
  EXPECT_GT(State().LastLocalSyncedTime, 0) << "the local change was taken";

  ASSERT_TRUE(H().Exec(database::Sql::Trusted("DROP TRIGGER no_device_inserts")));
  client_->Script(reply);
  ASSERT_TRUE(service_->Sync(ctx_, false));
  EXPECT_EQ(client_->Requests().back().Timestamp, 0);
  EXPECT_THAT(StoredDevices(), UnorderedElementsAre(kDevA, kDevB));
  EXPECT_EQ(State().LastUpdateTime, 7000);
}

TEST_F(SyncServiceTest, AFailedOrSkippedSyncLeavesTheStoreAsItWas) {
  UserAdds(MakeDevice(kDevA));
  FromCloud(MakeDevice(kDevB));
  ASSERT_TRUE(sync_states_->UpdateSyncState(ctx_, 4000, 1));
  const std::string before = Dump();

  client_->Script(errors::New("sync request failed: connection refused"));
  auto failed = service_->Sync(ctx_, false);
  ASSERT_FALSE(failed);
  EXPECT_THAT(fmt::format("{}", failed.error()), HasSubstr("connection refused"));
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(State().LastUpdateTime, 4000);
  EXPECT_EQ(State().LastLocalSyncedTime, 1);
  EXPECT_EQ(analytics_->Names(), std::vector<std::string>{"sync_failed"});

  // No installation: no hub to file the reply under, so nothing is asked for.
  ASSERT_TRUE(installations_->Delete(ctx_));
  auto no_hub = service_->Sync(ctx_, false);
  ASSERT_FALSE(no_hub);
  EXPECT_TRUE(errors::Is(no_hub.error(), ErrSyncNoInstallation));

  // Signed out: the sync is skipped and reports success.
  Install(kHub);
  ASSERT_TRUE(auths_->Delete(ctx_));
  EXPECT_TRUE(service_->Sync(ctx_, false));
  EXPECT_EQ(client_->Requests().size(), 1u);
  EXPECT_EQ(Dump(), before);
}

TEST_F(SyncServiceTest, UserEditsAreJournalledAndABurstBecomesOneSync) {
  testing::LogCapture log;
  auto scheduled = [&] {
    size_t n = 0;
    for (const auto& line : log.Lines()) {
      n += line.message == "Sync scheduled 2000 ms after the last change";
    }
    return n;
  };
  auto wait_scheduled = [&](size_t n) {
    for (int i = 0; i < 4000 && scheduled() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(scheduled(), n) << log.Dump();
  };
  service_->StartListeners(ctx_);
  client_->Script(Reply(5000));

  // An edit of sync's own is not followed; the user's edits are, each re-arming the timer.
  FromCloud(MakeDevice(kDevB));
  models::Device device = MakeDevice(kDevA);
  ASSERT_TRUE(devices_->Create(User(), device));
  wait_scheduled(1);
  for (size_t i = 2; i <= 3; ++i) {
    Advance(std::chrono::seconds(1));
    device.Name = "edit " + std::to_string(i);
    ASSERT_TRUE(devices_->Update(User(), device));
    wait_scheduled(i);
  }
  clock_.Advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(client_->Requests().empty()) << "no sync before 2 s without edits";
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(client_->WaitForCalls(1));

  auto sent = client_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(IDs(sent[0].Devices), UnorderedElementsAre(kDevA));
  EXPECT_FALSE(sync_items_->GetByObjectId(ctx_, kDevB)) << "sync's own write is not journalled";
}

// A record ID of these tests: group g, number i.
std::string TestID(int g, int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", g, i); }

// What the user adds in one write: a camera of n channels of one profile each, and with it the
// hub's hub channel and hub profile of each channel. Every record is journalled with the write,
// so the next sync carries all of them, and the deletion step of that sync and of the next
// keeps every one of them.
TEST_F(SyncServiceTest, EveryRecordOfALargeAdditionTravelsAndStays) {
  KeepingCloud cloud;
  client_->Respond([&](const clients::SyncRequest& r) { return cloud.Answer(r); });
  ASSERT_TRUE(hub_service_->CreateHub(User(), "Home Hub"));

  size_t total = 0;
  for (int n : {64, 1000}) {
    SCOPED_TRACE(n);
    models::Device device;
    device.Name = fmt::format("Recorder {}", n);
    device.DeviceType = "onvif";
    device.URL = "http://192.0.2.1/onvif";
    for (int i = 0; i < n; ++i) {
      models::Channel channel = MakeChannel("");
      channel.Name = fmt::format("Channel {}", i + 1);
      models::Profile profile = MakeProfile("");
      profile.Name = fmt::format("Profile {}", i + 1);
      profile.URL = fmt::format("rtsp://192.0.2.1/ch{}", i + 1);
      profile.Width = 1280;
      profile.Height = 720;
      channel.Profiles = {profile};
      device.Channels.push_back(std::move(channel));
    }
    auto hub = hub_service_->GetCurrentHub(User());
    ASSERT_TRUE(hub && hub->has_value());
    auto created = device_service_->CreateDeviceAndAddToHub(User(), device, **hub);
    ASSERT_TRUE(created) << created.error();
    total += n;

    const size_t before = client_->Requests().size();
    for (int run = 0; run < 2; ++run) {
      Advance(std::chrono::seconds(1));
      ASSERT_TRUE(service_->Sync(ctx_, false));
    }
    auto sent = client_->Requests();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].Channels.size(), static_cast<size_t>(n));
    EXPECT_EQ(sent[before].Profiles.size(), static_cast<size_t>(n));
    EXPECT_EQ(sent[before].HubChannels.size(), static_cast<size_t>(n));
    EXPECT_EQ(sent[before].HubProfiles.size(), static_cast<size_t>(n));
    EXPECT_THAT(IDs(sent[before].Devices), UnorderedElementsAre(created->ID));
    EXPECT_TRUE(sent[before + 1].Channels.empty()) << "nothing is sent twice";

    // Both syncs kept every record here, and the cloud has every one.
    EXPECT_EQ(Rows<models::Channel>(), static_cast<int64_t>(total));
    EXPECT_EQ(Rows<models::Profile>(), static_cast<int64_t>(total));
    EXPECT_EQ(Rows<models::HubChannel>(), static_cast<int64_t>(total));
    EXPECT_EQ(Rows<models::HubProfile>(), static_cast<int64_t>(total));
    EXPECT_EQ(cloud.channels_.size(), total);
    EXPECT_EQ(cloud.profiles_.size(), total);
    EXPECT_EQ(cloud.hub_channels_.size(), total);
    EXPECT_EQ(cloud.hub_profiles_.size(), total);
  }
}

// The cloud refuses one record of a request and names it, in whichever of its ways: only that
// record is held back (sent again next time, and kept here though the cloud does not list it);
// the watermark moves past the rest, so nothing else is sent again.
TEST_F(SyncServiceTest, ARefusedRecordIsSentAgainAloneAndHoldsNothingElseBack) {
  struct Case {
    const char* name;
    bool by_id;
    bool by_position;
  };
  const Case cases[] = {
      {"id and position", true, true}, {"id alone", true, false}, {"position alone", false, true}};
  int group = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++group;
    const std::string accepted = TestID(group, 1), refused = TestID(group, 2),
                      later = TestID(group, 3);
    std::set<std::string> kept;  // the cloud's devices
    bool refusing = true;
    int64_t stamp = group * 1000;
    client_->Respond([&](const clients::SyncRequest& r) {
      clients::SyncResponse reply = Reply(stamp += 100);
      for (size_t i = 0; i < r.Devices.size(); ++i) {
        if (refusing && r.Devices[i].ID == refused) {
          clients::runtime::Object info = clients::runtime::Object::object();
          if (c.by_position) {
            info["kind"] = "devices";
            info["index"] = i;
          }
          if (c.by_id) info["id"] = refused;
          reply.Errors.push_back(
              {.Code = 409, .Message = "conflict", .AdditionalInfo = std::move(info)});
        } else {
          kept.insert(r.Devices[i].ID);
        }
      }
      reply.DeviceIds = std::vector<std::string>(kept.begin(), kept.end());
      return reply;
    });
    // The refused record is sent after the accepted one, or before it.
    UserAdds(MakeDevice(group % 2 ? accepted : refused));
    Advance(std::chrono::seconds(1));
    UserAdds(MakeDevice(group % 2 ? refused : accepted));
    Advance(std::chrono::seconds(1));
    ASSERT_TRUE(service_->Sync(ctx_, false));
    EXPECT_THAT(IDs(client_->Requests().back().Devices), UnorderedElementsAre(accepted, refused));
    EXPECT_THAT(StoredDevices(), ::testing::IsSupersetOf({accepted, refused}));

    // A later change travels with the refused record alone.
    Advance(std::chrono::seconds(1));
    UserAdds(MakeDevice(later));
    Advance(std::chrono::seconds(1));
    ASSERT_TRUE(service_->Sync(ctx_, false));
    EXPECT_THAT(IDs(client_->Requests().back().Devices), UnorderedElementsAre(refused, later));
    EXPECT_THAT(StoredDevices(), ::testing::IsSupersetOf({accepted, refused, later}));

    // Once the cloud takes it, nothing is left to send.
    refusing = false;
    Advance(std::chrono::seconds(1));
    ASSERT_TRUE(service_->Sync(ctx_, false));
    EXPECT_THAT(IDs(client_->Requests().back().Devices), UnorderedElementsAre(refused));
    Advance(std::chrono::seconds(1));
    ASSERT_TRUE(service_->Sync(ctx_, false));
    EXPECT_TRUE(client_->Requests().back().Devices.empty());
    EXPECT_THAT(kept, ::testing::IsSupersetOf({accepted, refused, later}));
  }
}

// A refusal that names no record holds the request back once; refused again, the request is
// not held back any longer, so one record the cloud keeps refusing never makes every later sync
// send every change since it.
TEST_F(SyncServiceTest, ARefusalNamingNoRecordHoldsTheRequestBackOnlyOnce) {
  int64_t stamp = 0;
  client_->Respond([&](const clients::SyncRequest& r) {
    clients::SyncResponse reply = Reply(stamp += 100);
    if (!r.Devices.empty()) reply.Errors = {Refusal(500)};
    return reply;
  });
  UserAdds(MakeDevice(kDevA));
  Advance(std::chrono::seconds(1));
  ASSERT_TRUE(service_->Sync(ctx_, false));
  Advance(std::chrono::seconds(1));
  ASSERT_TRUE(service_->Sync(ctx_, false));
  EXPECT_THAT(IDs(client_->Requests().back().Devices), UnorderedElementsAre(kDevA))
      << "sent again once";

  Advance(std::chrono::seconds(1));
  UserAdds(MakeDevice(kDevB));
  Advance(std::chrono::seconds(1));
  ASSERT_TRUE(service_->Sync(ctx_, false));
  EXPECT_THAT(IDs(client_->Requests().back().Devices), UnorderedElementsAre(kDevB))
      << "the first change no longer holds the later one back";
  for (int i = 0; i < 3; ++i) {
    Advance(std::chrono::seconds(1));
    ASSERT_TRUE(service_->Sync(ctx_, false));
  }
  EXPECT_TRUE(client_->Requests().back().Devices.empty());
  EXPECT_THAT(StoredDevices(), UnorderedElementsAre(kDevA, kDevB));
}

// The user deletes a hub channel while a sync is under way, and the reply carries the cloud's
// older copy, not deleted: the deletion, not yet sent, wins, and the next sync sends it.
TEST_F(SyncServiceTest, ALocalChangeNotYetSentWinsOverTheCloudsOlderCopy) {
  models::HubChannel cloud_copy = MakeHubChannel(TestID(7, 1), "", kHub);
  cloud_copy.IsMotionDetectionEnabled = true;
  ASSERT_TRUE(hub_channels_->Create(session::WithOrigin(ctx_, session::OriginSync), cloud_copy));
  models::Device device = MakeDevice(kDevA);
  ASSERT_TRUE(devices_->Create(session::WithOrigin(ctx_, session::OriginSync), device));
  Advance(std::chrono::seconds(1));

  clients::SyncResponse reply = Reply(9000);
  reply.HubChannels = {cloud_copy};
  models::Device renamed_in_cloud = device;
  renamed_in_cloud.Name = "Renamed in the cloud";
  reply.Devices = {renamed_in_cloud};
  reply.HubChannelIds = std::vector<std::string>{cloud_copy.ID};
  reply.DeviceIds = std::vector<std::string>{kDevA};
  client_->Script(reply);
  client_->During([&] {
    Advance(std::chrono::seconds(1));
    ASSERT_TRUE(hub_channel_service_->DeleteHubChannel(ctx_, cloud_copy.ID));
    models::Device edited = device;
    edited.Name = "Renamed here";
    ASSERT_TRUE(device_service_->UpdateDevice(ctx_, edited));
    if (!sync_items_->GetByObjectId(ctx_, kDevA)) Journal(kDevA, models::ObjectTypeDevice);
    if (!sync_items_->GetByObjectId(ctx_, cloud_copy.ID)) {
      Journal(cloud_copy.ID, models::ObjectTypeHubChannel);
    }
  });
  ASSERT_TRUE(service_->Sync(ctx_, false));

  EXPECT_TRUE(Stored<models::HubChannel>(cloud_copy.ID).Deleted) << "the deletion was undone";
  EXPECT_EQ(Stored<models::Device>(kDevA).Name, "Renamed here");

  Advance(std::chrono::seconds(1));
  client_->Script(Reply(9100));
  ASSERT_TRUE(service_->Sync(ctx_, false));
  const clients::SyncRequest next = client_->Requests().back();
  ASSERT_THAT(IDs(next.HubChannels), UnorderedElementsAre(cloud_copy.ID));
  EXPECT_TRUE(next.HubChannels[0].Deleted);
  ASSERT_THAT(IDs(next.Devices), UnorderedElementsAre(kDevA));
  EXPECT_EQ(next.Devices[0].Name, "Renamed here");
}

// Two syncs asked for at once run one after the other: the later one reads the watermarks the
// earlier one wrote, so neither the local watermark nor the cloud's timestamp goes back and no
// change is sent twice.
TEST_F(SyncServiceTest, SyncsAskedForAtOnceRunOneAfterTheOther) {
  UserAdds(MakeDevice(kDevA));
  Advance(std::chrono::seconds(1));
  client_->Script(Reply(5000));
  client_->Script(Reply(6000));

  std::thread second;
  client_->During([&] {
    // While the first sync waits for the cloud, the user adds a camera and a second sync is
    // asked for. Its request may not go out before the first sync is done.
    Advance(std::chrono::seconds(1));
    UserAdds(MakeDevice(kDevB));
    second = std::thread([&] { EXPECT_TRUE(service_->Sync(ctx_, false)); });
    EXPECT_FALSE(client_->WaitForCalls(2, std::chrono::seconds(2)))
        << "a second sync ran while the first was under way";
  });
  ASSERT_TRUE(service_->Sync(ctx_, false));
  second.join();

  auto sent = client_->Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(IDs(sent[0].Devices), UnorderedElementsAre(kDevA));
  EXPECT_THAT(IDs(sent[1].Devices), UnorderedElementsAre(kDevB));
  EXPECT_EQ(sent[1].Timestamp, 5000);
  EXPECT_EQ(State().LastUpdateTime, 6000);

  // Nothing changed since: nothing is sent again.
  client_->Script(Reply(7000));
  ASSERT_TRUE(service_->Sync(ctx_, false));
  sent = client_->Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].Timestamp, 6000);
  EXPECT_TRUE(sent[2].Devices.empty()) << "a change was sent twice";
}

// The cloud's copy of a channel does not carry which profile the channel shows by default:
// storing it keeps the local choice.
TEST_F(SyncServiceTest, TheCloudsCopyOfAChannelKeepsItsLocalDefaultProfile) {
  models::Device device = MakeDevice(kDevA);
  models::Channel channel = MakeChannel(kChan, kDevA);
  channel.DefaultProfileID = "a-profile";
  device.Channels.push_back(channel);
  ASSERT_TRUE(devices_->Create(session::WithOrigin(ctx_, session::OriginSync), device));

  clients::SyncResponse reply = Reply(7000);
  models::Channel cloud_copy = MakeChannel(kChan, kDevA);
  cloud_copy.Name = "Renamed in the cloud";
  cloud_copy.DefaultProfileID.reset();
  reply.Channels = {cloud_copy};
  client_->Script(reply);
  ASSERT_TRUE(service_->Sync(ctx_, false));

  const models::Channel stored = Stored<models::Channel>(kChan);
  EXPECT_EQ(stored.Name, "Renamed in the cloud");
  EXPECT_EQ(stored.DefaultProfileID, std::optional<std::string>("a-profile"));
}

// A sync that fails while local changes wait is tried again, 2 s after the failure and then
// twice as long each time up to 10 minutes; a sync that succeeds ends the retries, a new change
// starts over with the debounce, and a failure with nothing waiting is not retried.
TEST_F(SyncServiceTest, AFailedSyncWithChangesWaitingIsRetriedWithBackOff) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Error down = errors::New("sync request failed: connection refused");
  service_->StartListeners(ctx_);
  // Waits until the service has armed its timer, then moves the clock on by d.
  auto after = [&](Duration d) {
    ASSERT_TRUE(clock_.WaitForPending(1, milliseconds(20000))) << "no timer armed";
    clock_.Advance(d);
  };
  auto calls = [&] { return client_->Requests().size(); };

  auto add = [&](const char* id) {
    models::Device device = MakeDevice(id);
    ASSERT_TRUE(devices_->Create(User(), device));
  };

  for (int i = 0; i < 3; ++i) client_->Script(down);
  client_->Script(Reply(5000));
  add(kDevA);
  after(seconds(2));
  ASSERT_TRUE(client_->WaitForCalls(1));
  // 2 s, then 4 s after the failures.
  for (auto [wait, n] : {std::pair{seconds(2), 2}, std::pair{seconds(4), 3}}) {
    after(wait - milliseconds(1));
    EXPECT_EQ(calls(), static_cast<size_t>(n - 1)) << "tried again too early";
    clock_.Advance(milliseconds(1));
    ASSERT_TRUE(client_->WaitForCalls(n));
  }
  // A change in the back-off waits for the debounce only.
  ASSERT_TRUE(clock_.WaitForPending(1, milliseconds(20000))) << "no retry armed";
  add(kDevB);
  after(seconds(2));
  ASSERT_TRUE(client_->WaitForCalls(4));
  EXPECT_THAT(IDs(client_->Requests().back().Devices), UnorderedElementsAre(kDevA, kDevB));
  ASSERT_TRUE(testing::Eventually([&] { return State().LastUpdateTime == 5000; },
                                  std::chrono::seconds(20)));
  // It succeeded: nothing more is tried, however long.
  clock_.Advance(minutes(11));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(calls(), 4u);

  // The back-off doubles up to 10 minutes and stays there.
  for (int i = 0; i < 10; ++i) client_->Script(down);
  add(kDevC);
  after(seconds(2));
  ASSERT_TRUE(client_->WaitForCalls(5));
  Duration wait = seconds(2);
  for (size_t n = 6; n <= 14; ++n) {
    after(wait - milliseconds(1));
    EXPECT_EQ(calls(), n - 1) << "tried again too early";
    clock_.Advance(milliseconds(1));
    ASSERT_TRUE(client_->WaitForCalls(n));
    wait = std::min<Duration>(wait * 2, minutes(10));
  }
  EXPECT_EQ(wait, minutes(10));

  // Nothing waiting: a failed sync is not tried again.
  client_->Script(Reply(6000));
  after(wait);
  ASSERT_TRUE(client_->WaitForCalls(15));
  ASSERT_TRUE(testing::Eventually([&] { return State().LastUpdateTime == 6000; },
                                  std::chrono::seconds(20)));
  client_->Script(down);
  EXPECT_FALSE(service_->Sync(ctx_, false));
  std::this_thread::sleep_for(milliseconds(50));
  clock_.Advance(minutes(11));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(calls(), 16u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// Shutting down ends a back-off.
TEST_F(SyncServiceTest, ARetryPendingAtShutdownNeverRuns) {
  service_->StartListeners(ctx_);
  client_->Script(errors::New("sync request failed: connection refused"));
  models::Device device = MakeDevice(kDevA);
  ASSERT_TRUE(devices_->Create(User(), device));
  ASSERT_TRUE(clock_.WaitForPending(1, std::chrono::milliseconds(20000)));
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(client_->WaitForCalls(1));
  ASSERT_TRUE(clock_.WaitForPending(1, std::chrono::milliseconds(20000))) << "no retry armed";
  service_.reset();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(std::chrono::minutes(11));
  EXPECT_EQ(client_->Requests().size(), 1u);
}

// Over the cloud stand-in, through the real sync client and the logging sender at debug level.
class SyncServiceCloudTest : public SyncServiceTest {
 protected:
  static void SetUpTestSuite() {
    auto cloud = testing::peers::CloudStandIn::Start();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = cloud->release();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void Answer(int status, std::string body) {
    testing::peers::ScriptedReply reply{.api = "core",
                                        .method = "POST",
                                        .path = "/api/v2/sync",
                                        .status = status,
                                        .body = std::move(body)};
    reply.headers = {{"Content-Type", "application/json"}};
    ASSERT_TRUE(cloud_->Script(reply));
  }

  static inline testing::peers::CloudStandIn* cloud_ = nullptr;
};

TEST_F(SyncServiceCloudTest, CameraCredentialsTravelButNeverReachALogLine) {
  ASSERT_NE(cloud_, nullptr);
  ASSERT_TRUE(cloud_->ClearScript());
  ASSERT_TRUE(cloud_->ClearRequests());
  auto core = clients::core_api::NewClientWithResponses(
      cloud_->core_url(), {clients::runtime::WithHTTPClient(clients::middleware::NewLoggingHTTPDoer(
                              {.ca_file = cloud_->ca_file()}))});
  ASSERT_TRUE(core) << core.error();
  service_ = Build(clients::NewSyncClient(*core));

  models::Device camera = MakeDevice(kDevA);
  camera.URL = std::string("rtsp://admin:") + kSecret + "@10.0.0.5:554/s";
  camera.Username = "admin";
  camera.Password = kSecret;
  UserAdds(camera);
  testing::LogCapture log;

  // The cloud echoes the credentials in a refusal and in a record it sends back...
  Answer(200, std::string(R"({"timestamp":1700,"devices":[{"id":")") + kDevB +
                  R"(","name":"Back","password":")" + kSecret + R"(","url":"rtsp://u:)" + kSecret +
                  R"(@10.0.0.6/s"}],"errors":[{"errorCode":4,"errorMessage":"bad",)"
                  R"("additionalInfo":{"password":")" +
                  kSecret + R"("}}]})");
  ASSERT_TRUE(service_->Sync(ctx_, false));
  // ... and in the body of a failed call.
  Answer(500, std::string(R"({"record":{"password":")") + kSecret + R"("}})");
  EXPECT_FALSE(service_->Sync(ctx_, false));

  auto requests = cloud_->Requests("core");
  ASSERT_TRUE(requests && requests->size() == 2u);
  EXPECT_THAT(requests->front().body, HasSubstr(kSecret)) << "the cloud keeps the credentials";
  EXPECT_EQ(Stored<models::Device>(kDevB).Password, kSecret);
  EXPECT_TRUE(log.Has("sync_service", "Backend rejected a record: bad (code 4): password=REDACTED"))
      << log.Dump();
  EXPECT_THAT(log.Dump(), Not(HasSubstr(kSecret)));
  for (const auto& t : analytics_->Events()) {
    EXPECT_THAT(t.properties.at("error_message").dump(), Not(HasSubstr(kSecret)));
  }
}

}  // namespace
}  // namespace tamblo::services
