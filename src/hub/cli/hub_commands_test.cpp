/*
 * Runs the `hub` commands through Execute against a fake daemon and checks exit codes, both output
 * streams and the requests that went out. A test registers canned replies per route, runs a
 * command, then reads back what the daemon received; registering a route again replaces its
 * earlier reply. SetUp provides the hub routes the tests share, while channel and profile routes
 * are registered where they are used. Updates are checked as a round trip of the whole record: the
 * body sent must equal the record read plus the flags given.
 */
#include "hub/cli/hub_commands.h"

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

// The members beyond id and name do not appear in the text output. They matter for updates: a
// command that dropped them from the body it writes back would fail the comparison with this
// record.
constexpr char kCurrentHub[] =
    R"({"id":"h1","name":"Home","devices":[{"id":"d1"}],"hubChannels":[],"createdAt":1700000000000})";
// "Current" is a hub's name; "Lake" and "LAKE" differ only in letter case.
constexpr char kHubs[] = R"([
  {"id":"h1","name":"Home"},{"id":"h2","name":"Current"},{"id":"h3","name":"Lake"},
  {"id":"h4","name":"LAKE"}
])";

class HubCommandsTest : public testing::RecordCommandsTest {
 protected:
  void SetUp() override {
    RecordCommandsTest::SetUp();
    daemon_.OnJSON("GET", "/api/v1/hubs/current", kCurrentHub);
    daemon_.OnJSON("GET", "/api/v1/hubs", kHubs);
    // Of the listed hubs only h2 gets a detail route, since a hub named by --id is first found in
    // the list and then fetched by its ID.
    daemon_.OnJSON("GET", "/api/v1/hubs/h2", R"({"id":"h2","name":"Current"})");
  }

  // The requests of the last Execute.
  std::vector<std::string> CallsOf(const std::vector<std::string>& args, Run* run) {
    // Drops the recorded requests but keeps the registered replies, so a test can call this
    // repeatedly and each result covers a single command.
    daemon_.Clear();
    *run = Execute(args);
    return daemon_.Calls();
  }
};

// Without --id, or with the word "current", one request is enough. Another value costs a list
// request to find the ID and then a detail request; an ambiguous or unknown value ends after the
// list, with exit code 6 or 5. Matching ignores letter case, so "lake" fits both h3 and h4.
TEST_F(HubCommandsTest, GetPicksTheCurrentHubOrResolvesID) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> calls;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"hub", "get"}, 0, {"GET /api/v1/hubs/current"}, "ID:   h1\nName: Home\n", ""},
      {{"hub", "show", "--id", "current"},
       0,
       {"GET /api/v1/hubs/current"},
       "ID:   h1\nName: Home\n",
       ""},
      // Only the lower-case word means the current hub.
      {{"hub", "get", "--id", "Current"},
       0,
       {"GET /api/v1/hubs", "GET /api/v1/hubs/h2"},
       "ID:   h2\nName: Current\n",
       ""},
      {{"hub", "get", "--id", "h2"},
       0,
       {"GET /api/v1/hubs", "GET /api/v1/hubs/h2"},
       "ID:   h2\nName: Current\n",
       ""},
      {{"hub", "get", "--id", "lake"},
       6,
       {"GET /api/v1/hubs"},
       "",
       "Error: \"lake\" is ambiguous — matches 2 items: h3 (Lake), h4 (LAKE)\n"},
      {{"hub", "get", "--id", "Cabin"},
       5,
       {"GET /api/v1/hubs"},
       "",
       "Error: no item matches \"Cabin\" — run 'tamblo hub get'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Run run;
    EXPECT_EQ(CallsOf(c.args, &run), c.calls);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }

  // JSON output carries the whole reply, including the members the text form leaves out. Both
  // sides are parsed, so indentation does not matter.
  Run run = Execute({"hub", "get", "--json"});
  EXPECT_EQ(Json::parse(run.out), Json::parse(kCurrentHub));
}

// A 404 from the daemon gives exit code 5, the same code as a name that matches nothing, and the
// daemon's own message is passed on.
TEST_F(HubCommandsTest, WithoutAHubTheReadsFailWithNotFound) {
  const testing::Reply kNoHub =
      JSONReply(404, R"({"message":"No hub found for this installation","status":"error"})");
  // Takes the place of the reply SetUp registered for this route.
  daemon_.On("GET", "/api/v1/hubs/current", kNoHub);
  daemon_.On("GET", "/api/v1/hubs/current/devices", kNoHub);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"hub", "get"}, {"hub", "update", "--name", "X"}, {"hub", "devices"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Run run;
    auto calls = CallsOf(args, &run);
    EXPECT_EQ(run.code, 5);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: API error 404: No hub found for this installation\n");
    EXPECT_EQ(calls.size(), 1u);  // an update does not write after a failed read
  }
}

TEST_F(HubCommandsTest, UpdateAndCreate) {
  // The stored name differs from every name sent, which shows that the printed line comes from the
  // reply. The literal needs its own delimiter because the text contains a parenthesis followed by
  // a quote, which would end a plain raw string.
  daemon_.OnJSON("PUT", "/api/v1/hubs/current", R"json({"id":"h1","name":"Home (stored)"})json");
  Run run;
  CallsOf({"hub", "update"}, &run);
  EXPECT_EQ(run.code, 0) << run.err;
  // No flag: written back as read; the line comes from the reply.
  EXPECT_EQ(daemon_.BodyOf("PUT", "/api/v1/hubs/current"), Json::parse(kCurrentHub));
  EXPECT_EQ(run.out, "Updated hub Home (stored) (h1)\n");

  // Only the name may change: devices, hubChannels and createdAt must come back exactly as they
  // were read.
  CallsOf({"hub", "update", "--name", "Cottage", "--json"}, &run);
  Json want = Json::parse(kCurrentHub);
  want["name"] = "Cottage";
  EXPECT_EQ(daemon_.BodyOf("PUT", "/api/v1/hubs/current"), want);
  EXPECT_EQ(Json::parse(run.out), Json::parse(R"json({"id":"h1","name":"Home (stored)"})json"));

  daemon_.OnJSON("POST", "/api/v1/hubs", R"({"id":"h1","name":"Cottage","devices":[]})");
  CallsOf({"hub", "create", "--name", "Cottage"}, &run);
  EXPECT_EQ(run.code, 0) << run.err;
  // A new hub is sent with its name alone; the ID printed below is the one the reply assigns.
  EXPECT_EQ(daemon_.BodyOf("POST", "/api/v1/hubs"), Json::parse(R"({"name":"Cottage"})"));
  EXPECT_EQ(run.out, "Created hub Cottage (h1)\n");

  // The missing flag is noticed before anything is sent, hence no requests and exit code 2.
  EXPECT_TRUE(CallsOf({"hub", "create"}, &run).empty());
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "Error: --name is required\n");

  // With the daemon gone, an empty name still gives 2, so the name is checked before the
  // connection is tried. A usable name gets as far as the connection and gives 3.
  StopDaemon();
  EXPECT_EQ(Execute({"hub", "create", "--name", ""}).code, 2);
  EXPECT_EQ(Execute({"hub", "create", "--name", "Cottage"}).code, 3);
}

// A column is as wide as its longest cell plus two spaces: "d22" makes the first one five wide.
// The second record has no isOnline member and reads "no".
TEST_F(HubCommandsTest, Devices) {
  daemon_.OnJSON("GET", "/api/v1/hubs/current/devices",
                 R"([{"id":"d1","name":"Front","deviceType":"onvif","isOnline":true},
                     {"id":"d22","name":"Yard","deviceType":"stream"}])");
  Run run = Execute({"hub", "devices"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "ID   NAME   TYPE    ONLINE\n"
            "d1   Front  onvif   yes\n"
            "d22  Yard   stream  no\n");
}

// Mixes switches that are on and off, so that a swapped column or member shows. externalWorkflowId
// and hubProfiles are not printed, but an update has to send them back.
constexpr char kHubChannel[] =
    R"({"id":"hc1","name":"Front","hubId":"h1","channelId":"c1",)"
    R"("isDeviceRecordingEnabled":true,"isMotionDetectionEnabled":true,)"
    R"("isMotionDetectionNotificationEnabled":false,"isEventAnalysisNotificationEnabled":true,)"
    R"("allowRemoteAccess":false,"externalWorkflowId":"wf","hubProfiles":[{"id":"hp1"}]})";

TEST_F(HubCommandsTest, HubChannelsListAndGet) {
  daemon_.OnJSON("GET", "/api/v1/hub-channels",
                 std::string("[") + kHubChannel + R"(,{"id":"hc2","name":"Back"}])");
  daemon_.OnJSON("GET", "/api/v1/hub-channels/hc1", kHubChannel);
  Run run = Execute({"hub", "channels", "list"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Switches missing from a record read "no".
  EXPECT_EQ(run.out,
            "ID   NAME   RECORDING  MOTION  MOTION-NOTIFY  AI-NOTIFY  REMOTE\n"
            "hc1  Front  yes        yes     no             yes        no\n"
            "hc2  Back   no         no      no             no         no\n");

  // "channel show" is the same command as "channels get", and "front" finds "Front".
  run = Execute({"hub", "channel", "show", "front"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "ID:                   hc1\n"
            "Name:                 Front\n"
            "Recording:            yes\n"
            "Motion:               yes\n"
            "Motion notifications: no\n"
            "AI notifications:     yes\n"
            "Remote:               no\n");

  run = Execute({"hub", "channels", "get", "Side"});
  EXPECT_EQ(run.code, 5);
  EXPECT_EQ(run.err, "Error: no item matches \"Side\" — run 'tamblo hub channels list'\n");

  // An empty list still prints its header, with the columns shrunk to the width of their titles.
  daemon_.OnJSON("GET", "/api/v1/hub-channels", "[]");
  EXPECT_EQ(Execute({"hub", "channels", "list"}).out,
            "ID  NAME  RECORDING  MOTION  MOTION-NOTIFY  AI-NOTIFY  REMOTE\n");
}

// Each case reads the same kHubChannel, because the reply to the PUT does not alter what later
// reads return; the cases are therefore independent of each other. With "--motion=false" the body
// must be that record with isMotionDetectionEnabled turned from true to false and nothing else
// touched.
TEST_F(HubCommandsTest, HubChannelUpdateSetsOnlyTheGivenSwitches) {
  daemon_.OnJSON("GET", "/api/v1/hub-channels", std::string("[") + kHubChannel + "]");
  daemon_.OnJSON("GET", "/api/v1/hub-channels/hc1", kHubChannel);
  daemon_.OnJSON("PUT", "/api/v1/hub-channels/hc1",
                 R"json({"id":"hc1","name":"Front (stored)"})json");
  struct Case {
    std::vector<std::string> flags;
    Json changes;  // members that differ from what was read
  };
  const std::vector<Case> cases = {
      {{"--motion=false"}, {{"isMotionDetectionEnabled", false}}},
      {{"--recording=false", "--motion-notifications"},
       {{"isDeviceRecordingEnabled", false}, {"isMotionDetectionNotificationEnabled", true}}},
      {{"--ai-notifications=false", "--remote-access", "--name", "Porch"},
       {{"isEventAnalysisNotificationEnabled", false},
        {"allowRemoteAccess", true},
        {"name", "Porch"}}},
      {{"--remote-access=true", "--motion-notifications=false"},
       {{"allowRemoteAccess", true}, {"isMotionDetectionNotificationEnabled", false}}},
      {{}, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"hub", "channels", "update", "Front"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Run run;
    CallsOf(args, &run);
    EXPECT_EQ(run.code, 0) << run.err;
    Json want = Json::parse(kHubChannel);
    // Replaces the members named in changes and leaves the others. The case without flags passes
    // an explicit empty object, since update() throws on a null value.
    want.update(c.changes);
    EXPECT_EQ(daemon_.BodyOf("PUT", "/api/v1/hub-channels/hc1"), want);
    EXPECT_EQ(run.out, "Updated hub channel Front (stored) (hc1)\n");
  }

  // A switch takes no separate value word: "false" is a second argument.
  Run run = Execute({"hub", "channels", "update", "Front", "--motion", "false"});
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("accepts 1 arg(s), received 2"));

  // The read succeeds and the write fails: exit code 1, and no "Updated" line on standard output.
  daemon_.On("PUT", "/api/v1/hub-channels/hc1",
             JSONReply(500, R"({"message":"Failed to update hub channel","status":"error"})"));
  run = Execute({"hub", "channels", "update", "hc1", "--motion"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: API error 500: Failed to update hub channel\n");
}

TEST_F(HubCommandsTest, HubProfiles) {
  // rtspUrl and the nested profile are not printed, but the update below must send them back
  // unchanged.
  constexpr char kHubProfile[] =
      R"({"id":"hp1","name":"Main","hubChannelId":"hc1","profileId":"p1",)"
      R"("rtspUrl":"rtsp://127.0.0.1:8554/hp1","profile":{"id":"p1"}})";
  daemon_.OnJSON("GET", "/api/v1/hub-profiles",
                 std::string("[") + kHubProfile + R"(,{"id":"hp2","name":"Sub"}])");
  daemon_.OnJSON("GET", "/api/v1/hub-profiles/hp1", kHubProfile);
  daemon_.OnJSON("PUT", "/api/v1/hub-profiles/hp1",
                 R"({"id":"hp1","name":"Primary","hubChannelId":"hc1","profileId":"p1"})");

  Run run = Execute({"hub", "profiles", "list"});
  EXPECT_EQ(run.code, 0) << run.err;
  // The second record has neither channel nor profile. Its empty channel cell is still padded, so
  // the row ends in spaces; the last column gets no padding.
  EXPECT_EQ(run.out,
            "ID   NAME  CHANNEL  PROFILE\n"
            "hp1  Main  hc1      p1\n"
            "hp2  Sub            \n");
  run = Execute({"hub", "profile", "get", "MAIN"});
  EXPECT_EQ(run.out, "ID:      hp1\nName:    Main\nChannel: hc1\nProfile: p1\n");

  daemon_.Clear();
  run = Execute({"hub", "profiles", "update", "Main", "--name", "Primary"});
  EXPECT_EQ(run.code, 0) << run.err;
  Json want = Json::parse(kHubProfile);
  want["name"] = "Primary";
  EXPECT_EQ(daemon_.BodyOf("PUT", "/api/v1/hub-profiles/hp1"), want);
  EXPECT_EQ(run.out, "Updated hub profile Primary (hp1)\n");

  // The name is resolved before anything is written, and the hint names the list command of this
  // group.
  run = Execute({"hub", "profiles", "update", "Nope"});
  EXPECT_EQ(run.code, 5);
  EXPECT_EQ(run.err, "Error: no item matches \"Nope\" — run 'tamblo hub profiles list'\n");

  daemon_.OnJSON("GET", "/api/v1/hub-profiles", "[]");
  EXPECT_EQ(Execute({"hub", "profiles", "list"}).out, "ID  NAME  CHANNEL  PROFILE\n");
}

}  // namespace
}  // namespace tamblo::cli
