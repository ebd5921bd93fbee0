/*
 * Checks the hub repository on one small graph in which each level has a live and a soft-deleted
 * record, so a read that filters the wrong level shows up as a missing or extra ID. Two tests
 * cover the filtered reads, one the reads that include deleted rows, and two the writes, with the
 * stored rows and the published events. Each test starts from the graph that SetUp builds.
 */
#include "hub/repositories/hub_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "hub/repositories/entity_test_util.h"

namespace tamblo::repositories {
namespace {

using entity_testing::ByID;
using entity_testing::Event;
using entity_testing::IDs;
using entity_testing::MakeChannel;
using entity_testing::MakeDevice;
using entity_testing::MakeHubChannel;
using entity_testing::MakeHubProfile;
using entity_testing::MakeProfile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class HubRepositoryTest : public entity_testing::EntityStoreTest {
 protected:
  // Hub "hub" linked to devices d1 and d2 (deleted). d1 has channel c1 (profiles p1 and p1x,
  // deleted) and c1x (deleted). Hub channels: hc1 on c1 with hub profiles hp1 (-> p1), hp1x
  // (deleted, -> p1) and hp2 (-> p1x), and hcx (deleted).
  void SetUp() override {
    // The base fixture goes first, since the Put calls and H() below need the store it prepares.
    EntityStoreTest::SetUp();
    models::Hub hub;
    hub.ID = "hub";
    hub.Name = "Home";
    Put(hub);
    Put(MakeDevice("d1"));
    Put(MakeDevice("d2"));
    MarkDeleted<models::Device>("d2");
    // Both links are written straight to the join table, so d2 stays linked although it is
    // deleted; the reads must leave it out by its own flag.
    for (const char* d : {"d1", "d2"}) {
      ASSERT_TRUE(database::InsertJoinRow(H(), models::HubDevice{"hub", d}));
    }
    Put(MakeChannel("c1", "d1"));
    Put(MakeChannel("c1x", "d1"));
    MarkDeleted<models::Channel>("c1x");
    Put(MakeProfile("p1", "c1"));
    Put(MakeProfile("p1x", "c1"));
    MarkDeleted<models::Profile>("p1x");
    Put(MakeHubChannel("hc1", "c1"));
    Put(MakeHubChannel("hcx", "c1"));
    MarkDeleted<models::HubChannel>("hcx");
    Put(MakeHubProfile("hp1", "hc1", "p1"));
    Put(MakeHubProfile("hp1x", "hc1", "p1"));
    MarkDeleted<models::HubProfile>("hp1x");
    // Live itself but pointing at the deleted p1x, which separates filtering hub profiles from
    // filtering their Profile.
    Put(MakeHubProfile("hp2", "hc1", "p1x"));
  }
};

TEST_F(HubRepositoryTest, GetByIDLoadsTheWholeNonDeletedGraph) {
  auto hub = hubs_->GetByID(User(), "hub");
  ASSERT_TRUE(hub) << hub.error();

  // The asserts on IDs stop the test before an index into an empty list; d2 is missing for its
  // flag, not for want of a link.
  ASSERT_THAT(IDs(hub->Devices), ElementsAre("d1"));
  ASSERT_THAT(IDs(hub->Devices[0].Channels), ElementsAre("c1"));
  EXPECT_THAT(IDs(hub->Devices[0].Channels[0].Profiles), ElementsAre("p1"));

  ASSERT_THAT(IDs(hub->HubChannels), ElementsAre("hc1"));
  const models::HubChannel& hc = hub->HubChannels[0];
  // hp1x is dropped as deleted, while hp2 stays and only loses its Profile.
  ASSERT_THAT(IDs(hc.HubProfiles), UnorderedElementsAre("hp1", "hp2"));
  ASSERT_TRUE(ByID(hc.HubProfiles, "hp1").Profile.has_value());
  EXPECT_EQ(ByID(hc.HubProfiles, "hp1").Profile->ID, "p1");
  EXPECT_FALSE(ByID(hc.HubProfiles, "hp2").Profile.has_value());  // its profile is deleted
  ASSERT_TRUE(hc.Channel.has_value());
  EXPECT_THAT(IDs(hc.Channel->Profiles), ElementsAre("p1"));
  // Only the channel reached through a hub channel is checked for its Device, which is the last
  // step of the load in GetByID.
  ASSERT_TRUE(hc.Channel->Device.has_value());
  EXPECT_EQ(hc.Channel->Device->ID, "d1");
}

TEST_F(HubRepositoryTest, GetAllLoadsHubChannelsWithTheirChannelButNoDevices) {
  auto hubs = hubs_->GetAll(User());
  ASSERT_TRUE(hubs) << hubs.error();
  ASSERT_THAT(IDs(*hubs), ElementsAre("hub"));
  const models::Hub& hub = (*hubs)[0];
  // The hub does have links to d1 and d2, so an empty list here means that the relation was not
  // loaded.
  EXPECT_THAT(hub.Devices, IsEmpty());
  ASSERT_THAT(IDs(hub.HubChannels), ElementsAre("hc1"));
  const models::HubChannel& hc = hub.HubChannels[0];
  EXPECT_THAT(IDs(hc.HubProfiles), UnorderedElementsAre("hp1", "hp2"));
  EXPECT_FALSE(ByID(hc.HubProfiles, "hp2").Profile.has_value());
  ASSERT_TRUE(hc.Channel.has_value());
  EXPECT_THAT(IDs(hc.Channel->Profiles), ElementsAre("p1"));
  // c1 belongs to d1, which is live, so this too shows a relation left out and not one filtered
  // away.
  EXPECT_FALSE(hc.Channel->Device.has_value());
}

TEST_F(HubRepositoryTest, IncludeDeletedReadsLoadWholeHubChannelsAndProfilesOnly) {
  // Deleting the hub as well makes both reads prove that they ignore the flag on the hub itself
  // and not only on its relations.
  ASSERT_TRUE(hubs_->SoftDelete(User(), "hub"));
  auto by_id = hubs_->GetByIDIncludeDeleted(User(), "hub");
  ASSERT_TRUE(by_id) << by_id.error();
  auto all = hubs_->GetAllIncludeDeleted(User());
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 1u);

  // One loop holds both reads to the same result, as they share LoadHubChannels.
  for (const models::Hub& hub : {*by_id, (*all)[0]}) {
    EXPECT_TRUE(hub.Deleted);
    EXPECT_THAT(hub.Devices, IsEmpty());
    // hcx is deleted, and so are hp1x and the profile p1x expected below; finding them shows that
    // no level is filtered.
    ASSERT_THAT(IDs(hub.HubChannels), UnorderedElementsAre("hc1", "hcx"));
    const models::HubChannel hc = ByID(hub.HubChannels, "hc1");
    EXPECT_THAT(IDs(hc.HubProfiles), UnorderedElementsAre("hp1", "hp1x", "hp2"));
    ASSERT_TRUE(ByID(hc.HubProfiles, "hp2").Profile.has_value());
    EXPECT_EQ(ByID(hc.HubProfiles, "hp2").Profile->ID, "p1x");
    // c1 is live, so the unset Channel means that these reads do not load it.
    EXPECT_FALSE(hc.Channel.has_value());
  }
}

TEST_F(HubRepositoryTest, AddDeviceLinksOnceAndPublishesEveryTime) {
  models::Hub hub = Stored<models::Hub>("hub");
  models::Device device = MakeDevice("d3");
  // c3 and p3 name no parent here; the checks below expect the insert to fill in d3 and c3 as
  // their parents.
  device.Channels = {MakeChannel("c3")};
  device.Channels[0].Profiles = {MakeProfile("p3")};

  // Moves the clock off its start, so that the new updated_at can be told from the one set up
  // earlier.
  Advance(std::chrono::seconds(30));
  ASSERT_TRUE(hubs_->AddDevice(User(), hub, device));
  // Has the same ID but another name and no channels, to show that a second call neither rewrites
  // the device nor removes what is stored under it.
  models::Device renamed = MakeDevice("d3");
  renamed.Name = "not stored";
  ASSERT_TRUE(hubs_->AddDevice(User(), hub, renamed));

  EXPECT_EQ(Stored<models::Device>("d3").Name, "d3");
  EXPECT_EQ(Stored<models::Channel>("c3").DeviceID, "d3");
  EXPECT_EQ(Stored<models::Profile>("p3").ChannelID, "c3");
  // Counts the rows themselves, because a duplicate link might go unnoticed in a list of devices.
  auto links =
      database::Count<models::HubDevice>(H(), "hub_id = ? AND device_id = ?", {"hub", "d3"});
  ASSERT_TRUE(links) << links.error();
  EXPECT_EQ(*links, 1);
  // Both calls happen at the same clock reading, so the expected value is the start plus 30
  // seconds.
  EXPECT_EQ(Stored<models::Hub>("hub").UpdatedAt.UnixSeconds(), entity_testing::kStartSeconds + 30);
  // Stored reads the bare hub, so the list began empty and holds only d3, once, although d1 and d2
  // are linked too.
  EXPECT_THAT(IDs(hub.Devices), ElementsAre("d3"));
  // Two events for a single link: the second call changes no link but still publishes.
  EXPECT_THAT(Events(), ElementsAre(Event("hub", models::ObjectTypeHub, "UPDATE"),
                                    Event("hub", models::ObjectTypeHub, "UPDATE")));

  auto read = hubs_->GetByID(User(), "hub");
  ASSERT_TRUE(read) << read.error();
  // A fresh read finds d1 beside d3, while the linked but deleted d2 stays out.
  EXPECT_THAT(IDs(read->Devices), UnorderedElementsAre("d1", "d3"));

  models::Hub no_id;
  // Fails on the empty ID before any write, which is why no event follows.
  EXPECT_FALSE(hubs_->AddDevice(User(), no_id, device));
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(HubRepositoryTest, CreateOrUpdateWritesItsColumnsButNotHubChannels) {
  models::Hub edit;
  edit.ID = "hub";
  edit.Name = "Office";
  edit.Role = "owner";
  edit.HubChannelOrder = "hc1";
  // Lies 100 seconds before the clock's start, so a match below proves that the value came from
  // the record and not from the clock.
  edit.ModifiedAt = models::Timestamp::FromUnix(entity_testing::kStartSeconds - 100, 0);
  edit.HubChannels = {MakeHubChannel("hc-new")};
  ASSERT_TRUE(hubs_->CreateOrUpdate(User(), edit));

  models::Hub stored = Stored<models::Hub>("hub");
  EXPECT_EQ(stored.Name, "Office");
  EXPECT_EQ(stored.Role, "owner");
  EXPECT_EQ(stored.HubChannelOrder, "hc1");
  EXPECT_EQ(stored.ModifiedAt, edit.ModifiedAt);
  // Still hc1 and the deleted hcx from SetUp: hc-new was not inserted, though the caller's record
  // keeps it.
  EXPECT_EQ(Rows<models::HubChannel>(), 2);
  EXPECT_EQ(edit.HubChannels.size(), 1u);
  EXPECT_THAT(Events(), ElementsAre(Event("hub", models::ObjectTypeHub, "UPDATE")));

  models::Hub no_id;
  Status st = hubs_->CreateOrUpdate(User(), no_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "hub ID is required for updates");
  // The refused hub left no row behind, unlike a hub profile without an ID, which is created.
  EXPECT_EQ(Rows<models::Hub>(), 1);
}

}  // namespace
}  // namespace tamblo::repositories
