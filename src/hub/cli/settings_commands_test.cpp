/*
 * Runs the `settings` and `sync` commands against a fake daemon and checks exit code, output and
 * the requests that arrived. The fixture registers both command groups and default replies for
 * reading and writing the settings; a test overrides a reply by registering the same method and
 * path again. Runs go through ExecuteFresh, so the recorded requests belong to the latest run
 * alone. Tests that stop the daemon do so last, because their remaining runs need it gone.
 */
#include "hub/cli/settings_commands.h"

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

// The closing slash is part of the path: recorded calls are compared as exact strings, and the
// sync path has none.
constexpr char kSettingsPath[] = "/api/v1/config/";
constexpr char kSyncPath[] = "/api/v1/sync";

// "analyticsEnabled" is not shown but must travel back in a write.
constexpr char kSettings[] =
    R"({"isOnboardingCompleted":false,"autoUpdateEnabled":true,"autoUpdateTime":"03:00",)"
    R"("updateChannel":"beta","timeFormat":"24h","analyticsEnabled":false})";

// Compared with the whole error output, so it must match the message in RunSettingsSet word for
// word, plus the "Error: " prefix and the line end.
constexpr char kNothingToUpdate[] =
    "Error: nothing to update — pass --onboarding-completed, --auto-update, --auto-update-time, "
    "or --time-format\n";

class SettingsCommandsTest : public testing::RecordCommandsTest {
 protected:
  void SetUp() override {
    RecordCommandsTest::SetUp();
    RegisterSettingsCommand(tree_);
    RegisterSyncCommand(tree_);
    daemon_.OnJSON("GET", kSettingsPath, kSettings);
    // The daemon answers what it stored: the request's body.
    daemon_.On("PUT", kSettingsPath,
               [](const testing::ReceivedRequest& req) { return JSONReply(200, req.body); });
  }

  // Forgets the requests recorded so far but keeps the registered replies. Without this, the
  // second round of a loop over `get` and `show` would find two GET calls instead of one.
  Run ExecuteFresh(const std::vector<std::string>& args) {
    daemon_.Clear();
    return Execute(args);
  }
};

TEST_F(SettingsCommandsTest, GetListsTheSettingsOrAnswersTheReply) {
  // Every value starts after 31 characters: "isOnboardingCompleted:" takes 22 and 9 spaces follow,
  // "timeFormat:" takes 11 and 20 follow. analyticsEnabled is missing here on purpose, as the text
  // form does not list it.
  const std::string want =
      "isOnboardingCompleted:         no\n"
      "autoUpdateEnabled:             yes\n"
      "autoUpdateTime:                03:00\n"
      "updateChannel:                 beta\n"
      "timeFormat:                    24h\n";
  for (const char* word : {"get", "show"}) {
    Run run = ExecuteFresh({"settings", word});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(daemon_.Calls(), std::vector<std::string>{"GET /api/v1/config/"});
  }
  // With --json the whole reply comes back, analyticsEnabled included. Both sides are parsed
  // first, so spacing does not matter.
  Run run = ExecuteFresh({"settings", "get", "--json"});
  EXPECT_EQ(Json::parse(run.out), Json::parse(kSettings));
}

TEST_F(SettingsCommandsTest, SetChangesOnlyTheGivenFlags) {
  struct Case {
    std::vector<std::string> args;
    Json changes;  // merged into kSettings for the body written
  };
  const Case cases[] = {
      {{"settings", "set", "--auto-update", "--auto-update-time", "04:00"},
       {{"autoUpdateEnabled", true}, {"autoUpdateTime", "04:00"}}},
      // Given as false, a switch is still a change.
      {{"settings", "set", "--auto-update=false"}, {{"autoUpdateEnabled", false}}},
      {{"settings", "set", "--onboarding-completed"}, {{"isOnboardingCompleted", true}}},
      // Texts go as typed, even empty or outside the usage text's form: the daemon decides.
      {{"settings", "set", "--auto-update-time", ""}, {{"autoUpdateTime", ""}}},
      {{"settings", "set", "--time-format", "12h"}, {{"timeFormat", "12h"}}},
      {{"settings", "set", "--time-format", "36h"}, {{"timeFormat", "36h"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Json want = Json::parse(kSettings);
    // A merge patch replaces the members it names and keeps the others, so {"timeFormat":"12h"}
    // changes one member of kSettings and leaves five as they were.
    want.merge_patch(c.changes);
    std::vector<std::string> json_args = c.args;
    json_args.push_back("--json");
    Run run = ExecuteFresh(json_args);
    EXPECT_EQ(run.code, 0) << run.err;
    // One read, then one write, in this order: the written object is built from the one just read.
    EXPECT_EQ(daemon_.Calls(),
              (std::vector<std::string>{"GET /api/v1/config/", "PUT /api/v1/config/"}));
    EXPECT_EQ(daemon_.BodyOf("PUT", kSettingsPath), want);
    // The fixture's PUT reply echoes the request, so what is shown equals what was written.
    EXPECT_EQ(Json::parse(run.out), want);
    EXPECT_EQ(run.err, "");  // no confirmation line
  }
}

TEST_F(SettingsCommandsTest, SetShowsTheSettingsAsTheDaemonStoredThem) {
  // The daemon normalises the time and leaves out a member; the reply wins where it speaks.
  daemon_.OnJSON("PUT", kSettingsPath,
                 R"({"isOnboardingCompleted":false,"autoUpdateEnabled":true,)"
                 R"("autoUpdateTime":"04:00","updateChannel":"stable","timeFormat":"24h"})");
  // The time is sent as typed, "4:00", and shown as the reply has it, "04:00". updateChannel goes
  // out as beta and is shown as stable, so the reply also wins for members no flag touched.
  Run run = ExecuteFresh({"settings", "set", "--auto-update-time", "4:00"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(daemon_.BodyOf("PUT", kSettingsPath)["autoUpdateTime"], "4:00");
  EXPECT_EQ(run.out,
            "isOnboardingCompleted:         no\n"
            "autoUpdateEnabled:             yes\n"
            "autoUpdateTime:                04:00\n"
            "updateChannel:                 stable\n"
            "timeFormat:                    24h\n");

  // The reply has no analyticsEnabled, yet it is expected in the output: it comes from the object
  // that was sent. Hence the expectation starts from kSettings and takes over only the two values
  // the reply changed.
  run = ExecuteFresh({"settings", "set", "--auto-update-time", "4:00", "--json"});
  Json want = Json::parse(kSettings);
  want["autoUpdateTime"] = "04:00";
  want["updateChannel"] = "stable";
  EXPECT_EQ(Json::parse(run.out), want);
}

TEST_F(SettingsCommandsTest, SetFailures) {
  // Without a flag nothing is asked of the daemon, running or not.
  Run run = ExecuteFresh({"settings", "set"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, kNothingToUpdate);
  EXPECT_TRUE(daemon_.Calls().empty());

  daemon_.On("GET", kSettingsPath, JSONReply(500, R"({"error":"Failed to get config"})"));
  run = ExecuteFresh({"settings", "set", "--time-format", "12h"});
  EXPECT_EQ(run.code, 1);
  // A failed read ends the command before the write, so no PUT is recorded.
  EXPECT_EQ(daemon_.Calls(), std::vector<std::string>{"GET /api/v1/config/"});
  // The refusals below concern the write, which is reached only if the read succeeds again.
  daemon_.OnJSON("GET", kSettingsPath, kSettings);

  // A row gives the daemon's status and body, then the exit code expected: 400 ends in 6 and 404
  // in 5.
  ExpectRefusals(
      "PUT", kSettingsPath, {"settings", "set", "--time-format", "36h"},
      {{400, R"({"error":"timeFormat must be 12h or 24h"})", 6, "timeFormat must be 12h or 24h"},
       {404, R"({"error":"Not Found"})", 5, ""}});

  // With no daemon, a missing flag still gives 2, because the flags are checked before a session
  // is opened; commands that need the daemon give 3.
  StopDaemon();
  run = ExecuteFresh({"settings", "set"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, kNothingToUpdate);
  EXPECT_EQ(ExecuteFresh({"settings", "set", "--auto-update"}).code, 3);
  EXPECT_EQ(ExecuteFresh({"settings", "get"}).code, 3);
}

TEST_F(SettingsCommandsTest, SyncNowPrintsTheDaemonsMessageOrItsOwn) {
  // A message that is absent, empty or not a string leads to the fixed sentence; only a text with
  // content is printed itself.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status":"success","message":"Sync scheduled"})", "Sync scheduled\n"},
      {R"({"status":"success"})", "Synchronization started.\n"},
      {R"({"status":"success","message":""})", "Synchronization started.\n"},
      {R"({"status":"success","message":7})", "Synchronization started.\n"},
  };
  for (const auto& [reply, want] : cases) {
    SCOPED_TRACE(reply);
    daemon_.OnJSON("POST", kSyncPath, reply);
    // A word after the command is ignored.
    Run run = ExecuteFresh({"sync", "now", "please"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, want);
    // Asserted rather than expected, since the next lines index the first request and must not run
    // when there is none.
    ASSERT_EQ(daemon_.Requests().size(), 1u);
    EXPECT_EQ(daemon_.Requests()[0].method + " " + daemon_.Requests()[0].target,
              "POST /api/v1/sync");
    EXPECT_EQ(daemon_.Requests()[0].body, "");

    // With --json the fixed sentence plays no part: a message of 7 is shown as 7.
    run = ExecuteFresh({"sync", "now", "--json"});
    EXPECT_EQ(Json::parse(run.out), Json::parse(reply));
  }

  ExpectRefusals("POST", kSyncPath, {"sync", "now"},
                 {{409, R"({"error":"sync already running"})", 6, "sync already running"},
                  {401, R"({"error":"unauthorized"})", 4, ""}});
  StopDaemon();
  EXPECT_EQ(ExecuteFresh({"sync", "now"}).code, 3);
}

// A group without a subcommand prints help that names its subcommand and ends with 0. An unknown
// word in that place ends with 2, unlike an extra word after `sync now`, which is accepted.
TEST_F(SettingsCommandsTest, GroupsAloneShowTheirHelpAndRefuseUnknownWords) {
  const std::pair<const char*, const char*> groups[] = {{"settings", "set"}, {"sync", "now"}};
  for (const auto& [group, sub] : groups) {
    SCOPED_TRACE(group);
    Run run = ExecuteFresh({group});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(sub));
    run = ExecuteFresh({group, "later"});
    EXPECT_EQ(run.code, 2);
    EXPECT_THAT(run.err, HasSubstr("unknown command \"later\""));
    EXPECT_TRUE(daemon_.Calls().empty());
  }
}

}  // namespace
}  // namespace tamblo::cli
