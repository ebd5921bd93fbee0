/*
 * Checks the sync, log report and usage event handlers against fakes that record what reaches
 * them. Most cases go over real HTTP: the fixture starts a server on a free local port, Post sends
 * a request with a command-line token, and the test compares status and exact body, then asks the
 * fake what it was given. The fakes are shared between the test and the server, so a test sets a
 * fake's result before a call and reads its records afterwards. The last test calls
 * SupportController directly, since it needs a request whose context has already been cancelled.
 */
#include "hub/api/controllers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/analytics/fake_analytics.h"
#include "hub/api/api_test_util.h"
#include "hub/api/controller_test_util.h"
#include "hub/api/server.h"
#include "hub/clients/core_clients.h"
#include "hub/services/log_report_service.h"
#include "testing/log_capture.h"

namespace tamblo::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
namespace http = platform::http;

constexpr char kCliToken[] =
    "zuvi_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The sync, support and analytics routes served over HTTP by a server over fakes, called with a
// CLI token.
class HousekeepingApiTest : public api_testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Port 0 lets the system choose a free port, so parallel runs do not collide; Post asks the
    // server for the port it got.
    server_ = NewServer({.cli_tokens = cli_tokens_,
                         .auths = auths_,
                         .files = files_,
                         .release = false,
                         .bind_addresses = {"127.0.0.1:0"},
                         .sync_service = sync_,
                         .log_reports = reports_,
                         .analytics = analytics_});
    ASSERT_TRUE(server_->Start());
    IssueCliToken(kCliToken);
  }
  // Stops the server before the rest of the fixture is torn down, while the fakes and the base
  // fixture's objects that it was built with still exist.
  void TearDown() override { server_.reset(); }

  platform::http::Response Post(const std::string& path, const std::string& body = "",
                                const platform::http::Headers& headers = {}) {
    return Call(server_->port(), "POST", path, std::string("Bearer ") + kCliToken, body, headers);
  }

  std::shared_ptr<api_testing::FakeSyncService> sync_ =
      std::make_shared<api_testing::FakeSyncService>();
  std::shared_ptr<api_testing::FakeLogReports> reports_ =
      std::make_shared<api_testing::FakeLogReports>();
  std::shared_ptr<analytics::analytics_testing::FakeAnalytics> analytics_ =
      std::make_shared<analytics::analytics_testing::FakeAnalytics>();
  std::unique_ptr<Server> server_;
};

TEST_F(HousekeepingApiTest, SyncNowRunsOneSyncWithoutForceAndAnswersItsOutcome) {
  auto ok = Post("/api/v1/sync");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"message":"Synchronization started successfully","status":"success"})");

  // From here on the fake fails. The log capture starts before the second call so that it sees the
  // line written while the request is served.
  sync_->result = errors::New("cloud unreachable");
  testing::LogCapture logs;
  auto failed = Post("/api/v1/sync");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"message":"Failed to start synchronization","status":"error"})");
  // The cause appears only in the log; the reply body checked above holds just the fixed text.
  EXPECT_TRUE(logs.Has("sync_controller", "Failed to start synchronization: cloud unreachable"))
      << logs.Dump();
  // One entry per request, the failed one included, each holding the force flag that was passed.
  EXPECT_THAT(sync_->synced, ElementsAre(false, false));
}

// Builds an object of count valid properties: Props(2) gives {"p0":0,"p1":1}. Props(20) is the
// largest accepted object and Props(21) the smallest refused for its size.
std::string Props(int count) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + fmt::format(R"("p{}":{})", i, i);
  return out + "}";
}

TEST_F(HousekeepingApiTest, UsageEventsAreCheckedBeforeTheyAreQueued) {
  // These two names lie on either side of the limit: 64 letters are accepted, 65 refused.
  const std::string long_name(65, 'a');
  const std::string longest_name(64, 'a');
  struct Case {
    std::string body;
    std::string refusal;  // empty: accepted
  };
  // The accepted cases come first, which the index checks at the end rely on. Refusals are written
  // as they appear inside the JSON reply, hence the escaped quotes around names.
  const Case cases[] = {
      {R"({"event":"page_viewed","properties":{"path":"/cameras"}})", ""},
      {R"({"event":"cli_command"})", ""},
      {R"({"event":"recording_played","properties":null})", ""},
      {R"({"event":"page_viewed","properties":{"note":null,"n":1.5,"ok":true,"big":-7}})", ""},
      {R"({"event":"page_viewed","properties":{")" + longest_name + R"(":1}})", ""},
      {R"({"event":"page_viewed","properties":{"text":")" + std::string(256, 'x') + R"("}})", ""},
      {R"({"event":"page_viewed","properties":)" + Props(20) + "}", ""},
      {"", "invalid event"},
      {"not json", "invalid event"},
      {R"({"properties":{}})", "invalid event"},
      {R"({"event":""})", "invalid event"},
      {R"({"event":7})", "invalid event"},
      {R"({"event":"page_viewed","properties":[1]})", "invalid event"},
      {R"({"event":"app_started"})", R"(unknown event \"app_started\")"},
      {R"({"event":"page_viewed","properties":)" + Props(21) + "}", "too many properties (max 20)"},
      {R"({"event":"page_viewed","properties":{"Path":1}})", R"(invalid property name \"Path\")"},
      {R"({"event":"page_viewed","properties":{"1st":1}})", R"(invalid property name \"1st\")"},
      {R"({"event":"page_viewed","properties":{"a-b":1}})", R"(invalid property name \"a-b\")"},
      {R"({"event":"page_viewed","properties":{")" + long_name + R"(":1}})",
       R"(invalid property name \")" + long_name + R"(\")"},
      {R"({"event":"page_viewed","properties":{"source":"x"}})",
       R"(property \"source\" is set by the hub)"},
      {R"({"event":"page_viewed","properties":{"time":1}})",
       R"(property \"time\" is set by the hub)"},
      {R"({"event":"page_viewed","properties":{"text":")" + std::string(257, 'x') + R"("}})",
       R"(property \"text\" too long (max 256 bytes))"},
      {R"({"event":"page_viewed","properties":{"tags":["a"]}})",
       R"(property \"tags\" must be a string, number or boolean)"},
      {R"({"event":"page_viewed","properties":{"where":{"x":1}}})",
       R"(property \"where\" must be a string, number or boolean)"},
  };
  // Counts the events that should have been queued so far. Comparing it with the fake after each
  // case shows that a refused event leaves no trace, not merely that it is answered with 400.
  size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto resp = Post("/api/v1/analytics/events", c.body);
    if (c.refusal.empty()) {
      EXPECT_EQ(resp.status, 202);
      EXPECT_EQ(resp.body, "");
      ++accepted;
    } else {
      EXPECT_EQ(resp.status, 400);
      EXPECT_EQ(resp.body, R"({"error":"Bad Request","message":")" + c.refusal + R"("})");
    }
    EXPECT_EQ(analytics_->Events().size(), accepted);
  }

  // The fake holds only accepted events, in the order sent. As the accepted cases lead the table,
  // tracked[3] is the fourth case, the one with null, fractional, boolean and negative values.
  auto tracked = analytics_->Events();
  ASSERT_FALSE(tracked.empty());
  EXPECT_EQ(tracked[0].event, "page_viewed");
  EXPECT_EQ(tracked[0].properties, (analytics::Properties{{"path", "/cameras"}}));
  EXPECT_EQ(tracked[0].source, "cli");  // as the guard tagged the CLI token's request
  // This event came without a properties field, which must reach the service as an empty set
  // rather than as an error.
  EXPECT_THAT(tracked[1].properties, IsEmpty());
  EXPECT_EQ(tracked[3].properties,
            (analytics::Properties{{"note", nullptr}, {"n", 1.5}, {"ok", true}, {"big", -7}}));
}

// Covers how the header picks the trigger and where the note's length limit lies, then shows that
// refused bodies do not reach the report service.
TEST_F(HousekeepingApiTest, LogUploadsTakeAnOptionalNoteAndTheCallersTrigger) {
  struct Case {
    std::string body;
    std::optional<std::string> client;  // X-Tamblo-Client
    std::string trigger;
    std::string note;
  };
  const std::string longest(4000, 'n');
  // 4000 characters of two bytes each: the limit counts characters.
  std::string umlauts;
  // Each pass appends one character encoded as C3 A4, so the text has 8000 bytes but 4000
  // characters. A limit in bytes would refuse it.
  for (int i = 0; i < 4000; ++i) umlauts += "\xc3\xa4";
  // The third case pins down two edges at once: a JSON null body counts as no note, and the header
  // value is compared exactly, so "CLI" in capitals gives the trigger "user".
  const Case cases[] = {
      {"", "cli", "cli", ""},
      {"{}", std::nullopt, "user", ""},
      {"null", "CLI", "user", ""},
      {R"({"note":")" + longest + R"("})", "dashboard", "user", longest},
      {R"({"note":")" + umlauts + R"("})", "cli", "cli", umlauts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40) + " " + c.client.value_or("(none)"));
    platform::http::Headers headers;
    // A case without a client sends no header at all, which differs from sending an empty one.
    if (c.client) headers.emplace_back("X-Tamblo-Client", *c.client);
    auto resp = Post("/api/v1/support/logs", c.body, headers);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, R"({"reference":"logs/hub-1/report.zip","sizeBytes":1234})");
    // Calling back() on an empty list would be undefined, so the test stops here if no report was
    // requested.
    ASSERT_FALSE(reports_->Calls().empty());
    EXPECT_EQ(reports_->Calls().back().trigger, c.trigger);
    EXPECT_EQ(reports_->Calls().back().note, c.note);
  }

  // Taken before the refused requests; the same count after the loop proves that none of them
  // started a report.
  const size_t reported = reports_->Calls().size();
  // One note a single character over the limit, one body that is broken JSON and one note of the
  // wrong type. They share a single reply text.
  for (const std::string& body : {R"({"note":")" + std::string(4001, 'n') + R"("})",
                                  std::string("{"), std::string(R"({"note":5})")}) {
    auto resp = Post("/api/v1/support/logs", body);
    EXPECT_EQ(resp.status, 400) << body.substr(0, 40);
    // The custom delimiter x is needed because the expected text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(resp.body,
              R"x({"error":"Bad Request","message":"invalid request body (note must be at most )x"
              R"x(4000 characters)"})x");
  }
  EXPECT_EQ(reports_->Calls().size(), reported);
}

TEST_F(HousekeepingApiTest, LogUploadFailuresAnswerByKindEvenWhenWrapped) {
  struct Case {
    Error err;
    int status;
    std::string reply;
  };
  // The wrapped cases would fail if the handler compared errors directly instead of through
  // errors::Is. The last case matches no known kind, so its own message is passed on, with the
  // angle brackets escaped by the JSON writer.
  const Case cases[] = {
      {ErrLogReportInProgress, 409,
       R"({"error":"Conflict","message":"a log report is already being uploaded"})"},
      {errors::Wrap(ErrNotSignedIn, "upload logs"), 502,
       R"({"error":"Bad Gateway","message":"Sign in to Tamblo cloud to send logs"})"},
      {errors::Wrap(ErrInstallationNotRegistered, "request upload URL"), 502,
       R"({"error":"Bad Gateway","message":"Tamblo cloud does not recognise this hub for the )"
       R"(signed-in account. Sign out and back in to Tamblo cloud, then try again"})"},
      // As the diagnostics service and the logs client report them.
      {services::ErrReportInProgress, 409,
       R"({"error":"Conflict","message":"a log report is already being uploaded"})"},
      {errors::Errorf("{}: {}", clients::ErrNotSignedIn, errors::New("unauthorized")), 502,
       R"({"error":"Bad Gateway","message":"Sign in to Tamblo cloud to send logs"})"},
      {errors::Errorf("{} (installation {})", clients::ErrInstallationNotRegistered, "i-1"), 502,
       R"({"error":"Bad Gateway","message":"Tamblo cloud does not recognise this hub for the )"
       R"(signed-in account. Sign out and back in to Tamblo cloud, then try again"})"},
      {errors::New("upload logs failed with status 500: <html>"), 502,
       R"({"error":"Bad Gateway","message":"upload logs failed with status 500: \u003chtml\u003e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    // The fake and the server live through the whole loop, so the result is replaced for each case
    // before the request goes out.
    reports_->result = c.err;
    auto resp = Post("/api/v1/support/logs");
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.reply);
  }
}

// A command-line report ends with its request; a dashboard's runs on, for at most 30 minutes.
TEST(SupportControllerTest, OnlyTheCommandLinesReportEndsWithTheRequest) {
  // Both callers get the same cancelled request; the header is the only difference between the two
  // passes.
  for (bool cli : {true, false}) {
    SCOPED_TRACE(cli ? "cli" : "dashboard");
    auto reports = std::make_shared<api_testing::FakeLogReports>();
    SupportController controller(reports);
    auto req = http::ServerRequest::Make("POST", "/api/v1/support/logs");
    ASSERT_TRUE(req);
    if (cli) req->headers().Set("X-Tamblo-Client", "cli");
    auto [ctx, cancel] = Context::Background().WithCancel();
    // Cancelling before the handler runs makes the outcome independent of timing: a context that
    // follows the request has already ended when the report starts.
    cancel();  // the client has gone away
    req->SetContext(ctx);
    http::ServerResponse resp;
    // The deadline is set somewhere between this moment and the handler's return. It therefore
    // lies at least 30 minutes after before, checked with a minute of slack, and at most 30
    // minutes after the time read in the last check.
    const auto before = std::chrono::steady_clock::now();
    controller.HandleReportLogs(*req, resp);
    EXPECT_EQ(resp.status(), 200);
    ASSERT_EQ(reports->Calls().size(), 1u);
    const api_testing::FakeLogReports::Call call = reports->Calls()[0];
    // True for the command line, whose context is handed on as it is, and false for the dashboard,
    // whose context was detached from the cancellation.
    EXPECT_EQ(call.ended, cli);
    if (cli) {
      // The command line's report gets no time limit from the handler; it is bounded by the
      // request alone.
      EXPECT_FALSE(call.deadline.has_value());
    } else {
      ASSERT_TRUE(call.deadline.has_value());
      EXPECT_GE(*call.deadline, before + 29min);
      EXPECT_LE(*call.deadline, std::chrono::steady_clock::now() + 30min);
    }
  }
}

}  // namespace
}  // namespace tamblo::api
