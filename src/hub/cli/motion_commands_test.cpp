/*
 * Runs the zone parser on a table of texts, and the `motion` commands as whole command lines
 * against a scripted daemon. The fixture registers the command group and scripts the channel list
 * and the settings of one channel; a test adds further paths or replaces those replies before it
 * executes a command. Each run yields an exit code and the text of both output streams, while
 * daemon_ records the requests it received. Tests therefore compare what the user sees with what
 * was sent, and in which order.
 */
#include "hub/cli/motion_commands.h"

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

// "Back" and "back" differ only in letter case.
constexpr char kChannels[] = R"([
  {"id":"hc-1","name":"Front Door"},{"id":"hc-2","name":"Back"},{"id":"hc-3","name":"back"}
])";
// Tests that name the channel "Front Door" still expect this path, which shows that the name was
// turned into the id hc-1.
constexpr char kSettingsPath[] = "/api/v1/config/hub-channels/hc-1";
constexpr char kMaskPath[] = "/api/v1/config/hub-channels/hc-1/mask";
// Keys the commands do not know ride along in every object.
constexpr char kSettings[] = R"({
  "hubChannelId":"hc-1",
  "frameCapture":{"frameRate":5,"keyframeOnly":false},
  "motionDetection":{"enabled":true,"frameSkipCount":2,"history":500,"varThreshold":16,
                     "maxProcessingTimeMs":200,"detectShadows":true},
  "schemaVersion":3
})";

// Only the channel list and the settings of hc-1 have replies from the start. A test of the mask
// or of `reset` has to script that path itself.
class MotionCommandsTest : public testing::RecordCommandsTest {
 protected:
  void SetUp() override {
    RecordCommandsTest::SetUp();
    RegisterMotionCommand(tree_);
    daemon_.OnJSON("GET", "/api/v1/hub-channels", kChannels);
    daemon_.OnJSON("GET", kSettingsPath, kSettings);
    // The reply to a write carries only a status, so the settings that `set` prints afterwards
    // cannot have come from it.
    daemon_.OnJSON("PUT", kSettingsPath, R"({"status":"ok"})");
  }

  // The requests of the last Execute.
  std::vector<std::string> CallsOf(const std::vector<std::string>& args, Run* run) {
    // Forgets the requests of earlier runs but keeps the scripted replies, so the rows of a table
    // can share one daemon and still compare exact request lists.
    daemon_.Clear();
    *run = Execute(args);
    return daemon_.Calls();
  }
};

// Besides the accepted forms, the table fixes which complaint wins when a piece has several
// faults: integers are read first, then x and y are checked, then the size. Messages are compared
// whole, since users see them word for word.
TEST(ParseMaskZonesTest, ReadsZonesInOrderAndRejectsTheFirstBadPiece) {
  struct Case {
    std::string text;
    std::vector<MaskZone> zones;
    std::string error;  // empty: the parse succeeds
  };
  // Rectangles may touch the border but not cross it: 15,15,1,1 ends at 15 + 1 = 16 and passes,
  // while 1,0,16,1 would end at column 17. With x at the largest int64_t, adding the width would
  // overflow, so that row needs a limit check that does not compute x + width first. The no-break
  // space row shows that blanks outside ASCII count as white space too.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {" \t\u00A0", {}, ""},
      {";;", {}, ""},
      {" 0,0,4,4 ; ; 8,8,2,2;", {{0, 0, 4, 4}, {8, 8, 2, 2}}, ""},
      {" 8 , 8 , 2 , 2 ;0,0,1,1", {{8, 8, 2, 2}, {0, 0, 1, 1}}, ""},
      {"+1,0,1,1", {{1, 0, 1, 1}}, ""},
      {"0,0,16,16", {{0, 0, 16, 16}}, ""},
      {"15,15,1,1", {{15, 15, 1, 1}}, ""},
      {"1,0,16,1", {}, R"(zone "1,0,16,1" exceeds the 16x16 grid)"},
      {"0,15,1,2", {}, R"(zone "0,15,1,2" exceeds the 16x16 grid)"},
      {"9223372036854775807,0,1,1",
       {},
       R"(zone "9223372036854775807,0,1,1" exceeds the 16x16 grid)"},
      {"0,0,0,1", {}, R"(zone "0,0,0,1": width and height must be >= 1)"},
      {"0,0,1,-2", {}, R"(zone "0,0,1,-2": width and height must be >= 1)"},
      {"-1,0,1,1", {}, R"(zone "-1,0,1,1": x and y must be >= 0)"},
      // x and y are checked before the size.
      {"1,-1,0,1", {}, R"(zone "1,-1,0,1": x and y must be >= 0)"},
      {"0,0,4", {}, R"(zone "0,0,4" must be x,y,w,h (4 comma-separated integers))"},
      {" 0,0,4,4,4 ", {}, R"(zone "0,0,4,4,4" must be x,y,w,h (4 comma-separated integers))"},
      {"0,,4,4", {}, R"(zone "0,,4,4": "" is not an integer)"},
      // The field is quoted with the blanks it had; the piece trimmed.
      {" 0, x ,1,1", {}, R"(zone "0, x ,1,1": " x " is not an integer)"},
      {"0,1.5,1,1", {}, R"(zone "0,1.5,1,1": "1.5" is not an integer)"},
      {"0,0x1,1,1", {}, R"(zone "0,0x1,1,1": "0x1" is not an integer)"},
      {"+-1,0,1,1", {}, R"(zone "+-1,0,1,1": "+-1" is not an integer)"},
      {"0,0,1,99999999999999999999",
       {},
       R"(zone "0,0,1,99999999999999999999": "99999999999999999999" is not an integer)"},
      // Every field is read before any range check.
      {"-1,0,1,z", {}, R"(zone "-1,0,1,z": "z" is not an integer)"},
      // The first bad piece ends the parse, whatever follows.
      {"0,0,1,1;20,0,1,1;0,0,0,0", {}, R"(zone "20,0,1,1" exceeds the 16x16 grid)"},
      {"0,0,1,1;a\"b,0,1,1", {}, R"(zone "a\"b,0,1,1": "a\"b" is not an integer)"},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    auto zones = ParseMaskZones(c.text);
    if (c.error.empty()) {
      // An ASSERT, because the next line dereferences the result, which holds no zones after a
      // failed parse.
      ASSERT_TRUE(zones) << zones.error();
      EXPECT_EQ(*zones, c.zones);
    } else {
      ASSERT_FALSE(zones);
      EXPECT_EQ(zones.error().message(), c.error);
    }
  }
}

// Each command that takes a channel first fetches the channel list, and goes on to the channel's
// own path only when exactly one entry matches. No match exits with 5, several matches with 6.
TEST_F(MotionCommandsTest, GetResolvesTheHubChannelByIDOrName) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> calls;
    // Looked for as a substring of standard error; an empty text matches anything, so the
    // successful rows do not check that stream.
    std::string err;
  };
  // Names match without regard to case, as "front door" shows. An exact spelling gets no
  // preference: "back" is precisely the name of hc-3, yet it is ambiguous because hc-2 is called
  // "Back".
  const std::vector<Case> cases = {
      {{"motion", "get", "hc-1"},
       0,
       {"GET /api/v1/hub-channels", std::string("GET ") + kSettingsPath},
       ""},
      {{"motion", "show", "front door"},
       0,
       {"GET /api/v1/hub-channels", std::string("GET ") + kSettingsPath},
       ""},
      {{"motion", "get", "Garage"},
       5,
       {"GET /api/v1/hub-channels"},
       "Error: no item matches \"Garage\" — run 'tamblo hub channels list'\n"},
      {{"motion", "mask", "get", "back"},
       6,
       {"GET /api/v1/hub-channels"},
       "Error: \"back\" is ambiguous — matches 2 items: hc-2 (Back), hc-3 (back)\n"},
      {{"motion", "reset", "Garage"},
       5,
       {"GET /api/v1/hub-channels"},
       "run 'tamblo hub channels list'"},
      {{"motion", "set", "Garage", "--enabled"}, 5, {"GET /api/v1/hub-channels"}, "Garage"},
      {{"motion", "mask", "set", "Garage"}, 5, {"GET /api/v1/hub-channels"}, "Garage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Run run;
    EXPECT_EQ(CallsOf(c.args, &run), c.calls);
    EXPECT_EQ(run.code, c.code);
    EXPECT_THAT(run.err, HasSubstr(c.err));
    if (c.code != 0) {
      EXPECT_EQ(run.out, "");
    }
  }
}

// The listing is flat: frameRate comes from frameCapture and history from motionDetection, with
// nothing to tell them apart. A member the channel does not have, here targetWidth, shows as "-".
TEST_F(MotionCommandsTest, GetListsTheSettingsOrTheWholeReply) {
  Run run = Execute({"motion", "get", "Front Door"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "hubChannelId:                  hc-1\n"
            "enabled:                       yes\n"
            "frameSkipCount:                2\n"
            "history:                       500\n"
            "varThreshold:                  16\n"
            "maxProcessingTimeMs:           200\n"
            "frameRate:                     5\n"
            "targetWidth:                   -\n");

  // With --json the reply comes through whole, including detectShadows and schemaVersion, which
  // the listing leaves out. Both sides are parsed, so spacing and key order do not matter.
  run = Execute({"motion", "get", "hc-1", "--json"});
  EXPECT_EQ(Json::parse(run.out), Json::parse(kSettings));

  // No capture overrides, tuning with a fraction, the switch off, objects missing or not objects.
  daemon_.OnJSON("GET", kSettingsPath,
                 R"({"hubChannelId":"hc-1","frameCapture":null,
                     "motionDetection":{"enabled":false,"varThreshold":12.5}})");
  run = Execute({"motion", "get", "hc-1"});
  // A switch that is present but false must read "no", distinct from the "-" of a missing number.
  EXPECT_THAT(run.out, HasSubstr("enabled:                       no\n"));
  EXPECT_THAT(run.out, HasSubstr("history:                       -\n"));
  EXPECT_THAT(run.out, HasSubstr("varThreshold:                  12.5\n"));
  EXPECT_THAT(run.out, HasSubstr("frameRate:                     -\n"
                                 "targetWidth:                   -\n"));
}

// Compares the complete body of the write, so a key that was dropped or altered by accident, such
// as detectShadows or keyframeOnly, fails the test just like a flag that had no effect.
TEST_F(MotionCommandsTest, SetWritesBackTheWholeObjectWithOnlyTheGivenFlagsChanged) {
  const Json read = Json::parse(kSettings);
  Json without_switch = read;
  without_switch["motionDetection"].erase("enabled");
  struct Case {
    std::vector<std::string> flags;
    Json want_written;
  };
  // A merge patch replaces the members it names and keeps their siblings: patching enabled inside
  // motionDetection leaves frameSkipCount at 2. The base is taken by value, so the shared objects
  // stay unchanged for the later rows.
  auto with = [&](Json base, const Json& patch) {
    base.merge_patch(patch);
    return base;
  };
  // The 0 for --frame-skip must be written, so a flag counts as given because it was typed and not
  // because its value is nonzero. 5000000000 does not fit in 32 bits and must arrive unchanged.
  // targetWidth is absent from the settings read and has to be added.
  const std::vector<Case> cases = {
      // Without --enabled the write carries no switch.
      {{}, without_switch},
      {{"--enabled"}, read},
      {{"--enabled=false"}, with(read, R"({"motionDetection":{"enabled":false}})"_json)},
      {{"--var-threshold", "12.5", "--frame-skip", "0"},
       with(without_switch,
            R"({"motionDetection":{"varThreshold":12.5,"frameSkipCount":0}})"_json)},
      {{"--history", "300", "--max-processing-time-ms", "5000000000", "--frame-rate", "10",
        "--target-width", "1280"},
       with(without_switch, R"({"motionDetection":{"history":300,"maxProcessingTimeMs":5000000000},
                                "frameCapture":{"frameRate":10,"targetWidth":1280}})"_json)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"motion", "set", "Front Door"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Run run;
    // The read must come between the name lookup and the write, because the body is built from it.
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(CallsOf(args, &run), (std::vector<std::string>{"GET /api/v1/hub-channels",
                                                             std::string("GET ") + kSettingsPath,
                                                             std::string("PUT ") + kSettingsPath}));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(daemon_.BodyOf("PUT", kSettingsPath), c.want_written);
    EXPECT_EQ(run.err,
              "Motion configuration saved. Affected services will restart to apply the change.\n");
  }
}

// What is printed differs from what is sent: the body omits the switch when --enabled is not
// given, but the user still sees the value that was read.
TEST_F(MotionCommandsTest, SetShowsTheWrittenSettingsWithTheCurrentSwitch) {
  // The listing shows the switch the write left untouched.
  Run run = Execute({"motion", "set", "hc-1", "--var-threshold", "12"});
  EXPECT_THAT(run.out, HasSubstr("enabled:                       yes\n"));
  EXPECT_THAT(run.out, HasSubstr("varThreshold:                  12\n"));

  run = Execute({"motion", "set", "hc-1", "--enabled=false", "--var-threshold", "12.5", "--json"});
  // The expected document is the settings as read plus the two changes, so keys unknown to the
  // command appear in the output as well.
  Json want = Json::parse(kSettings);
  want["motionDetection"]["enabled"] = false;
  want["motionDetection"]["varThreshold"] = 12.5;
  EXPECT_EQ(Json::parse(run.out), want);  // standard output holds only the document
  EXPECT_EQ(run.err,
            "Motion configuration saved. Affected services will restart to apply the change.\n");

  // A channel without a switch shows "no" and gets none.
  daemon_.OnJSON("GET", kSettingsPath, R"({"hubChannelId":"hc-1"})");
  run = Execute({"motion", "set", "hc-1", "--json"});
  // The two objects that the flags edit appear empty even though no flag was given, and no
  // "enabled" is made up for a channel that had none.
  EXPECT_EQ(Json::parse(run.out),
            Json::parse(R"({"hubChannelId":"hc-1","motionDetection":{},"frameCapture":{}})"));
}

// The notice may appear only after the daemon has accepted the write. A refused write (422) exits
// with 6 and a failed read (404) with 5.
TEST_F(MotionCommandsTest, SetAnnouncesNothingUnlessTheWriteIsAccepted) {
  daemon_.On("PUT", kSettingsPath,
             JSONReply(422, R"({"error":"varThreshold must be between 1 and 100"})"));
  Run run;
  auto calls = CallsOf({"motion", "set", "hc-1", "--var-threshold", "500"}, &run);
  // Lookup, read and write: the value 500 did reach the daemon, so the range is enforced there and
  // its message is passed on to the user.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(run.code, 6);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("varThreshold must be between 1 and 100"));
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("saved")));

  // A failed read writes nothing.
  daemon_.On("GET", kSettingsPath, JSONReply(404, R"({"error":"hub channel not found"})"));
  calls = CallsOf({"motion", "set", "hc-1", "--enabled"}, &run);
  EXPECT_EQ(run.code, 5);
  // The lookup and the failed read, with no PUT after them. Writing without a successful read
  // would lose the keys the command does not know.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("saved")));
}

// The printed line is the message of the daemon's reply, not a fixed text, and --json prints the
// reply itself.
TEST_F(MotionCommandsTest, ResetPostsAndPrintsTheMessage) {
  const std::string path = "/api/v1/config/hub-channels/hc-1/reset-motion-detection";
  daemon_.OnJSON("POST", path, R"({"message":"Background model reset","hubChannelId":"hc-1"})");
  Run run = Execute({"motion", "reset", "Front Door"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Background model reset\n");
  auto requests = daemon_.Requests();
  // Stops the test here when nothing was sent, since back() on an empty list is undefined.
  ASSERT_FALSE(requests.empty());
  // Only the last request is of interest, because the channel lookup comes before it.
  EXPECT_EQ(requests.back().method + " " + requests.back().target, "POST " + path);
  EXPECT_EQ(requests.back().body, "");

  run = Execute({"motion", "reset", "hc-1", "--json"});
  EXPECT_EQ(Json::parse(run.out),
            Json::parse(R"({"message":"Background model reset","hubChannelId":"hc-1"})"));
}

// A zone entry that is not an object must not break the listing: the 7 still counts towards the 3
// zones and gets its own line with a "-" for each value.
TEST_F(MotionCommandsTest, MaskGetListsTheMaskAndItsZones) {
  constexpr char kMask[] = R"({"snapshotUrl":"/api/v1/hub-channels/hc-1/snapshot",
    "frameWidth":1920,"frameHeight":1080,"gridWidth":16,"gridHeight":16,
    "zones":[{"x":0,"y":0,"width":4,"height":4},{"x":8,"y":9,"width":2,"height":1},7]})";
  daemon_.OnJSON("GET", kMaskPath, kMask);
  Run run = Execute({"motion", "mask", "show", "Front Door"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "snapshotUrl:                   /api/v1/hub-channels/hc-1/snapshot\n"
            "frameWidth:                    1920\n"
            "frameHeight:                   1080\n"
            "gridWidth:                     16\n"
            "gridHeight:                    16\n"
            "zones:                         3\n"
            "  [0] x=0 y=0 w=4 h=4\n"
            "  [1] x=8 y=9 w=2 h=1\n"
            "  [2] x=- y=- w=- h=-\n");

  run = Execute({"motion", "mask", "get", "hc-1", "--json"});
  EXPECT_EQ(Json::parse(run.out), Json::parse(kMask));

  // A daemon that cannot tell the picture size, and no zone list.
  daemon_.OnJSON("GET", kMaskPath, R"({"snapshotUrl":null,"frameWidth":0,"frameHeight":0,
    "gridWidth":16,"gridHeight":16,"zones":null})");
  run = Execute({"motion", "mask", "get", "hc-1"});
  // A null snapshotUrl leaves the value blank, a size of 0 is printed as it is, and a zones member
  // that is no list counts as 0 zones.
  EXPECT_EQ(run.out,
            "snapshotUrl:                   \n"
            "frameWidth:                    0\n"
            "frameHeight:                   0\n"
            "gridWidth:                     16\n"
            "gridHeight:                    16\n"
            "zones:                         0\n");
}

TEST_F(MotionCommandsTest, MaskSetSendsTheZonesInOrder) {
  // The count in the reply is taken from the body received, so "(2 zones)" in the output proves
  // that two zones were sent.
  daemon_.On("POST", kMaskPath, [](const testing::ReceivedRequest& req) {
    Json body = Json::parse(req.body);
    return JSONReply(200,
                     Json{{"message", "Mask saved"}, {"zonesCount", body["zones"].size()}}.dump());
  });
  struct Case {
    std::vector<std::string> flags;
    Json zones;
    std::string out;
  };
  // Empty pieces vanish and the typed order is kept, so 8,8,2,2 stays first. An empty --zones and
  // a missing one both send an empty list instead of being refused.
  const std::vector<Case> cases = {
      {{"--zones", " 8,8,2,2 ; ;0,0,4,4;"},
       R"([{"x":8,"y":8,"width":2,"height":2},{"x":0,"y":0,"width":4,"height":4}])"_json,
       "Mask saved (2 zones)\n"},
      {{"--zones", ""}, Json::array(), "Mask saved (0 zones)\n"},
      {{}, Json::array(), "Mask saved (0 zones)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"motion", "mask", "set", "Front Door"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Run run = Execute(args);
    EXPECT_EQ(run.code, 0) << run.err;
    // The body holds nothing but the zones; the picture and grid sizes that `mask get` shows are
    // not sent back.
    EXPECT_EQ(daemon_.BodyOf("POST", kMaskPath), (Json{{"zones", c.zones}}));
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "Mask saved. The motion processor will be updated to apply the change.\n");
    // Drops this row's requests so that the next row finds its own body.
    daemon_.Clear();
  }

  Run run = Execute({"motion", "mask", "set", "hc-1", "--zones", "1,1,1,1", "--json"});
  EXPECT_EQ(Json::parse(run.out), Json::parse(R"({"message":"Mask saved","zonesCount":1})"));
  EXPECT_EQ(run.err, "Mask saved. The motion processor will be updated to apply the change.\n");
}

// One bad zone rejects the whole command, even after a good one: 0,0,17,1 would end at column 17.
// The empty request list shows that not even the channel lookup took place.
TEST_F(MotionCommandsTest, MaskSetWithABadZoneSendsNothing) {
  Run run;
  EXPECT_TRUE(CallsOf({"motion", "mask", "set", "Front Door", "--zones", "0,0,4,4;0,0,17,1"}, &run)
                  .empty());
  EXPECT_EQ(run.code, 6);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: zone \"0,0,17,1\" exceeds the 16x16 grid\n");

  CallsOf({"motion", "mask", "set", "hc-1", "--zones", "0,0,4", "--json"}, &run);
  EXPECT_EQ(run.code, 6);
  // Under --json the error is a JSON object too, still on standard error, and repeats the exit
  // code.
  Json err = Json::parse(run.err);
  EXPECT_EQ(err["code"], 6);
  EXPECT_EQ(err["error"], "zone \"0,0,4\" must be x,y,w,h (4 comma-separated integers)");

  // The zones are checked even when the daemon is not running.
  StopDaemon();
  // Code 6 rather than the usage error 2 also shows that a value starting with a minus sign is
  // taken as the text of --zones and not as another option.
  EXPECT_EQ(Execute({"motion", "mask", "set", "hc-1", "--zones", "-1,0,1,1"}).code, 6);
  // Valid zones pass the check, so this run gets as far as contacting the stopped daemon and exits
  // with 3.
  EXPECT_EQ(Execute({"motion", "mask", "set", "hc-1", "--zones", "0,0,1,1"}).code, 3);
  EXPECT_EQ(Execute({"motion", "get", "hc-1"}).code, 3);
}

// A missing or extra channel and an unknown subcommand are usage errors: exit code 2, found before
// any request is sent.
TEST_F(MotionCommandsTest, TheTreeTakesExactlyOneHubChannel) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"motion", "get"},
                                                                {"motion", "set", "a", "b"},
                                                                {"motion", "reset"},
                                                                {"motion", "mask", "get", "a", "b"},
                                                                {"motion", "mask", "set"},
                                                                {"motion", "bogus"},
                                                                {"motion", "mask", "bogus"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Run run;
    EXPECT_TRUE(CallsOf(args, &run).empty());
    EXPECT_EQ(run.code, 2);
  }
  // A group named without a subcommand is no error, unlike an unknown one: it prints its help on
  // standard output and exits with 0.
  Run run = Execute({"motion", "mask"});
  EXPECT_EQ(run.code, 0);
  EXPECT_THAT(run.out, HasSubstr("Set the motion mask exclusion zones (16x16 grid units)"));
}

}  // namespace
}  // namespace tamblo::cli
