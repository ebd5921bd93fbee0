/*
 * Tests the start-up tasks and the two event handlers with fakes that write their calls to a
 * shared journal. The handlers run through a real notification bus, so a test publishes an event,
 * waits for the handler's closing log line and then compares the journal with the expected order.
 * Log lines are checked too, since a handler returns nothing and a failed step shows there alone.
 * The journal must outlive the fakes that refer to it, and the bus is closed before the journal
 * goes away.
 */
#include "hub/services/app_start_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace tamblo::services {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The order in which the start-up tasks reached their collaborators.
struct Journal {
  // Guards steps while fakes add to it, which may happen on a task of the bus. The tests read
  // steps directly, after the work they look at has finished.
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
};

// Answers with the result it was given. It keeps a reference to the journal, as the other
// recording fakes do, so the journal has to live longer than any handler that can still reach the
// fake.
class FakeInstallation final : public InstallationService {
 public:
  FakeInstallation(Journal& journal, Result<models::Installation> result)
      : journal_(journal), result_(std::move(result)) {}
  Result<std::optional<models::Installation>> GetInstallation(const Context&) override {
    return std::optional<models::Installation>();
  }
  Result<models::Installation> EnsureInstallationUpToDate(const Context&) override {
    journal_.Add("installation");
    return result_;
  }
  // Leaves no journal entry, unlike EnsureInstallationUpToDate, which is the call the service
  // makes.
  Result<models::Installation> RegisterInstallation(const Context&) override { return result_; }

 private:
  Journal& journal_;
  Result<models::Installation> result_;
};

class FakeProcessing final : public frameprocessing::FrameProcessingServiceInterface {
 public:
  explicit FakeProcessing(Journal& journal) : journal_(journal) {}
  Status ApplyGlobalConfig(const frameprocessing::FrameProcessorServiceConfig&) override {
    return OkStatus();
  }
  Status Start(const Context&,
               std::shared_ptr<framecapture::FrameCaptureService> capture) override {
    // Records whether a capture was handed over, so that the journal shows the service passing its
    // own capture on.
    journal_.Add(capture != nullptr ? "processing over capture" : "processing without capture");
    return OkStatus();
  }
  Status Stop() override { return OkStatus(); }

 private:
  Journal& journal_;
};

// Runs the tasks once with a failing installation check and once with a working one. The failing
// run must stop after "installation"; the working one must reach the processing and publish the
// event although the capture's start fails.
TEST(AppStartServiceTest, StartsThePipelinesOnlyAfterTheInstallationIsCurrent) {
  for (bool installation_ok : {false, true}) {
    SCOPED_TRACE(installation_ok);
    Journal journal;
    auto bus = std::shared_ptr<notifications::Notifier>(notifications::NewNotifier());
    // Fulfilled by the subscriber below, once per run: each run has its own bus and promise, and a
    // second set_value on the same promise would throw.
    std::promise<void> started;
    bus->Subscribe({notifications::EventAppStarted}, [&](const notifications::Event& e) {
      // An event that carried a payload would leave the promise open, so the wait below checks the
      // empty payload as well.
      if (!e.Payload.has_value()) started.set_value();
    });
    Result<models::Installation> result = models::Installation{};
    if (!installation_ok) result = errors::New("database is locked");
    // The real capture service, already started, so that its start in the tasks fails.
    auto capture =
        framecapture::NewFrameCaptureServiceWithConfig(framecapture::kStartupCaptureConfig);
    ASSERT_TRUE(capture->Start(Context::Background()));
    testing::LogCapture logs;
    // The fields after the bus stay null, so the service's own handler for this event adds nothing
    // to the journal and the entries come from RunStartupTasks alone.
    auto service = NewAppStartService({std::make_shared<FakeInstallation>(journal, result), capture,
                                       std::make_shared<FakeProcessing>(journal), bus});

    Status st = service->RunStartupTasks(Context::Background());
    // The bus gets up to 5 seconds to deliver the event. When none is expected, 0 seconds makes
    // this a single look at the future, so the failing run costs no waiting time.
    auto published = started.get_future().wait_for(std::chrono::seconds(installation_ok ? 5 : 0));
    if (installation_ok) {
      // A capture that fails to start is only logged; processing still starts.
      EXPECT_TRUE(st) << st.error();
      EXPECT_THAT(journal.steps, ElementsAre("installation", "processing over capture"));
      EXPECT_TRUE(logs.Has("app_start_service",
                           "Failed to start frame capture service: frame capture service is "
                           "already running"))
          << logs.Dump();
      EXPECT_EQ(published, std::future_status::ready);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "database is locked");
      EXPECT_THAT(journal.steps, ElementsAre("installation"));
      // Neither a success nor a failure line about the capture may appear, which shows that its
      // start was not even tried.
      EXPECT_FALSE(logs.HasSubstring("app_start_service", "frame capture")) << logs.Dump();
      EXPECT_NE(published, std::future_status::ready);
    }
    // Closed while the promise and the journal still exist, since the subscribers refer to them
    // and both belong to this run of the loop.
    ASSERT_TRUE(bus->Close(std::chrono::seconds(5)));
    EXPECT_TRUE(capture->Stop());
  }
}

class FakeSync final : public SyncService {
 public:
  explicit FakeSync(Journal& journal) : journal_(journal) {}
  Status Sync(const Context&, bool force) override {
    // The two spellings let the expected journals, which hold plain "sync", also prove that the
    // handlers do not force it.
    journal_.Add(force ? "forced sync" : "sync");
    return errors::New("cloud unreachable");  // not looked at
  }
  void StartListeners(const Context&) override {}

 private:
  Journal& journal_;
};

// Records the loading of the streams and returns the given status, so that a test can make this
// step fail. The other methods do nothing and leave no entry.
class FakeStreams final : public MediaService {
 public:
  FakeStreams(Journal& journal, Status result) : journal_(journal), result_(std::move(result)) {}
  void Close() override {}
  Status UpdateEventRecordingManager(std::shared_ptr<eventmanager::RecordingManager>) override {
    return OkStatus();
  }
  Status LoadCurrentHubStreams(const Context&) override {
    journal_.Add("load streams");
    return result_;
  }
  Status RestartFramePipelines(bool) override { return OkStatus(); }
  Status ApplyHubChannelConfig(const Context&, const std::string&) override { return OkStatus(); }

 private:
  Journal& journal_;
  Status result_;
};

// Plays both the command client and live view; the name tells them apart in the journal, as in
// "start live view".
class FakeStartable final : public StartableService {
 public:
  FakeStartable(Journal& journal, std::string name, Status result)
      : journal_(journal), name_(std::move(name)), result_(std::move(result)) {}
  Status Start(const Context&) override {
    // Recorded before the status is returned, so a start that fails still counts as tried.
    journal_.Add("start " + name_);
    return result_;
  }

 private:
  Journal& journal_;
  std::string name_;
  Status result_;
};

// The stored sign-in record: a row, none, or a read error.
class FakeAuths final : public repositories::AuthRepository {
 public:
  explicit FakeAuths(Result<std::optional<models::Auth>> row) : row_(std::move(row)) {}
  Status Delete(const Context&) override { return OkStatus(); }
  Result<std::optional<models::Auth>> Get(const Context&) override { return row_; }
  Status Save(const Context&, models::Auth&) override { return OkStatus(); }

 private:
  Result<std::optional<models::Auth>> row_;
};

// Builds a record for the token check: std::nullopt gives a record without a token, "" one with an
// empty token. The case of no record at all is passed to FakeAuths directly.
std::optional<models::Auth> AuthWith(std::optional<std::string> access_token) {
  models::Auth auth;
  auth.AccessToken = std::move(access_token);
  return auth;
}

// Waits (generously) until the log has the line; the handlers log it as their last step.
bool WaitForLine(const testing::LogCapture& logs, std::string_view message) {
  // Looks every 5 milliseconds and returns as soon as the line is there, so the 20 seconds are
  // spent only when a test is about to fail.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (logs.Has("app_start_service", message)) return true;
  }
  return false;
}

// The steps of the two events' handling, on a bus of their own.
class AppStartEventsTest : public ::testing::Test {
 protected:
  // Builds the service on the current bus_, so a test that wants another bus must set it first.
  // The defaults make every step but the sync succeed, and auth has to be given each time. With
  // with_client false the command client stays null and client_start is not used. Frame capture
  // and processing are left out, as the handlers do not touch them.
  void Build(Result<std::optional<models::Auth>> auth, Status load = OkStatus(),
             Status client_start = OkStatus(), Status live_view_start = OkStatus(),
             bool with_client = true,
             Result<models::Installation> installation = models::Installation{}) {
    AppStartServiceDeps deps;
    deps.installation = std::make_shared<FakeInstallation>(journal_, std::move(installation));
    deps.bus = bus_;
    deps.stream_loader = std::make_shared<FakeStreams>(journal_, std::move(load));
    deps.auths = std::make_shared<FakeAuths>(std::move(auth));
    deps.sync = std::make_shared<FakeSync>(journal_);
    if (with_client) {
      deps.command_client =
          std::make_shared<FakeStartable>(journal_, "command client", std::move(client_start));
    }
    deps.live_view =
        std::make_shared<FakeStartable>(journal_, "live view", std::move(live_view_start));
    service_ = NewAppStartService(std::move(deps));
  }

  // Publishes type and waits for its handler's last line.
  void PublishAndWait(const notifications::EventType& type, std::string_view last_line) {
    // Both event types get the same payload, which does no harm because the handlers ignore the
    // event they are given.
    bus_->Publish({type, notifications::UserLoggedInPayload{"user-1", "a@example.com"}});
    // Looks for the line anywhere in the log, so a test should publish each event type once per
    // log: a second wait could be met by the first handler's line. A failed assertion here leaves
    // this helper, not the test that called it.
    ASSERT_TRUE(WaitForLine(logs_, last_line)) << logs_.Dump();
  }

  // Closes the bus while the members are still alive, giving handlers up to 5 seconds to finish.
  void TearDown() override { EXPECT_TRUE(bus_->Close(5s)); }

  testing::LogCapture logs_;
  // Declared before the bus and the service, so it is destroyed after them; their fakes hold
  // references to it.
  Journal journal_;
  std::shared_ptr<notifications::Notifier> bus_ = notifications::NewNotifier();
  std::shared_ptr<AppStartService> service_;
};

// Publishes the event directly instead of running the start-up tasks, so the journal holds the
// handler's steps alone. In each case the sync and the loading of streams must run; the token
// decides about the rest.
TEST(AppStartServiceTest, StartStartsTheCloudClientsOnlyWithAStoredAccessToken) {
  struct Case {
    const char* name;
    Result<std::optional<models::Auth>> auth;
    bool starts;
    // The line that names the reason for the decision, which tells apart cases whose journals are
    // the same.
    const char* debug_line;
  };
  // Of the five cases only a non-empty token starts the services. A record without a token and one
  // with an empty token give the same line, while a failed read is reported with its error and
  // then handled as no token.
  const Case cases[] = {
      {"token", AuthWith("cloud-access"), true, "Valid access token found"},
      {"no row", std::optional<models::Auth>(), false, "No auth record found"},
      {"no token", AuthWith(std::nullopt), false, "No access token found"},
      {"empty token", AuthWith(""), false, "No access token found"},
      {"read error", errors::New("disk I/O error"), false,
       "Failed to get auth record: disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Journal journal;
    auto bus = std::shared_ptr<notifications::Notifier>(notifications::NewNotifier());
    // The installation stays null: the application-start handler does not use it, and
    // RunStartupTasks, which needs it, is not called here.
    AppStartServiceDeps deps;
    deps.bus = bus;
    deps.stream_loader = std::make_shared<FakeStreams>(journal, OkStatus());
    deps.auths = std::make_shared<FakeAuths>(c.auth);
    deps.sync = std::make_shared<FakeSync>(journal);
    deps.command_client = std::make_shared<FakeStartable>(journal, "command client", OkStatus());
    deps.live_view = std::make_shared<FakeStartable>(journal, "live view", OkStatus());
    auto service = NewAppStartService(std::move(deps));

    bus->Publish({notifications::EventAppStarted, {}});
    ASSERT_TRUE(WaitForLine(logs, "App started")) << logs.Dump();
    // Closing the bus after the last line has been seen makes sure that no handler is at work when
    // the journal is read.
    ASSERT_TRUE(bus->Close(5s));
    EXPECT_TRUE(logs.Has("app_start_service", "Handling AppStarted event"));
    EXPECT_TRUE(logs.Has("app_start_service", c.debug_line)) << logs.Dump();
    if (c.starts) {
      EXPECT_THAT(journal.steps,
                  ElementsAre("sync", "load streams", "start command client", "start live view"));
      EXPECT_TRUE(
          logs.Has("app_start_service", "Valid access token found, starting WebSocket service"));
      EXPECT_TRUE(
          logs.Has("app_start_service", "WebSocket service started successfully on app start"));
      EXPECT_TRUE(logs.Has("app_start_service", "P2P WebRTC service started"));
    } else {
      EXPECT_THAT(journal.steps, ElementsAre("sync", "load streams"));
      EXPECT_TRUE(logs.Has("app_start_service",
                           "No valid access token found, skipping WebSocket service startup"));
    }
  }
}

// Both events go to the same service, and the journal runs on: the first two of the seven entries
// belong to the start, the other five to the sign-in. The stored record is missing throughout, so
// the sign-in starts the services without a token check.
TEST_F(AppStartEventsTest, ASignInAfterATokenlessStartStartsBothCloudClients) {
  Build(std::optional<models::Auth>());
  PublishAndWait(notifications::EventAppStarted, "App started");
  EXPECT_THAT(journal_.steps, ElementsAre("sync", "load streams"));

  PublishAndWait(notifications::EventUserLoggedIn, "User logged in");
  EXPECT_THAT(journal_.steps,
              ElementsAre("sync", "load streams", "installation", "sync", "load streams",
                          "start command client", "start live view"));
  EXPECT_TRUE(logs_.Has("app_start_service", "Handling UserLoggedIn event"));
  // The line without " on app start" belongs to the sign-in; the start before it had no token and
  // did not try the command client.
  EXPECT_TRUE(logs_.Has("app_start_service", "WebSocket service started successfully"));
}

// The installation is registered at start only with a token: a hub started before its first
// sign-in has it refreshed (now with the signed-in user) and reported once signed in. A refresh
// that fails then is logged, and the rest of the sign-in's steps still run.
TEST_F(AppStartEventsTest, ASignInRefreshesAndReportsTheInstallationFirst) {
  // Both runs expect the same journal, since a failed refresh must not hold back the steps after
  // it. They differ only in whether the error line is logged.
  for (bool installation_ok : {true, false}) {
    SCOPED_TRACE(installation_ok);
    // A capture for each run, so that the wait below looks for this run's closing line and not the
    // one of the run before.
    testing::LogCapture logs;
    journal_.steps.clear();
    bus_ = notifications::NewNotifier();  // the service of the case before is not subscribed
    Result<models::Installation> installation = models::Installation{};
    if (!installation_ok) installation = errors::New("database is locked");
    // Also replaces service_, which was still holding the bus of the run before.
    Build(std::optional<models::Auth>(), OkStatus(), OkStatus(), OkStatus(), true,
          std::move(installation));
    bus_->Publish({notifications::EventUserLoggedIn,
                   notifications::UserLoggedInPayload{"user-1", "a@example.com"}});
    ASSERT_TRUE(WaitForLine(logs, "User logged in")) << logs.Dump();
    EXPECT_THAT(journal_.steps, ElementsAre("installation", "sync", "load streams",
                                            "start command client", "start live view"));
    // Comparing with !installation_ok checks both directions: the line must be there when the
    // refresh fails and must be absent when it works.
    EXPECT_EQ(logs.Has("app_start_service",
                       "Failed to ensure installation is up to date: database is locked"),
              !installation_ok)
        << logs.Dump();
  }
}

// Here the sync, the streams, the command client and live view all fail on both events. The
// journal must still show every step: four from the start and five from the sign-in, which adds
// the installation at its front.
TEST_F(AppStartEventsTest, FailingStepsAreLoggedAndTheRestStillRuns) {
  Build(AuthWith("cloud-access"), errors::New("no current hub"),
        errors::New("websocket client already running"), errors::New("no installation ID"));
  PublishAndWait(notifications::EventAppStarted, "App started");
  PublishAndWait(notifications::EventUserLoggedIn, "User logged in");
  EXPECT_THAT(journal_.steps, ElementsAre("sync", "load streams", "start command client",
                                          "start live view", "installation", "sync", "load streams",
                                          "start command client", "start live view"));
  // The same failure reads differently for each event: the stream line names its occasion in both,
  // while the command client's line has a suffix for the start and none for the sign-in.
  for (const char* line : {
           "Failed to load current hub streams on app start: no current hub",
           "Failed to start WebSocket service on app start: websocket client already running",
           "Failed to load current hub streams on user login: no current hub",
           "Failed to start WebSocket service: websocket client already running",
       }) {
    EXPECT_TRUE(logs_.Has("app_start_service", line)) << line << "\n" << logs_.Dump();
  }
  // Live view's failure has the same text for both events, so finding it once would not show that
  // both tried it. The lines are counted instead, one from each event, and each must be at debug
  // level.
  int p2p_failures = 0;
  for (const auto& line : logs_.Lines()) {
    if (line.message == "P2P WebRTC service not started: no installation ID") {
      EXPECT_EQ(line.level, logger::kDebug);
      ++p2p_failures;
    }
  }
  EXPECT_EQ(p2p_failures, 2) << logs_.Dump();
}

// A missing command client is reported in the log, and the handler goes on to live view. The
// journal has no "start command client" because no fake was there to record it.
TEST_F(AppStartEventsTest, WithoutACommandClientASignInSaysSoAndStillStartsLiveView) {
  Build(std::optional<models::Auth>(), OkStatus(), OkStatus(), OkStatus(), /*with_client=*/false);
  PublishAndWait(notifications::EventUserLoggedIn, "User logged in");
  EXPECT_THAT(journal_.steps,
              ElementsAre("installation", "sync", "load streams", "start live view"));
  EXPECT_TRUE(logs_.Has("app_start_service", "WebSocket service is not initialized"));
}

}  // namespace
}  // namespace tamblo::services
