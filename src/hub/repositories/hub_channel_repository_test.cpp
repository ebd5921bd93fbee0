/*
 * Checks the hub channel repository against a store: creating soft-deleted hub channels again, the
 * columns an update may touch, the relations each read attaches, and the choice by resolution. Put
 * and MarkDeleted arrange rows directly, while the writes under test go through hub_channels_.
 * Events returns the changes published since it was last called, so a bare call discards those of
 * the preparation. Advance moves the clock on where creation times have to differ.
 */
#include "hub/repositories/hub_channel_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Arrange is called by the relation tests themselves and not from SetUp, so the write tests can
// count rows and events that come from their own writes alone.
class HubChannelRepositoryTest : public entity_testing::EntityStoreTest {
 protected:
  // Device d with channel c (profiles p-main and p-sub, deleted); hub channel hc on c with hub
  // profiles hp-main (-> p-main), hp-sub (-> p-sub) and hp-x (deleted).
  void Arrange() {
    Put(MakeDevice("d"));
    Put(MakeChannel("c", "d"));
    Put(MakeProfile("p-main", "c", 1920, 1080));
    Put(MakeProfile("p-sub", "c", 640, 360));
    // The two deletions sit on different levels: p-sub is a deleted profile behind a live hub
    // profile, hp-x a deleted hub profile in front of a live profile. A filter applied to the
    // wrong level therefore shows up in the reads.
    MarkDeleted<models::Profile>("p-sub");
    Put(MakeHubChannel("hc", "c"));
    Put(MakeHubProfile("hp-main", "hc", "p-main"));
    Put(MakeHubProfile("hp-sub", "hc", "p-sub"));
    Put(MakeHubProfile("hp-x", "hc", "p-main"));
    MarkDeleted<models::HubProfile>("hp-x");
  }
};

// A hub channel the user deleted must be creatable again under its ID, whichever write the
// caller uses; the row comes back with the new values.
TEST_F(HubChannelRepositoryTest, ASoftDeletedHubChannelCanBeCreatedAgain) {
  // Each round uses its own ID, so the second does not meet the row left by the first.
  for (bool via_create_or_update : {false, true}) {
    SCOPED_TRACE(via_create_or_update ? "CreateOrUpdate" : "Create");
    const std::string id = via_create_or_update ? "hc-b" : "hc-a";
    models::HubChannel first = MakeHubChannel(id, "c-old");
    // These two values differ from those of the second record, so anything left over from the old
    // row would be noticed below.
    first.IsMotionDetectionEnabled = false;
    first.ExternalWorkflowId = "wf";
    ASSERT_TRUE(hub_channels_->Create(User(), first));
    ASSERT_TRUE(hub_channels_->SoftDelete(User(), id));
    Events();

    // Gives the second creation a later time than the first; otherwise a kept old CreatedAt could
    // not be told from a new one.
    Advance(std::chrono::seconds(10));
    models::HubChannel again = MakeHubChannel(id, "c-new");
    Status st = via_create_or_update ? hub_channels_->CreateOrUpdate(User(), again)
                                     : hub_channels_->Create(User(), again);
    ASSERT_TRUE(st) << st.error();

    // Exactly one event, and a CREATE although the row was already there: CreateOrUpdate reports
    // through the Create it calls and adds nothing of its own.
    EXPECT_THAT(Events(), ElementsAre(Event(id, models::ObjectTypeHubChannel, "CREATE")));
    auto read = hub_channels_->GetByID(User(), id);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->Deleted);
    EXPECT_EQ(read->ChannelID, "c-new");
    EXPECT_TRUE(read->IsMotionDetectionEnabled);
    EXPECT_EQ(read->ExternalWorkflowId, "");
    // Create sets the time in the caller's record before saving, so the record and the stored row
    // agree.
    EXPECT_EQ(read->CreatedAt, again.CreatedAt);
    EXPECT_GT(read->CreatedAt, first.CreatedAt);
  }
  // One row for each ID: the second creation reused the soft-deleted row.
  EXPECT_EQ(Rows<models::HubChannel>(), 2);
}

TEST_F(HubChannelRepositoryTest, CreateOfALiveIDStillFails) {
  // This row is live, so Create does not find it among the soft-deleted ones and goes on to the
  // insert, which the primary key refuses.
  Put(MakeHubChannel("hc"));
  models::HubChannel again = MakeHubChannel("hc");
  Status st = hub_channels_->Create(User(), again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(database::IsConstraintViolation(st.error())) << st.error();
  // The change is registered after the write, so a failed one publishes nothing.
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(HubChannelRepositoryTest, UpdateNeverWritesCreatedAtAndWritesModifiedAtOnlyWhenSet) {
  const models::Timestamp created = models::Timestamp::FromUnix(1700000000, 0);
  const models::Timestamp modified = models::Timestamp::FromUnix(1700000100, 0);
  models::HubChannel hc = MakeHubChannel("hc", "c");
  hc.CreatedAt = created;
  hc.ModifiedAt = modified;
  ASSERT_TRUE(hub_channels_->Create(User(), hc));
  Events();

  // Carries a CreatedAt other than the stored one and no ModifiedAt; neither may reach the row.
  models::HubChannel edit = MakeHubChannel("hc", "c2", "hub2");
  edit.CreatedAt = models::Timestamp::FromUnix(1800000000, 0);
  edit.IsDeviceRecordingEnabled = false;
  edit.IsMotionDetectionEnabled = false;
  edit.AllowRemoteAccess = false;
  edit.IsMotionDetectionNotificationEnabled = true;
  edit.ExternalWorkflowId = "wf";
  ASSERT_TRUE(hub_channels_->Update(User(), edit));

  models::HubChannel stored = Stored<models::HubChannel>("hc");
  EXPECT_EQ(stored.CreatedAt, created);
  EXPECT_EQ(stored.ModifiedAt, modified);
  EXPECT_EQ(stored.ChannelID, "c2");
  EXPECT_EQ(stored.HubID, "hub2");
  EXPECT_FALSE(stored.IsDeviceRecordingEnabled);
  EXPECT_FALSE(stored.IsMotionDetectionEnabled);
  EXPECT_FALSE(stored.AllowRemoteAccess);
  EXPECT_TRUE(stored.IsMotionDetectionNotificationEnabled);
  EXPECT_EQ(stored.ExternalWorkflowId, "wf");

  edit.ModifiedAt = models::Timestamp::FromUnix(1700000200, 0);
  // The row is live, so this takes the update branch. ModifiedAt is set this time, which adds
  // modified_at to the columns written.
  ASSERT_TRUE(hub_channels_->CreateOrUpdate(User(), edit));
  EXPECT_EQ(Stored<models::HubChannel>("hc").ModifiedAt, edit.ModifiedAt);
  EXPECT_THAT(Events(), ElementsAre(Event("hc", models::ObjectTypeHubChannel, "UPDATE"),
                                    Event("hc", models::ObjectTypeHubChannel, "UPDATE")));

  // The same record is refused by Update but accepted by CreateOrUpdate, which finds no live row
  // for an empty ID and creates one.
  models::HubChannel no_id = MakeHubChannel("");
  Status st = hub_channels_->Update(User(), no_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "hub channel ID is required for updates");
  ASSERT_TRUE(hub_channels_->CreateOrUpdate(User(), no_id));  // inserted under a new ID
  // The new ID is written into the caller's record, which is how the caller learns it.
  EXPECT_EQ(no_id.ID.size(), 36u);
  // The refused Update has left no event behind.
  EXPECT_THAT(Events(), ElementsAre(Event(no_id.ID, models::ObjectTypeHubChannel, "CREATE")));
}

TEST_F(HubChannelRepositoryTest, GetByIDLoadsLiveHubProfilesAndTheLiveChannel) {
  Arrange();
  auto hc = hub_channels_->GetByID(User(), "hc");
  ASSERT_TRUE(hc) << hc.error();
  ASSERT_THAT(IDs(hc->HubProfiles), UnorderedElementsAre("hp-main", "hp-sub"));
  // A hub profile's profile is loaded even when it is soft-deleted.
  ASSERT_TRUE(ByID(hc->HubProfiles, "hp-sub").Profile.has_value());
  EXPECT_TRUE(ByID(hc->HubProfiles, "hp-sub").Profile->Deleted);
  ASSERT_TRUE(hc->Channel.has_value());
  // p-sub is absent here although hp-sub carries it above: the channel's own profiles are
  // filtered, the profile of a hub profile is not.
  EXPECT_THAT(IDs(hc->Channel->Profiles), ElementsAre("p-main"));
  ASSERT_TRUE(hc->Channel->Device.has_value());
  EXPECT_EQ(hc->Channel->Device->ID, "d");

  // The rows are marked directly: a deletion through the repositories takes the hub channel
  // with them.
  MarkDeleted<models::Device>("d");
  hc = hub_channels_->GetByID(User(), "hc");
  ASSERT_TRUE(hc) << hc.error();
  ASSERT_TRUE(hc->Channel.has_value());
  EXPECT_FALSE(hc->Channel->Device.has_value());

  // Without a live channel its device and profiles go too, while the hub profiles stay, since they
  // belong to the hub channel itself.
  MarkDeleted<models::Channel>("c");
  hc = hub_channels_->GetByID(User(), "hc");
  ASSERT_TRUE(hc) << hc.error();
  EXPECT_FALSE(hc->Channel.has_value());
  EXPECT_EQ(hc->HubProfiles.size(), 2u);
}

TEST_F(HubChannelRepositoryTest, ListReadsLoadWhatEachPromises) {
  Arrange();
  // Stored after hc but sorting before it, so getting hb from GetByChannelId below shows that the
  // ID decides and not the order of insertion.
  Put(MakeHubChannel("hb", "c"));
  Put(MakeHubChannel("gone", "c"));
  MarkDeleted<models::HubChannel>("gone");

  auto whole = hub_channels_->GetByIDIncludeDeleted(User(), "hc");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_THAT(IDs(whole->HubProfiles), UnorderedElementsAre("hp-main", "hp-sub", "hp-x"));
  ASSERT_TRUE(whole->Channel.has_value());
  EXPECT_TRUE(whole->Channel->Device.has_value());
  // The channel has a live profile, p-main; the list is empty because this read does not load it.
  EXPECT_THAT(whole->Channel->Profiles, IsEmpty());

  // The first hub channel of the device channel by ID, loaded as GetAll.
  auto by_channel = hub_channels_->GetByChannelId(User(), "c");
  ASSERT_TRUE(by_channel) << by_channel.error();
  EXPECT_EQ(by_channel->ID, "hb");
  // With hb deleted, the next hub channel by ID on the same device channel has to take its place.
  ASSERT_TRUE(hub_channels_->SoftDelete(User(), "hb"));
  by_channel = hub_channels_->GetByChannelId(User(), "c");
  ASSERT_TRUE(by_channel) << by_channel.error();
  EXPECT_EQ(by_channel->ID, "hc");
  EXPECT_THAT(IDs(by_channel->HubProfiles), UnorderedElementsAre("hp-main", "hp-sub"));
  ASSERT_TRUE(by_channel->Channel.has_value());
  EXPECT_TRUE(by_channel->Channel->Device.has_value());
  EXPECT_THAT(by_channel->Channel->Profiles, IsEmpty());
  EXPECT_TRUE(errors::Is(hub_channels_->GetByChannelId(User(), "nope"), models::ErrRecordNotFound));

  auto all = hub_channels_->GetAll(User());
  ASSERT_TRUE(all) << all.error();
  // hb was soft-deleted above and gone by the preparation, which leaves hc alone.
  ASSERT_THAT(IDs(*all), ElementsAre("hc"));
  EXPECT_THAT(IDs((*all)[0].HubProfiles), UnorderedElementsAre("hp-main", "hp-sub"));
  ASSERT_TRUE((*all)[0].Channel.has_value());
  EXPECT_TRUE((*all)[0].Channel->Device.has_value());

  auto every = hub_channels_->GetAllIncludeDeleted(User());
  ASSERT_TRUE(every) << every.error();
  ASSERT_THAT(IDs(*every), UnorderedElementsAre("hc", "hb", "gone"));
  const models::HubChannel hc = ByID(*every, "hc");
  EXPECT_EQ(hc.HubProfiles.size(), 3u);
  EXPECT_TRUE(ByID(hc.HubProfiles, "hp-x").Profile.has_value());
  // Channel c is live, so its absence means that this read does not load channels.
  EXPECT_FALSE(hc.Channel.has_value());
}

TEST_F(HubChannelRepositoryTest, FindAllByExternalWorkflowIdSkipsDeletedRowsAndLoadsNothing) {
  Arrange();
  // w1 and w2 share a workflow and w3 has another; with w2 deleted, only w1 may be found. Each has
  // a hub profile and a live channel, so empty relations in the result mean not loaded rather than
  // nothing to load.
  for (const char* id : {"w1", "w2", "w3"}) {
    models::HubChannel hc = MakeHubChannel(id, "c");
    hc.ExternalWorkflowId = std::string(id) == "w3" ? "other" : "wf";
    Put(hc);
    Put(MakeHubProfile(std::string("hp-") + id, id, "p-main"));
  }
  MarkDeleted<models::HubChannel>("w2");

  auto found = hub_channels_->FindAllByExternalWorkflowId(User(), "wf");
  ASSERT_TRUE(found) << found.error();
  ASSERT_THAT(IDs(*found), ElementsAre("w1"));
  EXPECT_THAT((*found)[0].HubProfiles, IsEmpty());
  EXPECT_FALSE((*found)[0].Channel.has_value());
}

// One hub channel of a GetBestResolutionWithoutWorkflow case, created in list order (oldest
// first); IDs sort the other way round, so that the order is visibly that of creation.
struct Candidate {
  std::string name;
  std::vector<std::pair<std::optional<int>, std::optional<int>>> sizes;  // one profile each
  // A hub channel with a workflow named here is out of the running, whatever its sizes.
  std::string workflow;
  bool deleted = false;
  bool deleted_hub_profile_4k = false;  // one more, soft-deleted, hub profile of 3840x2160
};
// One scenario; expected holds the name of the winning candidate, not its ID, or nullopt when
// nothing may be chosen.
struct BestCase {
  const char* name;
  std::vector<Candidate> candidates;
  std::optional<std::string> expected;
};

class BestResolutionTest : public entity_testing::EntityStoreTest,
                           public ::testing::WithParamInterface<BestCase> {};

TEST_P(BestResolutionTest, PicksTheLargestAreaThenTheOldest) {
  const BestCase& c = GetParam();
  char prefix = 'z';
  for (const Candidate& candidate : c.candidates) {
    // The first candidate A becomes z-A and the next one B becomes y-B. If ties were settled by ID
    // instead of creation time, the newer one would win.
    const std::string id = std::string(1, prefix--) + "-" + candidate.name;
    models::HubChannel hc = MakeHubChannel(id, "c");
    hc.Name = candidate.name;
    hc.ExternalWorkflowId = candidate.workflow;
    Put(hc);
    if (candidate.deleted) MarkDeleted<models::HubChannel>(id);
    // Numbers the profiles of one candidate so that their IDs stay distinct: z-A-p0 and z-A-p1,
    // with hub profiles hp-z-A-p0 and hp-z-A-p1.
    int n = 0;
    for (const auto& [width, height] : candidate.sizes) {
      const std::string p = id + "-p" + std::to_string(n++);
      Put(MakeProfile(p, "c", width, height));
      Put(MakeHubProfile("hp-" + p, id, p));
    }
    // Only the hub profile is marked deleted; its profile stays live, so nothing but the filter on
    // hub profiles can keep this size out.
    if (candidate.deleted_hub_profile_4k) {
      Put(MakeProfile(id + "-4k", "c", 3840, 2160));
      Put(MakeHubProfile("hp-" + id + "-4k", id, id + "-4k"));
      MarkDeleted<models::HubProfile>("hp-" + id + "-4k");
    }
    // Gives each candidate a creation time of its own, so the ID never has to settle a tie.
    Advance(std::chrono::seconds(1));
  }

  auto best = hub_channels_->GetBestResolutionWithoutWorkflow(User());
  ASSERT_TRUE(best) << best.error();
  if (!c.expected) {
    // The name is streamed only when the expectation fails, which is when there is a hub channel
    // to dereference.
    EXPECT_FALSE(best->has_value()) << (*best)->Name;
    return;
  }
  ASSERT_TRUE(best->has_value());
  EXPECT_EQ((*best)->Name, *c.expected);
  // It comes with its non-deleted hub profiles.
  for (const Candidate& candidate : c.candidates) {
    if (candidate.name == *c.expected) {
      // sizes has one entry for each live hub profile stored, those without a size included.
      EXPECT_EQ((*best)->HubProfiles.size(), candidate.sizes.size());
    }
  }
}

// A profile with neither side set, which counts as an area of 0.
const std::pair<std::optional<int>, std::optional<int>> kNoSize = {std::nullopt, std::nullopt};

// In the first case A's best area is 2073600 and B only equals it, so the older A stays. A size of
// 320x240, or 76800, is enough to beat an unsized older candidate, but 1920 without a height
// counts as 0 and is not. With its deleted hub profile ignored, A offers 76800 in the last case
// and loses to B's 307200; counted, it would win with 8294400.
INSTANTIATE_TEST_SUITE_P(
    HubChannelRepository, BestResolutionTest,
    ::testing::Values(
        BestCase{"LargerAreaBeatsNewer",
                 {{"A", {{640, 480}, {1920, 1080}}}, {"B", {{1920, 1080}}}},
                 "A"},
        BestCase{"OnlySizedProfileWins", {{"A", {kNoSize}}, {"B", {{320, 240}}}}, "B"},
        BestCase{"NoSizesGiveTheOldest", {{"A", {kNoSize}}, {"B", {{1920, std::nullopt}}}}, "A"},
        BestCase{"NoCandidates",
                 {{"A", {{1920, 1080}}, "wf"}, {"B", {{1920, 1080}}, "", true}},
                 std::nullopt},
        BestCase{
            "WorkflowAndDeletedHubChannelsAreSkipped",
            {{"A", {{3840, 2160}}, "wf"}, {"B", {{3840, 2160}}, "", true}, {"C", {{640, 480}}}},
            "C"},
        BestCase{"DeletedHubProfilesDoNotCount",
                 {{"A", {{320, 240}}, "", false, true}, {"B", {{640, 480}}}},
                 "B"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamblo::repositories
