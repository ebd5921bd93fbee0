/*
 * Runs the settings repository against the database of the shared store fixture, with a repository
 * built anew for each test. Rows are written through GetOrCreate and Update, then checked by
 * reading them back through the repository. Where the claim is about storage itself, the tests
 * count rows or query the table directly instead of relying on the returned record.
 */
#include "hub/repositories/hub_channel_config_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/database/sqlite.h"
#include "hub/models/errors.h"
#include "hub/repositories/store_fixture_test_util.h"

namespace tamblo::repositories {
namespace {

class HubChannelConfigRepositoryTest : public store_testing::StoreTest {
 protected:
  void SetUp() override {
    // Runs first because db_, handed to the repository next, belongs to the base fixture.
    StoreTest::SetUp();
    repo_ = NewHubChannelConfigRepository(db_);
  }

  std::shared_ptr<HubChannelConfigRepository> repo_;
  const Context ctx_ = Context::Background();
};

TEST_F(HubChannelConfigRepositoryTest, GetOrCreateMakesOneRowPerHubChannel) {
  auto a = repo_->GetOrCreate(ctx_, "hc-a");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->HubChannelID, "hc-a");
  EXPECT_TRUE(a->MotionDetectionEnabled);
  EXPECT_EQ(a->MaxProcessingTimeMs, 200);
  EXPECT_EQ(a->FrameSkipCount, 0);
  EXPECT_EQ(a->History, 500);
  EXPECT_EQ(a->VarThreshold, 16.0);
  EXPECT_FALSE(a->FrameRate.has_value());
  EXPECT_FALSE(a->TargetWidth.has_value());
  EXPECT_EQ(a->MotionDetectionMask, "");

  auto again = repo_->GetOrCreate(ctx_, "hc-a");
  ASSERT_TRUE(again) << again.error();
  // The same ID shows that the second call read the first row instead of inserting another.
  EXPECT_EQ(again->ID, a->ID);
  auto b = repo_->GetOrCreate(ctx_, "hc-b");
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(b->ID, a->ID);
  EXPECT_EQ(Rows<models::HubChannelConfig>(), 2);

  // The absent per-channel values are stored as NULL.
  int64_t nulls = -1;
  // Asked in SQL so that the check sees the columns themselves and not what a read makes of them.
  // Both rows, hc-a and hc-b, must match, hence 2; the start value of -1 cannot pass for a result.
  ASSERT_TRUE(H().Query(
      "SELECT count(*) FROM hub_channel_configs WHERE frame_rate IS NULL AND target_width IS NULL",
      {}, [&](const database::Row& row) -> Status {
        nulls = row.Int(0);
        return OkStatus();
      }));
  EXPECT_EQ(nulls, 2);
}

TEST_F(HubChannelConfigRepositoryTest, GetByHubChannelIDFindsOnlyThatChannel) {
  auto missing = repo_->GetByHubChannelID(ctx_, "hc-a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), models::ErrRecordNotFound));

  auto created = repo_->GetOrCreate(ctx_, "hc-a");
  ASSERT_TRUE(created) << created.error();
  auto found = repo_->GetByHubChannelID(ctx_, "hc-a");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->ID, created->ID);
  // Another channel's row must not satisfy the lookup.
  EXPECT_FALSE(repo_->GetByHubChannelID(ctx_, "hc-b"));
}

TEST_F(HubChannelConfigRepositoryTest, UpdateSavesEveryColumn) {
  auto config = repo_->GetOrCreate(ctx_, "hc-a");
  ASSERT_TRUE(config) << config.error();
  // Each value differs from the one GetOrCreate stored, so a column left out of the save would
  // show: FrameSkipCount, for example, would read back as 0 instead of 3.
  config->FrameRate = 5;
  config->TargetWidth = 640;
  config->MotionDetectionEnabled = false;
  config->FrameSkipCount = 3;
  config->VarThreshold = 25.5;
  config->MotionDetectionMask = R"([{"x":0,"y":0,"width":4,"height":4}])";
  ASSERT_TRUE(repo_->Update(ctx_, *config));

  auto read = repo_->GetByHubChannelID(ctx_, "hc-a");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->FrameRate, 5);
  EXPECT_EQ(read->TargetWidth, 640);
  EXPECT_FALSE(read->MotionDetectionEnabled);
  EXPECT_EQ(read->FrameSkipCount, 3);
  EXPECT_EQ(read->VarThreshold, 25.5);
  EXPECT_EQ(read->MotionDetectionMask, config->MotionDetectionMask);

  // Clearing the per-channel values goes back to the capture defaults (NULL).
  read->FrameRate.reset();
  ASSERT_TRUE(repo_->Update(ctx_, *read));
  auto cleared = repo_->GetByHubChannelID(ctx_, "hc-a");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(cleared->FrameRate.has_value());
  // The width came in with the read and went back with the whole record, so clearing one optional
  // leaves the other alone.
  EXPECT_EQ(cleared->TargetWidth, 640);
}

TEST_F(HubChannelConfigRepositoryTest, ZeroSettingsReadAsDefaults) {
  auto config = repo_->GetOrCreate(ctx_, "hc-a");
  ASSERT_TRUE(config) << config.error();
  // The three plain fields come back as 200, 500 and 16.0, whereas a FrameRate holding 0 counts as
  // a value that is set.
  config->MaxProcessingTimeMs = 0;
  config->History = 0;
  config->VarThreshold = 0.0;
  config->FrameRate = 0;
  ASSERT_TRUE(repo_->Update(ctx_, *config));
  auto read = repo_->GetByHubChannelID(ctx_, "hc-a");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->MaxProcessingTimeMs, 200);
  EXPECT_EQ(read->History, 500);
  EXPECT_EQ(read->VarThreshold, 16.0);
  EXPECT_EQ(read->FrameRate, 0);  // left as read
}

TEST_F(HubChannelConfigRepositoryTest, ASecondRowForOneHubChannelIsRefused) {
  ASSERT_TRUE(repo_->GetOrCreate(ctx_, "hc-a"));
  models::HubChannelConfig other;
  other.HubChannelID = "hc-a";
  auto st = repo_->Update(ctx_, other);  // no row has its (new) ID: inserted
  ASSERT_FALSE(st);
  EXPECT_TRUE(database::IsConstraintViolation(st.error())) << st.error();
  // The refused insert leaves the first row as the only one.
  EXPECT_EQ(Rows<models::HubChannelConfig>(), 1);
}

TEST_F(HubChannelConfigRepositoryTest, DeleteRemovesTheChannelsRowForGood) {
  auto first = repo_->GetOrCreate(ctx_, "hc-a");
  ASSERT_TRUE(first) << first.error();
  // Marks the old row: had Delete left it behind, GetOrCreate would return it with History 42
  // instead of inserting a new one with 500.
  first->History = 42;
  ASSERT_TRUE(repo_->Update(ctx_, *first));
  ASSERT_TRUE(repo_->GetOrCreate(ctx_, "hc-b"));

  ASSERT_TRUE(repo_->Delete(ctx_, "hc-a"));
  EXPECT_EQ(Rows<models::HubChannelConfig>(), 1);
  ASSERT_TRUE(repo_->Delete(ctx_, "hc-a"));  // nothing left to delete: no error

  auto fresh = repo_->GetOrCreate(ctx_, "hc-a");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(fresh->ID, first->ID);
  EXPECT_EQ(fresh->History, 500);
}

}  // namespace
}  // namespace tamblo::repositories
