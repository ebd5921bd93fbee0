/*
 * Checks the event recording, frame capture and frame processing config services against a real
 * store, and then against repositories that fail. The fixture points the data folder at a
 * temporary directory through the environment and builds the services over one database. The tests
 * write through UpdateConfig and read back in two forms: GetConfig gives the runtime form, with
 * durations and a resolved output path, while GetModelConfig gives the stored row. Row counts are
 * compared with exact numbers, so each test relies on starting with empty tables. The error test
 * needs no database and uses a plain TEST.
 */
#include "hub/services/pipeline_config_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "hub/repositories/store_fixture_test_util.h"
#include "testing/testing.h"

namespace tamblo::services {
namespace {

using std::chrono::seconds;
using ::testing::StartsWith;

// The three services over the real repositories, on a fresh database, with a file manager whose
// data folder is a temporary one.
class PipelineConfigServicesTest : public repositories::store_testing::StoreTest {
 protected:
  // The base SetUp runs first because the repositories below are built on its db_.
  void SetUp() override {
    StoreTest::SetUp();
    // Kept as a member because the output path test builds a second service over the same
    // repository, without a file manager.
    event_repo_ = repositories::NewEventRecordingConfigRepository(db_);
    events_service_ = NewEventRecordingConfigService(event_repo_, files_);
    capture_service_ =
        NewFrameCaptureConfigService(repositories::NewFrameCaptureConfigRepository(db_));
    processing_service_ =
        NewFrameProcessingConfigService(repositories::NewFrameProcessingConfigRepository(db_));
  }

  const Context ctx_;
  // The order of these members matters, since C++ initialises them as declared: data_dir_ is made
  // from data_root_, and data_env_ needs data_dir_.
  testing::TempDir data_root_{"pipeline_config_services_test"};
  const std::string data_dir_ = data_root_.Sub("data");
  testing::ScopedEnv data_env_{"TAMBLO_DATA_DIR", data_dir_};
  // Given no value, so that a setting inherited from the machine running the tests does not take
  // part.
  testing::ScopedEnv legacy_env_{"WKX_HUB_DATA_DIR", std::nullopt};
  const std::shared_ptr<const utils::FileManager> files_ = utils::NewFileManager();
  std::shared_ptr<repositories::EventRecordingConfigRepository> event_repo_;
  std::shared_ptr<EventRecordingConfigServiceInterface> events_service_;
  std::shared_ptr<FrameCaptureConfigServiceInterface> capture_service_;
  std::shared_ptr<FrameProcessingConfigServiceInterface> processing_service_;
};

TEST_F(PipelineConfigServicesTest, EmptyTablesGetTheirRowWithDefaults) {
  // The table is empty here, so this read has to insert the row itself; the count of 1 below comes
  // from no other write.
  auto events = events_service_->GetConfig(ctx_);
  ASSERT_TRUE(events) << events.error();
  EXPECT_TRUE(events->Enabled);
  EXPECT_EQ(events->PreBufferDuration, seconds(5));
  EXPECT_EQ(events->PostBufferDuration, seconds(5));
  EXPECT_EQ(events->DebounceTimeout, seconds(5));
  EXPECT_EQ(events->MinClipDuration, seconds(3));
  EXPECT_EQ(events->MaxClipDuration, seconds(300));
  EXPECT_EQ(events->SegmentDuration, seconds(5));
  EXPECT_EQ(events->MaxSegments, 5);
  EXPECT_TRUE(events->DeleteAfterUpload);
  EXPECT_EQ(events->OutputPath, data_dir_ + "/events");
  // The test itself never makes this folder, so the code under test must have created it by the
  // time GetConfig returns.
  EXPECT_TRUE(std::filesystem::is_directory(data_dir_ + "/events"));
  EXPECT_EQ(Rows<models::EventRecordingConfig>(), 1);

  auto capture = capture_service_->GetConfig(ctx_);
  ASSERT_TRUE(capture) << capture.error();
  // One vector comparison covers five integers and prints both lists on failure. The names and
  // numbers pair up by position: 50 belongs to ChannelBufferSize and 320 to DefaultTargetWidth.
  EXPECT_EQ(std::vector<int>({capture->MaxConcurrentStreams, capture->CircularBufferSize,
                              capture->ChannelBufferSize, capture->DefaultFrameRate,
                              capture->DefaultTargetWidth}),
            std::vector<int>({10, 10, 50, 2, 320}));
  EXPECT_EQ(Rows<models::FrameCaptureConfig>(), 1);

  auto processing = processing_service_->GetConfig(ctx_);
  ASSERT_TRUE(processing) << processing.error();
  EXPECT_EQ(processing->ChannelBufferSize, 10);
  EXPECT_EQ(processing->MaxProcessorsPerStream, 3);
  EXPECT_TRUE(processing->EnablePerformanceMonitoring);
  EXPECT_TRUE(processing->UseGPU);
  EXPECT_EQ(Rows<models::FrameProcessingConfig>(), 1);

  // Later reads find the same rows.
  ASSERT_TRUE(events_service_->GetModelConfig(ctx_));
  ASSERT_TRUE(capture_service_->GetModelConfig(ctx_));
  ASSERT_TRUE(processing_service_->GetModelConfig(ctx_));
  // A count of 2 here would mean that a read inserts a row even when one is already stored.
  EXPECT_EQ(Rows<models::EventRecordingConfig>(), 1);
  EXPECT_EQ(Rows<models::FrameCaptureConfig>(), 1);
  EXPECT_EQ(Rows<models::FrameProcessingConfig>(), 1);
}

// Every stored value reaches its own runtime field (distinct values, so a swap shows), and the
// zeros that reads replace come back replaced.
TEST_F(PipelineConfigServicesTest, RuntimeFormsCarryTheStoredValues) {
  models::EventRecordingConfig events;
  // A newly created row has both flags true, so storing false in each shows that the value read
  // back is the stored one and not the default.
  events.Enabled = false;
  events.PreBufferDurationSeconds = 6;
  events.PostBufferDurationSeconds = 7;
  events.DebounceTimeoutSeconds = 8;
  events.MinClipDurationSeconds = 9;
  events.MaxClipDurationSeconds = 90;
  events.SegmentDurationSeconds = 4;
  events.MaxSegments = 12;
  events.DeleteAfterUpload = false;
  // Nothing has read the config yet, so this update meets an empty table and must store the first
  // row itself, without relying on an earlier GetConfig.
  ASSERT_TRUE(events_service_->UpdateConfig(ctx_, events));
  // The stored fields count whole seconds and the runtime ones are durations: 90 in
  // MaxClipDurationSeconds comes back as seconds(90).
  auto got_events = events_service_->GetConfig(ctx_);
  ASSERT_TRUE(got_events) << got_events.error();
  EXPECT_FALSE(got_events->Enabled);
  EXPECT_EQ(got_events->PreBufferDuration, seconds(6));
  EXPECT_EQ(got_events->PostBufferDuration, seconds(7));
  EXPECT_EQ(got_events->DebounceTimeout, seconds(8));
  EXPECT_EQ(got_events->MinClipDuration, seconds(9));
  EXPECT_EQ(got_events->MaxClipDuration, seconds(90));
  EXPECT_EQ(got_events->SegmentDuration, seconds(4));
  EXPECT_EQ(got_events->MaxSegments, 12);
  EXPECT_FALSE(got_events->DeleteAfterUpload);

  // Zero is stored as given and replaced on reading: MaxSegments 0 comes back as 10. The
  // replacement for zero and the value of a new row are separate numbers, so changing one must not
  // change the other.
  events.MaxSegments = 0;
  ASSERT_TRUE(events_service_->UpdateConfig(ctx_, events));
  got_events = events_service_->GetConfig(ctx_);
  ASSERT_TRUE(got_events) << got_events.error();
  EXPECT_EQ(got_events->MaxSegments, 10);  // not the creation default 5

  models::FrameCaptureConfig capture;
  // None of these equals the default of its field (10, 10, 50, 2 and 320), so a default that
  // slipped through would fail the comparison as surely as a swap.
  capture.MaxConcurrentStreams = 1;
  capture.CircularBufferSize = 2;
  capture.ChannelBufferSize = 3;
  capture.DefaultFrameRate = 4;
  capture.DefaultTargetWidth = 5;
  ASSERT_TRUE(capture_service_->UpdateConfig(ctx_, capture));
  auto got_capture = capture_service_->GetConfig(ctx_);
  ASSERT_TRUE(got_capture) << got_capture.error();
  EXPECT_EQ(std::vector<int>({got_capture->MaxConcurrentStreams, got_capture->CircularBufferSize,
                              got_capture->ChannelBufferSize, got_capture->DefaultFrameRate,
                              got_capture->DefaultTargetWidth}),
            std::vector<int>({1, 2, 3, 4, 5}));

  // Unlike MaxSegments, the frame rate has the same number in both roles: 2 replaces a stored zero
  // and is also what a new row starts with.
  capture.DefaultFrameRate = 0;
  ASSERT_TRUE(capture_service_->UpdateConfig(ctx_, capture));
  got_capture = capture_service_->GetConfig(ctx_);
  ASSERT_TRUE(got_capture) << got_capture.error();
  EXPECT_EQ(got_capture->DefaultFrameRate, 2);

  models::FrameProcessingConfig processing;
  processing.ChannelBufferSize = 7;
  processing.MaxProcessorsPerStream = 8;
  // The two flags get opposite values, because a swap between two equal flags would go unnoticed.
  processing.EnablePerformanceMonitoring = false;
  processing.UseGPU = true;
  ASSERT_TRUE(processing_service_->UpdateConfig(ctx_, processing));
  auto got_processing = processing_service_->GetConfig(ctx_);
  ASSERT_TRUE(got_processing) << got_processing.error();
  EXPECT_EQ(got_processing->ChannelBufferSize, 7);
  EXPECT_EQ(got_processing->MaxProcessorsPerStream, 8);
  EXPECT_FALSE(got_processing->EnablePerformanceMonitoring);
  EXPECT_TRUE(got_processing->UseGPU);
}

// The clip folder is the file manager's events folder; the stored path only when that folder
// cannot be had (no file manager, or a data folder that cannot be created).
TEST_F(PipelineConfigServicesTest, OutputPathFallsBackToTheStoredPath) {
  models::EventRecordingConfig stored;
  // This path is only compared as text; the test neither creates it nor expects it to exist.
  stored.OutputPath = "/srv/clips";
  ASSERT_TRUE(events_service_->UpdateConfig(ctx_, stored));

  // The data folder is usable here, so the events folder wins although the row holds a path of its
  // own.
  auto with_files = events_service_->GetConfig(ctx_);
  ASSERT_TRUE(with_files) << with_files.error();
  EXPECT_EQ(with_files->OutputPath, data_dir_ + "/events");

  // Built over the same repository, this service reads the same row; with a null file manager
  // there is no events folder to ask for, and the stored path is used.
  auto without_files = NewEventRecordingConfigService(event_repo_, nullptr)->GetConfig(ctx_);
  ASSERT_TRUE(without_files) << without_files.error();
  EXPECT_EQ(without_files->OutputPath, "/srv/clips");

  // A regular file now stands where the data folder should be, so no events folder can be created
  // beneath it.
  testing::WriteFile(data_root_.Sub("a-file"), "x");
  // The variable changes after files_ and the service were built. The new value takes effect only
  // because the folder is worked out on each GetConfig call; a path remembered from the first call
  // would make the next check fail.
  data_env_.Set(data_root_.Sub("a-file"));
  // An unusable folder is not an error for the caller: GetConfig still succeeds and only the path
  // differs.
  auto unusable = events_service_->GetConfig(ctx_);
  ASSERT_TRUE(unusable) << unusable.error();
  EXPECT_EQ(unusable->OutputPath, "/srv/clips");

  // The first GetConfig returned the events folder; this read shows that it did not write that
  // folder back into the row.
  auto model = events_service_->GetModelConfig(ctx_);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->OutputPath, "/srv/clips") << "the stored row keeps its own path";
}

// A settings form sends a row without an ID: it overwrites the stored row, no second row.
TEST_F(PipelineConfigServicesTest, UpdateWithoutIDOverwritesTheStoredRow) {
  // These reads create the three rows, so that there are IDs to compare with after the updates.
  auto events_before = events_service_->GetModelConfig(ctx_);
  auto capture_before = capture_service_->GetModelConfig(ctx_);
  auto processing_before = processing_service_->GetModelConfig(ctx_);
  ASSERT_TRUE(events_before && capture_before && processing_before);

  // Each struct leaves its ID unset and changes one field away from the created value: 5 to 11
  // seconds, width 320 to 640, and UseGPU from true to false.
  models::EventRecordingConfig events;
  events.PreBufferDurationSeconds = 11;
  models::FrameCaptureConfig capture;
  capture.DefaultTargetWidth = 640;
  models::FrameProcessingConfig processing;
  processing.UseGPU = false;
  ASSERT_TRUE(events_service_->UpdateConfig(ctx_, events));
  ASSERT_TRUE(capture_service_->UpdateConfig(ctx_, capture));
  ASSERT_TRUE(processing_service_->UpdateConfig(ctx_, processing));

  // The rows are read from the table and not through the service, so a second row would show up as
  // a size of 2. The size is asserted because indexing an empty vector is undefined.
  auto events_rows = All<models::EventRecordingConfig>();
  ASSERT_EQ(events_rows.size(), 1u);
  // The old ID must survive, which tells an overwrite from a delete followed by an insert under a
  // new ID.
  EXPECT_EQ(events_rows[0].ID, events_before->ID);
  EXPECT_EQ(events_rows[0].PreBufferDurationSeconds, 11);
  auto capture_rows = All<models::FrameCaptureConfig>();
  ASSERT_EQ(capture_rows.size(), 1u);
  EXPECT_EQ(capture_rows[0].ID, capture_before->ID);
  EXPECT_EQ(capture_rows[0].DefaultTargetWidth, 640);
  auto processing_rows = All<models::FrameProcessingConfig>();
  ASSERT_EQ(processing_rows.size(), 1u);
  EXPECT_EQ(processing_rows[0].ID, processing_before->ID);
  EXPECT_FALSE(processing_rows[0].UseGPU);

  // The new width must also reach the runtime form on the next read, not just the table.
  auto capture_now = capture_service_->GetConfig(ctx_);
  ASSERT_TRUE(capture_now) << capture_now.error();
  EXPECT_EQ(capture_now->DefaultTargetWidth, 640);
}

// Repositories that fail: the event recording service returns the error as it is, the other two
// wrap it.
class FailingEventRepo : public repositories::EventRecordingConfigRepository {
 public:
  // This Get wraps its record in an optional, unlike the other two repositories. The error sits in
  // the Result around it, so it means a failure and not a missing row.
  Result<std::optional<models::EventRecordingConfig>> Get(const Context&) override { return err; }
  Result<models::EventRecordingConfig> GetOrCreate(const Context&) override { return err; }
  Status Update(const Context&, models::EventRecordingConfig&) override { return err; }
  // Public so that the test can compare the returned error with this very object; the three fakes
  // share one message, so text alone would not tell them apart.
  const Error err = errors::New("disk I/O error");
};

// Every method fails alike, so the test does not depend on which repository call GetConfig makes.
class FailingCaptureRepo : public repositories::FrameCaptureConfigRepository {
 public:
  Result<models::FrameCaptureConfig> Get(const Context&) override { return err; }
  Result<models::FrameCaptureConfig> GetOrCreate(const Context&) override { return err; }
  Status Update(const Context&, models::FrameCaptureConfig&) override { return err; }
  const Error err = errors::New("disk I/O error");
};

// Fails in each method in the same way, for the frame processing service.
class FailingProcessingRepo : public repositories::FrameProcessingConfigRepository {
 public:
  Result<models::FrameProcessingConfig> Get(const Context&) override { return err; }
  Result<models::FrameProcessingConfig> GetOrCreate(const Context&) override { return err; }
  Status Update(const Context&, models::FrameProcessingConfig&) override { return err; }
  const Error err = errors::New("disk I/O error");
};

TEST(PipelineConfigServicesErrorsTest, GetConfigReportsTheStoreError) {
  const Context ctx;
  auto event_repo = std::make_shared<FailingEventRepo>();
  auto capture_repo = std::make_shared<FailingCaptureRepo>();
  auto processing_repo = std::make_shared<FailingProcessingRepo>();
  auto events = NewEventRecordingConfigService(event_repo, nullptr)->GetConfig(ctx);
  auto capture = NewFrameCaptureConfigService(capture_repo)->GetConfig(ctx);
  auto processing = NewFrameProcessingConfigService(processing_repo)->GetConfig(ctx);
  ASSERT_FALSE(events);
  ASSERT_FALSE(capture);
  ASSERT_FALSE(processing);
  // SameAs is stricter than errors::Is, which also finds an error inside a wrapper; it is used
  // here because this service must add nothing.
  EXPECT_TRUE(events.error().SameAs(event_repo->err));
  // The wrapped message is the service's own text, a colon and the cause. The errors::Is check
  // below makes sure that the cause stays reachable and was not merely copied in as text.
  EXPECT_EQ(capture.error().message(),
            "failed to get frame capture config from repo: disk I/O error");
  EXPECT_TRUE(errors::Is(capture.error(), capture_repo->err));
  EXPECT_EQ(processing.error().message(),
            "failed to get frame processing config from repo: disk I/O error");
  EXPECT_TRUE(errors::Is(processing.error(), processing_repo->err));
}

}  // namespace
}  // namespace tamblo::services
