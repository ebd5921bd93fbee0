/*
 * Drives the device service against a real SQL store and checks four things after a call: the
 * rows, the change events, the usage events and the error. The fixture seeds one hub; a test then
 * either hands the service a new camera or seeds rows with known IDs, so that it can name the row
 * it expects to change or wants to block. Failures are forced inside the database by a trigger
 * that refuses one kind of statement, and a dump of the store from before the call is compared
 * with one from after it to prove the rollback.
 */
#include "hub/services/device_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/random.h"
#include "hub/models/errors.h"
#include "hub/services/services_test_util.h"

namespace tamblo::services {
namespace {

using repositories::entity_testing::MakeChannel;
using repositories::entity_testing::MakeDevice;
using repositories::entity_testing::MakeHubChannel;
using repositories::entity_testing::MakeHubProfile;
using repositories::entity_testing::MakeProfile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Holds the hub and the two kinds of camera the tests start from: NewCamera has no IDs and goes
// through the service, while PutStoredCamera writes rows with fixed IDs past it.
class DeviceServiceTest : public services_testing::ServicesStoreTest {
 protected:
  void SetUp() override {
    ServicesStoreTest::SetUp();
    models::Hub hub;
    hub.ID = "inst-1";
    hub.Name = "Home";
    // Keeps the stored record, which the creation tests pass on as the hub to add to.
    // PutStoredCamera refers to the same row by its literal ID inst-1, so the two must stay in
    // step.
    hub_ = Put(hub);
  }

  // A new camera as the ONVIF reader hands it over: two channels, the first with two profiles.
  static models::Device NewCamera() {
    models::Device device;
    device.Name = "Garage";
    device.URL = "http://192.0.2.7:80";
    device.DeviceType = "onvif";
    device.Manufacturer = "Acme";
    device.Model = "X1";
    device.Password = "secret";
    models::Channel main;
    main.Name = "Main";
    // Empty IDs leave it to the service to give each record one. The larger profile also comes
    // first, and it is the one the hub is expected to serve for this channel.
    main.Profiles = {MakeProfile("", "", 1920, 1080), MakeProfile("", "", 640, 360)};
    main.Profiles[0].Name = "hd";
    main.Profiles[1].Name = "sd";
    models::Channel sub;
    sub.Name = "Sub";
    sub.Profiles = {MakeProfile("", "", 640, 360)};
    sub.Profiles[0].Name = "sub";
    device.Channels = {main, sub};
    return device;
  }

  // Stored rows: device d1 with channels c1 (profiles p1, p2) and c2 (profile p3), on the hub
  // with hub channels hc1 (hub profile hp1) for c1 and hc2 (hp2) for c2.
  void PutStoredCamera(bool second_channel_on_hub = true) {
    // Parents go in before children, so each row refers to one that is already there. The IDs pair
    // up by branch: c1 leads to hc1 and hp1, which serves p1, while p2 has no hub profile; c2
    // leads to hc2 and hp2, which serves p3.
    Put(MakeDevice("d1"));
    // A failed ASSERT returns from this helper but not from the test that called it, and it
    // compiles here because the helper returns void.
    ASSERT_TRUE(database::InsertJoinRow(H(), models::HubDevice{"inst-1", "d1"}));
    Put(MakeChannel("c1", "d1"));
    Put(MakeChannel("c2", "d1"));
    Put(MakeProfile("p1", "c1"));
    Put(MakeProfile("p2", "c1"));
    Put(MakeProfile("p3", "c2"));
    Put(MakeHubChannel("hc1", "c1", "inst-1"));
    Put(MakeHubProfile("hp1", "hc1", "p1"));
    // With false, c2 and its profile p3 still exist but have no hub rows, which is the state of a
    // channel the hub does not serve.
    if (second_channel_on_hub) {
      Put(MakeHubChannel("hc2", "c2", "inst-1"));
      Put(MakeHubProfile("hp2", "hc2", "p3"));
    }
  }

  template <models::Record R>
  bool IsDeleted(const std::string& id) const {
    // Reads the row itself, so it still finds a record after a soft delete, when GetDevice already
    // reports it as not found.
    return Stored<R>(id).Deleted;
  }

  const Context ctx_ = Context::Background();
  models::Hub hub_;
};

// Follows one successful creation through each of its outputs: the returned device, the stored
// rows, the hub's view of them, the change events and the usage events.
TEST_F(DeviceServiceTest, CreateDeviceAndAddToHubStoresTheCameraOnTheHub) {
  auto device = device_service_->CreateDeviceAndAddToHub(ctx_, NewCamera(), hub_);
  ASSERT_TRUE(device) << device.error();
  ASSERT_FALSE(device->ID.empty());
  ASSERT_EQ(device->Channels.size(), 2u);

  // Reads the device back by its new ID, so the checks below rest on what was stored and not on
  // the returned copy.
  auto stored = devices_->GetByID(ctx_, device->ID);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->Password, "secret");
  EXPECT_EQ(stored->Channels.size(), 2u);
  // Two profiles of Main plus one of Sub.
  EXPECT_EQ(Rows<models::Profile>(), 3);

  auto hub = hubs_->GetByID(ctx_, "inst-1");
  ASSERT_TRUE(hub) << hub.error();
  ASSERT_EQ(hub->Devices.size(), 1u);
  std::vector<std::string> names, served;
  for (const auto& hc : hub->HubChannels) {
    names.push_back(hc.Name);
    for (const auto& hp : hc.HubProfiles) served.push_back(hp.Name);
  }
  // A hub channel is named after the device and the channel, joined by a dash. Each channel gets
  // one hub profile, so of Main's two profiles hd is served and sd is stored but not served.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Garage-Main", "Garage-Sub"));
  EXPECT_THAT(served, ::testing::UnorderedElementsAre("hd", "sub"));

  // Every change is a user change, published after the commit.
  auto events = Events();
  // Without this check the loop below would pass on an empty list.
  EXPECT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.Origin, session::OriginUser) << e.ObjectID;

  analytics::Properties common{{"device_name", "Garage"},
                               {"channels_count", 2},
                               {"device_manufacturer", "Acme"},
                               {"device_model", "X1"}};
  auto tracked = analytics_->Events();
  ASSERT_EQ(tracked.size(), 2u);
  // One creation is tracked twice with the same properties apart from the origin, and the order is
  // part of the check: existing first, then discovery.
  for (size_t i = 0; i < 2; ++i) {
    analytics::Properties want = common;
    want["origin"] = i == 0 ? "existing" : "discovery";
    EXPECT_EQ(tracked[i].event, "device_added");
    EXPECT_EQ(tracked[i].properties, want);
  }
}

// Blocks the creation at four different tables in turn. Whatever was written before the refused
// insert has to be gone again, and neither kind of event may have left the service.
TEST_F(DeviceServiceTest, CreateDeviceAndAddToHubThatFailsLeavesNothing) {
  struct Case {
    std::string name;
    std::string when;
  };
  const std::vector<Case> cases = {
      {"device insert", "INSERT ON devices"},
      {"hub link", "INSERT ON hub_devices"},
      {"hub channel insert", "INSERT ON hub_channels"},
      {"hub profile insert", "INSERT ON hub_profiles"},
  };
  // Taken once for all cases. That works because each case must leave the store exactly as it
  // found it; a case that left a row behind would make the later ones fail too.
  const std::string before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installs a trigger named refuse that makes the matching statement fail with "refused by
    // test", the text looked for in the returned error.
    Refuse("refuse", c.when);
    auto device = device_service_->CreateDeviceAndAddToHub(ctx_, NewCamera(), hub_);
    ASSERT_FALSE(device);
    EXPECT_THAT(device.error().message(), HasSubstr("refused by test"));
    EXPECT_EQ(Dump(), before);
    EXPECT_THAT(Events(), IsEmpty());
    EXPECT_THAT(analytics_->Events(), IsEmpty());
    // Each case reuses the trigger name, and a trigger left in place would also stop the next case
    // at the wrong table.
    ASSERT_TRUE(H().Exec(database::Sql::Trusted("DROP TRIGGER refuse")));
  }
}

TEST_F(DeviceServiceTest, CreationKeepsAGivenUUIDAndRefusesAnyOtherGivenID) {
  struct Case {
    std::string name;
    std::string id;
    bool stored;  // false: refused, nothing written
  };
  // Each record a creation inserts may carry a given ID: the device, a channel, a profile.
  enum class Where { kDevice, kChannel, kProfile };
  // Runs the eleven cases for three places an ID can stand in and for both ways of creating a
  // device, 66 creations in all.
  for (Where where : {Where::kDevice, Where::kChannel, Where::kProfile}) {
    for (bool on_hub : {true, false}) {
      // Fresh UUIDs for each combination, since accepted devices stay in the store and a repeated
      // ID would clash with an earlier row. The upper-case case uses a second UUID for the same
      // reason.
      const std::string uuid = random::NewUUID();
      std::string upper = random::NewUUID();
      // The cast to unsigned char is needed because toupper is undefined for negative char values.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // A UUID has 36 characters with dashes at positions 8, 13, 18 and 23. The "not hex",
      // "braces" and "slash" values keep the length of 36, so a length check alone would let them
      // through. The "no dashes" value drops the first two dashes and keeps the last two, which
      // makes 34 characters.
      const std::vector<Case> cases = {
          {"lower-case UUID", uuid, true},
          {"upper-case UUID", upper, true},
          {"none: one is given", "", true},
          {"query", "victim?x", false},
          {"path", "../x", false},
          {"too long", uuid + "0", false},
          {"too short", uuid.substr(1), false},
          {"no dashes", uuid.substr(0, 8) + uuid.substr(9, 4) + uuid.substr(14), false},
          {"not hex", uuid.substr(0, 35) + "g", false},
          {"braces", "{" + uuid.substr(1, 34) + "}", false},
          {"slash in place of a dash", uuid.substr(0, 8) + "/" + uuid.substr(9), false},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(
            fmt::format("{} on record {}, on hub {}", c.name, static_cast<int>(where), on_hub));
        models::Device device = NewCamera();
        if (where == Where::kDevice) device.ID = c.id;
        if (where == Where::kChannel) device.Channels[0].ID = c.id;
        if (where == Where::kProfile) device.Channels[0].Profiles[0].ID = c.id;
        // Taken anew for each case, because the accepted cases before it have added rows.
        const std::string before = Dump();

        auto created = on_hub ? device_service_->CreateDeviceAndAddToHub(ctx_, device, hub_)
                              : device_service_->CreateDevice(ctx_, device);
        if (!c.stored) {
          ASSERT_FALSE(created) << "stored as " << created->ID;
          EXPECT_TRUE(errors::Is(created.error(), ErrInvalidRecordID)) << created.error();
          EXPECT_EQ(Dump(), before);
          continue;
        }
        ASSERT_TRUE(created) << created.error();
        // Picks the ID from the same place where the case put it, so a given ID is compared with
        // that of the very record that carried it.
        const std::string& id = where == Where::kDevice    ? created->ID
                                : where == Where::kChannel ? created->Channels[0].ID
                                                           : created->Channels[0].Profiles[0].ID;
        if (c.id.empty()) {
          EXPECT_EQ(id.size(), 36u) << id;
        } else {
          // The ID is kept letter for letter, so an upper-case UUID must not come back in lower
          // case.
          EXPECT_EQ(id, c.id);
        }
      }
    }
  }
}

// A stream address the hub could never pull is refused before anything is stored; an ONVIF
// camera's own http address is no stream address.
TEST_F(DeviceServiceTest, CreateAndUpdateRefuseStreamURLsTheHubCannotPull) {
  // Puts the same address on the device and on its single profile. The expected errors name the
  // device, so its own address is checked before those of its profiles.
  auto stream_camera = [](std::string url) {
    models::Device device;
    device.Name = "Door";
    device.URL = url;
    device.DeviceType = "stream";
    models::Channel channel;
    channel.Name = "Channel 1";
    channel.Profiles = {MakeProfile("", "")};
    channel.Profiles[0].Name = "Profile 1";
    channel.Profiles[0].URL = std::move(url);
    device.Channels = {channel};
    return device;
  };
  models::Device onvif_http_profile = NewCamera();
  // The device's own http address is accepted for an onvif camera, which leaves this profile as
  // the sole fault. It sits in the second channel, so the check has to go past the first one.
  onvif_http_profile.Channels[1].Profiles[0].URL = "http://192.0.2.7/snapshot.jpg";
  struct Case {
    std::string name;
    models::Device device;
    std::string want;
  };
  // The file address has both a wrong scheme and no host, and the error names the scheme, so that
  // is checked first. The "no host" case has a valid scheme to reach the host check.
  const std::vector<Case> cases = {
      {"http stream camera", stream_camera("http://192.0.2.7/live"),
       "invalid stream URL of device Door: unsupported URL scheme: http (only rtsp and rtsps are "
       "supported)"},
      {"file stream camera", stream_camera("file:///video.mp4"),
       "invalid stream URL of device Door: unsupported URL scheme: file (only rtsp and rtsps are "
       "supported)"},
      {"no host", stream_camera("rtsp:///live"),
       "invalid stream URL of device Door: URL must have a host"},
      {"ONVIF profile over http", onvif_http_profile,
       "invalid stream URL of profile sub: unsupported URL scheme: http (only rtsp and rtsps are "
       "supported)"},
  };
  const std::string before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = device_service_->CreateDeviceAndAddToHub(ctx_, c.device, hub_);
    ASSERT_FALSE(added);
    EXPECT_TRUE(errors::Is(added.error(), ErrInvalidStreamURL));
    EXPECT_EQ(added.error().message(), c.want);
    auto created = device_service_->CreateDevice(ctx_, c.device);
    ASSERT_FALSE(created);
    EXPECT_TRUE(errors::Is(created.error(), ErrInvalidStreamURL));
    EXPECT_EQ(Dump(), before);
    EXPECT_THAT(Events(), IsEmpty());
  }

  // An update may not turn a stream camera's address into one the hub cannot pull either.
  auto stored = device_service_->CreateDevice(ctx_, stream_camera("rtsp://192.0.2.7/live"));
  ASSERT_TRUE(stored) << stored.error();
  models::Device edit = *stored;
  // Changes the device's address alone; the profile in the copy keeps its rtsp address, so the
  // refusal must come from the device.
  edit.URL = "http://192.0.2.7/live";
  auto updated = device_service_->UpdateDevice(ctx_, edit);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(errors::Is(updated.error(), ErrInvalidStreamURL));
  EXPECT_EQ(Stored<models::Device>(stored->ID).URL, "rtsp://192.0.2.7/live");
  // The same edit passes once the address is a stream source, which shows that nothing else in it
  // caused the refusal.
  edit.URL = "rtsps://192.0.2.7:322/live";
  EXPECT_TRUE(device_service_->UpdateDevice(ctx_, edit));
}

TEST_F(DeviceServiceTest, DeleteDeviceSoftDeletesEverythingTheHubMadeForIt) {
  PutStoredCamera();
  ASSERT_TRUE(device_service_->DeleteDevice(ctx_, "d1"));
  EXPECT_TRUE(IsDeleted<models::Device>("d1"));
  for (const char* id : {"c1", "c2"}) EXPECT_TRUE(IsDeleted<models::Channel>(id)) << id;
  for (const char* id : {"p1", "p2", "p3"}) EXPECT_TRUE(IsDeleted<models::Profile>(id)) << id;
  for (const char* id : {"hc1", "hc2"}) EXPECT_TRUE(IsDeleted<models::HubChannel>(id)) << id;
  for (const char* id : {"hp1", "hp2"}) EXPECT_TRUE(IsDeleted<models::HubProfile>(id)) << id;
  for (const auto& e : Events()) EXPECT_EQ(e.Origin, session::OriginUser) << e.ObjectID;
  auto tracked = analytics_->Events();
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0].event, "device_removed");
  // The seeded device has its ID as its name, hence d1 twice.
  EXPECT_EQ(tracked[0].properties,
            (analytics::Properties{{"device_id", "d1"}, {"device_name", "d1"}}));

  // Gone for the readers; a second delete finds nothing.
  EXPECT_TRUE(errors::Is(device_service_->GetDevice(ctx_, "d1"), models::ErrRecordNotFound));
  EXPECT_TRUE(errors::Is(device_service_->DeleteDevice(ctx_, "d1"), models::ErrRecordNotFound));
}

// A channel without a hub channel is a normal state: the missing hub rows must not fail the
// deletion, and the channel and its profile are still deleted.
TEST_F(DeviceServiceTest, DeleteDevicePassesOverChannelsTheHubDoesNotServe) {
  PutStoredCamera(/*second_channel_on_hub=*/false);
  ASSERT_TRUE(device_service_->DeleteDevice(ctx_, "d1"));
  EXPECT_TRUE(IsDeleted<models::Device>("d1"));
  EXPECT_TRUE(IsDeleted<models::Channel>("c2"));
  EXPECT_TRUE(IsDeleted<models::Profile>("p3"));
  EXPECT_TRUE(IsDeleted<models::HubChannel>("hc1"));
}

TEST_F(DeviceServiceTest, DeleteDeviceThatFailsDeletesNothing) {
  struct Case {
    std::string name;
    std::string table;
    std::string id;
    std::string want;  // the error text before the cause
  };
  // Each refused row belongs to c2, so rows of c1 may already be marked as deleted when the
  // refusal comes, and the rollback has to restore them.
  const std::vector<Case> cases = {
      {"hub profile", "hub_profiles", "hp2", "device_service: Failed to delete hub profile hp2: "},
      {"hub channel", "hub_channels", "hc2", "device_service: Failed to delete hub channel hc2: "},
      {"profile", "profiles", "p3", "device_service: Failed to delete profile p3: "},
      {"channel", "channels", "c2", "device_service: Failed to delete channel c2: "},
  };
  PutStoredCamera();
  const std::string before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A soft delete is an UPDATE that sets deleted to 1, so the trigger watches for that and for
    // the one ID; updates of other rows go through.
    Refuse("refuse", "UPDATE ON " + c.table, "NEW.deleted = 1 AND OLD.id = '" + c.id + "'");
    Status st = device_service_->DeleteDevice(ctx_, "d1");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.want));
    EXPECT_THAT(st.error().message(), HasSubstr("refused by test"));
    // The cause is only told, not wrapped.
    EXPECT_THAT(st.error().causes(), IsEmpty());
    EXPECT_EQ(Dump(), before);
    EXPECT_THAT(Events(), IsEmpty());
    EXPECT_THAT(analytics_->Events(), IsEmpty());
    ASSERT_TRUE(H().Exec(database::Sql::Trusted("DROP TRIGGER refuse")));
  }
}

// An absent and an empty password both mean "keep the stored one", so an edit that carries no
// password does not wipe it.
TEST_F(DeviceServiceTest, UpdateDeviceKeepsTheStoredPasswordUnlessANewOneIsGiven) {
  struct Case {
    std::string name;
    std::optional<std::string> password;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "old-secret"},
      {"empty", "", "old-secret"},
      {"new", "new-secret", "new-secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Device stored = MakeDevice("d1");
    stored.Password = "old-secret";
    // An hour before the test's start time, so that a time stamped during the update could not be
    // mistaken for the stored one.
    stored.ModifiedAt =
        models::Timestamp::FromUnix(repositories::store_testing::kStartSeconds - 3600, 0);
    // Removes the row for good, unlike a soft delete, so that the next case can insert d1 again.
    ASSERT_TRUE(H().Exec(database::Sql::Trusted("DELETE FROM devices")));
    Put(stored);

    models::Device edit = MakeDevice("d1");
    edit.Name = "Renamed";
    edit.Password = c.password;
    auto updated = device_service_->UpdateDevice(ctx_, edit);
    ASSERT_TRUE(updated) << updated.error();
    models::Device row = Stored<models::Device>("d1");
    EXPECT_EQ(row.Name, "Renamed");
    EXPECT_EQ(row.Password, c.want);
    EXPECT_EQ(row.ModifiedAt, stored.ModifiedAt);  // the edit carried none
    auto events = Events();
    // Exactly one event for each case: the count leaves out the seeding above and the events of
    // earlier cases.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Origin, session::OriginUser);
  }
}

TEST_F(DeviceServiceTest, UpdateDeviceErrors) {
  // This device has no password, so the update first loads the stored one and fails there. The
  // cause is wrapped, which is why the sentinel still matches below.
  models::Device unknown = MakeDevice("nope");
  auto updated = device_service_->UpdateDevice(ctx_, unknown);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(),
            "device_service: loading device nope to preserve password: record not found");
  EXPECT_TRUE(errors::Is(updated.error(), models::ErrRecordNotFound));

  // With a password there is nothing to load, so the same unknown ID now fails at the write, which
  // matches no row.
  unknown.Password = "x";
  EXPECT_TRUE(errors::Is(device_service_->UpdateDevice(ctx_, unknown), models::ErrRecordNotFound));

  models::Device no_id = MakeDevice("");
  updated = device_service_->UpdateDevice(ctx_, no_id);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "device ID is required for updates");
  // An update does not fall back to inserting the device when it has no ID or no matching row.
  EXPECT_EQ(Rows<models::Device>(), 0);
}

}  // namespace
}  // namespace tamblo::services
