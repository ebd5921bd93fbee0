// The journal of the user's edits as the repositories feed it: every user write of a followed
// kind leaves its sync item in the same unit of work, a journal that cannot write fails the
// write, and the journal's signal comes once per commit.
#include "hub/repositories/sync_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hub/repositories/entity_test_util.h"
#include "hub/repositories/sync_item_repository.h"
#include "hub/repositories/user_repository.h"

namespace tamblo::repositories {
namespace {

using entity_testing::MakeChannel;
using entity_testing::MakeDevice;
using entity_testing::MakeHubChannel;
using entity_testing::MakeHubProfile;
using entity_testing::MakeProfile;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

class SyncJournalTest : public entity_testing::EntityStoreTest {
 protected:
  void SetUp() override {
    EntityStoreTest::SetUp();
    items_ = NewSyncItemRepository(db_);
    users_ = NewUserRepository(db_, session_, notifier_);
    journal_ = NewSyncJournal(items_);
    journal_->SetOnRecorded([this] { ++signals_; });
    notifier_->SetJournal(journal_);
  }

  void TearDown() override {
    notifier_->SetJournal(nullptr);
    journal_.reset();
    users_.reset();
    items_.reset();
    EntityStoreTest::TearDown();
  }

  // "id type" of every sync item.
  std::vector<std::string> Journalled() const {
    std::vector<std::string> out;
    for (const models::SyncItem& item : All<models::SyncItem>()) {
      out.push_back(item.ObjectId + " " + item.ObjectType);
    }
    return out;
  }

  // From now on the store refuses the statements `when` names (say "INSERT ON sync_items").
  void Refuse(const std::string& when) {
    auto st = H().Exec(database::Sql::Trusted("CREATE TRIGGER refused BEFORE " + when +
                                              " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    ASSERT_TRUE(st) << st.error();
  }

  static Context Sync() { return session::WithOrigin(Context::Background(), session::OriginSync); }

  std::shared_ptr<SyncItemRepository> items_;
  std::shared_ptr<UserRepository> users_;
  std::shared_ptr<SyncJournal> journal_;
  std::atomic<int> signals_{0};
};

TEST_F(SyncJournalTest, EveryUserWriteOfAFollowedKindIsJournalledWithIt) {
  struct Case {
    const char* name;
    std::function<Status()> write;
    std::vector<std::string> journalled;  // added by the write
  };
  models::Device device = MakeDevice("d");
  models::Channel channel = MakeChannel("c", "d");
  channel.Profiles = {MakeProfile("p", "c")};
  device.Channels = {channel};
  models::HubChannel hub_channel = MakeHubChannel("hc", "c", "hub");
  models::HubProfile hub_profile = MakeHubProfile("hp", "hc", "p");
  models::Hub hub;
  hub.ID = "hub";
  hub.Name = "Home";
  models::User user;
  user.Email = "owner@example.com";
  models::Layout layout;
  layout.ID = "l";
  models::Device other = MakeDevice("d-other");
  const std::vector<Case> cases = {
      {"a device with its channel and profile",
       [&] { return devices_->Create(User(), device); },
       {"d device", "c channel", "p profile"}},
      {"a hub, created or updated",
       [&] { return hubs_->CreateOrUpdate(User(), hub); },
       {"hub hub"}},
      {"a hub channel",
       [&] { return hub_channels_->Create(User(), hub_channel); },
       {"hc hubChannel"}},
      {"a hub profile",
       [&] { return hub_profiles_->Create(User(), hub_profile); },
       {"hp hubProfile"}},
      {"the user", [&] { return users_->Create(User(), user); }, {"user user"}},
      {"a layout is not followed", [&] { return layouts_->Create(User(), layout); }, {}},
      {"the sync's own write", [&] { return devices_->Create(Sync(), other); }, {}},
      {"background work",
       [&] { return devices_->SoftDelete(Context::Background(), "d-other"); },
       {}},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.write();
    ASSERT_TRUE(st) << st.error();
    for (std::string j : c.journalled) {
      if (j == "user user") j = user.ID + " user";
      expected.push_back(j);
    }
    EXPECT_THAT(Journalled(), UnorderedElementsAreArray(expected));
  }

  // Later edits, soft deletions and hard deletions touch the entries the records have.
  const auto before = All<models::SyncItem>();
  Advance(std::chrono::seconds(5));
  device.Name = "renamed";
  ASSERT_TRUE(devices_->Update(User(), device));
  ASSERT_TRUE(channels_->SoftDelete(User(), "c"));
  ASSERT_TRUE(profiles_->Delete(User(), "p"));
  ASSERT_TRUE(hub_channels_->SoftDelete(User(), "hc"));
  EXPECT_THAT(Journalled(), UnorderedElementsAreArray(expected)) << "one entry per record";
  std::set<std::string> touched;
  for (const models::SyncItem& item : All<models::SyncItem>()) {
    for (const models::SyncItem& was : before) {
      if (was.ObjectId == item.ObjectId && item.UpdatedAt > was.UpdatedAt) {
        touched.insert(item.ObjectId);
      }
    }
  }
  // The channel's deletion takes its hub channel's hub profile with it.
  EXPECT_THAT(touched, UnorderedElementsAre("d", "c", "p", "hc", "hp"));
}

// A write and its journal entry are stored together or not at all, in a unit of work of the
// caller's or of the write's own.
TEST_F(SyncJournalTest, AWriteWhoseEntryCannotBeWrittenIsNotStored) {
  Put(MakeDevice("d"));
  Refuse("INSERT ON sync_items");
  Events();

  models::Device renamed = MakeDevice("d");
  renamed.Name = "renamed";
  EXPECT_FALSE(devices_->Update(User(), renamed));
  models::Device camera = MakeDevice("d-new");
  camera.Channels = {MakeChannel("c-new", "d-new")};
  EXPECT_FALSE(devices_->Create(User(), camera));
  models::HubChannel hub_channel = MakeHubChannel("hc");
  Status st = session_->Transaction(
      User(), [&](const Context& tx) -> Status { return hub_channels_->Create(tx, hub_channel); });
  EXPECT_FALSE(st);

  EXPECT_EQ(Stored<models::Device>("d").Name, "d");
  EXPECT_EQ(Rows<models::Device>(), 1);
  EXPECT_EQ(Rows<models::Channel>(), 0);
  EXPECT_EQ(Rows<models::HubChannel>(), 0);
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(signals_, 0);

  // Writes of other origins need no entry and are stored as before.
  EXPECT_TRUE(devices_->Update(Sync(), renamed));
  EXPECT_EQ(Stored<models::Device>("d").Name, "renamed");
}

TEST_F(SyncJournalTest, TheSignalComesOncePerCommitThatJournalled) {
  // Many records in one unit of work: one signal, after the commit.
  Status st = session_->Transaction(User(), [&](const Context& tx) -> Status {
    for (int i = 0; i < 100; ++i) {
      models::Device d = MakeDevice("d" + std::to_string(i));
      TAMBLO_RETURN_IF_ERROR(devices_->Create(tx, d));
    }
    EXPECT_EQ(signals_, 0) << "not before the commit";
    return OkStatus();
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(signals_, 1);
  EXPECT_EQ(Rows<models::SyncItem>(), 100);

  // A unit of work rolled back gives none, and neither does one of another origin.
  st = session_->Transaction(User(), [&](const Context& tx) -> Status {
    models::Device d = MakeDevice("d-rolled-back");
    TAMBLO_RETURN_IF_ERROR(devices_->Create(tx, d));
    return errors::New("changed my mind");
  });
  EXPECT_FALSE(st);
  models::Device from_cloud = MakeDevice("d-cloud");
  ASSERT_TRUE(devices_->Create(Sync(), from_cloud));
  EXPECT_EQ(signals_, 1);
  EXPECT_EQ(Rows<models::SyncItem>(), 100);

  // A single write outside a unit of work gives its own.
  models::Device single = MakeDevice("d-single");
  ASSERT_TRUE(devices_->Create(User(), single));
  EXPECT_EQ(signals_, 2);
}

}  // namespace
}  // namespace tamblo::repositories
