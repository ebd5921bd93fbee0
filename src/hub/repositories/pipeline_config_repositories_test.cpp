// Tests of the three pipeline settings repositories (event recording, frame capture, frame
// processing): the steps they share run as typed tests, their different Get after that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/models/errors.h"
#include "hub/repositories/event_recording_config_repository.h"
#include "hub/repositories/frame_capture_config_repository.h"
#include "hub/repositories/frame_processing_config_repository.h"
#include "hub/repositories/store_fixture_test_util.h"

namespace tamblo::repositories {
namespace {

// The settings fields of a record's JSON form (the common members removed).
template <class R>
json::Value SettingsOf(const R& record) {
  // IDs and times differ from run to run. Without them a record can be compared with the kDefaults
  // text or with another record's settings.
  json::Value out = models::ToJSON(record);
  for (const char* key : {"id", "createdAt", "modifiedAt", "deleted"}) out.erase(key);
  return out;
}

// What the typed tests need to know about each record type: how to build its repository, its
// defaults, and how to change, zero and check its fields. The general template has no body, so a
// type listed in PipelineRecords without its own specialization does not compile.
template <class R>
struct Pipeline;

template <>
struct Pipeline<models::EventRecordingConfig> {
  using Repo = EventRecordingConfigRepository;
  static std::shared_ptr<Repo> New(database::DB db) {
    return NewEventRecordingConfigRepository(std::move(db));
  }
  // The settings a newly created row must hold. Tests parse the text and compare JSON values, so
  // the spacing and line splits here do not matter.
  static constexpr const char* kDefaults =
      R"({"enabled":true,"preBufferDurationSeconds":5,"postBufferDurationSeconds":5,)"
      R"("debounceTimeoutSeconds":5,"minClipDurationSeconds":3,"maxClipDurationSeconds":300,)"
      R"("outputPath":"./event_clips","uploadPath":"./upload_clips",)"
      R"("segmentDurationSeconds":5,"maxSegments":5,"deleteAfterUpload":true})";
  // 9 differs from the default 5, so Changed can tell a written row from a freshly created one.
  static void Change(models::EventRecordingConfig& r) { r.PreBufferDurationSeconds = 9; }
  static bool Changed(const models::EventRecordingConfig& r) {
    return r.PreBufferDurationSeconds == 9;
  }
  // Zero values that reads replace, and flags that they leave as stored.
  static void Zero(models::EventRecordingConfig& r) {
    r.MaxSegments = 0;
    r.OutputPath = "";
    r.Enabled = false;
  }
  // Enabled starts out true, so reading false shows that the stored flag was kept. A read cannot
  // tell a chosen false from an unset one, so only numbers and texts are filled in.
  static void ExpectReadAfterZero(const models::EventRecordingConfig& r) {
    EXPECT_EQ(r.MaxSegments, 10);  // not the column default 5
    EXPECT_EQ(r.OutputPath, "./event_clips");
    EXPECT_FALSE(r.Enabled);
  }
};

template <>
struct Pipeline<models::FrameCaptureConfig> {
  using Repo = FrameCaptureConfigRepository;
  static std::shared_ptr<Repo> New(database::DB db) {
    return NewFrameCaptureConfigRepository(std::move(db));
  }
  static constexpr const char* kDefaults =
      R"({"maxConcurrentStreams":10,"circularBufferSize":10,"channelBufferSize":50,)"
      R"("defaultFrameRate":2,"defaultTargetWidth":320})";
  // 4 stands apart from the default 10, as Changed requires.
  static void Change(models::FrameCaptureConfig& r) { r.MaxConcurrentStreams = 4; }
  static bool Changed(const models::FrameCaptureConfig& r) { return r.MaxConcurrentStreams == 4; }
  static void Zero(models::FrameCaptureConfig& r) {
    r.DefaultFrameRate = 0;
    r.DefaultTargetWidth = 0;
  }
  // Here the values filled in on reading equal the column defaults in kDefaults, unlike
  // MaxSegments of the event recording settings.
  static void ExpectReadAfterZero(const models::FrameCaptureConfig& r) {
    EXPECT_EQ(r.DefaultFrameRate, 2);
    EXPECT_EQ(r.DefaultTargetWidth, 320);
  }
};

template <>
struct Pipeline<models::FrameProcessingConfig> {
  using Repo = FrameProcessingConfigRepository;
  static std::shared_ptr<Repo> New(database::DB db) {
    return NewFrameProcessingConfigRepository(std::move(db));
  }
  static constexpr const char* kDefaults = R"({"channelBufferSize":10,"maxProcessorsPerStream":3,)"
                                           R"("enablePerformanceMonitoring":true,"useGPU":true})";
  // The default is true, so switching the flag off is the visible change and Changed tests for
  // false.
  static void Change(models::FrameProcessingConfig& r) { r.UseGPU = false; }
  static bool Changed(const models::FrameProcessingConfig& r) { return !r.UseGPU; }
  static void Zero(models::FrameProcessingConfig& r) {
    r.ChannelBufferSize = 0;
    r.EnablePerformanceMonitoring = false;
  }
  // The size stored as 0 reads as 10, while the flag stays false although its default is true.
  static void ExpectReadAfterZero(const models::FrameProcessingConfig& r) {
    EXPECT_EQ(r.ChannelBufferSize, 10);
    EXPECT_FALSE(r.EnablePerformanceMonitoring);
  }
};

template <class R>
class PipelineConfigTest : public store_testing::StoreTest {
 protected:
  using Traits = Pipeline<R>;
  // The base goes first, so that db_ is taken only after the store's own setup has finished.
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = Traits::New(db_);
  }

  std::shared_ptr<typename Traits::Repo> repo_;
  // Carries no unit of work. Calls made with it stand alone, unlike those given the tx of a
  // Transaction.
  const Context ctx_ = Context::Background();
};

using PipelineRecords = ::testing::Types<models::EventRecordingConfig, models::FrameCaptureConfig,
                                         models::FrameProcessingConfig>;
// Every TYPED_TEST of this suite runs once for each of the three record types. The fixture depends
// on the type, which is why the bodies reach its members through this->.
TYPED_TEST_SUITE(PipelineConfigTest, PipelineRecords);

TYPED_TEST(PipelineConfigTest, GetOrCreateStoresTheDefaultsOnce) {
  using Traits = typename TestFixture::Traits;
  auto first = this->repo_->GetOrCreate(this->ctx_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(SettingsOf(*first), json::Value::parse(Traits::kDefaults));

  // The word template is needed because the type of this depends on TypeParam; without it the
  // compiler would read < as less-than.
  auto stored = this->template All<TypeParam>();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, first->ID);
  // The row is checked as well as the returned record: reads fill in zeros, so a good return value
  // alone would not prove that the defaults were stored.
  EXPECT_EQ(SettingsOf(stored[0]), json::Value::parse(Traits::kDefaults));

  // The second call must find the row of the first, giving the same ID and a row count still at 1.
  auto second = this->repo_->GetOrCreate(this->ctx_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(this->template Rows<TypeParam>(), 1);
}

TYPED_TEST(PipelineConfigTest, UpdateWithoutIDWritesIntoTheStoredRow) {
  using Traits = typename TestFixture::Traits;
  auto stored = this->repo_->GetOrCreate(this->ctx_);
  ASSERT_TRUE(stored) << stored.error();
  // Moves the clock so that creation and update times differ. Otherwise the two time checks below
  // could not tell a kept CreatedAt from a newly stamped one.
  this->clock_.Advance(std::chrono::minutes(5));

  TypeParam config;  // as a settings form sends it: no ID, no times
  Traits::Change(config);
  ASSERT_TRUE(this->repo_->Update(this->ctx_, config));
  // Update puts the ID of the stored row into the caller's record, so the caller can go on using
  // it.
  EXPECT_EQ(config.ID, stored->ID);

  auto rows = this->template All<TypeParam>();
  // A second row here would mean that the record without an ID had been inserted and not matched
  // to the stored one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(Traits::Changed(rows[0]));
  EXPECT_EQ(rows[0].CreatedAt, stored->CreatedAt);  // not the zero time of the form
  // The clock has not moved since the Update, so the times can be compared exactly.
  EXPECT_EQ(rows[0].UpdatedAt, this->H().Now());
}

TYPED_TEST(PipelineConfigTest, UpdateWithoutIDOnAnEmptyTableCreatesOneRow) {
  using Traits = typename TestFixture::Traits;
  TypeParam config;
  Traits::Change(config);
  ASSERT_TRUE(this->repo_->Update(this->ctx_, config));
  auto rows = this->template All<TypeParam>();
  ASSERT_EQ(rows.size(), 1u);
  // There is no row to take an ID from, so the record ends up with the ID of the row just created.
  EXPECT_EQ(rows[0].ID, config.ID);
  EXPECT_TRUE(Traits::Changed(rows[0]));
}

TYPED_TEST(PipelineConfigTest, UpdateSavesTheWholeRecordAndReadsFillZeros) {
  using Traits = typename TestFixture::Traits;
  auto stored = this->repo_->GetOrCreate(this->ctx_);
  ASSERT_TRUE(stored) << stored.error();
  // A copy of the stored row, ID included, so Update writes over that row and the zeroed fields
  // are the only settings that differ.
  TypeParam config = *stored;
  Traits::Zero(config);
  ASSERT_TRUE(this->repo_->Update(this->ctx_, config));

  // Reads through the repository, since that is where zeros are filled in. For event recording,
  // MaxSegments is saved as 0 and comes back as 10.
  auto read = this->repo_->GetOrCreate(this->ctx_);
  ASSERT_TRUE(read) << read.error();
  Traits::ExpectReadAfterZero(*read);
}

// Inside a unit of work the unit holds the write lock; creating the row on another connection
// would wait for it and fail once the busy timeout (300 ms here) ran out.
TYPED_TEST(PipelineConfigTest, CreatesTheRowInsideTheCallersUnitOfWork) {
  using Traits = typename TestFixture::Traits;
  // Both calls get tx and not ctx_. Update therefore sees the row that GetOrCreate has just
  // inserted, though it is not committed yet.
  Status st = this->session_->Transaction(this->ctx_, [&](const Context& tx) -> Status {
    TAMBLO_ASSIGN_OR_RETURN(TypeParam config, this->repo_->GetOrCreate(tx));
    Traits::Change(config);
    return this->repo_->Update(tx, config);
  });
  ASSERT_TRUE(st) << st.error();
  auto rows = this->template All<TypeParam>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(Traits::Changed(rows[0]));

  TypeParam config;
  st = this->session_->Transaction(this->ctx_, [&](const Context& tx) -> Status {
    TAMBLO_RETURN_IF_ERROR(this->repo_->Update(tx, config));  // no ID: the stored row
    // Returning an error makes Transaction roll back and report failure, although the Update
    // before it succeeded.
    return errors::New("abandon");
  });
  ASSERT_FALSE(st);
  rows = this->template All<TypeParam>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(Traits::Changed(rows[0]));  // the rolled-back write left it as it was
}

using PipelineGetTest = store_testing::StoreTest;

TEST_F(PipelineGetTest, EventRecordingGetGivesNoneOnAnEmptyTable) {
  auto repo = NewEventRecordingConfigRepository(db_);
  // There are two layers: the Result holds a value because the query worked, and the optional
  // inside it is empty because there is no row.
  auto none = repo->Get(Context::Background());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  // The count shows that Get, unlike GetOrCreate, did not add a row.
  EXPECT_EQ(Rows<models::EventRecordingConfig>(), 0);

  auto created = repo->GetOrCreate(Context::Background());
  ASSERT_TRUE(created) << created.error();
  auto got = repo->Get(Context::Background());
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  // The star opens the Result and the arrow opens the optional inside it.
  EXPECT_EQ((*got)->ID, created->ID);
}

// Unlike event recording, these two repositories report an empty table as an error. The test
// covers that error, a successful read, and a failure of another kind.
TEST_F(PipelineGetTest, FrameSettingsGetWrapsNotFound) {
  auto capture = NewFrameCaptureConfigRepository(db_);
  auto processing = NewFrameProcessingConfigRepository(db_);
  auto c = capture->Get(Context::Background());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "failed to get frame capture config: record not found");
  // errors::Is looks through the added text to the wrapped error, so callers can recognize a
  // missing row without comparing messages.
  EXPECT_TRUE(errors::Is(c.error(), models::ErrRecordNotFound));
  auto p = processing->Get(Context::Background());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "failed to get frame processing config: record not found");
  EXPECT_TRUE(errors::Is(p.error(), models::ErrRecordNotFound));
  EXPECT_EQ(Rows<models::FrameCaptureConfig>(), 0);  // Get never creates

  auto created = capture->GetOrCreate(Context::Background());
  ASSERT_TRUE(created) << created.error();
  c = capture->Get(Context::Background());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->ID, created->ID);
  EXPECT_EQ(c->DefaultTargetWidth, 320);

  // Other failures are wrapped the same way and do not match not-found.
  ASSERT_TRUE(H().Exec("DROP TABLE frame_processing_configs"));
  // With the table gone the query itself fails, which is a different case from finding no row.
  p = processing->Get(Context::Background());
  ASSERT_FALSE(p);
  // Only the prefix is compared, because the rest is the database's own wording.
  EXPECT_THAT(p.error().message(),
              ::testing::StartsWith("failed to get frame processing config: "));
  EXPECT_FALSE(errors::Is(p.error(), models::ErrRecordNotFound));
}

}  // namespace
}  // namespace tamblo::repositories
