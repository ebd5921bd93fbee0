/*
 * Tests the settings repository on a test store: creation of the defaults, the columns each write
 * touches, the error texts and the joining of a caller's unit of work. Most tests start with
 * GetConfig, since a fresh store has no settings row until something asks for it. Raw SQL stands
 * in for changes made elsewhere and forces failures at a chosen step.
 */
#include "hub/repositories/config_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/models/errors.h"
#include "hub/repositories/store_fixture_test_util.h"

namespace tamblo::repositories {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConfigRepositoryTest : public store_testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = NewConfigRepository(db_);
  }

  std::shared_ptr<ConfigRepository> repo_;
  const Context ctx_ = Context::Background();
};

// The same ID on the second read and a count of one row show that the defaults were inserted once
// and then found again.
TEST_F(ConfigRepositoryTest, FirstReadCreatesTheDefaultsOnce) {
  auto first = repo_->GetConfig(ctx_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->ID.empty());
  EXPECT_TRUE(first->AutoUpdateEnabled);
  EXPECT_EQ(first->AutoUpdateTime, "03:00");
  EXPECT_EQ(first->UpdateChannel, "stable");
  EXPECT_EQ(first->TimeFormat, "24h");
  EXPECT_FALSE(first->IsOnboardingCompleted);
  EXPECT_FALSE(first->AnalyticsOptOut);
  EXPECT_EQ(first->AnalyticsDeviceID, "");
  EXPECT_EQ(first->LastRunVersion, "");

  auto second = repo_->GetConfig(ctx_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(Rows<models::Config>(), 1);
  EXPECT_TRUE(Events().empty());
}

TEST_F(ConfigRepositoryTest, UpdateWritesTheSettingsFieldsOnly) {
  auto stored = repo_->GetConfig(ctx_);
  ASSERT_TRUE(stored) << stored.error();
  // Kept aside because the test overwrites CreatedAt in its copy and must show that the stored
  // time did not move.
  const models::Timestamp created = stored->CreatedAt;
  // Moves the clock on, so that the update's time differs from the creation time and the UpdatedAt
  // checks mean something.
  clock_.Advance(std::chrono::minutes(1));

  models::Config config = *stored;
  config.AutoUpdateEnabled = false;  // true before: an explicit false is written
  config.TimeFormat = "";
  config.IsOnboardingCompleted = true;
  config.LastRunVersion = "0.9.1";
  config.CreatedAt = models::Timestamp::FromUnix(1, 0);  // common columns are not written
  config.Deleted = true;
  ASSERT_TRUE(repo_->UpdateConfig(ctx_, config));
  // UpdateConfig sets the new time in the caller's record as well as in the row, which is read
  // back below.
  EXPECT_EQ(config.UpdatedAt, H().Now());

  auto read = repo_->GetConfig(ctx_);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->AutoUpdateEnabled);
  EXPECT_EQ(read->TimeFormat, "");
  EXPECT_TRUE(read->IsOnboardingCompleted);
  EXPECT_EQ(read->LastRunVersion, "0.9.1");
  EXPECT_EQ(read->UpdateChannel, "stable");
  EXPECT_EQ(read->CreatedAt, created);
  EXPECT_FALSE(read->Deleted);
  EXPECT_EQ(read->UpdatedAt, H().Now());
}

TEST_F(ConfigRepositoryTest, UpdateNeedsAStoredID) {
  ASSERT_TRUE(repo_->GetConfig(ctx_));
  // A new record has an empty ID, which is refused before a statement is run.
  models::Config no_id;
  auto st = repo_->UpdateConfig(ctx_, no_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "config ID is required for updates");

  models::Config unknown;
  // Well formed but not stored, so the update runs, changes no rows and is reported as not found.
  unknown.ID = "00000000-0000-4000-8000-000000000000";
  st = repo_->UpdateConfig(ctx_, unknown);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrConfigNotFound));
  EXPECT_EQ(st.error().message(), "config not found");
  // Neither failed update inserted a row; the one counted comes from GetConfig at the top.
  EXPECT_EQ(Rows<models::Config>(), 1);
}

// No GetConfig comes first, so the setter itself has to create the row. AutoUpdateEnabled being
// true shows that the row was created with the defaults.
TEST_F(ConfigRepositoryTest, SetAnalyticsOptOutCreatesTheRowAndWritesOnlyTheFlag) {
  ASSERT_TRUE(repo_->SetAnalyticsOptOut(ctx_, true));
  auto read = repo_->GetConfig(ctx_);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->AnalyticsOptOut);
  EXPECT_TRUE(read->AutoUpdateEnabled);
  EXPECT_EQ(Rows<models::Config>(), 1);

  // A change made elsewhere in between is not overwritten by the flag's write.
  ASSERT_TRUE(H().Exec("UPDATE configs SET time_format = '12h'"));
  ASSERT_TRUE(repo_->SetAnalyticsOptOut(ctx_, false));
  read = repo_->GetConfig(ctx_);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->AnalyticsOptOut);
  EXPECT_EQ(read->TimeFormat, "12h");
}

TEST_F(ConfigRepositoryTest, SetAnalyticsOptOutNamesTheStepThatFailed) {
  ASSERT_TRUE(repo_->GetConfig(ctx_));
  // The trigger stops updates but lets reads through, so loading succeeds and the failure falls in
  // the write of the flag.
  ASSERT_TRUE(H().Exec(
      "CREATE TRIGGER block_update BEFORE UPDATE ON configs BEGIN SELECT RAISE(ABORT, 'update "
      "blocked'); END"));
  auto st = repo_->SetAnalyticsOptOut(ctx_, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "setting analytics opt-out to true: update blocked");

  // Without the table the read itself fails. That is not the "record not found" case, so no
  // defaults are inserted and the error names the loading step.
  ASSERT_TRUE(H().Exec("DROP TABLE configs"));
  st = repo_->SetAnalyticsOptOut(ctx_, false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("loading config to set analytics opt-out: "));
  EXPECT_THAT(st.error().message(), HasSubstr("no such table"));
}

// Both repository calls get tx, the unit's context; with ctx_ they would run outside the unit and
// this test would show nothing about joining it.
TEST_F(ConfigRepositoryTest, JoinsTheCallersUnitOfWork) {
  Status st = session_->Transaction(ctx_, [&](const Context& tx) -> Status {
    TAMBLO_ASSIGN_OR_RETURN(models::Config config, repo_->GetConfig(tx));
    config.UpdateChannel = "beta";
    TAMBLO_RETURN_IF_ERROR(repo_->UpdateConfig(tx, config));
    // An error returned from the callback makes the transaction roll back, although both
    // repository calls succeeded.
    return errors::New("abandon");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(Rows<models::Config>(), 0);  // created and updated inside the unit: rolled back
}

}  // namespace
}  // namespace tamblo::repositories
