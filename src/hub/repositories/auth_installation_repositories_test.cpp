// Tests of the two repositories of records the hub keeps one current copy of: the stored tokens
// and the installation. Their shared rules run as typed tests, their differences after that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "hub/repositories/auth_repository.h"
#include "hub/repositories/installation_repository.h"
#include "hub/repositories/store_fixture_test_util.h"

namespace tamblo::repositories {
namespace {

using ::testing::UnorderedElementsAre;

constexpr const char* kID1 = "00000000-0000-4000-8000-000000000001";
constexpr const char* kID2 = "00000000-0000-4000-8000-000000000002";
constexpr const char* kID3 = "00000000-0000-4000-8000-000000000003";

template <class R>
struct Current;

template <>
struct Current<models::Auth> {
  using Repo = AuthRepository;
  static std::shared_ptr<Repo> New(database::DB db) { return NewAuthRepository(std::move(db)); }
  static models::Auth Make(const std::string& label) {
    models::Auth auth;
    auth.AccessToken = "access-" + label;
    auth.RefreshToken = "refresh-" + label;
    return auth;
  }
  static std::string Label(const models::Auth& auth) {
    return auth.AccessToken ? auth.AccessToken->substr(7) : "";  // after "access-"
  }
  static constexpr const char* kNotFound = "auth record not found";
};

template <>
struct Current<models::Installation> {
  using Repo = InstallationRepository;
  static std::shared_ptr<Repo> New(database::DB db) {
    return NewInstallationRepository(std::move(db));
  }
  static models::Installation Make(const std::string& label) {
    models::Installation installation;
    installation.Platform = "linux";
    installation.AppVersion = label;
    return installation;
  }
  static std::string Label(const models::Installation& installation) {
    return installation.AppVersion.value_or("");
  }
  static constexpr const char* kNotFound = "installation record not found";
};

template <class R>
class CurrentRecordTest : public store_testing::StoreTest {
 protected:
  using Traits = Current<R>;
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = Traits::New(db_);
  }

  // Saves a record under id (inserted beside the others when no row has it).
  void SaveAs(const char* id, const std::string& label) {
    R record = Traits::Make(label);
    record.ID = id;
    Status st = repo_->Save(ctx_, record);
    ASSERT_TRUE(st) << st.error();
  }

  // The label of the record Get returns; "none" when it returns none.
  std::string CurrentLabel() {
    auto got = repo_->Get(ctx_);
    EXPECT_TRUE(got) << got.error();
    if (!got || !got->has_value()) return "none";
    return Traits::Label(**got);
  }

  std::shared_ptr<typename Traits::Repo> repo_;
  const Context ctx_ = Context::Background();
};

using CurrentRecords = ::testing::Types<models::Auth, models::Installation>;
TYPED_TEST_SUITE(CurrentRecordTest, CurrentRecords);

TYPED_TEST(CurrentRecordTest, EmptyTableGivesNoneAndDeleteFails) {
  EXPECT_EQ(this->CurrentLabel(), "none");
  auto st = this->repo_->Delete(this->ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), TestFixture::Traits::kNotFound);

  this->SaveAs(kID1, "a");
  this->SaveAs(kID2, "b");
  ASSERT_TRUE(this->repo_->Delete(this->ctx_));
  EXPECT_EQ(this->template Rows<TypeParam>(), 0);
  EXPECT_EQ(this->CurrentLabel(), "none");
}

// IDs are random, so "the greatest id" would pick an arbitrary row: the row written last counts.
TYPED_TEST(CurrentRecordTest, GetReturnsTheRowWrittenLast) {
  // Written in the order 3, 1, 2: neither the smallest nor the greatest ID is the newest.
  this->SaveAs(kID3, "first");
  this->clock_.Advance(std::chrono::seconds(1));
  this->SaveAs(kID1, "second");
  this->clock_.Advance(std::chrono::seconds(1));
  this->SaveAs(kID2, "third");
  EXPECT_EQ(this->CurrentLabel(), "third");

  // Writing an older row again makes it the current one.
  this->clock_.Advance(std::chrono::seconds(1));
  this->SaveAs(kID3, "first again");
  EXPECT_EQ(this->CurrentLabel(), "first again");
  EXPECT_EQ(this->template Rows<TypeParam>(), 3);
}

TYPED_TEST(CurrentRecordTest, TiesGoToTheRowCreatedLastThenTheGreatestID) {
  // Created at t0 (ID 3) and t1 (ID 1), then both written at t2.
  this->SaveAs(kID3, "older");
  this->clock_.Advance(std::chrono::seconds(1));
  this->SaveAs(kID1, "newer");
  this->clock_.Advance(std::chrono::seconds(1));
  auto rows = this->template All<TypeParam>();
  for (TypeParam& row : rows) ASSERT_TRUE(this->repo_->Save(this->ctx_, row));
  EXPECT_EQ(this->CurrentLabel(), "newer");

  // Same creation and write time: the greatest ID, whatever the order of the writes.
  ASSERT_TRUE(this->repo_->Delete(this->ctx_));
  this->SaveAs(kID2, "two");
  this->SaveAs(kID3, "three");
  this->SaveAs(kID1, "one");
  EXPECT_EQ(this->CurrentLabel(), "three");
}

TYPED_TEST(CurrentRecordTest, SaveWithAnIDWritesEveryColumnAndReadsBack) {
  this->SaveAs(kID1, "a");
  this->clock_.Advance(std::chrono::seconds(5));
  TypeParam record;  // every optional field absent
  record.ID = kID1;
  record.CreatedAt = models::Timestamp::FromUnix(store_testing::kStartSeconds - 60, 0, 3600);
  ASSERT_TRUE(this->repo_->Save(this->ctx_, record));
  EXPECT_EQ(record.UpdatedAt, this->H().Now());
  EXPECT_EQ(record.CreatedAt.OffsetSeconds(), 0);  // the stored (UTC) copy

  auto rows = this->template All<TypeParam>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(TestFixture::Traits::Label(rows[0]), "");
  EXPECT_EQ(rows[0].CreatedAt, record.CreatedAt);
}

using AuthRepositoryTest = CurrentRecordTest<models::Auth>;

TEST_F(AuthRepositoryTest, SaveWithoutIDReplacesEveryStoredRow) {
  SaveAs(kID1, "a");
  SaveAs(kID2, "b");
  models::Auth auth = Current<models::Auth>::Make("signed-in");
  auth.LocalAccessToken = "local";
  ASSERT_TRUE(repo_->Save(ctx_, auth));
  EXPECT_EQ(auth.ID.size(), 36u);
  EXPECT_FALSE(auth.CreatedAt.IsZero());

  auto rows = All<models::Auth>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, auth.ID);
  EXPECT_EQ(rows[0].AccessToken, "access-signed-in");
  EXPECT_EQ(rows[0].LocalAccessToken, "local");
  EXPECT_EQ(CurrentLabel(), "signed-in");
}

TEST_F(AuthRepositoryTest, AFailedReplacementKeepsTheStoredTokens) {
  SaveAs(kID1, "stored");
  ASSERT_TRUE(H().Exec(
      "CREATE TRIGGER block_insert BEFORE INSERT ON auths BEGIN SELECT RAISE(ABORT, 'insert "
      "blocked'); END"));
  models::Auth auth = Current<models::Auth>::Make("new");
  auto st = repo_->Save(ctx_, auth);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "insert blocked");
  EXPECT_TRUE(auth.ID.empty());  // nothing is stored under the ID the insert gave
  EXPECT_EQ(CurrentLabel(), "stored");
  EXPECT_EQ(Rows<models::Auth>(), 1);
}

TEST_F(AuthRepositoryTest, ReplacementJoinsTheCallersUnitOfWork) {
  SaveAs(kID1, "stored");
  models::Auth auth = Current<models::Auth>::Make("new");
  Status st = session_->Transaction(ctx_, [&](const Context& tx) -> Status {
    TAMBLO_RETURN_IF_ERROR(repo_->Save(tx, auth));
    return errors::New("abandon");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "abandon");
  EXPECT_EQ(CurrentLabel(), "stored");

  st = session_->Transaction(ctx_, [&](const Context& tx) -> Status {
    models::Auth fresh = Current<models::Auth>::Make("committed");
    return repo_->Save(tx, fresh);
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(CurrentLabel(), "committed");
  EXPECT_EQ(Rows<models::Auth>(), 1);
}

using InstallationRepositoryTest = CurrentRecordTest<models::Installation>;

TEST_F(InstallationRepositoryTest, SaveWithoutIDAddsARowThatBecomesCurrent) {
  models::Installation first = Current<models::Installation>::Make("0.9.0");
  ASSERT_TRUE(repo_->Save(ctx_, first));
  clock_.Advance(std::chrono::seconds(1));
  models::Installation second = Current<models::Installation>::Make("0.9.1");
  ASSERT_TRUE(repo_->Save(ctx_, second));
  EXPECT_NE(second.ID, first.ID);

  std::vector<std::string> ids;
  for (const auto& row : All<models::Installation>()) ids.push_back(row.ID);
  EXPECT_THAT(ids, UnorderedElementsAre(first.ID, second.ID));
  auto got = repo_->Get(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->ID, second.ID);
}

}  // namespace
}  // namespace tamblo::repositories
