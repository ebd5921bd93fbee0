/*
 * Drives the app config handlers at two levels. One fixture puts the controller over the real
 * settings service and a test store, so a change can be read back and compared with what the
 * database and the analytics received. The other puts it over a fake service whose failures and
 * results each test sets, which reaches the error replies and the update steps. Requests of both
 * go through Call, which invokes a handler method directly and returns the status and body as a
 * Reply. Bodies are mostly compared as whole texts, so key order and left-out keys count too.
 */
#include "hub/api/app_config_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hub/analytics/fake_analytics.h"
#include "hub/api/controller_test_util.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/repositories/config_repository.h"
#include "hub/repositories/entity_test_util.h"
#include "hub/services/updater/channel.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;
using api_testing::Reply;
using A = AppConfigController;

// The body is put together as text to fix the order, message before status. Only the message
// passes through Marshal, which quotes and escapes it, so a text such as Invalid update channel
// "beta" can be given here with plain quotes.
std::string Message(const std::string& message) {
  return R"({"message":)" + json::Marshal(message) + R"(,"status":"error"})";
}

// Runs op of controller as the route (method, path) under "/api/v1/config".
Reply Call(const std::shared_ptr<A>& controller,
           void (A::*op)(http::ServerRequest&, http::ServerResponse&) const,
           const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& query = "") {
  // The route goes in twice, first bare and then with the query: "/check-update" with
  // "?channel=dev" gives "/api/v1/config/check-update" and
  // "/api/v1/config/check-update?channel=dev".
  return api_testing::Run(
      [controller, op](http::ServerRequest& req, http::ServerResponse& resp) {
        ((*controller).*op)(req, resp);
      },
      method, "/api/v1/config" + path, "/api/v1/config" + path + query, body);
}

// The controller over the real settings service and an in-memory store.
class AppConfigControllerStoreTest : public repositories::entity_testing::EntityStoreTest {
 protected:
  // The base class supplies session_ and db_, so its set-up has to run before the service is built
  // on them.
  void SetUp() override {
    EntityStoreTest::SetUp();
    // The null argument leaves the service without an updater, which the idle replies of the
    // update routes rest on.
    service_ = services::NewAppConfigService(session_, nullptr,
                                             repositories::NewConfigRepository(db_), analytics_);
    controller_ = std::make_shared<A>(service_);
  }
  // Releases in the reverse order of SetUp: the controller shares the service, and the service
  // uses the session and store that the base takes down last.
  void TearDown() override {
    controller_.reset();
    service_.reset();
    EntityStoreTest::TearDown();
  }

  // Reads through the handler, so tests compare what a client sees. The parsed value keeps the
  // order of the keys, which lets dump() be compared with a literal or with an earlier read.
  json::Value Read() {
    Reply r = Call(controller_, &A::GetConfig, "GET", "/");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::Value::parse(r.body);
  }
  Reply Put(const std::string& body) {
    return Call(controller_, &A::UpdateConfig, "PUT", "/", body);
  }

  // Created with the fixture, before SetUp hands it to the service. The test keeps its own pointer
  // to look up which events and switches arrived.
  std::shared_ptr<analytics::analytics_testing::FakeAnalytics> analytics_ =
      std::make_shared<analytics::analytics_testing::FakeAnalytics>();
  std::shared_ptr<services::AppConfigService> service_;
  std::shared_ptr<A> controller_;
};

TEST_F(AppConfigControllerStoreTest, ReadShowsTheDefaultsAndTheBuildsChannel) {
  EXPECT_EQ(Read().dump(),
            R"({"isOnboardingCompleted":false,"autoUpdateEnabled":true,"autoUpdateTime":"03:00",)"
            R"("updateChannel":"stable","timeFormat":"24h","analyticsEnabled":true})");
  // A stored channel of another name is neither shown nor changed.
  auto st = H().Exec(database::Sql::Trusted("UPDATE configs SET update_channel = 'internal'"));
  // The channel had to be written by SQL, because the handler refuses "internal" as an update.
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(Read()["updateChannel"], "stable");
  ASSERT_TRUE(Put(R"({"autoUpdateEnabled":true})").status == 200);
  // Asks the service directly: the controller would answer "stable" whatever the row holds, so
  // only this shows that the update left the stored name alone.
  auto stored = service_->GetConfig(Context::Background());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UpdateChannel, "internal");
}

// The three updates build on each other: each starts from what the one before stored, and the fake
// analytics keeps adding up the events.
TEST_F(AppConfigControllerStoreTest, ChangesKeepWhatTheyDoNotName) {
  Reply r = Put(R"({"isOnboardingCompleted":true,"autoUpdateEnabled":false,)"
                R"("autoUpdateTime":"04:30","timeFormat":"12h","updateChannel":" stable "})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply to an update is the full settings, equal byte for byte to a fresh read, and not an
  // echo of the request. The channel " stable " passed in spite of the spaces around it.
  EXPECT_EQ(r.body, Read().dump());
  EXPECT_EQ(analytics_->Names(),
            (std::vector<std::string>{"automatic_update_disabled", "onboarding_completed"}));

  // Onboarding stays done, empty texts keep the stored ones, an absent flag counts as off.
  r = Put(R"({"autoUpdateTime":"","timeFormat":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value got = Read();
  EXPECT_EQ(got["isOnboardingCompleted"], true);
  EXPECT_EQ(got["autoUpdateEnabled"], false);
  EXPECT_EQ(got["autoUpdateTime"], "04:30");
  EXPECT_EQ(got["timeFormat"], "12h");
  EXPECT_EQ(got["analyticsEnabled"], true);
  EXPECT_EQ(analytics_->Names().size(), 2u);  // nothing changed, nothing sent
  EXPECT_TRUE(analytics_->Switches().empty());

  r = Put(R"({"autoUpdateEnabled":true,"analyticsEnabled":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply must already show the new switch, and the read after it shows that the switch was
  // stored and not merely echoed.
  EXPECT_EQ(json::Value::parse(r.body)["analyticsEnabled"], false);
  EXPECT_EQ(Read()["analyticsEnabled"], false);
  EXPECT_EQ(analytics_->Switches(), std::vector<bool>{false});
  auto events = analytics_->Events();
  // Two events came from the first update and none from the second, so index 2 is the one that
  // this update caused.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event, "automatic_update_enabled");
  EXPECT_EQ(events[2].properties, (analytics::Properties{{"channel", "stable"}}));
}

// The starting settings differ from the defaults in onboarding, time and time format, so a refused
// update that fell back to defaults would be noticed as well as one that was partly applied.
TEST_F(AppConfigControllerStoreTest, RefusedChangesLeaveTheStoredSettingsAsTheyWere) {
  ASSERT_EQ(Put(R"({"isOnboardingCompleted":true,"autoUpdateEnabled":true,)"
                R"("autoUpdateTime":"05:15","timeFormat":"12h"})")
                .status,
            200);
  const std::string before = Read().dump();
  // Taken after the first update, so that events of its own are not held against the refused ones.
  const size_t events = analytics_->Events().size();
  struct Case {
    const char* body;
    int status;
    std::string message;
  };
  // Many bodies pair the bad field with a good one, such as "analyticsEnabled":false beside a flag
  // of the wrong type. Applying the good half before checking the rest would change the settings,
  // an event count or a switch. The channel messages quote the text as it was sent, so " dev "
  // keeps its spaces.
  const std::vector<Case> cases = {
      {R"({"autoUpdateEnabled":"no","analyticsEnabled":false})", 400, "Invalid update request"},
      {R"({"autoUpdateEnabled":0,"timeFormat":"24h"})", 400, "Invalid update request"},
      {R"({"autoUpdateTime":330})", 400, "Invalid update request"},
      {R"({"analyticsEnabled":"false"})", 400, "Invalid update request"},
      {R"({"timeFormat":["24h"]})", 400, "Invalid update request"},
      {R"([{"autoUpdateEnabled":false}])", 400, "Invalid update request"},
      {R"({"autoUpdateEnabled":false)", 400, "Invalid update request"},
      {"", 400, "Invalid update request"},
      {R"({"autoUpdateEnabled":false,"analyticsEnabled":false,"updateChannel":"internal"})", 400,
       R"(Invalid update channel "internal": this build follows stable)"},
      {R"({"autoUpdateEnabled":false,"updateChannel":" dev "})", 400,
       R"(Invalid update channel " dev ": this build follows stable)"},
      {R"({"autoUpdateEnabled":false,"updateChannel":"beta"})", 400,
       R"(Invalid update channel "beta": this build follows stable)"},
      // Texts the update job or the dashboard could not read.
      {R"({"autoUpdateEnabled":false,"autoUpdateTime":"25:00"})", 400,
       "autoUpdateTime must be H:MM or HH:MM (24-hour clock)"},
      {R"({"autoUpdateEnabled":false,"autoUpdateTime":"3pm"})", 400,
       "autoUpdateTime must be H:MM or HH:MM (24-hour clock)"},
      {R"({"autoUpdateEnabled":false,"timeFormat":"36h"})", 400, "timeFormat must be 12h or 24h"},
  };
  for (const Case& c : cases) {
    Reply r = Put(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, Message(c.message)) << c.body;
    // Compared after each body, so a change is reported with the body that made it and cannot be
    // undone unseen by a later one.
    EXPECT_EQ(Read().dump(), before) << c.body;
  }
  EXPECT_EQ(analytics_->Events().size(), events);
  EXPECT_TRUE(analytics_->Switches().empty());
}

TEST_F(AppConfigControllerStoreTest, ResetHubAnswersSuccessAndChangesNothing) {
  const std::string before = Read().dump();
  Reply r = Call(controller_, &A::ResetHub, "POST", "/reset-hub");
  EXPECT_EQ(r.status, 200);
  // This reply has a message and no status, unlike the error replies, so it is spelled out here
  // instead of going through Message.
  EXPECT_EQ(r.body, R"({"message":"Hub reset successfully"})");
  EXPECT_EQ(Read().dump(), before);
}

TEST_F(AppConfigControllerStoreTest, WithoutAnUpdaterTheUpdateRoutesAnswerIdle) {
  // The version is sent even when empty, while the new version and the channel are left out of an
  // idle status.
  const std::string idle = R"({"status":"idle","currentVersion":""})";
  EXPECT_EQ(Call(controller_, &A::GetUpdateStatus, "GET", "/update-status").body, idle);
  Reply r = Call(controller_, &A::CheckForUpdate, "POST", "/check-update");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, idle);
  // The list of channels does not depend on an updater: it still names the one that the build
  // follows.
  EXPECT_EQ(Call(controller_, &A::GetUpdateChannels, "GET", "/update-channels").body,
            R"(["stable"])");
}

class AppConfigControllerTest : public ::testing::Test {
 protected:
  // Declared before controller_, whose initializer takes it; members are initialized in the order
  // of their declaration.
  std::shared_ptr<api_testing::FakeAppConfig> service_ =
      std::make_shared<api_testing::FakeAppConfig>();
  std::shared_ptr<A> controller_ = std::make_shared<A>(service_);
};

TEST_F(AppConfigControllerTest, ServiceFailuresAnswerTheirMessages) {
  using Op = void (A::*)(http::ServerRequest&, http::ServerResponse&) const;
  struct Case {
    Op op;
    const char* method;
    const char* path;
    const char* body;
    std::string message;
  };
  // An update reads the stored settings first, so a service that fails throughout makes PUT answer
  // "Failed to get config", even for an empty object. The config and channel texts keep the cause
  // back, while the three update steps append it.
  const std::vector<Case> cases = {
      {&A::GetConfig, "GET", "/", "", "Failed to get config"},
      {&A::UpdateConfig, "PUT", "/", "{}", "Failed to get config"},
      {&A::GetUpdateChannels, "GET", "/update-channels", "", "Failed to get update channels"},
      {&A::CheckForUpdate, "POST", "/check-update", "", "Update check failed: disk full"},
      {&A::DownloadUpdate, "POST", "/download-update", "", "Download failed: disk full"},
      {&A::InstallUpdate, "POST", "/install-update", "", "Install failed: disk full"},
  };
  service_->fail = errors::New("disk full");
  for (const Case& c : cases) {
    Reply r = Call(controller_, c.op, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_EQ(r.body, Message(c.message)) << c.path;
  }
  EXPECT_TRUE(service_->saved.empty());
}

TEST_F(AppConfigControllerTest, ChangeFailuresAfterTheRead) {
  // Only the save fails here, so the handler gets past its read and the reply names the update.
  service_->fail_update = errors::New("disk full");
  Reply r = Call(controller_, &A::UpdateConfig, "PUT", "/", R"({"analyticsEnabled":false})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Message("Failed to update config"));
  EXPECT_TRUE(service_->analytics.empty());  // nothing switched after a failed save

  // Clearing the save error lets the second request reach the analytics step, which comes after
  // the save.
  service_->fail_update.reset();
  service_->fail_analytics = errors::New("saving analytics setting: disk full");
  r = Call(controller_, &A::UpdateConfig, "PUT", "/",
           R"({"autoUpdateEnabled":true,"analyticsEnabled":false})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Message("Failed to update analytics setting"));
  // The failed save of the first request recorded nothing, so the one entry belongs to the second.
  // It stays saved although the analytics step after it failed.
  ASSERT_EQ(service_->saved.size(), 1u);
  EXPECT_TRUE(service_->saved[0].AutoUpdateEnabled);
}

TEST_F(AppConfigControllerTest, UpdateStepsAnswerTheUpdatersTexts) {
  // A refused channel is the client's fault; every other failure is the hub's.
  struct Case {
    Error err;
    int status;
  };
  // The first error wraps the updater's own error value between other text and is still answered
  // 400, so the status follows the kind of error and not the start of its message.
  const std::vector<Case> cases = {
      {errors::Errorf("checking for update: {} {}", updater::ErrUnknownUpdateChannel, "\"dev\""),
       400},
      {errors::New("fetching manifest: connection refused"), 500},
      {errors::New("platform artifact: none for linux/amd64"), 500},
  };
  for (const Case& c : cases) {
    service_->fail_update_op = c.err;
    Reply r = Call(controller_, &A::CheckForUpdate, "POST", "/check-update", "", "?channel=dev");
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.body, Message("Update check failed: " + c.err.message()));
  }
  // The channel of the query reaches the service as typed, whether or not the service then accepts
  // it.
  EXPECT_EQ(service_->checked.back(), "dev");

  // Without this the last error of the loop would still be returned and info would never be
  // answered.
  service_->fail_update_op.reset();
  // Progress is zero and has no key in the expected reply, so a status without progress does not
  // show "progress":0.
  service_->info = updater::UpdateInfo{.Status = "available",
                                       .CurrentVersion = "0.9.1",
                                       .NewVersion = "0.9.2",
                                       .Channel = "stable",
                                       .Progress = 0};
  Reply r = Call(controller_, &A::CheckForUpdate, "POST", "/check-update");
  EXPECT_EQ(
      r.body,
      R"({"status":"available","currentVersion":"0.9.1","newVersion":"0.9.2","channel":"stable"})");
  // A request without a query asks for the empty channel; the handler does not fill in a name of
  // its own.
  EXPECT_EQ(service_->checked.back(), "");
  EXPECT_EQ(Call(controller_, &A::DownloadUpdate, "POST", "/download-update").body,
            R"({"message":"Update downloaded and ready to install"})");
  EXPECT_EQ(Call(controller_, &A::InstallUpdate, "POST", "/install-update").body,
            R"({"message":"Update installation started"})");
  // The checks made before are kept in checked and not here, so the list holds just the two steps,
  // in the order they were requested.
  EXPECT_EQ(service_->calls, (std::vector<std::string>{"DownloadUpdate", "InstallUpdate"}));
}

TEST_F(AppConfigControllerTest, ResetHubReportsAFailureAsAFailure) {
  service_->fail = errors::New("disk full");
  Reply r = Call(controller_, &A::ResetHub, "POST", "/reset-hub");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Message("Failed to reset hub"));
}

TEST_F(AppConfigControllerTest, BuildInfoNamesTheBuild) {
  Reply r = Call(controller_, &A::GetBuildInfo, "GET", "/build-info");
  ASSERT_EQ(r.status, 200);
  json::Value got = json::Value::parse(r.body);
  // Compared with the constants of the build instead of literals, so the test holds for whatever
  // version it is compiled into.
  EXPECT_EQ(got["version"], buildinfo::kVersion);
  EXPECT_EQ(got["buildMode"], buildinfo::kBuildMode);
  EXPECT_EQ(got["commitSHA"], buildinfo::kCommitSHA);
  EXPECT_EQ(got["updateChannel"], "stable");
  // Four of the six members are checked by value above; the count notices one that is added or
  // dropped.
  EXPECT_EQ(got.size(), 6u);
}

}  // namespace
}  // namespace tamblo::api
