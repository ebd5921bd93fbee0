/*
 * Runs the sync item repository against a migrated database whose times come from a fake clock.
 * The cases check that a record keeps a single entry through repeated changes, that the query for
 * later changes compares strictly and by instant, and that a lookup failing for a reason other
 * than a missing row creates nothing. The clock stands still until a case advances it, so a write
 * and a following H().Now() give the same time.
 */
#include "hub/repositories/sync_item_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hub/models/errors.h"
#include "hub/repositories/store_fixture_test_util.h"

namespace tamblo::repositories {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class SyncItemRepositoryTest : public store_testing::StoreTest {
 protected:
  void SetUp() override {
    // The base fixture opens db_, so it has to run before the repository takes its handle.
    StoreTest::SetUp();
    repo_ = NewSyncItemRepository(db_);
  }

  // The object IDs of the entries changed after `after`, sorted.
  std::vector<std::string> ChangedAfter(const models::Timestamp& after) {
    auto items = repo_->GetAllModifiedAfter(ctx_, after);
    EXPECT_TRUE(items) << items.error();
    std::vector<std::string> ids;
    if (items) {
      for (const auto& item : *items) ids.push_back(item.ObjectId);
    }
    // The query promises no order, so the IDs are sorted to match fixed lists.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::shared_ptr<SyncItemRepository> repo_;
  const Context ctx_ = Context::Background();
};

TEST_F(SyncItemRepositoryTest, RecordsOneEntryPerRecord) {
  auto missing = repo_->GetByObjectId(ctx_, "device-1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), models::ErrRecordNotFound));

  auto created = repo_->CreateOrUpdateByObjectId(ctx_, "device-1", models::ObjectTypeDevice);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->ObjectId, "device-1");
  EXPECT_EQ(created->ObjectType, models::ObjectTypeDevice);
  // Creating an entry leaves ModifiedAt zero; a repeated change is what sets it.
  EXPECT_TRUE(created->ModifiedAt.IsZero());

  clock_.Advance(std::chrono::minutes(2));
  // The second call passes another type, which is ignored because the type is used only when an
  // entry is created.
  auto again = repo_->CreateOrUpdateByObjectId(ctx_, "device-1", models::ObjectTypeChannel);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->ID, created->ID);
  EXPECT_EQ(again->ObjectType, models::ObjectTypeDevice);  // kept
  EXPECT_EQ(again->ModifiedAt, H().Now());

  // Reads the row back, since the returned record alone would not show that the new times reached
  // the table.
  auto stored = repo_->GetByObjectId(ctx_, "device-1");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->ID, created->ID);
  EXPECT_EQ(stored->UpdatedAt, H().Now());
  EXPECT_EQ(stored->ModifiedAt, H().Now());
  EXPECT_EQ(stored->CreatedAt, created->CreatedAt);
  EXPECT_EQ(Rows<models::SyncItem>(), 1);
}

TEST_F(SyncItemRepositoryTest, ARecordedChangeShowsForAnyEarlierTime) {
  ASSERT_TRUE(repo_->CreateOrUpdateByObjectId(ctx_, "a", models::ObjectTypeDevice));
  ASSERT_TRUE(repo_->CreateOrUpdateByObjectId(ctx_, "b", models::ObjectTypeHub));
  const models::Timestamp before = H().Now();
  // Both entries carry exactly this time and the comparison is strict, so neither is returned.
  EXPECT_THAT(ChangedAfter(before), IsEmpty());

  // One millisecond is enough to move the entry of a past the cut-off, while b keeps its old time.
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(repo_->CreateOrUpdateByObjectId(ctx_, "a", models::ObjectTypeDevice));
  EXPECT_THAT(ChangedAfter(before), ElementsAreArray({"a"}));
  EXPECT_THAT(ChangedAfter(models::Timestamp()), ElementsAreArray({"a", "b"}));
}

// Entries are compared with the cut-off as instants: the zone offset the cut-off is shown in,
// and the machine's own zone, play no part.
TEST_F(SyncItemRepositoryTest, ModifiedAfterComparesInstantsAcrossZoneOffsets) {
  // POSIX zone strings count hours west of UTC as positive, hence the minus sign for a zone to the
  // east.
  testing::ScopedTimeZone zone("ABC-5");  // the machine five hours ahead of UTC
  const int64_t t0 = store_testing::kStartSeconds;
  ASSERT_TRUE(repo_->CreateOrUpdateByObjectId(ctx_, "a", models::ObjectTypeDevice));  // t0
  // The quarter second gives t1 a fraction of 250,000,000 ns, so the cut-off one nanosecond
  // earlier stays within the same second.
  clock_.Advance(std::chrono::hours(1) + std::chrono::nanoseconds(250'000'000));
  ASSERT_TRUE(repo_->CreateOrUpdateByObjectId(ctx_, "b", models::ObjectTypeDevice));  // t1
  const models::Timestamp t1 = H().Now();
  ASSERT_EQ(t1.OffsetSeconds(), 5 * 3600);

  constexpr int kHour = 3600;
  // The cut-off t0 + 1800 is 08:45:02 UTC, between a at 08:15:02 and b at 09:15:02, so b alone is
  // expected at each offset. Shown at UTC-8 it reads 00:45:02 and at UTC+14 it reads 22:45:02;
  // comparing those local texts would return both entries or none.
  struct Case {
    const char* name;
    models::Timestamp after;
    std::vector<std::string> want;
  } cases[] = {
      {"before both, east of UTC", models::Timestamp::FromUnix(t0 - 1, 0, 5 * kHour), {"a", "b"}},
      {"between, far west", models::Timestamp::FromUnix(t0 + 1800, 0, -8 * kHour), {"b"}},
      {"between, far east", models::Timestamp::FromUnix(t0 + 1800, 0, 14 * kHour), {"b"}},
      {"between, UTC", models::Timestamp::FromUnix(t0 + 1800, 0, 0), {"b"}},
      {"just before the second, west",
       models::Timestamp::FromUnix(t1.UnixSeconds(), t1.Nanoseconds() - 1, -11 * kHour),
       {"b"}},
      {"exactly the second, east",
       models::Timestamp::FromUnix(t1.UnixSeconds(), t1.Nanoseconds(), 9 * kHour),
       {}},
      {"after both, UTC", models::Timestamp::FromUnix(t0 + 2 * kHour, 0, 0), {}},
      {"after both, far west", models::Timestamp::FromUnix(t0 + 2 * kHour, 0, -12 * kHour), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChangedAfter(c.after), c.want) << c.name << " (" << c.after.ToDatabaseText() << ")";
  }
}

TEST_F(SyncItemRepositoryTest, AFailedLookupCreatesNoSecondEntry) {
  // The row exists but its times cannot be read, so the lookup fails with an error other than
  // ErrRecordNotFound.
  ASSERT_TRUE(H().Exec(
      "INSERT INTO sync_items (id, created_at, updated_at, deleted, object_id, object_type) "
      "VALUES ('x', 'garbled', 'garbled', 0, 'device-1', 'device')"));
  auto st = repo_->CreateOrUpdateByObjectId(ctx_, "device-1", models::ObjectTypeDevice);
  ASSERT_FALSE(st);
  EXPECT_FALSE(errors::Is(st.error(), models::ErrRecordNotFound));
  // Still the one garbled row: taking the failure for a missing entry would have inserted a
  // second.
  EXPECT_EQ(Rows<models::SyncItem>(), 1);
}

}  // namespace
}  // namespace tamblo::repositories
