/*
 * Checks the start-up events and the heartbeat against the test store, a fake analytics sink and
 * captured log lines. Each test prepares the settings row and hub channels, makes some statements
 * fail where needed, and then runs a reporter built on the spot. It compares the tracked names and
 * properties and, for start-up, the version left in the store.
 */
#include "hub/services/analytics_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/services/services_test_util.h"
#include "testing/log_capture.h"

namespace tamblo::services {
namespace {

using repositories::entity_testing::MakeHubChannel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AnalyticsReporterTest : public services_testing::ServicesStoreTest {
 protected:
  // Builds a new reporter from the fixture's current members on each call, so a test may replace
  // analytics_ beforehand. Without live_viewers the function is empty and the heartbeat omits that
  // property.
  std::shared_ptr<AnalyticsReporter> Reporter(std::string version,
                                              std::function<int()> live_viewers = {}) {
    return NewAnalyticsReporter({.analytics = analytics_,
                                 .configs = configs_,
                                 .hub_channels = hub_channels_,
                                 .version = std::move(version),
                                 .live_viewers = std::move(live_viewers)});
  }

  // Reads the row before saving it, so that the other settings and the row's ID are kept. It needs
  // working writes, so call it before refusing updates on configs.
  void StoreLastRunVersion(const std::string& version) {
    auto config = configs_->GetConfig(Context::Background());
    ASSERT_TRUE(config) << config.error();
    config->LastRunVersion = version;
    ASSERT_TRUE(configs_->UpdateConfig(Context::Background(), *config));
  }

  // Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value; after
  // a failed read it returns empty text.
  std::string LastRunVersion() {
    auto config = configs_->GetConfig(Context::Background());
    EXPECT_TRUE(config) << config.error();
    return config ? config->LastRunVersion : "";
  }
};

TEST_F(AnalyticsReporterTest, StartupReportsTheVersionChangeAndStoresTheRunningVersion) {
  using P = analytics::Properties;
  struct Case {
    const char* name;
    std::string stored;
    std::vector<std::string> events;
    // Matched with events by position: the first entry belongs to the first event.
    std::vector<P> properties;
  };
  const Case cases[] = {
      {"first start", "", {"app_started"}, {P{{"previous_version", ""}}}},
      {"update",
       "0.8.4",
       {"app_started", "app_updated"},
       {P{{"previous_version", "0.8.4"}},
        P{{"previous_version", "0.8.4"}, {"new_version", "0.9.1"}}}},
      {"same version", "0.9.1", {"app_started"}, {P{{"previous_version", "0.9.1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink for each case, as the events of earlier cases would otherwise add up. It is
    // replaced before Reporter() is called, which passes it on.
    analytics_ = std::make_shared<services_testing::FakeAnalytics>();
    StoreLastRunVersion(c.stored);
    Reporter("0.9.1")->ReportStartup(Context::Background());
    EXPECT_EQ(analytics_->Names(), c.events);
    auto tracked = analytics_->Events();
    // Stops at the shorter list to stay within both; a difference in length has already been
    // reported by the comparison of the names.
    for (size_t i = 0; i < tracked.size() && i < c.properties.size(); ++i) {
      EXPECT_EQ(tracked[i].properties, c.properties[i]) << tracked[i].event;
    }
    EXPECT_EQ(LastRunVersion(), "0.9.1");
  }
}

TEST_F(AnalyticsReporterTest, AVersionlessBuildRunsAsDev) {
  StoreLastRunVersion("0.9.1");
  Reporter("")->ReportStartup(Context::Background());
  // The stored "0.9.1" differs from "dev", so the replacement version counts as an update like any
  // other.
  ASSERT_THAT(analytics_->Names(), ElementsAre("app_started", "app_updated"));
  EXPECT_EQ(analytics_->Events()[1].properties.at("new_version"), "dev");
  EXPECT_EQ(LastRunVersion(), "dev");
}

TEST_F(AnalyticsReporterTest, StartupWithoutTheSettingsRowStillReportsTheStart) {
  // No settings row, and none can be created.
  Refuse("no_config", "INSERT ON configs");
  // Created before the report, so that the warning is written while the capture exists.
  testing::LogCapture logs;
  Reporter("0.9.1")->ReportStartup(Context::Background());
  ASSERT_THAT(analytics_->Names(), ElementsAre("app_started"));
  // The previous version is absent here, whereas a first start sends it as empty text; the two
  // cases stay distinguishable.
  EXPECT_THAT(analytics_->Events()[0].properties, IsEmpty());
  EXPECT_TRUE(logs.HasSubstring("analytics_reporter", "Cannot read config: ")) << logs.Dump();
}

TEST_F(AnalyticsReporterTest, AFailedSaveOfTheVersionIsOnlyLogged) {
  StoreLastRunVersion("0.8.4");
  // Refused only now, because StoreLastRunVersion above needs the same kind of update.
  Refuse("no_config_update", "UPDATE ON configs");
  testing::LogCapture logs;
  Reporter("0.9.1")->ReportStartup(Context::Background());
  EXPECT_THAT(analytics_->Names(), ElementsAre("app_started", "app_updated"));
  EXPECT_TRUE(logs.HasSubstring("analytics_reporter", "Cannot save last run version: "))
      << logs.Dump();
  // The events went out although the save failed, and the old version remains for the next start
  // to compare with.
  EXPECT_EQ(LastRunVersion(), "0.8.4");
}

TEST_F(AnalyticsReporterTest, HeartbeatCountsTheLiveHubChannelsByWhatTheyDo) {
  auto a = MakeHubChannel("hc-a");  // records and detects motion
  auto b = MakeHubChannel("hc-b");  // records, motion off, runs a workflow
  b.IsMotionDetectionEnabled = false;
  b.ExternalWorkflowId = "wf-1";
  auto c = MakeHubChannel("hc-c");  // neither
  c.IsDeviceRecordingEnabled = false;
  c.IsMotionDetectionEnabled = false;
  auto gone = MakeHubChannel("hc-deleted");
  gone.ExternalWorkflowId = "wf-2";
  for (auto* hc : {&a, &b, &c, &gone}) Put(*hc);
  // Leaves three live rows: a and b record, only a detects motion and only b runs a workflow,
  // hence 3, 2, 1 and 1 below. Counting the deleted row would give 4 cameras and 2 workflows.
  MarkDeleted<models::HubChannel>("hc-deleted");
  auto config = configs_->GetConfig(Context::Background());
  ASSERT_TRUE(config);
  config->AutoUpdateEnabled = false;
  ASSERT_TRUE(configs_->UpdateConfig(Context::Background(), *config));

  ASSERT_TRUE(Reporter("0.9.1", [] { return 2; })->ReportHeartbeat(Context::Background()));
  ASSERT_THAT(analytics_->Names(), ElementsAre("app_heartbeat"));
  // Compares the whole set of properties, so a property added to the heartbeat has to be added
  // here too.
  EXPECT_EQ(analytics_->Events()[0].properties, (analytics::Properties{
                                                    {"cameras_count", 3},
                                                    {"recording_enabled_count", 2},
                                                    {"motion_enabled_count", 1},
                                                    {"ai_workflow_count", 1},
                                                    {"auto_update_enabled", false},
                                                    {"live_viewers", 2},
                                                }));
}

TEST_F(AnalyticsReporterTest, HeartbeatLeavesOutWhatItCannotKnow) {
  Refuse("no_config", "INSERT ON configs");
  testing::LogCapture logs;
  ASSERT_TRUE(Reporter("0.9.1")->ReportHeartbeat(Context::Background()));
  ASSERT_THAT(analytics_->Names(), ElementsAre("app_heartbeat"));
  auto properties = analytics_->Events()[0].properties;
  EXPECT_FALSE(properties.contains("auto_update_enabled"));
  EXPECT_FALSE(properties.contains("live_viewers"));
  // Zero is a real count of an empty table and is sent, unlike the two values that could not be
  // had.
  EXPECT_EQ(properties.at("cameras_count"), 0);
  EXPECT_TRUE(logs.HasSubstring("analytics_reporter", "Cannot read config for heartbeat: "))
      << logs.Dump();
}

TEST_F(AnalyticsReporterTest, HeartbeatFailsWhenTheHubChannelsCannotBeListed) {
  // Without its table the list cannot be read at all, which is different from the empty list in
  // the test above.
  ASSERT_TRUE(H().Exec(database::Sql::Trusted("DROP TABLE hub_channels")));
  Status st = Reporter("0.9.1")->ReportHeartbeat(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("listing hub channels for analytics heartbeat: "))
      << st.error();
  EXPECT_THAT(analytics_->Names(), IsEmpty());
}

}  // namespace
}  // namespace tamblo::services
