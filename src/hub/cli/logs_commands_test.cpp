/*
 * Runs the upload command against a fake daemon and checks the request it sends, its output on
 * both streams and its exit codes. The fixture registers the command on the base class's tree,
 * sets a canned reply and replaces the process's test for a console on stderr. Each test then
 * executes command lines and reads back what the daemon recorded or what the run printed.
 */
#include "hub/cli/logs_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/cli/cameras_testing.h"

namespace tamblo::cli {
namespace {

using ::testing::HasSubstr;
using testing::Json;
using testing::JSONReply;

constexpr char kPath[] = "/api/v1/support/logs";

class LogsCommandsTest : public testing::RecordCommandsTest {
 protected:
  void SetUp() override {
    RecordCommandsTest::SetUp();
    RegisterLogsCommand(tree_);
    // The hook outlives a single test and the replacement captures this fixture, so TearDown must
    // put the old one back; otherwise later code would call into a destroyed object.
    previous_err_console_ = ProcessTerminal().err_is_console;
    // Reads the member at call time, so a test can switch err_console_ between runs.
    ProcessTerminal().err_is_console = [this] { return err_console_; };
    // The size is 1.5 * 1048576, which gives the text output an exact "1.5 MB".
    daemon_.OnJSON("POST", kPath, R"({"reference":"logs/hub-1/a.zip","sizeBytes":1572864})");
  }
  void TearDown() override {
    ProcessTerminal().err_is_console = previous_err_console_;
    RecordCommandsTest::TearDown();
  }

  bool err_console_ = false;
  std::function<bool()> previous_err_console_;
};

TEST_F(LogsCommandsTest, UploadAsksTheDaemonAsTheCommandLineAndPrintsTheReference) {
  Run run = Execute({"logs", "upload"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Logs uploaded (1.5 MB).\nReference: logs/hub-1/a.zip\n");
  EXPECT_EQ(daemon_.BodyOf("POST", kPath), Json::parse(R"({"note":""})"));
  // Asserted rather than expected, because the lines below index the first request.
  ASSERT_EQ(daemon_.Requests().size(), 1u);
  EXPECT_EQ(daemon_.Requests()[0].Header("X-Tamblo-Client"), "cli");
  EXPECT_EQ(daemon_.Requests()[0].Header("Authorization"),
            std::string("Bearer ") + testing::kTestToken);

  // Drops the recorded requests so that BodyOf sees the second run; the canned reply stays in
  // place.
  daemon_.Clear();
  run = Execute({"logs", "upload", "--note", "camera 3 drops at night", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Parsing and dumping again removes the layout, so the comparison covers the members and not the
  // whitespace.
  EXPECT_EQ(Json::parse(run.out).dump(), R"({"reference":"logs/hub-1/a.zip","sizeBytes":1572864})");
  EXPECT_EQ(daemon_.BodyOf("POST", kPath), Json::parse(R"({"note":"camera 3 drops at night"})"));
}

TEST_F(LogsCommandsTest, RefusalsEndWithTheirExitCodes) {
  // Each row holds the HTTP status, the daemon's body, the expected exit code and the text the
  // error must contain.
  ExpectRefusals(
      "POST", kPath, {"logs", "upload"},
      {
          {409, R"({"error":"Conflict","message":"a log report is already being uploaded"})", 6,
           "a log report is already being uploaded"},
          {400,
           R"x({"error":"Bad Request","message":"invalid request body (note must be at most 4000 characters)"})x",
           6, "note must be at most 4000 characters"},
          {502, R"({"error":"Bad Gateway","message":"Sign in to Tamblo cloud to send logs"})", 7,
           "Sign in to Tamblo cloud to send logs"},
          {401, R"({"error":"invalid token"})", 4, "invalid token"},
      });
  // With no daemon to answer there is no status to map, and the run ends with its own code, 3.
  StopDaemon();
  EXPECT_EQ(Execute({"logs", "upload"}).code, 3);
}

TEST_F(LogsCommandsTest, NothingIsPrintedWhileTheUploadRuns) {
  struct Case {
    std::vector<std::string> args;
    bool console;
  };
  const std::vector<Case> cases = {
      {{"logs", "upload"}, true},
      {{"logs", "upload"}, false},
      {{"logs", "upload", "--quiet"}, true},
      {{"logs", "upload", "-q"}, true},
      {{"logs", "upload", "--json"}, true},
      {{"logs", "upload", "-o", "json"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.console ? " console" : ""));
    err_console_ = c.console;
    Run run = Execute(c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The first form is the text output, the second the JSON output, which has a space after the
    // colon.
    EXPECT_THAT(run.out, ::testing::AnyOf(HasSubstr("Reference: logs/hub-1/a.zip"),
                                          HasSubstr(R"("reference": "logs/hub-1/a.zip")")));
  }
}

}  // namespace
}  // namespace tamblo::cli
