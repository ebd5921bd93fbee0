/*
 * Runs the `processing` commands against a scripted daemon and checks the exit code, both output
 * streams and the exact requests made. The fixture scripts a GET and a PUT for each area, and the
 * tests execute whole command lines against them. The constants belong together: a listing is the
 * rendering of the JSON text of the same area, so a value changed in one has to change in the
 * other. A test that needs another answer replaces that single route, and the daemon is stopped
 * only at the end of a test.
 */
#include "hub/cli/processing_commands.h"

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
using ::testing::Not;

// Each path serves both the read and the write of its area; the method alone tells them apart in
// the recorded calls.
constexpr char kCapturePath[] = "/api/v1/config/frame-capture";
constexpr char kFramesPath[] = "/api/v1/config/frame-processing";
constexpr char kEventsPath[] = "/api/v1/config/event-recording";

// Each area carries a member the commands do not know, which must travel back in a write.
constexpr char kCapture[] =
    R"({"maxConcurrentStreams":10,"circularBufferSize":10,"channelBufferSize":50,)"
    R"("defaultFrameRate":2,"defaultTargetWidth":320,"futureKnob":{"a":[1,2]}})";
constexpr char kFrames[] = R"({"channelBufferSize":10,"maxProcessorsPerStream":3,)"
                           R"("enablePerformanceMonitoring":true,"useGPU":false,"tier":"x"})";
// The 5.5 checks that a value with a fraction is listed and sent back as it is. "uploadQueue" is
// the member the listing leaves out.
constexpr char kEvents[] =
    R"({"enabled":true,"deleteAfterUpload":false,"preBufferDurationSeconds":5,)"
    R"("postBufferDurationSeconds":5.5,"debounceTimeoutSeconds":5,"minClipDurationSeconds":3,)"
    R"("maxClipDurationSeconds":300,"outputPath":"/var/clips","segmentDurationSeconds":5,)"
    R"("maxSegments":5,"uploadQueue":7})";

// Values start after 31 characters: "maxConcurrentStreams:" has 21 and is followed by 10 blanks.
// The sections of `processing get` indent by 2 and pad by 2 less, so their values begin at the
// same place.
constexpr char kCaptureListing[] =
    "maxConcurrentStreams:          10\n"
    "circularBufferSize:            10\n"
    "channelBufferSize:             50\n"
    "defaultFrameRate:              2\n"
    "defaultTargetWidth:            320\n";
constexpr char kFramesListing[] =
    "channelBufferSize:             10\n"
    "maxProcessorsPerStream:        3\n"
    "enablePerformanceMonitoring:   yes\n"
    "useGPU:                        no\n";
// The order is the command's own, not that of the reply: "deleteAfterUpload" comes second in
// kEvents but ninth here.
constexpr char kEventsListing[] =
    "enabled:                       yes\n"
    "preBufferDurationSeconds:      5\n"
    "postBufferDurationSeconds:     5.5\n"
    "debounceTimeoutSeconds:        5\n"
    "minClipDurationSeconds:        3\n"
    "maxClipDurationSeconds:        300\n"
    "segmentDurationSeconds:        5\n"
    "maxSegments:                   5\n"
    "deleteAfterUpload:             no\n"
    "outputPath:                    /var/clips\n";

// The three saved lines are compared with the whole of standard error, newline included, so a
// successful `set` may print nothing else there.
constexpr char kCaptureSaved[] =
    "Frame capture configuration saved. Capture services will restart to apply the change.\n";
constexpr char kFramesSaved[] =
    "Frame processing configuration saved. Processing services will restart to apply the "
    "change.\n";
constexpr char kEventsSaved[] =
    "Event recording configuration saved. Recording services will restart to apply the change.\n";

class ProcessingCommandsTest : public testing::RecordCommandsTest {
 protected:
  // The replies scripted here hold for a whole test unless it replaces them; a recorded write does
  // not change what the next GET answers.
  void SetUp() override {
    RecordCommandsTest::SetUp();
    RegisterProcessingCommand(tree_);
    daemon_.OnJSON("GET", kCapturePath, kCapture);
    daemon_.OnJSON("GET", kFramesPath, kFrames);
    daemon_.OnJSON("GET", kEventsPath, kEvents);
    // A PUT answers with a message only, not with the object. What a `set` prints must therefore
    // come from the object it sent, not from this reply.
    for (const char* path : {kCapturePath, kFramesPath, kEventsPath}) {
      daemon_.OnJSON("PUT", path, R"({"message":"updated successfully"})");
    }
  }

  // Forgets the requests recorded so far, so that daemon_.Calls() afterwards holds those of this
  // one run. The scripted replies stay in place.
  Run ExecuteFresh(const std::vector<std::string>& args) {
    daemon_.Clear();
    return Execute(args);
  }
};

TEST_F(ProcessingCommandsTest, EachAreaGetListsItsMembersOrAnswersTheReply) {
  struct Case {
    std::vector<std::string> args;
    const char* path;
    const char* reply;
    const char* listing;
  };
  // The word after the last `get` shows that a stray argument is ignored rather than refused.
  const Case cases[] = {
      {{"processing", "capture", "get"}, kCapturePath, kCapture, kCaptureListing},
      {{"processing", "frames", "get"}, kFramesPath, kFrames, kFramesListing},
      {{"processing", "events", "get", "ignored-word"}, kEventsPath, kEvents, kEventsListing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Run run = ExecuteFresh(c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, c.listing);
    // The whole list is compared, so a second request or a write during a `get` would fail here.
    EXPECT_EQ(daemon_.Calls(), std::vector<std::string>{std::string("GET ") + c.path});

    std::vector<std::string> json_args = c.args;
    json_args.push_back("--json");
    run = ExecuteFresh(json_args);
    EXPECT_EQ(run.code, 0) << run.err;
    // JSON output keeps the members the listing omits, such as "futureKnob". Both sides are parsed
    // first, so key order and spacing do not matter.
    EXPECT_EQ(Json::parse(run.out), Json::parse(c.reply));
  }

  // Members missing from a reply read as "-" and "no", never as a value of another member.
  daemon_.OnJSON("GET", kFramesPath, R"({"useGPU":"yes","channelBufferSize":null})");
  // The reply has a string where a switch belongs and null where a number belongs. "useGPU":"yes"
  // lists as "no", since only a JSON true counts as yes, and the null lists as "-", just as the
  // absent "maxProcessorsPerStream" does.
  EXPECT_EQ(ExecuteFresh({"processing", "frames", "get"}).out,
            "channelBufferSize:             -\n"
            "maxProcessorsPerStream:        -\n"
            "enablePerformanceMonitoring:   no\n"
            "useGPU:                        no\n");
}

TEST_F(ProcessingCommandsTest, ShowListsTheThreeSectionsWithoutTheOutputPath) {
  // The daemon answers null for an area whose read failed.
  const std::string all = std::string(R"({"eventRecording":)") + kEvents + R"(,"frameCapture":)" +
                          kCapture + R"(,"frameProcessing":null})";
  daemon_.OnJSON("GET", "/api/v1/config/all", all);
  // The sections have a fixed order although the reply begins with "eventRecording". The null area
  // still gets its title and all its labels, with "-" for numbers and "no" for switches.
  const std::string want =
      "Frame Capture\n"
      "  maxConcurrentStreams:        10\n"
      "  circularBufferSize:          10\n"
      "  channelBufferSize:           50\n"
      "  defaultFrameRate:            2\n"
      "  defaultTargetWidth:          320\n"
      "Frame Processing\n"
      "  channelBufferSize:           -\n"
      "  maxProcessorsPerStream:      -\n"
      "  enablePerformanceMonitoring: no\n"
      "  useGPU:                      no\n"
      "Event Recording\n"
      "  enabled:                     yes\n"
      "  preBufferDurationSeconds:    5\n"
      "  postBufferDurationSeconds:   5.5\n"
      "  debounceTimeoutSeconds:      5\n"
      "  minClipDurationSeconds:      3\n"
      "  maxClipDurationSeconds:      300\n"
      "  segmentDurationSeconds:      5\n"
      "  maxSegments:                 5\n"
      "  deleteAfterUpload:           no\n";
  // Both words run the same command, with one request for all areas instead of one for each.
  for (const char* word : {"get", "show"}) {
    Run run = ExecuteFresh({"processing", word});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(daemon_.Calls(), std::vector<std::string>{"GET /api/v1/config/all"});
  }
  // JSON output is the reply itself, so the null area and the "outputPath" missing from the
  // sections are both in it.
  Run run = ExecuteFresh({"processing", "get", "--json"});
  EXPECT_EQ(Json::parse(run.out), Json::parse(all));
}

TEST_F(ProcessingCommandsTest, SetWritesBackTheWholeObjectWithOnlyTheGivenFlagsChanged) {
  struct Case {
    std::vector<std::string> args;
    const char* path;
    const char* stored;
    Json changes;  // merged into stored for the body written
    const char* saved;
  };
  // Between them the cases give every flag at least once, and switches both bare and with
  // "=false". The value 0 appears twice to show that a given zero is written and not mistaken for
  // a flag left out.
  const Case cases[] = {
      // No flag: the values read go back unchanged.
      {{"processing", "capture", "set"}, kCapturePath, kCapture, Json::object(), kCaptureSaved},
      {{"processing", "capture", "set", "--max-concurrent-streams", "20", "--default-frame-rate",
        "15"},
       kCapturePath,
       kCapture,
       {{"maxConcurrentStreams", 20}, {"defaultFrameRate", 15}},
       kCaptureSaved},
      {{"processing", "capture", "set", "--circular-buffer-size", "4", "--channel-buffer-size", "9",
        "--default-target-width", "1280"},
       kCapturePath,
       kCapture,
       {{"circularBufferSize", 4}, {"channelBufferSize", 9}, {"defaultTargetWidth", 1280}},
       kCaptureSaved},
      // The ranges of the usage texts are the daemon's to check.
      {{"processing", "frames", "set", "--use-gpu", "--max-processors-per-stream", "50"},
       kFramesPath,
       kFrames,
       {{"useGPU", true}, {"maxProcessorsPerStream", 50}},
       kFramesSaved},
      {{"processing", "frames", "set", "--enable-performance-monitoring=false",
        "--channel-buffer-size", "0"},
       kFramesPath,
       kFrames,
       {{"enablePerformanceMonitoring", false}, {"channelBufferSize", 0}},
       kFramesSaved},
      // A switch not given keeps its value, also a true one.
      {{"processing", "events", "set", "--pre-buffer-seconds", "0", "--max-segments", "12"},
       kEventsPath,
       kEvents,
       {{"preBufferDurationSeconds", 0}, {"maxSegments", 12}},
       kEventsSaved},
      {{"processing", "events", "set", "--enabled=false", "--delete-after-upload",
        "--post-buffer-seconds", "6", "--debounce-seconds", "30", "--min-clip-seconds", "2",
        "--max-clip-seconds", "600", "--segment-seconds", "10"},
       kEventsPath,
       kEvents,
       {{"enabled", false},
        {"deleteAfterUpload", true},
        {"postBufferDurationSeconds", 6},
        {"debounceTimeoutSeconds", 30},
        {"minClipDurationSeconds", 2},
        {"maxClipDurationSeconds", 600},
        {"segmentDurationSeconds", 10}},
       kEventsSaved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Json want = Json::parse(c.stored);
    // Replaces only the named members. For the case with "--use-gpu" and 50, the expected body
    // keeps "channelBufferSize" 10, "enablePerformanceMonitoring" true and "tier" "x" from
    // kFrames. A null in changes would remove its member, so the cases hold none.
    want.merge_patch(c.changes);
    Run run = ExecuteFresh(c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    // The read has to come before the write, because the body is built from what the GET returned.
    EXPECT_EQ(daemon_.Calls(), (std::vector<std::string>{std::string("GET ") + c.path,
                                                         std::string("PUT ") + c.path}));
    Json body = daemon_.BodyOf("PUT", c.path);
    EXPECT_EQ(body, want);
    // Integers go as JSON integers, not as numbers with a point.
    for (const auto& [key, value] : c.changes.items()) {
      // The comparison with want cannot show this: the JSON library holds 20 and 20.0 to be equal.
      EXPECT_FALSE(body[key].is_number_float()) << key;
    }
    EXPECT_EQ(run.err, c.saved);

    // JSON output is the object as written; the line is announced also when quiet.
    std::vector<std::string> json_args = c.args;
    // The saved line is still expected with --quiet, because it tells the user that services
    // restart.
    json_args.insert(json_args.end(), {"--json", "--quiet"});
    run = ExecuteFresh(json_args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out), want);
    EXPECT_EQ(run.err, c.saved);
  }

  // The listing shows what was written.
  Run run = ExecuteFresh({"processing", "events", "set", "--enabled=false", "--max-segments", "9"});
  // The scripted GET still answers enabled true and 5 segments, so "no" and 9 can only come from
  // the object that was written. The path comes from the values read.
  EXPECT_THAT(run.out, HasSubstr("enabled:                       no\n"));
  EXPECT_THAT(run.out, HasSubstr("maxSegments:                   9\n"));
  EXPECT_THAT(run.out, HasSubstr("outputPath:                    /var/clips\n"));
}

TEST_F(ProcessingCommandsTest, AFailedReadWritesNothingAndAFailedWriteAnnouncesNothing) {
  // Without the stored object there is nothing to merge the flag into. A write would then send an
  // object lacking the other members, so the command has to end after the GET.
  daemon_.On("GET", kCapturePath,
             JSONReply(500, R"({"error":"CONFIG_ERROR",)"
                            R"("message":"Failed to get frame capture configuration"})"));
  Run run = ExecuteFresh({"processing", "capture", "set", "--default-frame-rate", "5"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(daemon_.Calls(), std::vector<std::string>{std::string("GET ") + kCapturePath});
  EXPECT_THAT(run.err, HasSubstr("Failed to get frame capture configuration"));
  EXPECT_THAT(run.err, Not(HasSubstr("saved")));

  // Each row gives the status of the PUT, its body, the exit code expected and a text expected in
  // the error. The out-of-range 50 reaches the daemon, and its refusal becomes exit code 6.
  ExpectRefusals(
      "PUT", kFramesPath, {"processing", "frames", "set", "--max-processors-per-stream", "50"},
      {{400,
        R"({"error":"VALIDATION_ERROR","message":"MaxProcessorsPerStream must be between 1 and 10"})",
        6, "MaxProcessorsPerStream must be between 1 and 10"},
       {401, R"({"error":"unauthorized"})", 4, ""},
       {500, R"({"error":"UPDATE_ERROR","message":"Failed to update"})", 1, "Failed to update"}});
  // The PUT must still be refused at this point: with the reply from SetUp the saved line would
  // appear.
  run = ExecuteFresh({"processing", "frames", "set", "--use-gpu"});
  EXPECT_THAT(run.err, Not(HasSubstr("saved")));

  // Comes last, since no command can reach the daemon from here on. Exit code 3 stands for that,
  // as distinct from 1 for an error the daemon reports.
  StopDaemon();
  for (const auto& args : std::vector<std::vector<std::string>>{{"processing", "get"},
                                                                {"processing", "events", "get"},
                                                                {"processing", "events", "set"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    run = ExecuteFresh(args);
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, Not(HasSubstr("saved")));
  }
}

TEST_F(ProcessingCommandsTest, GroupsAloneShowTheirHelpAndRefuseUnknownWords) {
  // A group without a subcommand is a request for help and succeeds with code 0. The same group
  // followed by a word it does not know is a usage error with code 2.
  for (const auto& group : std::vector<std::vector<std::string>>{{"processing"},
                                                                 {"processing", "capture"},
                                                                 {"processing", "frames"},
                                                                 {"processing", "events"}}) {
    SCOPED_TRACE(::testing::PrintToString(group));
    Run run = ExecuteFresh(group);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("get"));
    std::vector<std::string> unknown = group;
    unknown.push_back("reset");
    run = ExecuteFresh(unknown);
    EXPECT_EQ(run.code, 2);
    EXPECT_THAT(run.err, HasSubstr("unknown command \"reset\""));
    // Asserted after the unknown word: the command line is refused before anything is sent.
    EXPECT_TRUE(daemon_.Calls().empty());
  }
}

}  // namespace
}  // namespace tamblo::cli
