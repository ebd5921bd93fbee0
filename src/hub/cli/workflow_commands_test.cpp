#include "hub/cli/workflow_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "hub/cli/cameras_testing.h"

namespace tamblo::cli {
namespace {

using ::testing::HasSubstr;
using testing::Json;
using testing::JSONReply;
using ::testing::Not;
using testing::ReceivedRequest;
using testing::Reply;
using namespace std::chrono_literals;

// A clock whose Sleep returns at once, moving the time on by the time slept.
class SteppingClock : public Clock {
 public:
  // Time stands still between sleeps, so the work a command does between two polls costs nothing
  // against its deadline.
  Time Now() const override { return now_; }
  // The callback is dropped and does not run, so code under test that counted on a timer firing
  // would see nothing happen.
  Timer AfterFunc(Duration, std::function<void()>) override { return Timer(); }
  // Records the length before moving the time on, and ignores the context, so a sleep cannot be
  // cut short here. A command that polls three times leaves two entries of 3 s and a time 6 s
  // later.
  bool Sleep(Duration d, const Context&) override {
    sleeps.push_back(d);
    now_ += d;
    return true;
  }
  // Grows over all runs of one test; clear it before a run whose sleeps are to be compared.
  std::vector<Duration> sleeps;

 private:
  // No test checks an absolute time, only how far apart two readings are, so the starting value
  // can be anything.
  Time now_ = Time(std::chrono::seconds(1700000000));
};

// Serves as list entry, as the single workflow's reply and as the reply to updates and rewrites.
// Its ingest switches are mixed (on, off, on), so a merge that mixes them up or resets them shows
// in the request body.
constexpr char kRoomEntry[] =
    R"({"id":"wf1","name":"Room Entry","configurationId":"cfg1",)"
    R"("sourcePrompt":"when someone enters the room",)"
    R"("ingest":{"video":true,"image":false,"stream":true},)"
    R"("triggerConditions":[{"condition":"a person enters","webhookId":"wh1"}]})";
// Leaves out sourcePrompt and triggerConditions, which makes `get` drop the description row and
// print the row for a workflow without a notification.
constexpr char kVan[] = R"({"id":"wf2","name":"Van","configurationId":"cfg2",)"
                        R"("ingest":{"video":false,"image":true,"stream":false}})";
// Has no ingest member at all, for the case where an update must start from nothing. SetUp
// registers it in the list only; a test that reads wf3 by itself has to add that reply.
constexpr char kIdle[] = R"({"id":"wf3","name":"Idle","configurationId":"cfg3"})";

// wf1 runs on hc1 and hc2, wf2 on hc3, wf3 nowhere; hc4 runs nothing.
constexpr char kHubChannels[] = R"([
  {"id":"hc1","name":"Front Door","externalWorkflowId":"wf1","isEventAnalysisNotificationEnabled":true},
  {"id":"hc2","name":"Back","externalWorkflowId":"wf1","isEventAnalysisNotificationEnabled":true},
  {"id":"hc3","name":"Yard","externalWorkflowId":"wf2","isEventAnalysisNotificationEnabled":true},
  {"id":"hc4","name":"Side","externalWorkflowId":null}
])";

// What `results wf1` asks for without flags: page size 20 and no asset filter.
constexpr char kResultsPath[] = "/api/v1/results/paged?pageNumber=1&pageSize=20&workflowId=wf1";
// Calls are compared as whole strings, query included, so the order of the parameters is part of
// what is checked.
constexpr char kPollPath[] =
    "/api/v1/results/paged?pageNumber=1&pageSize=20&workflowId=wf1&assetId=a1";

// The daemon, the command tree, Execute and SetStdin come from the base class; this class adds the
// workflow data, the clock and helpers for uploads and polls.
class WorkflowCommandsTest : public testing::RecordCommandsTest {
 protected:
  // The base class is set up first, before its tree gets the commands and its daemon the replies.
  // Replies registered here hold for the whole test unless it registers the same path again.
  void SetUp() override {
    RecordCommandsTest::SetUp();
    RegisterWorkflowCommand(tree_, clock_);
    daemon_.OnJSON("GET", "/api/v1/workflows",
                   std::string("[") + kRoomEntry + "," + kVan + "," + kIdle + "]");
    // Only wf1 and wf2 can be read singly; the list alone is enough for commands that just turn a
    // name into an ID.
    daemon_.OnJSON("GET", "/api/v1/workflows/wf1", kRoomEntry);
    daemon_.OnJSON("GET", "/api/v1/workflows/wf2", kVan);
    daemon_.OnJSON("GET", "/api/v1/hub-channels", kHubChannels);
  }

  // Forgets the recorded requests but keeps the registered replies, so checks on calls and bodies
  // after it concern this run alone.
  Run ExecuteFresh(const std::vector<std::string>& args) {
    daemon_.Clear();
    return Execute(args);
  }

  // A file for `run` to upload.
  std::string Clip() {
    // The content is 18 bytes long, the size the progress test expects in "18 B / 18 B". The base
    // name door.mp4 is expected in the upload as well.
    std::string path = files_.Sub("door.mp4");
    tamblo::testing::WriteFile(path, "not really a video");
    return path;
  }

  // The result polls answer pages in turn, the last one again once they run out.
  void OnPolls(std::vector<std::string> pages) {
    // The handler outlives this call and may be copied, so the counter sits behind a shared
    // pointer: copies then go on counting together. Calling OnPolls again starts a new counter at
    // the first page.
    auto n = std::make_shared<std::atomic<size_t>>(0);
    daemon_.On("GET", kPollPath, [pages, n](const ReceivedRequest&) {
      size_t i = (*n)++;
      // With three pages the indexes run 0, 1, 2, 2 and so on. The list must hold at least one
      // page, as size() - 1 would wrap around on an empty one.
      return JSONReply(200, pages[std::min(i, pages.size() - 1)]);
    });
  }
  size_t Polls() const {
    size_t count = 0;
    // Each comparison adds 0 or 1. Only polls for asset a1 of wf1 with the exact query count, and
    // only those since the last Clear.
    for (const auto& call : daemon_.Calls()) count += call == std::string("GET ") + kPollPath;
    return count;
  }

  // Shared by all runs within a test and not reset between them, so a later run starts at whatever
  // time the earlier ones reached.
  SteppingClock clock_;
  tamblo::testing::TempDir files_{"workflow_files"};
};

// Covers the ingest column, the one-line description with its cut at 60 characters, the "-" for a
// missing text, the `ls` alias and the empty list.
TEST_F(WorkflowCommandsTest, ListShowsIngestAndOneLineDescriptions) {
  // One character over the column: 59 of the 61 are kept and the ellipsis makes 60, while the
  // prompt of exactly 60 below comes through uncut.
  const std::string long_prompt(61, 'x');
  daemon_.OnJSON(
      "GET", "/api/v1/workflows",
      Json::array({
                      {{"id", "wf1"},
                       {"name", "Long"},
                       {"sourcePrompt", long_prompt},
                       {"ingest", {{"video", true}, {"image", false}, {"stream", true}}}},
                      {{"id", "wf2"},
                       {"name", "Sixty"},
                       {"sourcePrompt", std::string(60, 'y')},
                       {"ingest", {{"video", "true"}, {"image", 1}}}},
                      {{"id", "wf3"},
                       {"name", "Lines"},
                       {"sourcePrompt", "  when\n\nsomeone \t enters\r\n the room "}},
                      {{"id", "wf4"}, {"name", "Empty"}, {"sourcePrompt", ""}},
                      {{"id", "wf5"}, {"name", "Blank"}, {"sourcePrompt", " \n "}},
                  })
          .dump());
  Run run = ExecuteFresh({"workflow", "list"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Repeats the column widths of the table on purpose, so a changed width fails here. The last
  // column is not padded, which leaves no trailing blanks on a row.
  auto line = [](std::string id, std::string name, std::string ingest, std::string description) {
    return fmt::format("{:<38} {:<28} {:<13} {}\n", id, name, ingest, description);
  };
  EXPECT_EQ(run.out, line("ID", "NAME", "INGEST(v/i/s)", "DESCRIPTION") +
                         line("wf1", "Long", "yes/no/yes", std::string(59, 'x') + "…") +
                         // Only a JSON true is "yes".
                         line("wf2", "Sixty", "no/no/no", std::string(60, 'y')) +
                         line("wf3", "Lines", "no/no/no", "when someone enters the room") +
                         line("wf4", "Empty", "no/no/no", "-") +
                         line("wf5", "Blank", "no/no/no", "-"));

  // JSON output carries the full prompt of 61 characters; shortening is for the table only.
  run = ExecuteFresh({"workflow", "ls", "--json"});
  EXPECT_EQ(Json::parse(run.out)[0]["sourcePrompt"], long_prompt);

  // An empty list becomes a sentence for people but stays an empty array for scripts, which can
  // then parse the output without a special case.
  daemon_.OnJSON("GET", "/api/v1/workflows", "[]");
  EXPECT_EQ(ExecuteFresh({"workflow", "list"}).out, "No workflows.\n");
  EXPECT_EQ(ExecuteFresh({"workflow", "list", "--json"}).out, "[]\n");
}

// Needed because "é" takes two bytes in UTF-8, so the std::string constructor that repeats a
// single char cannot build these texts.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Checks the helper directly, without a daemon, since its edge cases would be awkward to reach
// through the list table.
TEST(TruncateLineTest, CollapsesWhiteSpaceAndCutsByCharacter) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  // The ellipsis counts towards the maximum: "abcd" at 3 gives two letters and "…", and at 1 only
  // "…" is left. A text of exactly the maximum is returned whole, and white space is collapsed
  // first, so "a  b" with its two blanks still fits into 3.
  const std::vector<Case> cases = {
      {"", 60, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"abcd", 1, "…"},
      {"abcd", 0, "…"},  // the maximum is at least 1
      // Characters, not bytes: 61 two-byte letters keep 59 of them.
      // Characters, not bytes: of 61 two-byte letters 59 are kept.
      {Repeat("é", 61), 60, Repeat("é", 59) + "…"},
      {Repeat("é", 60), 60, Repeat("é", 60)},
      // Unicode white space (no-break space, ideographic space, line separator) is white space.
      {"a\u00a0\u00a0b\u3000c\u2028d", 60, "a b c d"},
      {"a  b", 3, "a b"},  // collapsed before counting
  };
  // The input text is added to a failure, as the loop would otherwise not tell which case went
  // wrong.
  for (const auto& c : cases) EXPECT_EQ(TruncateLine(c.text, c.max), c.want) << c.text;
}

// Covers the full set of rows, a workflow without description and triggers, the JSON form, an
// unknown name and a missing argument.
TEST_F(WorkflowCommandsTest, GetPrintsLabelledRowsAndTriggers) {
  // The name is given in lower case on purpose: names match regardless of case.
  Run run = ExecuteFresh({"workflow", "get", "room entry"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Two requests in this order: the list turns the name into wf1, then the workflow itself is read
  // by that ID. The rows come from the second reply.
  EXPECT_EQ(daemon_.Calls(),
            (std::vector<std::string>{"GET /api/v1/workflows", "GET /api/v1/workflows/wf1"}));
  EXPECT_EQ(run.out,
            "id:                            wf1\n"
            "name:                          Room Entry\n"
            "description:                   when someone enters the room\n"
            "configurationId:               cfg1\n"
            "ingest.video:                  yes\n"
            "ingest.image:                  no\n"
            "ingest.stream:                 yes\n"
            "trigger:                       a person enters\n"
            "notifies:                      push notification on trigger match (webhook wh1)\n");

  // No sourcePrompt: no description row; no triggers: the one "not wired" row.
  run = ExecuteFresh({"workflow", "show", "wf2"});
  // The switches appear even when they are off, whereas a missing sourcePrompt leaves its row out
  // altogether.
  EXPECT_EQ(run.out,
            "id:                            wf2\n"
            "name:                          Van\n"
            "configurationId:               cfg2\n"
            "ingest.video:                  no\n"
            "ingest.image:                  yes\n"
            "ingest.stream:                 no\n"
            "trigger:                       - (no push notification wired)\n");

  // Compared as parsed JSON, so spacing and the order of members do not matter, but each member of
  // the daemon's reply has to be there.
  run = ExecuteFresh({"workflow", "get", "wf1", "--json"});
  EXPECT_EQ(Json::parse(run.out), Json::parse(kRoomEntry));

  // A reference that matches neither an ID nor a name ends with code 5, and the message points to
  // the command that lists the valid ones.
  run = ExecuteFresh({"workflow", "get", "Nope"});
  EXPECT_EQ(run.code, 5);
  EXPECT_EQ(run.err, "Error: no item matches \"Nope\" — run 'tamblo workflow list'\n");

  // A wrong number of arguments is a usage error, code 2, and so distinct from the not-found code
  // 5 above.
  run = ExecuteFresh({"workflow", "get"});
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("accepts 1 arg(s), received 0"));
}

// Each trigger gives a row for its condition and one for its webhook, with a notification row
// between them only when there is a title or a body.
TEST_F(WorkflowCommandsTest, TriggerRowsNameTheNotificationThatIsThere) {
  // Replaces the reply for wf2 from SetUp. The last entry is a string instead of an object, to
  // show that odd data from the daemon does not stop the command.
  daemon_.OnJSON("GET", "/api/v1/workflows/wf2",
                 R"({"id":"wf2","name":"Van","triggerConditions":[
                   {"condition":"c1","webhookId":"w1","notificationTitle":"Van","notificationBody":"at the gate"},
                   {"condition":"c2","webhookId":"w2","notificationBody":"only a body"},
                   {"condition":"c3","webhookId":"w3","notificationTitle":"only a title"},
                   {"condition":"c4","webhookId":"w4"},
                   "not an object"]})");
  Run run = ExecuteFresh({"workflow", "get", "wf2"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Cuts off the rows above the triggers, which another test checks. If there were no trigger row,
  // find would return npos and substr would throw, which fails the test.
  const std::string rows = run.out.substr(run.out.find("trigger:"));
  // Title and body are joined by ": " only when both are there, so a lone one has no stray colon.
  // The entry that is no object still gives its two rows, with the condition and the webhook
  // empty.
  EXPECT_EQ(rows,
            "trigger:                       c1\n"
            "notification:                  Van: at the gate\n"
            "notifies:                      push notification on trigger match (webhook w1)\n"
            "trigger:                       c2\n"
            "notification:                  only a body\n"
            "notifies:                      push notification on trigger match (webhook w2)\n"
            "trigger:                       c3\n"
            "notification:                  only a title\n"
            "notifies:                      push notification on trigger match (webhook w3)\n"
            "trigger:                       c4\n"
            "notifies:                      push notification on trigger match (webhook w4)\n"
            "trigger:                       \n"
            "notifies:                      push notification on trigger match (webhook )\n");
}

// An update must not send members the user did not name, or it could overwrite values on the
// platform with defaults.
TEST_F(WorkflowCommandsTest, UpdateSendsOnlyWhatWasGiven) {
  // The reply is the same whatever is sent, which is why the output check below finds "Room Entry"
  // even after a rename: the printed rows come from the reply, not from the flags.
  daemon_.OnJSON("PUT", "/api/v1/workflows/wf1", kRoomEntry);
  struct Case {
    std::vector<std::string> flags;
    Json body;
    // Whether the run has to read the workflow first. Only the ingest flags need that, to fill in
    // the switches that were not given.
    bool reads_workflow;
  };
  // In the second case the stored switches on, off, on become off, on, on: video and image come
  // from the flags and stream is kept. An empty --name is still sent, because what counts is that
  // the flag was given, not its value. The channel is sent as its ID hc2, although it was named
  // "back".
  const std::vector<Case> cases = {
      // The switches not given keep what the workflow has; all three are sent.
      {{"--ingest-image=false"},
       {{"ingest", {{"video", true}, {"image", false}, {"stream", true}}}},
       true},
      {{"--ingest-video=false", "--ingest-image"},
       {{"ingest", {{"video", false}, {"image", true}, {"stream", true}}}},
       true},
      {{"--name", "Entry v2"}, {{"name", "Entry v2"}}, false},
      {{"--name", ""}, {{"name", ""}}, false},
      {{"--hub-channel", "back"}, {{"hubChannelId", "hc2"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"workflow", "update", "Room Entry"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Run run = ExecuteFresh(args);
    EXPECT_EQ(run.code, 0) << run.err;
    // The whole body is compared, so an extra member fails as much as a missing one.
    EXPECT_EQ(daemon_.BodyOf("PUT", "/api/v1/workflows/wf1"), c.body);
    auto calls = daemon_.Calls();
    // Counts the read of the single workflow only; the list request that resolves the name has a
    // different path and is made in each case.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GET /api/v1/workflows/wf1"),
              c.reads_workflow ? 1 : 0);
    EXPECT_THAT(run.out, HasSubstr("name:                          Room Entry\n"));
  }

  // A workflow whose ingest is missing reads as all off.
  daemon_.OnJSON("GET", "/api/v1/workflows/wf3", kIdle);
  // The reply to the update must be registered as well, since SetUp has none for wf3.
  daemon_.OnJSON("PUT", "/api/v1/workflows/wf3", kIdle);
  // Stops the test on failure, as the body checked next exists only if the request was sent.
  ASSERT_EQ(ExecuteFresh({"workflow", "update", "wf3", "--ingest-stream"}).code, 0);
  EXPECT_EQ(daemon_.BodyOf("PUT", "/api/v1/workflows/wf3"),
            Json::parse(R"({"ingest":{"video":false,"image":false,"stream":true}})"));
}

// The expected calls are complete lists, so each case also proves that no PUT was sent.
TEST_F(WorkflowCommandsTest, UpdateRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
    std::vector<std::string> calls;
  };
  // An ID such as wf1 is looked up in the list too, which is why even the "nothing to update" case
  // has one request. An unknown channel is found out after the workflow has been resolved, hence
  // its two requests.
  const std::vector<Case> cases = {
      // The reference is resolved before the flags are looked at.
      {{"workflow", "update", "Nope", "--name", "X"},
       5,
       "Error: no item matches \"Nope\" — run 'tamblo workflow list'\n",
       {"GET /api/v1/workflows"}},
      {{"workflow", "update", "Nope"},
       5,
       "Error: no item matches \"Nope\" — run 'tamblo workflow list'\n",
       {"GET /api/v1/workflows"}},
      {{"workflow", "update", "wf1"},
       2,
       "Error: nothing to update — pass --name, --hub-channel, or an --ingest-* flag\n",
       {"GET /api/v1/workflows"}},
      {{"workflow", "update", "wf1", "--hub-channel", "Garage"},
       5,
       "Error: no item matches \"Garage\" — run 'tamblo hub channels list'\n",
       {"GET /api/v1/workflows", "GET /api/v1/hub-channels"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Run run = ExecuteFresh(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(daemon_.Calls(), c.calls);
  }
}

// Also covers the notices on standard error, a refusal by the platform and a missing
// --description.
TEST_F(WorkflowCommandsTest, CreateSendsTheDescriptionAsTypedAndPrintsTheResult) {
  // This reply uses workflowId and prompt where a stored workflow has id and sourcePrompt, and its
  // schema is a string that itself holds JSON.
  daemon_.OnJSON("POST", "/api/v1/workflows",
                 R"({"workflowId":"wf9","name":"Delivery","prompt":"Look for vans",)"
                 R"("schema":"{\"type\":\"object\"}","triggerConditions":[)"
                 R"({"condition":"van","webhookId":"wh9","notificationTitle":"Van"}]})");
  Run run = ExecuteFresh(
      {"workflow", "create", "--description", " a van ", "--hub-channel", "FRONT DOOR", "--quiet"});
  EXPECT_EQ(run.code, 0) << run.err;
  // The blanks around the description survive, unlike in `rewrite`, and the channel name given in
  // capitals has become the ID hc1.
  EXPECT_EQ(daemon_.BodyOf("POST", "/api/v1/workflows"),
            Json::parse(R"({"description":" a van ","hubChannelId":"hc1"})"));
  // Both notices go out whatever --quiet says.
  EXPECT_EQ(run.err,
            "Creating workflow (this can take a couple of minutes while the AI generates "
            "prompt+schema)...\n"
            "Push notifications are wired automatically: the platform notifies your Tamblo app "
            "when the workflow's trigger condition matches.\n");
  // The schema prints as plain text without the escapes of the reply. With a title and no body,
  // the notification row shows the title alone.
  EXPECT_EQ(run.out,
            "workflowId:                    wf9\n"
            "name:                          Delivery\n"
            "prompt:                        Look for vans\n"
            "schema:                        {\"type\":\"object\"}\n"
            "trigger:                       van\n"
            "notification:                  Van\n"
            "notifies:                      push notification on trigger match (webhook wh9)\n");

  // Without --hub-channel the member is left out of the body instead of being sent empty.
  run = ExecuteFresh({"workflow", "create", "--description", "x", "--json"});
  EXPECT_EQ(daemon_.BodyOf("POST", "/api/v1/workflows"), Json::parse(R"({"description":"x"})"));
  EXPECT_EQ(Json::parse(run.out)["workflowId"], "wf9");

  // A refusal of the platform comes back as the daemon's error reply.
  daemon_.On("POST", "/api/v1/workflows",
             JSONReply(400, R"({"status":"error","message":"cannot analyze that"})"));
  run = ExecuteFresh({"workflow", "create", "--description", "the weather"});
  EXPECT_EQ(run.code, 6);
  EXPECT_THAT(run.err, HasSubstr("Error: API error 400: cannot analyze that\n"));
  // The second notice belongs to a workflow that exists, so it must not appear once the platform
  // has refused.
  EXPECT_THAT(run.err, Not(HasSubstr("Push notifications")));

  // A missing required flag is caught before any request is made.
  run = ExecuteFresh({"workflow", "create"});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(daemon_.Calls().empty());
}

// Covers blank descriptions, the trimming, the notice with and without --quiet, and a missing
// flag.
TEST_F(WorkflowCommandsTest, RewriteSendsTheTrimmedDescription) {
  // Rewriting has a path of its own below the workflow; the plain workflow path belongs to reads,
  // updates and deletes.
  daemon_.OnJSON("PATCH", "/api/v1/workflows/wf1/generate", kRoomEntry);
  // The last value consists of a no-break space and an ideographic space, so trimming has to know
  // Unicode's white space and not just ASCII's. Each blank is refused before the name is resolved,
  // hence no calls, whereas `update` resolves its reference first.
  for (const char* blank : {"", "   ", " \t\n ", "\u00a0\u3000"}) {
    SCOPED_TRACE(blank);
    Run run = ExecuteFresh({"workflow", "rewrite", "Room Entry", "--description", blank});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "Error: --description must not be blank\n");
    EXPECT_TRUE(daemon_.Calls().empty());
  }

  Run run =
      ExecuteFresh({"workflow", "rewrite", "Room Entry", "--description", "  when my dog jumps\n"});
  EXPECT_EQ(run.code, 0) << run.err;
  // The text goes out under userPrompt here, while `create` sends it as description. Only the ends
  // are trimmed; the blanks between the words stay.
  EXPECT_EQ(daemon_.BodyOf("PATCH", "/api/v1/workflows/wf1/generate"),
            Json::parse(R"({"userPrompt":"when my dog jumps"})"));
  EXPECT_EQ(run.err,
            "Rewriting workflow (this can take a couple of minutes while the AI regenerates "
            "it)...\n");
  EXPECT_THAT(run.out, HasSubstr("id:                            wf1\n"));

  // --quiet silences this notice, although the ones of `create` ignore the flag.
  run = ExecuteFresh({"workflow", "rewrite", "wf1", "--description", "x", "--quiet"});
  EXPECT_EQ(run.err, "");

  EXPECT_EQ(ExecuteFresh({"workflow", "rewrite", "wf1"}).code, 2);
}

TEST_F(WorkflowCommandsTest, DeactivateRefusesToGuessBetweenChannels) {
  // wf1 is linked to both hc1 and hc2, and stopping the wrong camera would go unnoticed, so the
  // command asks for a choice and lists each candidate by name and ID.
  Run run = ExecuteFresh({"workflow", "deactivate", "Room Entry"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err,
            "Error: workflow wf1 runs on 2 hub channels: Front Door (hc1), Back (hc2); pass "
            "--hub-channel to choose the one to stop\n");
  // Looks at whatever was requested, so the refusal is shown to come before any change.
  for (const auto& call : daemon_.Calls()) EXPECT_THAT(call, Not(HasSubstr("PUT")));
}

// The daemon gets a full channel object back, so a member dropped on the way could be lost; hence
// the comparison of the entire body.
TEST_F(WorkflowCommandsTest, DeactivateWritesBackTheWholeChannel) {
  // Index 1 is hc2, the channel named "Back" that the command line refers to as "back".
  const Json back = Json::parse(kHubChannels)[1];
  Json stored = back;
  stored["recordingEnabled"] = true;  // a member the list does not show goes back too
  // Differs from the list entry by recordingEnabled. That member can reach the PUT only if the
  // command reads the channel itself instead of reusing what the list returned.
  daemon_.OnJSON("GET", "/api/v1/hub-channels/hc2", stored.dump());
  daemon_.OnJSON("PUT", "/api/v1/hub-channels/hc2", stored.dump());
  Run run = ExecuteFresh({"workflow", "deactivate", "Room Entry", "--hub-channel", "back"});
  EXPECT_EQ(run.code, 0) << run.err;
  // The expectation starts from the stored channel and changes just the link and the notification
  // switch; all else must match what was read.
  Json want = stored;
  want["externalWorkflowId"] = "";
  want["isEventAnalysisNotificationEnabled"] = false;
  EXPECT_EQ(daemon_.BodyOf("PUT", "/api/v1/hub-channels/hc2"), want);
  EXPECT_EQ(run.out, "Deactivated workflow wf1 on hub channel Back (hc2)\n");

  // wf2 runs on hc3 alone, so no --hub-channel is needed.
  daemon_.OnJSON("GET", "/api/v1/hub-channels/hc3", Json::parse(kHubChannels)[2].dump());
  // The empty reply shows that the ID and name in the output are not taken from the answer to the
  // write.
  daemon_.OnJSON("PUT", "/api/v1/hub-channels/hc3", "{}");
  run = ExecuteFresh({"workflow", "deactivate", "wf2", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\n  \"workflowId\": \"wf2\",\n  \"deactivated\": true,\n"
            "  \"hubChannelId\": \"hc3\",\n  \"hubChannelName\": \"Yard\"\n}\n");

  // A failed write is reported.
  daemon_.On("PUT", "/api/v1/hub-channels/hc3", JSONReply(500, R"({"error":"boom"})"));
  // Empty standard output matters here: the success line may be printed only after the write has
  // gone through.
  run = ExecuteFresh({"workflow", "deactivate", "wf2"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
}

// Asking to stop what is not running counts as success, so scripts can repeat the command without
// harm.
TEST_F(WorkflowCommandsTest, DeactivateWhereTheWorkflowDoesNotRunChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The text form repeats the channel as typed, "SIDE", while JSON gives the resolved ID hc4. With
  // no channel named and none running the workflow, JSON has no hubChannelId at all.
  const std::vector<Case> cases = {
      {{"workflow", "deactivate", "wf1", "--hub-channel", "SIDE"},
       "Workflow wf1 is not running on hub channel SIDE; nothing to do\n"},
      // hc3 runs another workflow.
      {{"workflow", "deactivate", "wf1", "--hub-channel", "hc3"},
       "Workflow wf1 is not running on hub channel hc3; nothing to do\n"},
      {{"workflow", "deactivate", "Idle"},
       "Workflow wf3 is not running on any hub channel; nothing to do\n"},
      {{"workflow", "deactivate", "wf1", "--hub-channel", "side", "--json"},
       "{\n  \"workflowId\": \"wf1\",\n  \"deactivated\": false,\n  \"hubChannelId\": "
       "\"hc4\"\n}\n"},
      {{"workflow", "deactivate", "wf3", "--json"},
       "{\n  \"workflowId\": \"wf3\",\n  \"deactivated\": false\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Run run = ExecuteFresh(c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    for (const auto& call : daemon_.Calls()) {
      EXPECT_THAT(call, Not(HasSubstr("PUT")));
      // The trailing slash matters: it matches requests for a single channel but not the list at
      // "/api/v1/hub-channels", which the command does need. So not even a read of one channel is
      // allowed.
      EXPECT_THAT(call, Not(HasSubstr("/hub-channels/")));
    }
  }
}

// Covers the three ways through the confirmation: no console to ask on, an answer typed at one,
// and --yes.
TEST_F(WorkflowCommandsTest, DeleteAsksFirst) {
  daemon_.OnJSON("DELETE", "/api/v1/workflows/wf1",
                 R"({"status":"success","message":"Workflow deleted successfully"})");
  // Kept in one place because the refusal, its JSON form and the prompt all have to contain the
  // same sentence.
  const std::string question =
      "Delete workflow wf1 and clear it from every hub channel running it?";
  struct Case {
    std::vector<std::string> args;
    std::string input;  // nothing: no console
    int code;
    bool deletes;
    std::string err;
  };
  // Without a console the command does not wait for an answer but fails with code 2 and names
  // --yes. At the prompt "n" aborts with code 1, while a bare Enter accepts, as the capital in
  // [Y/n] tells.
  const std::vector<Case> cases = {
      {{"workflow", "delete", "Room Entry", "--json"},
       "",
       2,
       false,
       "{\n  \"error\": \"" + question +
           " requires confirmation: re-run with --yes\",\n"
           "  \"code\": 2\n}\n"},
      {{"workflow", "rm", "Room Entry"},
       "",
       2,
       false,
       "Error: " + question + " requires confirmation: re-run with --yes\n"},
      {{"workflow", "remove", "wf1"}, "n\n", 1, false, question + " [Y/n]: Error: aborted\n"},
      {{"workflow", "delete", "wf1"}, "\n", 0, true, question + " [Y/n]: "},
      {{"workflow", "delete", "wf1", "--yes"}, "", 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // An empty input stands for "no console", so a case that wants a prompt has to give at least a
    // newline.
    SetStdin(c.input, /*console=*/!c.input.empty());
    Run run = ExecuteFresh(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    auto calls = daemon_.Calls();
    // Counting, not merely searching, also catches a delete that is sent twice.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DELETE /api/v1/workflows/wf1"),
              c.deletes ? 1 : 0);
    if (c.deletes) {
      // The text is the message of the daemon's reply, not a sentence of the command's own.
      EXPECT_EQ(run.out, "Workflow deleted successfully\n");
    }
  }
}

// The analysis may come under three spellings of its key, as text or as an object, and the asset
// as a single ID or in a list.
TEST_F(WorkflowCommandsTest, ResultsMarkTheItemsWithAnAnalysis) {
  // Empty text and null count as no analysis, as in a4 and a5, but the text "{}" of a2 counts as
  // one. Item a7 has only assetIds, whose entry fills the asset column. The status is printed as
  // received, so "Success" keeps its capital.
  daemon_.OnJSON("GET", kResultsPath, R"({"items":[
    {"assetId":"a1","status":"completed","analysisResultJSON":"{\"person\":true}"},
    {"assetId":"a2","status":"completed","analysisResultJson":"{}"},
    {"assetId":"a3","status":"completed","analysisResult":{"person":false}},
    {"assetId":"a4","status":"pending","analysisResultJSON":""},
    {"assetId":"a5","status":"pending","analysisResultJSON":null},
    {"assetId":"a6","status":"failed","errorMessage":"bad file"},
    {"assetIds":["a7"],"status":"Success","analysisResultJson":"{}"}],"totalCount":7})");
  Run run = ExecuteFresh({"workflow", "results", "Room Entry"});
  EXPECT_EQ(run.code, 0) << run.err;
  auto line = [](std::string asset, std::string status, std::string analysis) {
    return fmt::format("{:<38} {:<12} {}\n", asset, status, analysis);
  };
  EXPECT_EQ(run.out, line("ASSET", "STATUS", "ANALYSIS") + line("a1", "completed", "ready") +
                         line("a2", "completed", "ready") + line("a3", "completed", "ready") +
                         line("a4", "pending", "-") + line("a5", "pending", "-") +
                         line("a6", "failed", "-") + line("a7", "Success", "ready"));

  // JSON output is the whole page, with totalCount and not just the items.
  run = ExecuteFresh({"workflow", "results", "wf1", "--json"});
  EXPECT_EQ(Json::parse(run.out)["totalCount"], 7);

  // The asset and the page size go into the query, the asset escaped as a query value.
  daemon_.OnJSON("GET",
                 "/api/v1/results/paged?pageNumber=1&pageSize=5&workflowId=wf1&assetId=a+b%26c%3Dd",
                 R"({"items":[]})");
  // The blank becomes "+", "&" becomes %26 and "=" becomes %3D; unescaped, "&c=d" would be read as
  // a parameter of its own.
  run = ExecuteFresh({"workflow", "results", "wf1", "--asset", "a b&c=d", "--size", "5"});
  EXPECT_EQ(run.code, 0) << run.err;
  // A page without items leaves just the header line, unlike `list`, which prints a sentence when
  // there is nothing to show.
  EXPECT_EQ(run.out, line("ASSET", "STATUS", "ANALYSIS"));
}

TEST_F(WorkflowCommandsTest, RunChecksTheFileBeforeUploading) {
  // A directory exists but is no regular file, so a mere check for existence would let it through
  // to the upload.
  for (const std::string& path : {files_.Sub("missing.mp4"), files_.path().string()}) {
    SCOPED_TRACE(path);
    Run run = ExecuteFresh({"workflow", "run", "wf1", "--file", path});
    EXPECT_EQ(run.code, 6);
    EXPECT_EQ(run.err, "Error: file \"" + path + "\" not found or not a regular file\n");
    // The single request shows the order: the workflow is resolved first, then the file is
    // checked, and nothing is uploaded.
    EXPECT_EQ(daemon_.Calls(), std::vector<std::string>{"GET /api/v1/workflows"});
  }
  // Without --file the command line itself is incomplete, so not even the lookup is made.
  EXPECT_EQ(ExecuteFresh({"workflow", "run", "wf1"}).code, 2);
  EXPECT_TRUE(daemon_.Calls().empty());
}

// Also covers --quiet, JSON output and a file the platform refuses.
TEST_F(WorkflowCommandsTest, RunWithoutWaitPrintsTheAssetReference) {
  daemon_.OnJSON("POST", "/api/v1/workflows/wf1/analyze",
                 R"({"assetId":"a1","sessionId":"s1","status":"queued"})");
  const std::string clip = Clip();
  Run run = ExecuteFresh({"workflow", "run", "Room Entry", "--file", clip});
  EXPECT_EQ(run.code, 0) << run.err;
  // The hint goes to standard error to keep standard output for the reply. It uses the resolved ID
  // wf1 even though the name was typed, so it needs no quoting.
  EXPECT_EQ(run.err,
            "Uploaded asset a1; analysis is asynchronous. Poll: tamblo workflow results wf1 "
            "--asset a1\n");
  EXPECT_EQ(run.out,
            "assetId:                       a1\n"
            "sessionId:                     s1\n"
            "status:                        queued\n");
  const auto requests = daemon_.Requests();
  // Stops the test here if the count is wrong, as indexing requests[1] would otherwise read past
  // the end. Request 0 is the lookup, request 1 the upload.
  ASSERT_EQ(requests.size(), 2u);
  // Only the base name is sent as the file name, not the local path of the temporary directory.
  EXPECT_THAT(requests[1].body, HasSubstr("name=\"file\"; filename=\"door.mp4\""));
  EXPECT_THAT(requests[1].body, HasSubstr("not really a video"));

  run = ExecuteFresh({"workflow", "run", "wf1", "--file", clip, "--quiet", "--json"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Json::parse(run.out),
            Json::parse(R"({"assetId":"a1","sessionId":"s1","status":"queued"})"));

  daemon_.On("POST", "/api/v1/workflows/wf1/analyze",
             JSONReply(422, R"({"status":"error","message":"unsupported file"})"));
  run = ExecuteFresh({"workflow", "run", "wf1", "--file", clip});
  EXPECT_EQ(run.code, 6);
  // The comparison is exact, so the "Uploaded asset" line must be absent after a refusal.
  EXPECT_EQ(run.err, "Error: API error 422: unsupported file\n");
}

// Each case gives the pages the polls return in turn and how many polls it should take to reach a
// verdict.
TEST_F(WorkflowCommandsTest, RunWaitPollsUntilAResultOrAFailure) {
  daemon_.OnJSON("POST", "/api/v1/workflows/wf1/analyze",
                 R"({"assetId":"a1","sessionId":"s1","status":"queued"})");
  // An item with neither an analysis nor a failed status keeps the command waiting, whatever else
  // its status says.
  constexpr char kNothingYet[] = R"({"items":[{"assetId":"a1","status":"processing"}]})";
  constexpr char kReady[] =
      R"({"items":[{"assetId":"a1","status":"completed","analysisResultJSON":"{\"van\":true}"}]})";
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    int code;
    // Must be at least 1, since the number of expected sleeps is this minus one and is unsigned.
    size_t polls;
    std::string out;
    std::string error;  // the last line of standard error
  };
  // An empty value under the first spelling is passed over, so "yes" from the second wins before
  // "no" is looked at. A failed item ends the wait only if no item on the page is ready, and the
  // status matches in any case. Without an errorMessage the text falls back to "analysis failed".
  const std::vector<Case> cases = {
      {"ready at once",
       {kReady},
       0,
       1,
       "assetId:                       a1\nstatus:                        completed\n"
       "analysisResultJSON:\n{\"van\":true}\n",
       ""},
      {"ready on the third poll",
       {kNothingYet, kNothingYet, kReady},
       0,
       3,
       "assetId:                       a1\nstatus:                        completed\n"
       "analysisResultJSON:\n{\"van\":true}\n",
       ""},
      // The other spellings of the key, looked at in order.
      {"second spelling",
       {R"({"items":[{"assetId":"a1","status":"done","analysisResultJSON":"",)"
        R"("analysisResultJson":"yes","analysisResult":"no"}]})"},
       0,
       1,
       "assetId:                       a1\nstatus:                        done\n"
       "analysisResultJSON:\nyes\n",
       ""},
      {"an object is ready but has no text",
       {R"({"items":[{"assetId":"a1","status":"completed","analysisResult":{"van":true}}]})"},
       0,
       1,
       "assetId:                       a1\nstatus:                        completed\n"
       "analysisResultJSON:\n",
       ""},
      {"a ready item wins over a failed one",
       {R"({"items":[{"assetId":"a0","status":"failed"},)"
        R"({"assetId":"a1","status":"completed","analysisResultJSON":"ok"}]})"},
       0,
       1,
       "assetId:                       a1\nstatus:                        completed\n"
       "analysisResultJSON:\nok\n",
       ""},
      {"failed in capitals",
       {kNothingYet,
        R"({"items":[{"assetId":"a1","status":"FAILED","errorMessage":"model overloaded"}]})"},
       1,
       2,
       "",
       "Error: analysis for asset a1 failed: model overloaded\n"},
      {"failed without a message",
       {R"({"items":[{"assetId":"a1","status":"Failed"}]})"},
       1,
       1,
       "",
       "Error: analysis for asset a1 failed: analysis failed\n"},
  };
  const std::string clip = Clip();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case at its own first page, with the count of earlier cases gone.
    OnPolls(c.pages);
    // The clock is shared by all the cases, so sleeps of the previous one would otherwise be
    // counted again.
    clock_.sleeps.clear();
    Run run = ExecuteFresh({"workflow", "run", "wf1", "--file", clip, "--wait", "--quiet"});
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(Polls(), c.polls);
    // Between two polls the command sleeps the interval, and never after the last.
    EXPECT_EQ(clock_.sleeps, std::vector<Duration>(c.polls - 1, kResultPollInterval));
    // The waiting line goes out whatever --quiet says.
    const std::string waiting = "Waiting for analysis of asset a1 (timeout 5m0s)...\n";
    // The comparison is exact, so no progress text or upload hint may slip in between the waiting
    // line and the error.
    EXPECT_EQ(run.err, waiting + c.error);
  }

  // JSON output is the matching item alone, not the page around it, and it keeps the analysis
  // object that the text form has no text for.
  OnPolls({R"({"items":[{"assetId":"a1","status":"completed","analysisResult":{"van":true}}]})"});
  Run run = ExecuteFresh({"workflow", "run", "wf1", "--file", clip, "--wait", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out),
            Json::parse(R"({"assetId":"a1","status":"completed","analysisResult":{"van":true}})"));
}

// Also covers a --timeout that cannot be read and a poll that fails.
TEST_F(WorkflowCommandsTest, RunWaitGivesUpAtTheDeadline) {
  // The asset ID alone is enough for the wait; session and status are not needed.
  daemon_.OnJSON("POST", "/api/v1/workflows/wf1/analyze", R"({"assetId":"a1"})");
  // An empty page counts as "not yet", not as an error, because the result may take a while to
  // appear.
  OnPolls({R"({"items":[]})"});
  const std::string clip = Clip();
  // Polls at 0 s, 3 s and 6 s; the sleep after the third passes the 7 s deadline.
  Run run = ExecuteFresh({"workflow", "run", "wf1", "--file", clip, "--wait", "--timeout", "7s"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(Polls(), 3u);
  EXPECT_EQ(run.out, "");
  // The message repeats the limit and gives the command that picks up the result later, since the
  // analysis may still finish after the command has given up.
  EXPECT_EQ(run.err,
            "Waiting for analysis of asset a1 (timeout 7s)...\n"
            "Error: analysis for asset a1 did not complete within 7s — retry with 'tamblo "
            "workflow results wf1 --asset a1'\n");

  // A bad duration is refused before the lookup and the upload, so a typing mistake does not cost
  // an upload.
  run = ExecuteFresh({"workflow", "run", "wf1", "--file", clip, "--wait", "--timeout", "soon"});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(daemon_.Calls().empty());

  // A failed poll ends the wait with its error.
  daemon_.On("GET", kPollPath, JSONReply(401, R"({"error":"Unauthorized: token revoked"})"));
  run = ExecuteFresh({"workflow", "run", "wf1", "--file", clip, "--wait"});
  // A refused login has a code of its own, 4, apart from the 1 of a timeout or a failed analysis.
  // The single poll shows that the error is not retried.
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(Polls(), 1u);
}

TEST_F(WorkflowCommandsTest, LongStepsShowProgressOnlyOnAConsole) {
  // Tests do not run on a console, so progress lines stay hidden until the check for standard
  // error is made to say yes.
  ProcessTerminal().err_is_console = [] { return true; };
  daemon_.OnJSON("POST", "/api/v1/workflows/wf1/analyze", R"({"assetId":"a1"})");
  OnPolls({R"({"items":[{"assetId":"a1","status":"completed","analysisResultJSON":"ok"}]})"});
  daemon_.OnJSON("PATCH", "/api/v1/workflows/wf1/generate", kRoomEntry);
  const std::string clip = Clip();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> progress;  // what the progress lines show; none without
  };
  // A full run shows the upload bar, which ends at the clip's 18 bytes, and then the line for the
  // wait. Either --quiet or --json is enough to switch both off.
  const std::vector<Case> cases = {
      {{"workflow", "run", "wf1", "--file", clip, "--wait"},
       {"\r  [", "100.0% (18 B / 18 B)", "\r  Waiting for the result..."}},
      {{"workflow", "run", "wf1", "--file", clip, "--wait", "--quiet"}, {}},
      {{"workflow", "run", "wf1", "--file", clip, "--wait", "--json"}, {}},
      {{"workflow", "rewrite", "wf1", "--description", "x"}, {"\r  Generating..."}},
      {{"workflow", "rewrite", "wf1", "--description", "x", "-q"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Run run = ExecuteFresh(c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    if (c.progress.empty()) {
      // Progress lines begin with a carriage return and the plain notices have none, so its
      // absence shows that no progress was written even where a notice such as the waiting line
      // still is.
      EXPECT_THAT(run.err, Not(HasSubstr("\r")));
    }
    for (const auto& p : c.progress) EXPECT_THAT(run.err, HasSubstr(p));
    // Holds for each case, as a carriage return on standard output would spoil it for whoever
    // pipes it on.
    EXPECT_THAT(run.out, Not(HasSubstr("\r")));
  }

  // A refusal is printed after the progress line has been cleared, not on it.
  daemon_.On("POST", "/api/v1/workflows", JSONReply(400, R"({"message":"cannot analyze that"})"));
  daemon_.On("PATCH", "/api/v1/workflows/wf1/generate",
             JSONReply(400, R"({"message":"cannot analyze that"})"));
  // Both commands that generate are checked, since each has its own request and its own notices.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"workflow", "create", "--description", "x"},
           {"workflow", "rewrite", "wf1", "--description", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Run run = ExecuteFresh(args);
    EXPECT_EQ(run.code, 6);
    // The carriage return goes back to the start of the line and the escape sequence erases it to
    // the end. Matching the end of the output shows that the clearing comes directly before the
    // message.
    EXPECT_THAT(run.err,
                ::testing::EndsWith("\r\x1b[KError: API error 400: cannot analyze that\n"));
  }
}

}  // namespace
}  // namespace tamblo::cli
