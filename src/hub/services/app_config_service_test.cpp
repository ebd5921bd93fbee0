/*
 * Tests the config and update operations against the store and analytics recorder of the shared
 * fixture. Each test starts with a service that has no updater; those that need one plug in a
 * fake, set its status and failures, and read its list of steps to see which calls arrived and in
 * what order. The config tests compare what is read back through the service with the analytics
 * recorded so far, so their checks build on the calls made earlier in the same test.
 */
#include "hub/services/app_config_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/services/services_test_util.h"

namespace tamblo::services {
namespace {

using services_testing::ServicesStoreTest;

// An updater in a given state that records the steps it was asked for.
class FakeUpdater final : public updater::UpdaterService {
 public:
  // Both GetStatus and a successful CheckForUpdate return this, so one assignment sets what a
  // check finds and what a status query reports.
  updater::UpdateInfo status;
  // While set, a check returns this error in place of status.
  std::optional<Error> fail_check;
  std::optional<Error> fail_download;
  // The calls in order. A check carries its channel, so an empty channel is recorded as "check "
  // with the trailing space.
  std::vector<std::string> steps;

  updater::UpdateInfo GetStatus() const override { return status; }
  Result<updater::UpdateInfo> CheckForUpdate(const Context&, const std::string& channel) override {
    // Recorded before the failure is looked at, so that a failing check still leaves its step.
    steps.push_back("check " + channel);
    if (fail_check) return *fail_check;
    return status;
  }
  Status Download(const Context&) override {
    steps.push_back("download");
    if (fail_download) return *fail_download;
    return OkStatus();
  }
  // Has no failure to set: when InstallUpdate fails over this fake, the error comes from the
  // download step.
  Status Install(const Context&) override {
    steps.push_back("install");
    return OkStatus();
  }
  void SetBroadcaster(updater::StatusBroadcaster) override {}
  void StartBackgroundCheck() override {}
};

class AppConfigServiceTest : public ServicesStoreTest {
 protected:
  void SetUp() override {
    ServicesStoreTest::SetUp();
    // The null stands for the updater; a test hands one over later through SetUpdaterService.
    service_ = NewAppConfigService(session_, nullptr, configs_, analytics_);
  }

  // Reads the config through the service. A failed read is recorded as a test failure and yields a
  // default config, so the caller goes on without touching an empty result.
  models::Config Stored() {
    auto config = service_->GetConfig(Context::Background());
    EXPECT_TRUE(config) << config.error();
    return config.value_or(models::Config{});
  }

  // Renders the table as text, with "|" after each column and a newline after each row, so that
  // two states can be compared as strings. Selecting * takes in every column without naming them
  // here.
  std::string ConfigRows() const {
    std::string out;
    auto st = H().Query(database::Sql::Trusted("SELECT * FROM configs"), {},
                        [&](const database::Row& row) -> Status {
                          for (int i = 0; i < row.ColumnCount(); ++i) out += row.Text(i) + "|";
                          out += "\n";
                          return OkStatus();
                        });
    EXPECT_TRUE(st) << st.error();
    return out;
  }

  std::shared_ptr<AppConfigService> service_;
};

// The event list grows through the whole test, so the indexes count from its start: 0 is the
// disabling, 1 and 2 come from the save that turns both flags on.
TEST_F(AppConfigServiceTest, SavesSendTheEventsOfTheFlagsThatChanged) {
  const Context ctx = Context::Background();
  models::Config config = Stored();
  // Events follow from a change of a flag, so the counts below hold only from this starting state.
  ASSERT_TRUE(config.AutoUpdateEnabled);
  ASSERT_FALSE(config.IsOnboardingCompleted);

  config.AutoUpdateEnabled = false;
  ASSERT_TRUE(service_->UpdateConfig(ctx, config));
  ASSERT_TRUE(service_->UpdateConfig(ctx, config));  // the same again: no change, no event
  EXPECT_EQ(analytics_->Names(), std::vector<std::string>{"automatic_update_disabled"});

  config.AutoUpdateEnabled = true;
  config.IsOnboardingCompleted = true;
  auto saved = service_->UpdateConfig(ctx, config);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(Stored().IsOnboardingCompleted);
  auto events = analytics_->Events();
  // One event from the first part plus two from this save. The update event comes before the
  // onboarding one although a single save changed both flags.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].event, "automatic_update_enabled");
  EXPECT_EQ(events[1].properties, (analytics::Properties{{"channel", "stable"}}));
  EXPECT_EQ(events[2].event, "onboarding_completed");

  // A flag is changed as well, so that a refusal coming too late would show: as a fourth event, or
  // as a stored AutoUpdateEnabled of false.
  models::Config without_id = config;
  without_id.ID.clear();
  without_id.AutoUpdateEnabled = false;
  auto refused = service_->UpdateConfig(ctx, without_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "config ID is required for updates");
  EXPECT_EQ(analytics_->Events().size(), 3u);
  EXPECT_TRUE(Stored().AutoUpdateEnabled);
}

TEST_F(AppConfigServiceTest, AnalyticsSwitchIsStoredBeforeItIsSwitched) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(service_->SetAnalyticsEnabled(ctx, false));
  EXPECT_TRUE(Stored().AnalyticsOptOut);
  ASSERT_TRUE(service_->SetAnalyticsEnabled(ctx, true));
  EXPECT_FALSE(Stored().AnalyticsOptOut);
  // The switch values in call order, one for each successful call.
  EXPECT_EQ(analytics_->Switches(), (std::vector<bool>{false, true}));

  // With updates of configs refused, the call fails while saving. The switch count staying at 2
  // shows that analytics is left alone when the setting could not be stored.
  Refuse("no_config_update", "UPDATE ON configs");
  auto failed = service_->SetAnalyticsEnabled(ctx, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("saving analytics setting: ")) << failed.error();
  EXPECT_EQ(analytics_->Switches().size(), 2u);
}

TEST_F(AppConfigServiceTest, WithoutAnUpdaterTheUpdateOperationsAreNoOps) {
  const Context ctx = Context::Background();
  auto checked = service_->CheckForUpdates(ctx, "");
  ASSERT_TRUE(checked) << checked.error();
  // The outer result is a success and the inner optional is empty, which tells "nothing to offer"
  // from a check that failed.
  EXPECT_FALSE(checked->has_value());
  EXPECT_TRUE(service_->DownloadUpdate(ctx));
  EXPECT_TRUE(service_->InstallUpdate(ctx));
  updater::UpdateInfo status = service_->GetUpdateStatus(ctx);
  EXPECT_EQ(updater::ToJSON(status).dump(),
            R"({"status":"idle","currentVersion":"","channel":""})");
  auto channels = service_->GetUpdateChannels(ctx);
  ASSERT_TRUE(channels);
  EXPECT_EQ(*channels, std::vector<std::string>{"stable"});
}

// A ready artifact is installed directly; from the other states tried here a download comes first.
// In the last case the download fails, so the steps end at "download" and the install is not
// reached.
TEST_F(AppConfigServiceTest, InstallDownloadsFirstUnlessTheArtifactIsReady) {
  struct Case {
    std::string_view status;
    bool download_fails;
    std::vector<std::string> want_steps;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {updater::kStatusReady, false, {"install"}, true},
      {updater::kStatusAvailable, false, {"download", "install"}, true},
      {updater::kStatusIdle, false, {"download", "install"}, true},
      {updater::kStatusError, true, {"download"}, false},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeUpdater>();
    fake->status.Status = c.status;
    if (c.download_fails) fake->fail_download = errors::New("no manifest cached");
    // A new fake for each case replaces the one before, so its steps start empty.
    service_->SetUpdaterService(fake);
    auto st = service_->InstallUpdate(Context::Background());
    EXPECT_EQ(st.has_value(), c.want_ok) << c.status;
    EXPECT_EQ(fake->steps, c.want_steps) << c.status;
  }
}

TEST_F(AppConfigServiceTest, UpdateOperationsPassTheUpdatersAnswersOn) {
  const Context ctx = Context::Background();
  auto fake = std::make_shared<FakeUpdater>();
  fake->status = {.Status = "available", .CurrentVersion = "0.9.1", .NewVersion = "0.9.2"};
  service_->SetUpdaterService(fake);

  auto checked = service_->CheckForUpdates(ctx, "stable");
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->NewVersion, "0.9.2");
  EXPECT_EQ(service_->GetUpdateStatus(ctx).NewVersion, "0.9.2");

  // The fake returns this error wrapped once. Finding it again with errors::Is shows that the
  // service keeps the cause chain, whatever text it may add.
  const Error sentinel = errors::New("fetching manifest");
  fake->fail_check = errors::Wrap(sentinel, "checking for update");
  auto failed = service_->CheckForUpdates(ctx, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), sentinel));

  fake->fail_download = errors::New("no manifest cached; call CheckForUpdate first");
  auto download = service_->DownloadUpdate(ctx);
  ASSERT_FALSE(download);
  // Compared in full, so the download error must arrive with no prefix added.
  EXPECT_EQ(download.error().message(), "no manifest cached; call CheckForUpdate first");
  // "check " shows that an empty channel reaches the updater as it is, with no default filled in.
  // The status query leaves no step.
  EXPECT_EQ(fake->steps, (std::vector<std::string>{"check stable", "check ", "download"}));
}

TEST_F(AppConfigServiceTest, ResetHubChangesNothing) {
  // Read once before the snapshots, so that a row created by a first read would already be in
  // them.
  Stored();
  const std::string rows = ConfigRows();
  const std::string entities = Dump();
  EXPECT_TRUE(service_->ResetHub(Context::Background()));
  EXPECT_EQ(ConfigRows(), rows);
  EXPECT_EQ(Dump(), entities);
}

}  // namespace
}  // namespace tamblo::services
