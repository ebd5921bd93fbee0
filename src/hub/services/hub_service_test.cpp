/*
 * Exercises the hub service through its public interface against the fixture's store, then
 * compares the stored rows, change events, log lines and analytics calls with what each operation
 * promises. Helpers put hubs and devices into the store directly, so the recorded changes come
 * from the service call under test. Table-driven tests reuse one store across their cases, either
 * emptying tables or numbering devices to keep the cases apart. Failures are provoked by having
 * the store refuse a chosen statement, which shows what is rolled back and what is merely logged.
 */
#include "hub/services/hub_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "hub/models/errors.h"
#include "hub/services/services_test_util.h"
#include "testing/log_capture.h"

namespace tamblo::services {
namespace {

using repositories::entity_testing::Event;
using repositories::entity_testing::IDs;
using repositories::entity_testing::MakeChannel;
using repositories::entity_testing::MakeDevice;
using repositories::entity_testing::MakeProfile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds hub and device setup to the shared store fixture, which supplies the service, the
// repositories and the recording analytics sink.
class HubServiceTest : public services_testing::ServicesStoreTest {
 protected:
  models::Hub PutHub(const std::string& id, const std::string& name) {
    models::Hub hub;
    hub.ID = id;
    hub.Name = name;
    // The order and role are filled in so that a rename which rebuilt the record, instead of
    // editing it, would visibly lose them.
    hub.HubChannelOrder = "hc-b,hc-a";
    hub.Role = "owner";
    return Put(hub);
  }

  // A stored device with the channels and profiles given, loaded back as the API loads it.
  models::Device PutDevice(const std::string& id, const std::string& name,
                           const std::vector<models::Channel>& channels,
                           const std::vector<models::Profile>& profiles) {
    models::Device device = MakeDevice(id);
    device.Name = name;
    Put(device);
    for (const auto& c : channels) Put(c);
    for (const auto& p : profiles) Put(p);
    // AddDeviceToHub walks device.Channels and each channel's Profiles; the device built above has
    // not been given those rows, so it is read back with them attached.
    auto loaded = devices_->GetByID(Context::Background(), id);
    EXPECT_TRUE(loaded) << loaded.error();
    // EXPECT_TRUE does not stop the test, so a failed load falls back to the bare device rather
    // than dereferencing an error.
    return loaded ? *loaded : device;
  }

  // A plain background context with no unit of work to join, so each write has to open its own.
  const Context ctx_ = Context::Background();
};

// A missing current hub must come back as success with an empty value, whichever of the two
// records is absent.
TEST_F(HubServiceTest, CurrentHubIsTheHubOfTheInstallation) {
  // hub_deleted matters only when hub_id is set, since there is otherwise no row to mark.
  struct Case {
    std::string name;
    bool installed;
    std::optional<std::string> hub_id;  // hub stored
    bool hub_deleted;
    bool want_hub;
  };
  const std::vector<Case> cases = {
      {"no installation", false, "inst-1", false, false},
      {"installation without hub", true, std::nullopt, false, false},
      {"only another hub", true, "other", false, false},
      {"hub of the installation", true, "inst-1", false, true},
      {"hub of the installation deleted", true, "inst-1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so an installation or hub left by the previous case would change
    // the outcome; both tables are emptied first.
    ASSERT_TRUE(H().Exec(database::Sql::Trusted("DELETE FROM installations")));
    ASSERT_TRUE(H().Exec(database::Sql::Trusted("DELETE FROM hubs")));
    if (c.installed) Install("inst-1");
    if (c.hub_id) {
      PutHub(*c.hub_id, "Home");
      if (c.hub_deleted) MarkDeleted<models::Hub>(*c.hub_id);
    }
    auto hub = hub_service_->GetCurrentHub(ctx_);
    // Checked before the value because every case, including those that want no hub, must end
    // without an error.
    ASSERT_TRUE(hub) << hub.error();
    ASSERT_EQ(hub->has_value(), c.want_hub);
    if (c.want_hub) {
      EXPECT_EQ((*hub)->ID, "inst-1");
    }
  }
}

// The refusal comes before the unit of work starts, so neither a row, a change event nor a usage
// event may appear.
TEST_F(HubServiceTest, CreateHubNeedsAnInstallation) {
  auto hub = hub_service_->CreateHub(ctx_, "Home");
  ASSERT_FALSE(hub);
  EXPECT_TRUE(errors::Is(hub.error(), ErrNoInstallation));
  EXPECT_EQ(hub.error().message(), "no installation found - cannot create hub");
  EXPECT_EQ(Rows<models::Hub>(), 0);
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_THAT(analytics_->Events(), IsEmpty());
}

// Two calls with different names cover both branches of CreateHub: the first finds no record and
// inserts, the second finds the row and changes its name.
TEST_F(HubServiceTest, CreateHubMakesTheCurrentHubThenRenamesIt) {
  Install("inst-1");
  auto hub = hub_service_->CreateHub(ctx_, "Home");
  ASSERT_TRUE(hub) << hub.error();
  EXPECT_EQ(hub->ID, "inst-1");
  EXPECT_EQ(hub->Name, "Home");
  EXPECT_THAT(Events(),
              ElementsAre(Event("inst-1", models::ObjectTypeHub, session::OperationCreate)));
  auto config = configs_->GetConfig(ctx_);
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->IsOnboardingCompleted);

  auto events = analytics_->Events();
  // The onboarding event arises while the settings are saved inside the unit of work; CreateHub
  // tracks its own event only after that work has succeeded, hence this order.
  ASSERT_THAT(analytics_->Names(), ElementsAre("onboarding_completed", "hub_created"));
  EXPECT_EQ(events[1].properties.at("hub_id"), "inst-1");
  EXPECT_EQ(events[1].properties.at("hub_name"), "Home");
  // The date varies from run to run, so only its format is checked, by parsing it.
  auto date = text::ParseRFC3339(events[1].properties.at("date").get<std::string>());
  EXPECT_TRUE(date) << events[1].properties.at("date");
  EXPECT_EQ(analytics_->Supers().at("hub_id"), "inst-1");
  EXPECT_EQ(analytics_->UserProperties().back(),
            (analytics::Properties{{"hub_id", "inst-1"}, {"hub_name", "Home"}}));

  // The hub has since been arranged; a second create renames it and keeps the rest.
  ASSERT_TRUE(H().Exec(database::Sql::Trusted(
      "UPDATE hubs SET hub_channel_order = 'a,b', role = 'owner' WHERE id = 'inst-1'")));
  auto renamed = hub_service_->CreateHub(ctx_, "Cabin");
  ASSERT_TRUE(renamed) << renamed.error();
  // Read from the store, not from the returned hub, to prove that the preserved fields are what
  // was actually written.
  models::Hub stored = Stored<models::Hub>("inst-1");
  EXPECT_EQ(stored.Name, "Cabin");
  EXPECT_EQ(stored.HubChannelOrder, "a,b");
  EXPECT_EQ(stored.Role, "owner");
  EXPECT_EQ(Rows<models::Hub>(), 1);
  // Only the update is listed although the creation happened in the same test: Events() yields
  // what was recorded since it was last read. The analytics names below accumulate instead, so the
  // first two appear again.
  EXPECT_THAT(Events(),
              ElementsAre(Event("inst-1", models::ObjectTypeHub, session::OperationUpdate)));
  // Onboarding was done already: only the hub event comes again.
  EXPECT_THAT(analytics_->Names(),
              ElementsAre("onboarding_completed", "hub_created", "hub_created"));
}

// The settings update is refused while the hub write is allowed, which separates the optional step
// from the essential one within a single unit of work.
TEST_F(HubServiceTest, CreateHubStillSucceedsWhenTheSettingsCannotBeSaved) {
  Install("inst-1");
  ASSERT_TRUE(configs_->GetConfig(ctx_));  // the settings row exists
  Refuse("no_settings", "UPDATE ON configs");
  testing::LogCapture logs;
  auto hub = hub_service_->CreateHub(ctx_, "Home");
  ASSERT_TRUE(hub) << hub.error();
  EXPECT_TRUE(logs.HasSubstring("hub_service", "Failed to update app config: ")) << logs.Dump();
  // The hub row must survive the refused statement: the error was logged and not returned, so the
  // unit of work still committed.
  EXPECT_EQ(Stored<models::Hub>("inst-1").Name, "Home");
}

// The request carries the ID of a different stored hub, so a service that trusted request.ID would
// rename the wrong row.
TEST_F(HubServiceTest, UpdateHubRenamesOnlyTheCurrentHub) {
  PutHub("other", "Other");
  models::Hub request;
  request.ID = "other";
  request.Name = "Renamed";

  // Without an installation, and with one whose hub does not exist: nothing is renamed.
  for (bool installed : {false, true}) {
    // The first pass has no installation and the second has one without a hub. GetCurrentHub
    // answers both with an empty value, so UpdateHub reports the same error for each.
    SCOPED_TRACE(installed);
    if (installed) Install("inst-1");
    auto updated = hub_service_->UpdateHub(ctx_, request);
    ASSERT_FALSE(updated);
    EXPECT_TRUE(errors::Is(updated.error(), ErrNoCurrentHub)) << updated.error();
    EXPECT_EQ(Stored<models::Hub>("other").Name, "Other");
    EXPECT_THAT(Events(), IsEmpty());
    EXPECT_THAT(analytics_->Events(), IsEmpty());
  }

  // With the hub of the installation in place, the very same request now succeeds.
  PutHub("inst-1", "Home");
  auto updated = hub_service_->UpdateHub(ctx_, request);
  ASSERT_TRUE(updated) << updated.error();
  // The ID comes from the installation, although the request said "other".
  EXPECT_EQ(updated->ID, "inst-1");
  EXPECT_EQ(updated->Name, "Renamed");
  EXPECT_EQ(Stored<models::Hub>("inst-1").Name, "Renamed");
  EXPECT_EQ(Stored<models::Hub>("inst-1").HubChannelOrder, "hc-b,hc-a");
  EXPECT_EQ(Stored<models::Hub>("other").Name, "Other");
  EXPECT_THAT(Events(),
              ElementsAre(Event("inst-1", models::ObjectTypeHub, session::OperationUpdate)));
  auto events = analytics_->Events();
  // The sink keeps everything since the test began, so a single event also confirms that the two
  // failed attempts reported nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "hub_updated");
  EXPECT_EQ(events[0].properties.at("hub_id"), "inst-1");
  EXPECT_EQ(events[0].properties.at("hub_name"), "Renamed");
  EXPECT_TRUE(events[0].properties.contains("date"));
}

// Covers the naming rule on both sides of its limit of two channels, along with the initial
// switches of a new hub channel and its link to the profile.
TEST_F(HubServiceTest, AddDeviceToHubNamesHubChannelsAfterTheDevice) {
  struct Case {
    std::vector<std::string> channels;
    std::vector<std::string> want_names;
  };
  const std::vector<Case> cases = {
      {{"Main"}, {"Garage"}},
      {{"Main", "Sub"}, {"Garage-Main", "Garage-Sub"}},
  };
  models::Hub hub = PutHub("inst-1", "Home");
  int n = 0;
  for (const Case& c : cases) {
    // Numbered IDs keep the cases apart in the shared store: the first case uses device "d1",
    // channel "d1-Main" and profile "d1-Main-p".
    std::string device_id = "d" + std::to_string(++n);
    std::vector<models::Channel> channels;
    std::vector<models::Profile> profiles;
    for (const std::string& name : c.channels) {
      models::Channel channel = MakeChannel(device_id + "-" + name, device_id);
      channel.Name = name;
      channels.push_back(channel);
      profiles.push_back(MakeProfile(channel.ID + "-p", channel.ID, 1280, 720));
    }
    models::Device device = PutDevice(device_id, "Garage", channels, profiles);
    ASSERT_TRUE(hub_service_->AddDeviceToHub(ctx_, hub, device));

    std::vector<std::string> names;
    for (const models::Channel& channel : channels) {
      // Looked up by channel ID in the order the channels were built, so names lines up with
      // want_names.
      auto hub_channel = hub_channels_->GetByChannelId(ctx_, channel.ID);
      ASSERT_TRUE(hub_channel) << hub_channel.error();
      names.push_back(hub_channel->Name);
      EXPECT_EQ(hub_channel->HubID, "inst-1");
      EXPECT_TRUE(hub_channel->IsDeviceRecordingEnabled);
      EXPECT_TRUE(hub_channel->IsMotionDetectionEnabled);
      EXPECT_TRUE(hub_channel->AllowRemoteAccess);
      EXPECT_EQ(hub_channel->ExternalWorkflowId, "");
      EXPECT_FALSE(hub_channel->IsEventAnalysisNotificationEnabled);
      EXPECT_FALSE(hub_channel->IsMotionDetectionNotificationEnabled);
      ASSERT_EQ(hub_channel->HubProfiles.size(), 1u);
      // One sized profile per channel leaves no choice to make; the hub profile must carry both
      // its ID and its name.
      EXPECT_EQ(hub_channel->HubProfiles[0].ProfileID, channel.ID + "-p");
      EXPECT_EQ(hub_channel->HubProfiles[0].Name, channel.ID + "-p");
      // The service does not fill in this field, so it has to stay unset.
      EXPECT_FALSE(hub_channel->HubProfiles[0].RtspUrl.has_value());
    }
    EXPECT_EQ(names, c.want_names);
  }
  // Every write was a user change.
  for (const auto& e : Events()) EXPECT_EQ(e.Origin, session::OriginUser) << e.ObjectID;
}

// Each case gives one channel a list of profiles and names the position of the one to be served,
// covering size, URL, ties and missing dimensions.
TEST_F(HubServiceTest, AddDeviceToHubServesTheBestProfileOfEachChannel) {
  // An empty width or height stands for an unknown dimension; url tells whether the profile keeps
  // its URL.
  struct P {
    std::optional<int> width, height;
    bool url;
  };
  struct Case {
    std::string name;
    std::vector<P> profiles;
    std::optional<int> want;  // index of the profile served, none: no hub profile
  };
  // In the first case 1920x1080 (2073600) beats 640x360 (230400), and the larger 2560x1440 is out
  // for lack of a URL. In the tie case 1280x720 and 720x1280 both give 921600, so index 1 stays. A
  // width of 1920 without a height has no area and loses to 320x240 (76800).
  const std::vector<Case> cases = {
      {"largest picture with a URL",
       {{1920, 1080, true}, {640, 360, true}, {2560, 1440, false}},
       0},
      {"no sizes: the first with a URL", {{{}, {}, false}, {{}, {}, true}, {{}, {}, true}}, 1},
      {"a sized profile replaces an unsized one", {{{}, {}, true}, {640, 360, true}}, 1},
      {"an unsized profile never replaces a sized one", {{640, 360, true}, {{}, {}, true}}, 0},
      {"equal largest areas: the first",
       {{640, 360, true}, {1280, 720, true}, {720, 1280, true}},
       1},
      {"width without height counts as unsized", {{1920, {}, true}, {320, 240, true}}, 1},
      {"no profile with a URL", {{1920, 1080, false}}, std::nullopt},
  };
  models::Hub hub = PutHub("inst-1", "Home");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string device_id = "d" + std::to_string(++n);
    models::Channel channel = MakeChannel(device_id + "-c", device_id);
    std::vector<models::Profile> profiles;
    for (size_t i = 0; i < c.profiles.size(); ++i) {
      // IDs sort in list order, the order the store hands them back.
      models::Profile p = MakeProfile(channel.ID + "-p" + std::to_string(i), channel.ID,
                                      c.profiles[i].width, c.profiles[i].height);
      // Only the URL is blanked; the size stays, so a large profile without a URL is still there
      // to tempt the selection.
      if (!c.profiles[i].url) p.URL = "";
      profiles.push_back(p);
    }
    models::Device device = PutDevice(device_id, "Cam", {channel}, profiles);
    // A fresh capture per case, started just before the call, keeps an earlier case's warning from
    // satisfying this one.
    testing::LogCapture logs;
    ASSERT_TRUE(hub_service_->AddDeviceToHub(ctx_, hub, device));
    auto hub_channel = hub_channels_->GetByChannelId(ctx_, channel.ID);
    ASSERT_TRUE(hub_channel) << hub_channel.error();
    if (c.want) {
      ASSERT_EQ(hub_channel->HubProfiles.size(), 1u);
      EXPECT_EQ(hub_channel->HubProfiles[0].ProfileID, profiles[*c.want].ID);
    } else {
      // The hub channel was found above, so a channel without a usable profile is still added to
      // the hub and lacks only its hub profile.
      EXPECT_THAT(hub_channel->HubProfiles, IsEmpty());
      EXPECT_TRUE(logs.Has("hub_service", "No valid profile found for channel " + channel.ID +
                                              ", skipping hub profile creation"))
          << logs.Dump();
    }
  }
}

// The property maps are compared whole, so an extra or an empty property would fail the test as
// surely as a missing one.
TEST_F(HubServiceTest, AddDeviceToHubReportsTheDevice) {
  models::Hub hub = PutHub("inst-1", "Home");
  // This channel has no profiles, which shows that a skipped hub profile does not hold back the
  // usage event.
  models::Device plain = PutDevice("d1", "Porch", {MakeChannel("c1", "d1")}, {});
  ASSERT_TRUE(hub_service_->AddDeviceToHub(ctx_, hub, plain));

  models::Device branded = MakeDevice("d2");
  branded.Name = "Yard";
  branded.Manufacturer = "Acme";
  // An empty model must be left out of the reported properties, while the manufacturer set above
  // must appear.
  branded.Model = "";
  Put(branded);
  Put(MakeChannel("c2", "d2"));
  Put(MakeChannel("c3", "d2"));
  auto loaded = devices_->GetByID(ctx_, "d2");
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(hub_service_->AddDeviceToHub(ctx_, hub, *loaded));

  auto events = analytics_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "device_added");
  EXPECT_EQ(events[0].properties,
            (analytics::Properties{
                {"origin", "existing"}, {"device_name", "Porch"}, {"channels_count", 1}}));
  EXPECT_EQ(events[1].properties, (analytics::Properties{{"origin", "existing"},
                                                         {"device_name", "Yard"},
                                                         {"channels_count", 2},
                                                         {"device_manufacturer", "Acme"}}));
  // Both calls were given the same hub object, which gains a device each time.
  EXPECT_EQ(hub.Devices.size(), 2u);
}

// Failing at the last write leaves the most to undo: the device link, the first channel's two
// records and the second hub channel all come before it.
TEST_F(HubServiceTest, AddDeviceToHubThatFailsWritesNothing) {
  models::Hub hub = PutHub("inst-1", "Home");
  models::Device device =
      PutDevice("d1", "Porch", {MakeChannel("c1", "d1"), MakeChannel("c2", "d1")},
                {MakeProfile("p1", "c1"), MakeProfile("p2", "c2")});
  // Taken after the setup, so any difference later can come only from the call under test.
  const std::string before = Dump();
  // The first channel goes through; the second channel's hub profile is refused.
  Refuse("no_second_profile", "INSERT ON hub_profiles", "NEW.profile_id = 'p2'");
  Status st = hub_service_->AddDeviceToHub(ctx_, hub, device);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("refused by test"));
  EXPECT_EQ(Dump(), before);
  EXPECT_THAT(Events(), IsEmpty());
  // The error returns before the post-commit callback is registered, so there is no event to send.
  EXPECT_THAT(analytics_->Events(), IsEmpty());
}

// One deleted and one live hub check both reads: the list leaves the deleted hub out, and asking
// for it by ID gives the same error as an unknown ID.
TEST_F(HubServiceTest, GetHubAndGetHubsSkipDeletedHubs) {
  PutHub("h1", "One");
  PutHub("h2", "Two");
  MarkDeleted<models::Hub>("h2");
  auto hubs = hub_service_->GetHubs(ctx_);
  ASSERT_TRUE(hubs) << hubs.error();
  EXPECT_THAT(IDs(*hubs), ElementsAre("h1"));
  EXPECT_TRUE(hub_service_->GetHub(ctx_, "h1"));
  EXPECT_TRUE(errors::Is(hub_service_->GetHub(ctx_, "h2"), models::ErrRecordNotFound));
}

}  // namespace
}  // namespace tamblo::services
