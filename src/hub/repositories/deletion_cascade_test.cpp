// A deletion takes what hangs off the record with it, in the same unit of work: nothing is left
// pointing at a record that is deleted or gone, and every dependant's deletion is published
// (and so journalled for the sync) like the record's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "hub/database/records.h"
#include "hub/repositories/entity_test_util.h"
#include "hub/repositories/sync_item_repository.h"
#include "hub/repositories/sync_journal.h"

namespace tamblo::repositories {
namespace {

using entity_testing::MakeChannel;
using entity_testing::MakeDevice;
using entity_testing::MakeHubChannel;
using entity_testing::MakeHubProfile;
using entity_testing::MakeProfile;
using ::testing::UnorderedElementsAreArray;
using Set = std::set<std::string>;

// Holds the records the cases delete from and the helpers that describe the store as sets of text.
// Its members are public, and the inherited ones are made public by the using lines, because the
// functions in the case table lie outside the class and work on it from there.
class DeletionCascadeTest : public entity_testing::EntityStoreTest {
 public:
  // Hub "hub" with two cameras: "d" (channel "c" with profiles "p1", "p2", served as hub channel
  // "hc" with hub profiles "hp1", "hp2", in layout "l", with its own motion settings) and "d2"
  // (channel "c2", profile "p3", hub channel "hc2", hub profile "hp3"), which no case but the
  // hub's deletion touches.
  void SetUp() override {
    EntityStoreTest::SetUp();
    models::Hub hub;
    hub.ID = "hub";
    hub.Name = "Home";
    Put(hub);
    for (const char* id : {"d", "d2"}) {
      models::Device device = MakeDevice(id);
      // Adding through the hub repository stores the device together with its hub_devices link,
      // which the cases expect to see removed.
      ASSERT_TRUE(hubs_->AddDevice(User(), hub, device));
    }
    Put(MakeChannel("c", "d"));
    Put(MakeChannel("c2", "d2"));
    Put(MakeProfile("p1", "c"));
    Put(MakeProfile("p2", "c"));
    Put(MakeProfile("p3", "c2"));
    Put(MakeHubChannel("hc", "c"));
    Put(MakeHubChannel("hc2", "c2"));
    Put(MakeHubProfile("hp1", "hc", "p1"));
    Put(MakeHubProfile("hp2", "hc", "p2"));
    Put(MakeHubProfile("hp3", "hc2", "p3"));
    models::Layout layout;
    layout.ID = "l";
    Put(layout);
    // Only camera "d" is in the layout, so c/l is the one channels_layouts row there is.
    ASSERT_TRUE(database::InsertJoinRow(H(), models::ChannelLayout{"c", "l"}));
    models::HubChannelConfig settings;
    settings.HubChannelID = "hc";
    Put(settings);
    // Drains the events of the setup, so that Published reports just what the deletion under test
    // causes.
    Events();
  }

  // The context for the cases named after the cloud: their deletions carry the sync as origin,
  // while the user's cases run with User().
  static Context Sync() { return session::WithOrigin(Context::Background(), session::OriginSync); }
  using EntityStoreTest::channels_;
  using EntityStoreTest::devices_;
  using EntityStoreTest::hub_channels_;
  using EntityStoreTest::hubs_;
  using EntityStoreTest::profiles_;
  using EntityStoreTest::User;

  // "table id" of every row not marked deleted, and "table parent/child" of every link row.
  Set Live() const {
    Set out;
    // Each query returns one text column, which is put behind the table name: the row "c" of
    // channels becomes "channels c". The two link queries join their keys in SQL, giving for
    // example "hub_devices hub/d". The prefix keeps equal IDs of different tables apart.
    auto add = [&](const char* table, database::Sql sql) {
      auto st = H().Query(sql, {}, [&](const database::Row& row) -> Status {
        out.insert(std::string(table) + " " + row.Text(0));
        return OkStatus();
      });
      EXPECT_TRUE(st) << st.error();
    };
    add("devices", "SELECT id FROM devices WHERE deleted = 0");
    add("channels", "SELECT id FROM channels WHERE deleted = 0");
    add("profiles", "SELECT id FROM profiles WHERE deleted = 0");
    add("hubs", "SELECT id FROM hubs WHERE deleted = 0");
    add("hub_channels", "SELECT id FROM hub_channels WHERE deleted = 0");
    add("hub_profiles", "SELECT id FROM hub_profiles WHERE deleted = 0");
    // The link and settings tables are read without a deleted filter. A row of theirs counts as
    // live for as long as it is stored, so a case can list it as gone but not as marked.
    add("hub_devices", "SELECT hub_id || '/' || device_id FROM hub_devices");
    add("channels_layouts", "SELECT channel_id || '/' || layout_id FROM channels_layouts");
    add("hub_channel_configs", "SELECT hub_channel_id FROM hub_channel_configs");
    return out;
  }

  // "table id" of every row, deleted or not (links as in Live).
  Set Present() const {
    // Starting from Live brings in the links and settings. The queries below then add the marked
    // rows of the other tables, and the set drops those found twice.
    Set out = Live();
    auto add = [&](const char* table, database::Sql sql) {
      auto st = H().Query(sql, {}, [&](const database::Row& row) -> Status {
        out.insert(std::string(table) + " " + row.Text(0));
        return OkStatus();
      });
      EXPECT_TRUE(st) << st.error();
    };
    add("devices", "SELECT id FROM devices");
    add("channels", "SELECT id FROM channels");
    add("profiles", "SELECT id FROM profiles");
    add("hubs", "SELECT id FROM hubs");
    add("hub_channels", "SELECT id FROM hub_channels");
    add("hub_profiles", "SELECT id FROM hub_profiles");
    return out;
  }

  // "id type operation" of every event published since the last call.
  std::vector<std::string> Published() {
    std::vector<std::string> out;
    // Reading the events uses them up, so a test can call this once for each deletion it wants to
    // look at.
    for (const session::ChangeEvent& e : Events()) {
      out.push_back(e.ObjectID + " " + e.ObjectType + " " + e.Operation);
    }
    return out;
  }
};

// One deletion with its full effect. Rows that are named in neither set must come through
// unchanged, so a case has to list everything the deletion touches.
struct CascadeCase {
  const char* name;
  std::function<Status(DeletionCascadeTest&)> remove;
  // A marked row leaves Live but stays in Present.
  Set marked;                       // "table id" now marked deleted
  // A row gone from the store leaves both Live and Present, so it is not repeated in marked.
  Set gone;                         // "table id" no longer stored at all
  std::vector<std::string> events;  // "id type operation", in any order

  // Lets GoogleTest show a case by its name; it cannot print the function inside, and would
  // otherwise show the struct as raw bytes.
  friend void PrintTo(const CascadeCase& c, std::ostream* os) { *os << c.name; }
};

// Adds the case parameter in a class of its own, so that the plain tests further down can use the
// fixture without one.
class DeletionCascadeCaseTest : public DeletionCascadeTest,
                                public ::testing::WithParamInterface<CascadeCase> {};

TEST_P(DeletionCascadeCaseTest, ADeletionTakesWhatHangsOffTheRecordWithIt) {
  const CascadeCase& c = GetParam();
  // Both sets are taken before the deletion, and the expected ones are worked out by subtraction.
  // Rows of the other camera "d2" are thus checked as well, without being listed in the cases.
  const Set live_before = Live();
  const Set present_before = Present();

  Status st = c.remove(*this);
  ASSERT_TRUE(st) << st.error();

  Set expected_live;
  for (const std::string& row : live_before) {
    // When the user deletes profile p1, for example, "profiles p1" and "hub_profiles hp1" drop out
    // here, while "profiles p2" remains.
    if (!c.marked.contains(row) && !c.gone.contains(row)) expected_live.insert(row);
  }
  EXPECT_THAT(Live(), UnorderedElementsAreArray(expected_live));
  Set expected_present;
  for (const std::string& row : present_before) {
    // Marked rows are kept on purpose: p1 in the same example must still be stored, or a soft
    // deletion that removed rows would pass.
    if (!c.gone.contains(row)) expected_present.insert(row);
  }
  EXPECT_THAT(Present(), UnorderedElementsAreArray(expected_present));
  // The events are matched one to one in any order, so a missing, extra or repeated event fails
  // the case.
  EXPECT_THAT(Published(), UnorderedElementsAreArray(c.events));
}

// The cases come in two kinds. SoftDelete marks the records and removes link rows, and keeps the
// settings row hub_channel_configs hc; Delete removes all of these from the store. After a soft
// deletion, devices, channels, profiles and hubs publish "UPDATE", but hub channels and hub
// profiles publish "DELETE" although their rows are just marked. Link and settings rows publish
// nothing. Deleting the hub takes both cameras' hub channels, hub profiles and links, but leaves
// the devices, channels and profiles live.
INSTANTIATE_TEST_SUITE_P(
    Deletions, DeletionCascadeCaseTest,
    ::testing::Values(
        CascadeCase{
            "UserDeletesACamera",
            [](DeletionCascadeTest& t) { return t.devices_->SoftDelete(t.User(), "d"); },
            {"devices d", "channels c", "profiles p1", "profiles p2", "hub_channels hc",
             "hub_profiles hp1", "hub_profiles hp2"},
            {"hub_devices hub/d", "channels_layouts c/l"},
            {"d device UPDATE", "c channel UPDATE", "p1 profile UPDATE", "p2 profile UPDATE",
             "hc hubChannel DELETE", "hp1 hubProfile DELETE", "hp2 hubProfile DELETE"}},
        CascadeCase{
            "CloudNoLongerListsACamera",
            [](DeletionCascadeTest& t) { return t.devices_->Delete(t.Sync(), "d"); },
            {},
            {"devices d", "channels c", "profiles p1", "profiles p2", "hub_channels hc",
             "hub_profiles hp1", "hub_profiles hp2", "hub_devices hub/d", "channels_layouts c/l",
             "hub_channel_configs hc"},
            {"d device DELETE", "c channel DELETE", "p1 profile DELETE", "p2 profile DELETE",
             "hc hubChannel DELETE", "hp1 hubProfile DELETE", "hp2 hubProfile DELETE"}},
        CascadeCase{"UserDeletesAChannel",
                    [](DeletionCascadeTest& t) { return t.channels_->SoftDelete(t.User(), "c"); },
                    {"channels c", "profiles p1", "profiles p2", "hub_channels hc",
                     "hub_profiles hp1", "hub_profiles hp2"},
                    {"channels_layouts c/l"},
                    {"c channel UPDATE", "p1 profile UPDATE", "p2 profile UPDATE",
                     "hc hubChannel DELETE", "hp1 hubProfile DELETE", "hp2 hubProfile DELETE"}},
        CascadeCase{
            "CloudDropsAChannel",
            [](DeletionCascadeTest& t) { return t.channels_->Delete(t.Sync(), "c"); },
            {},
            {"channels c", "profiles p1", "profiles p2", "hub_channels hc", "hub_profiles hp1",
             "hub_profiles hp2", "channels_layouts c/l", "hub_channel_configs hc"},
            {"c channel DELETE", "p1 profile DELETE", "p2 profile DELETE", "hc hubChannel DELETE",
             "hp1 hubProfile DELETE", "hp2 hubProfile DELETE"}},
        CascadeCase{"UserDeletesAProfile",
                    [](DeletionCascadeTest& t) { return t.profiles_->SoftDelete(t.User(), "p1"); },
                    {"profiles p1", "hub_profiles hp1"},
                    {},
                    {"p1 profile UPDATE", "hp1 hubProfile DELETE"}},
        CascadeCase{
            "UserDeletesAHubChannel",
            [](DeletionCascadeTest& t) { return t.hub_channels_->SoftDelete(t.User(), "hc"); },
            {"hub_channels hc", "hub_profiles hp1", "hub_profiles hp2"},
            {},
            {"hc hubChannel DELETE", "hp1 hubProfile DELETE", "hp2 hubProfile DELETE"}},
        CascadeCase{
            "CloudDropsAHubChannel",
            [](DeletionCascadeTest& t) { return t.hub_channels_->Delete(t.Sync(), "hc"); },
            {},
            {"hub_channels hc", "hub_profiles hp1", "hub_profiles hp2", "hub_channel_configs hc"},
            {"hc hubChannel DELETE", "hp1 hubProfile DELETE", "hp2 hubProfile DELETE"}},
        CascadeCase{"UserDeletesTheHub",
                    [](DeletionCascadeTest& t) { return t.hubs_->SoftDelete(t.User(), "hub"); },
                    {"hubs hub", "hub_channels hc", "hub_channels hc2", "hub_profiles hp1",
                     "hub_profiles hp2", "hub_profiles hp3"},
                    {"hub_devices hub/d", "hub_devices hub/d2"},
                    {"hub hub UPDATE", "hc hubChannel DELETE", "hc2 hubChannel DELETE",
                     "hp1 hubProfile DELETE", "hp2 hubProfile DELETE", "hp3 hubProfile DELETE"}}),
    [](const ::testing::TestParamInfo<CascadeCase>& info) { return std::string(info.param.name); });

TEST_F(DeletionCascadeTest, ACascadeThatFailsPartWayLeavesEverythingAsItWas) {
  // A store that refuses to change hub profiles fails the camera's deletion at its last step.
  ASSERT_TRUE(H().Exec(
      "CREATE TRIGGER refused BEFORE UPDATE ON hub_profiles BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END"));
  const Set before = Live();

  EXPECT_FALSE(devices_->SoftDelete(User(), "d"));

  // The marks and link removals made before the refusal must be undone too, which holds only if
  // the whole cascade shares one unit of work.
  EXPECT_THAT(Live(), UnorderedElementsAreArray(before));
  // Events of the steps that had succeeded must not get out either, or listeners would hear of
  // deletions that were rolled back.
  EXPECT_TRUE(Published().empty());
}

TEST_F(DeletionCascadeTest, TheUsersDeletionOfACameraJournalsEveryDependant) {
  auto items = NewSyncItemRepository(db_);
  auto journal = NewSyncJournal(items);
  // Attached after SetUp has run, so the journal holds nothing from the creation of the records.
  notifier_->SetJournal(journal);

  ASSERT_TRUE(devices_->SoftDelete(User(), "d"));

  std::vector<std::string> journalled;
  for (const models::SyncItem& item : All<models::SyncItem>()) {
    journalled.push_back(item.ObjectId + " " + item.ObjectType);
  }
  // Detaches the journal, since the notifier belongs to the fixture and outlives this test's local
  // variables.
  notifier_->SetJournal(nullptr);
  // Seven entries, the same records that publish events when the user deletes this camera. The hub
  // link and the layout link are removed as well but get no entry.
  EXPECT_THAT(journalled,
              UnorderedElementsAreArray({"d device", "c channel", "p1 profile", "p2 profile",
                                         "hc hubChannel", "hp1 hubProfile", "hp2 hubProfile"}));
}

}  // namespace
}  // namespace tamblo::repositories
