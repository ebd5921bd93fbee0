/*
 * Checks against a migrated database that the watermarks stay in one row, whether a read or a
 * write comes first, and that a database error reaches the caller. Stored reads the table directly
 * and expects exactly one row, so each comparison of values also checks for duplicates.
 */
#include "hub/repositories/sync_state_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/repositories/store_fixture_test_util.h"

namespace tamblo::repositories {
namespace {

class SyncStateRepositoryTest : public store_testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = NewSyncStateRepository(db_);
  }

  // The one stored row as (last update, last local sync).
  std::pair<int64_t, int64_t> Stored() {
    auto rows = All<models::SyncState>();
    EXPECT_EQ(rows.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty result must not be indexed; -1 matches no
    // value expected in these cases.
    if (rows.empty()) return {-1, -1};
    return {rows[0].LastUpdateTime, rows[0].LastLocalSyncedTime};
  }

  std::shared_ptr<SyncStateRepository> repo_;
  const Context ctx_ = Context::Background();
};

TEST_F(SyncStateRepositoryTest, FirstReadCreatesTheZeroState) {
  auto state = repo_->GetSyncState(ctx_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->LastUpdateTime, 0);
  EXPECT_EQ(state->LastLocalSyncedTime, 0);
  // An equal ID shows that the second read found the inserted row and made no new one.
  auto again = repo_->GetSyncState(ctx_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->ID, state->ID);
  EXPECT_EQ(Stored(), std::make_pair(int64_t{0}, int64_t{0}));
}

// Every write lands on the row GetSyncState reads, also the first write on an empty table.
TEST_F(SyncStateRepositoryTest, WritesGoToTheOneRow) {
  const int64_t t1 = 1772352902000, t2 = 1772352999000, t3 = 1772353100000;
  ASSERT_TRUE(repo_->UpdateSyncState(ctx_, t1, t2));
  EXPECT_EQ(Stored(), std::make_pair(t1, t2));
  auto state = repo_->GetSyncState(ctx_);
  ASSERT_TRUE(state) << state.error();
  const std::string id = state->ID;

  ASSERT_TRUE(repo_->UpdateLastSyncTime(ctx_, t3));
  EXPECT_EQ(Stored(), std::make_pair(t3, t2));

  ASSERT_TRUE(repo_->ResetSyncState(ctx_));
  EXPECT_EQ(Stored(), std::make_pair(int64_t{0}, int64_t{0}));
  ASSERT_TRUE(repo_->UpdateLastSyncTime(ctx_, t1));
  EXPECT_EQ(Stored(), std::make_pair(t1, int64_t{0}));
  // The same ID after the reset and the updates around it shows that the row was changed in place,
  // not deleted and inserted anew.
  EXPECT_EQ(All<models::SyncState>().front().ID, id);
}

TEST_F(SyncStateRepositoryTest, FirstUpdateOfLastSyncTimeCreatesTheRow) {
  ASSERT_TRUE(repo_->UpdateLastSyncTime(ctx_, 42));
  EXPECT_EQ(Stored(), std::make_pair(int64_t{42}, int64_t{0}));
}

TEST_F(SyncStateRepositoryTest, ReadErrorsAreReturned) {
  // With the table gone the lookup itself fails, and Write passes that error on before applying
  // its change.
  ASSERT_TRUE(H().Exec("DROP TABLE sync_states"));
  EXPECT_FALSE(repo_->GetSyncState(ctx_));
  auto st = repo_->UpdateLastSyncTime(ctx_, 1);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("no such table"));
}

}  // namespace
}  // namespace tamblo::repositories
