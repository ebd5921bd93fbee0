/*
 * Runs the four entity services against a test store and checks three things after an edit: the
 * stored row, the change events with their origin, and the usage events in the analytics sink. The
 * two table-driven tests send their cases one after another to the same record, so a case starts
 * from what the previous one stored. The remaining tests cover failed updates, which must leave
 * the store and both event streams untouched, modification times that an edit must not move, and
 * reads after a soft delete.
 */
#include "hub/services/entity_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hub/models/errors.h"
#include "hub/services/services_test_util.h"

namespace tamblo::services {
namespace {

using repositories::entity_testing::MakeChannel;
using repositories::entity_testing::MakeDevice;
using repositories::entity_testing::MakeHubChannel;
using repositories::entity_testing::MakeHubProfile;
using repositories::entity_testing::MakeProfile;
using ::testing::IsEmpty;

class EntityServicesTest : public services_testing::ServicesStoreTest {
 protected:
  // Hub "hub" serving channel c1 of device d1 as hub channel hc1, profile p1 as hub profile hp1;
  // p2 is the channel's other profile.
  void SetUp() override {
    // The base set-up has to run before the first Put. Records then go in parents first (device,
    // channel, profiles, hub channel, hub profile), so an ID that a record refers to is already
    // stored.
    ServicesStoreTest::SetUp();
    models::Hub hub;
    hub.ID = "hub";
    Put(hub);
    Put(MakeDevice("d1"));
    Put(MakeChannel("c1", "d1"));
    Put(MakeProfile("p1", "c1"));
    Put(MakeProfile("p2", "c1"));
    Put(MakeHubChannel("hc1", "c1"));
    Put(MakeHubProfile("hp1", "hc1", "p1"));
  }

  const Context ctx_ = Context::Background();
};

// Properties carry only the flags that changed: switching motion detection off reports
// motion_detection alone, while a rename is stored without a usage event.
TEST_F(EntityServicesTest, UpdateHubChannelReportsRecordingAndMotionChanges) {
  struct Case {
    std::string name;
    std::function<void(models::HubChannel&)> edit;
    // Empty means that no usage event may be sent.
    std::optional<analytics::Properties> want;
  };
  // The order matters. The second case leaves motion detection off, so in the third both flags
  // differ from the stored row (motion false to true, recording true to false) and both appear in
  // the event.
  const std::vector<Case> cases = {
      {"name only", [](models::HubChannel& hc) { hc.Name = "Porch"; }, std::nullopt},
      {"motion off", [](models::HubChannel& hc) { hc.IsMotionDetectionEnabled = false; },
       analytics::Properties{{"channel_id", "c1"}, {"motion_detection", false}}},
      {"both back on",
       [](models::HubChannel& hc) {
         hc.IsMotionDetectionEnabled = true;
         hc.IsDeviceRecordingEnabled = false;
       },
       analytics::Properties{
           {"channel_id", "c1"}, {"recording", false}, {"motion_detection", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = hub_channels_->GetByID(ctx_, "hc1");
    ASSERT_TRUE(stored);
    // Starting from the stored record keeps the fields a case does not touch equal to the row, so
    // only its own edit can count as a change.
    models::HubChannel edit = *stored;
    edit.HubProfiles.clear();
    c.edit(edit);
    // The sink keeps the events of earlier cases, so each case compares against the count taken
    // just before its update.
    size_t before = analytics_->Events().size();
    auto updated = hub_channel_service_->UpdateHubChannel(ctx_, edit);
    ASSERT_TRUE(updated) << updated.error();
    auto events = analytics_->Events();
    if (c.want) {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().event, "device_channel_updated");
      EXPECT_EQ(events.back().properties, *c.want);
    } else {
      EXPECT_EQ(events.size(), before);
    }
    // One change is expected in every pass, not a running total, so this relies on Events()
    // returning only what came since its last call.
    auto changes = Events();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Origin, session::OriginUser);
  }
  // The name from the first case survives the later updates because each of them began with a
  // fresh read.
  EXPECT_EQ(Stored<models::HubChannel>("hc1").Name, "Porch");
}

TEST_F(EntityServicesTest, UpdateHubProfileReportsANewProfile) {
  struct Case {
    std::string name;
    std::string profile_id;
    std::string hub_profile_name;
    // Name of the profile attached to the edited record; empty leaves the record without one.
    std::optional<std::string> associated_name;
    std::optional<analytics::Properties> want;
  };
  // The stored profile ID goes p1, p1, p2, p1, p2 from set-up through the four cases, so all but
  // the first are a change. The reported name is the hub profile's own, else the attached
  // profile's, else the property is left out.
  const std::vector<Case> cases = {
      {"same profile", "p1", "hp1", std::nullopt, std::nullopt},
      {"new profile", "p2", "Wide", std::nullopt,
       analytics::Properties{{"new_profile_id", "p2"}, {"new_profile_name", "Wide"}}},
      {"nameless: the profile's name", "p1", "", "Main stream",
       analytics::Properties{{"new_profile_id", "p1"}, {"new_profile_name", "Main stream"}}},
      {"no name at all", "p2", "", std::nullopt, analytics::Properties{{"new_profile_id", "p2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::HubProfile edit = MakeHubProfile("hp1", "hc1", c.profile_id);
    edit.Name = c.hub_profile_name;
    // The name is set on the argument only and not put in the store, so the fallback is tested on
    // the record the caller passes.
    if (c.associated_name) {
      edit.Profile = MakeProfile(c.profile_id, "c1");
      edit.Profile->Name = *c.associated_name;
    }
    size_t before = analytics_->Events().size();
    auto updated = hub_profile_service_->UpdateHubProfile(ctx_, edit);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(Stored<models::HubProfile>("hp1").ProfileID, c.profile_id);
    auto events = analytics_->Events();
    if (c.want) {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().event, "device_profile_updated");
      EXPECT_EQ(events.back().properties, *c.want);
    } else {
      EXPECT_EQ(events.size(), before);
    }
  }
}

// Tries both an empty ID and an ID without a row. Hub channels and profiles reject an empty ID
// with a message of their own, whereas a hub profile without one is reported as not found.
TEST_F(EntityServicesTest, UpdatesOfUnknownRecordsChangeNothing) {
  const std::string before = Dump();
  models::HubChannel hub_channel = MakeHubChannel("", "c1");
  auto hc = hub_channel_service_->UpdateHubChannel(ctx_, hub_channel);
  ASSERT_FALSE(hc);
  EXPECT_EQ(hc.error().message(), "hub channel ID is required for updates");
  hub_channel.ID = "nope";
  EXPECT_TRUE(errors::Is(hub_channel_service_->UpdateHubChannel(ctx_, hub_channel),
                         models::ErrRecordNotFound));

  EXPECT_TRUE(
      errors::Is(hub_profile_service_->UpdateHubProfile(ctx_, MakeHubProfile("", "hc1", "p2")),
                 models::ErrRecordNotFound));
  EXPECT_TRUE(errors::Is(channel_service_->UpdateChannel(ctx_, MakeChannel("nope", "d1")),
                         models::ErrRecordNotFound));
  EXPECT_TRUE(errors::Is(profile_service_->UpdateProfile(ctx_, MakeProfile("nope", "c1")),
                         models::ErrRecordNotFound));
  auto profile = profile_service_->UpdateProfile(ctx_, MakeProfile("", "c1"));
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message(), "profile ID is required for updates");

  // The rejected hub profile edit asked for p2 in place of p1, so an empty sink also shows that
  // usage events are not sent for a failed write.
  EXPECT_EQ(Dump(), before);
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_THAT(analytics_->Events(), IsEmpty());
}

TEST_F(EntityServicesTest, ChannelAndProfileEditsKeepTheStoredTimes) {
  // Lies 60 seconds before the store's start time and is written by direct SQL, so an update that
  // stamped the current time would show up as a difference.
  const auto modified =
      models::Timestamp::FromUnix(repositories::store_testing::kStartSeconds - 60, 0);
  ASSERT_TRUE(H().Exec(
      database::Sql::Trusted("UPDATE channels SET modified_at = ? WHERE id = 'c1'"), {modified}));
  ASSERT_TRUE(H().Exec(
      database::Sql::Trusted("UPDATE profiles SET modified_at = ? WHERE id = 'p1'"), {modified}));
  const models::Timestamp created = Stored<models::Channel>("c1").CreatedAt;

  models::Channel channel = MakeChannel("c1", "d1");
  channel.Name = "Front";
  auto updated = channel_service_->UpdateChannel(ctx_, channel);
  ASSERT_TRUE(updated) << updated.error();
  models::Channel row = Stored<models::Channel>("c1");
  EXPECT_EQ(row.Name, "Front");
  EXPECT_EQ(row.ModifiedAt, modified);
  EXPECT_EQ(row.CreatedAt, created);

  models::Profile profile = MakeProfile("p1", "c1", 800, 600);
  ASSERT_TRUE(profile_service_->UpdateProfile(ctx_, profile));
  EXPECT_EQ(Stored<models::Profile>("p1").Width, 800);
  EXPECT_EQ(Stored<models::Profile>("p1").ModifiedAt, modified);
  for (const auto& e : Events()) EXPECT_EQ(e.Origin, session::OriginUser) << e.ObjectID;
}

// Each delete is followed by a read of the same record, and with p2 deleted the list holds only
// p1. Hub profile, hub channel and channel go in that order, children before parents.
TEST_F(EntityServicesTest, ReadsSkipDeletedRecords) {
  ASSERT_TRUE(profile_service_->DeleteProfile(ctx_, "p2"));
  EXPECT_TRUE(errors::Is(profile_service_->GetProfile(ctx_, "p2"), models::ErrRecordNotFound));
  auto profiles = profile_service_->GetProfiles(ctx_);
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->size(), 1u);

  ASSERT_TRUE(hub_profile_service_->DeleteHubProfile(ctx_, "hp1"));
  EXPECT_TRUE(
      errors::Is(hub_profile_service_->GetHubProfile(ctx_, "hp1"), models::ErrRecordNotFound));
  ASSERT_TRUE(hub_channel_service_->DeleteHubChannel(ctx_, "hc1"));
  EXPECT_TRUE(
      errors::Is(hub_channel_service_->GetHubChannel(ctx_, "hc1"), models::ErrRecordNotFound));
  ASSERT_TRUE(channel_service_->DeleteChannel(ctx_, "c1"));
  EXPECT_TRUE(errors::Is(channel_service_->GetChannel(ctx_, "c1"), models::ErrRecordNotFound));
  for (const auto& e : Events()) EXPECT_EQ(e.Origin, session::OriginUser) << e.ObjectID;
}

}  // namespace
}  // namespace tamblo::services
