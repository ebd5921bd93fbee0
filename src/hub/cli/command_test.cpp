/*
 * Drives a small command tree end to end: apart from the last test, which calls the exit helpers
 * directly, each test hands Execute a command line and checks the exit code, the captured output
 * and what the handler saw. The fixture swaps the process exit function for one that records the
 * code and returns, so a failing command comes back to the test instead of ending the test
 * program. Handlers come from Record and return result_, so a test picks a command's outcome by
 * setting result_ before Execute. Flag values and the exit function are process-wide, so TearDown
 * puts both back.
 */
#include "hub/cli/command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hub/cli/client/errors.h"
#include "hub/cli/helpers_test_util.h"
#include "testing/testing.h"

namespace tamblo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::CapturedStdio;

// A tree like the real one: a root that records its run, a group with an alias and leaves with
// argument rules, and a leaf whose result each test chooses.
class CommandTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_exit_ = SetExitFunc([this](int code) { exits_.push_back(code); });
    tree_.Root().add_flag("-v,--version", Flags().version, "Print version");
    AddDaemonFlags(tree_.Root(), Flags().daemon);
    CLI::App& serve = tree_.Add(tree_.Root(), {.name = "serve",
                                               .short_text = "Start the daemon",
                                               .args = NoArgs(),
                                               .run = Record("serve")});
    // Bound to the same struct as the root's daemon flags, so '--env dev serve --log-level debug'
    // fills one set of values from both sides of the command word.
    AddDaemonFlags(serve, Flags().daemon);
    CLI::App& cameras = tree_.Add(
        tree_.Root(),
        {.name = "cameras", .aliases = {"camera"}, .short_text = "Manage cameras (devices)"});
    // Without an argument rule any number of words is accepted, which the 'cameras list extra
    // words' case depends on.
    tree_.Add(cameras, {.name = "list", .short_text = "List cameras", .run = Record("list")});
    tree_.Add(
        cameras,
        {.name = "get", .short_text = "Show a camera", .args = ExactArgs(1), .run = Record("get")});
    tree_.Add(tree_.Root(), {.name = "update",
                             .short_text = "Update",
                             .args = MaximumNArgs(1),
                             .run = Record("update")});
  }
  void TearDown() override {
    // The installed function holds this fixture's address, so it has to go before the fixture
    // does; a later exit would write to a dead exits_.
    SetExitFunc(previous_exit_);
    // The values stay set after Execute returns, so a later test that reads Flags() before running
    // a command would see them.
    Flags() = FlagValues{};
  }

  // Builds a handler that leaves its traces in the fixture. ran_ is appended to while the other
  // fields are overwritten, so a handler that ran twice, or a second handler, shows up in ran_.
  // The name is captured by value because the handler outlives this call.
  RunFunc Record(std::string name) {
    return [this, name](CLI::App&, const std::vector<std::string>& args) -> Status {
      ran_.push_back(name);
      ran_args_ = args;
      ran_opts_ = GlobalOpts();
      ran_path_ = AnalyticsCommandPath();
      return result_;
    };
  }

  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  // Runs one command line given without the program name, which goes in front as argv[0]. Each
  // call has its own capture, so texts of earlier runs do not mix in.
  Run Execute(std::vector<std::string> args) {
    args.insert(args.begin(), "tamblo");
    CapturedStdio stdio;
    int code = tree_.Execute(args);
    std::string out = stdio.Text(1);
    return {code, out, stdio.Text(2)};
  }

  // Record is called here before the fields below are constructed. That works because it only
  // stores the fixture's address and the name; the fields are first touched when a command runs.
  CommandTree tree_{{.short_text = "Tamblo Hub", .run = Record("root")}};
  ExitFunc previous_exit_;
  std::vector<int> exits_;
  Status result_ = OkStatus();
  std::vector<std::string> ran_;
  std::vector<std::string> ran_args_;
  GlobalOptions ran_opts_;
  std::string ran_path_;
};

TEST_F(CommandTreeTest, UsageErrorsPrintTheErrorAndTheUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The messages use a command's full name even when an alias was typed: 'camera get a b' is
  // reported for 'tamblo cameras get'. A near miss such as 'camras' gets a suggestion between the
  // error and the usage line, while 'bogus' gets none.
  const std::vector<Case> cases = {
      {{"cameras", "bogus"},
       "Error: unknown command \"bogus\" for \"tamblo cameras\"\n"
       "Run 'tamblo cameras --help' for usage.\n"},
      // A word that names nothing stops the walk, even with a known command after it.
      {{"cameras", "bogus", "list"},
       "Error: unknown command \"bogus\" for \"tamblo cameras\"\n"
       "Run 'tamblo cameras --help' for usage.\n"},
      {{"bogus", "cameras"},
       "Error: unknown command \"bogus\" for \"tamblo\"\nRun 'tamblo --help' for usage.\n"},
      {{"camras"},
       "Error: unknown command \"camras\" for \"tamblo\"\n\nDid you mean this?\n\tcameras\n\n"
       "Run 'tamblo --help' for usage.\n"},
      {{"cameras", "get"},
       "Error: accepts 1 arg(s), received 0\nRun 'tamblo cameras get --help' for usage.\n"},
      {{"camera", "get", "a", "b"},
       "Error: accepts 1 arg(s), received 2\nRun 'tamblo cameras get --help' for usage.\n"},
      {{"update", "a", "b"},
       "Error: accepts at most 1 arg(s), received 2\nRun 'tamblo update --help' for usage.\n"},
      {{"serve", "extra"},
       "Error: unknown command \"extra\" for \"tamblo serve\"\n"
       "Run 'tamblo serve --help' for usage.\n"},
      {{"cameras", "list", "--bogus"},
       "Error: The following argument was not expected: --bogus\n"
       "Run 'tamblo cameras list --help' for usage.\n"},
      // Flags of the root (and of serve) belong to no other command.
      {{"--env", "dev", "cameras", "list"},
       "Error: The following argument was not expected: --env\n"
       "Run 'tamblo cameras list --help' for usage.\n"},
      {{"--version", "serve"},
       "Error: The following argument was not expected: --version\n"
       "Run 'tamblo serve --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    Run run = Execute(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(ran_.empty());
  }
}

TEST_F(CommandTreeTest, UsageErrorsInJSONFormHaveNoUsageLine) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "cameras", "bogus"},
           {"cameras", "bogus", "-o", "json"},
           // The parse fails before any flag is applied: the raw arguments still count.
           {"cameras", "list", "--bogus", "-o", "json"},
           {"-o=json", "cameras", "get"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Run run = Execute(args);
    EXPECT_EQ(run.code, 2);
    // With exceptions off, text that is not JSON gives a discarded value, which is not an object,
    // so the next check fails and prints the raw text instead of throwing.
    auto doc = nlohmann::json::parse(run.err, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(doc.is_object()) << run.err;
    EXPECT_EQ(doc.size(), 2u) << run.err;
    EXPECT_EQ(doc["code"], 2);
    EXPECT_TRUE(doc["error"].is_string());
    EXPECT_THAT(run.err, Not(HasSubstr("Run '")));
  }
}

// 'list' is registered before 'get', so finding 'get' first in the help shows that the commands
// are sorted by name and not kept in order of registration.
TEST_F(CommandTreeTest, AGroupAloneShowsItsHelp) {
  Run run = Execute({"cameras"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr("Usage: tamblo cameras [OPTIONS] [SUBCOMMAND]"));
  // Subcommands in name order, global flags on every command.
  EXPECT_LT(run.out.find("  get "), run.out.find("  list "));
  EXPECT_THAT(run.out, HasSubstr("--json"));
  EXPECT_TRUE(exits_.empty());
}

TEST_F(CommandTreeTest, HelpFlagShowsHelpWithoutRunning) {
  // 'yaml' would fail the output format check, but a help request is answered before that check,
  // so the code is 0. The alias 'camera' appears as 'cameras' in the usage text.
  Run run = Execute({"-o", "yaml", "camera", "get", "--help"});
  EXPECT_EQ(run.code, 0);
  EXPECT_THAT(run.out, StartsWith("Show a camera\nUsage: tamblo cameras get [OPTIONS]\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(ran_.empty());
}

TEST_F(CommandTreeTest, OutputFormatIsCheckedBeforeEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Values are compared exactly, so 'JSON' in capitals is refused. These errors exit with 2 but
  // have no usage line, and --json still selects the JSON form of the error although the -o value
  // is bad.
  const std::vector<Case> cases = {
      {{"-o", "yaml", "cameras", "list"},
       "Error: unknown output format \"yaml\"; use table or json\n"},
      {{"cameras", "list", "--output=JSON"},
       "Error: unknown output format \"JSON\"; use table or json\n"},
      {{"-o", "yaml"}, "Error: unknown output format \"yaml\"; use table or json\n"},
      {{"cameras", "-o", "yaml", "--json"},
       "{\n  \"error\": \"unknown output format \\\"yaml\\\"; use table or json\",\n"
       "  \"code\": 2\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Run run = Execute(c.args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(ran_.empty());
  }
  // An empty format is table output.
  Run empty = Execute({"cameras", "list", "-o", ""});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(ran_opts_.output, "table");
}

TEST_F(CommandTreeTest, HandlersSeeTheGlobalOptionsAndTheCommandPath) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    std::string path;
    std::string output;
    std::vector<std::string> args_seen;
  };
  // --json wins over '-o table', as the 'update' case shows. 'cam 1' stays one argument because
  // the words come already split. The root's path is 'tamblo' itself, while for other commands
  // this leading word is dropped.
  const std::vector<Case> cases = {
      {{}, "root", "tamblo", "table", {}},
      {{"camera", "list", "-y"}, "list", "cameras list", "table", {}},
      {{"-o=json", "cameras", "list"}, "list", "cameras list", "json", {}},
      {{"cameras", "-ojson", "get", "cam 1"}, "get", "cameras get", "json", {"cam 1"}},
      {{"--json", "-o", "table", "update"}, "update", "update", "json", {}},
      {{"--env", "dev", "serve", "--log-level", "debug"}, "serve", "serve", "table", {}},
      {{"cameras", "list", "extra", "words"}, "list", "cameras list", "table", {"extra", "words"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ran_.clear();
    Run run = Execute(c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(ran_, std::vector<std::string>{c.ran});
    EXPECT_EQ(ran_path_, c.path);
    EXPECT_EQ(ran_opts_.output, c.output);
    EXPECT_EQ(ran_args_, c.args_seen);
  }
  EXPECT_TRUE(exits_.empty());

  // The daemon flags of the root and of serve are one set of values.
  ASSERT_EQ(Execute({"--env", "dev", "serve", "--log-level", "debug"}).code, 0);
  EXPECT_EQ(Flags().daemon.env, "dev");
  EXPECT_EQ(Flags().daemon.log_level, "debug");
  EXPECT_EQ(Flags().daemon.log_format, "text");

  // "--opt=" gives the option an empty value; it never takes the next word as its value.
  ran_.clear();
  Run empty = Execute({"serve", "--log-level=", "--env", "dev"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(Flags().daemon.log_level, "");
  EXPECT_EQ(Flags().daemon.env, "dev");
  EXPECT_EQ(ran_, (std::vector<std::string>{"serve"}));
}

TEST_F(CommandTreeTest, ErrorsOfTheClientKeepTheirExitCodeAndHint) {
  result_ = errors::Wrap(client::NewAPIError(401, "invalid token"), "list cameras");
  Run run = Execute({"cameras", "list"});
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(run.err,
            "Error: list cameras: API error 401: invalid token\nHint: run 'tamblo auth login'\n");
  EXPECT_EQ(exits_, std::vector<int>{4});

  result_ = client::ErrDaemonNotRunning;
  run = Execute({"cameras", "list", "--json"});
  EXPECT_EQ(run.code, 3);
  auto doc = nlohmann::json::parse(run.err);
  EXPECT_EQ(doc["code"], 3);
  EXPECT_EQ(doc["hint"], "start the hub with 'tamblo serve' (or check 'tamblo status')");
}

TEST_F(CommandTreeTest, OnlyMarkedHandlerErrorsAreUsageErrors) {
  // A failure of the command's work is no misuse of the command line: exit code 1, no usage
  // line.
  result_ = errors::Wrap(errors::New("disk full"), "write report");
  Run run = Execute({"cameras", "list"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Error: write report: disk full\n");

  result_ = UsageErrorf("--zones is required");
  run = Execute({"cameras", "list"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "Error: --zones is required\nRun 'tamblo cameras list --help' for usage.\n");

  // The mark survives wrapping, and the marked error keeps its own kind for errors::Is.
  Error cause = errors::New("bad zone");
  Error marked = errors::Wrap(UsageError(cause), "mask set");
  // The mark lies below the text added by Wrap, so finding it takes a search through the chain of
  // causes.
  EXPECT_TRUE(IsUsageError(marked));
  EXPECT_TRUE(errors::Is(marked, cause));
  EXPECT_FALSE(IsUsageError(cause));
  result_ = marked;
  run = Execute({"cameras", "list", "--json"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "{\n  \"error\": \"mask set: bad zone\",\n  \"code\": 2\n}\n");
}

TEST_F(CommandTreeTest, AHandlersErrorEndsTheProcessOnceWithTheCodeItCarries) {
  struct Case {
    const char* name;
    Error err;
    std::vector<std::string> args;
    int code;
    std::string err_text;
  };
  // A code set with ExitError beats the one of the error's kind: ErrDaemonNotRunning alone ends
  // with 3, here with 5, and its hint is still printed. A code of 2 set this way brings no usage
  // line, unlike an error from UsageError.
  const std::vector<Case> cases = {
      // A code of the command's own: printed like any error, with the hint of its cause and no
      // usage line.
      {"own code",
       ExitError(errors::New("--name is required"), 2),
       {"cameras", "list"},
       2,
       "Error: --name is required\n"},
      {"own code over the kind's",
       ExitError(client::ErrDaemonNotRunning, 5),
       {"cameras", "list"},
       5,
       "Error: daemon is not running — start it with 'tamblo serve'\n"
       "Hint: start the hub with 'tamblo serve' (or check 'tamblo status')\n"},
      {"own code, wrapped",
       errors::Wrap(ExitError(errors::New("aborted"), 1), "delete"),
       {"cameras", "list"},
       1,
       "Error: delete: aborted\n"},
      {"own code, JSON",
       ExitError(errors::New("zones: bad"), 6),
       {"cameras", "list", "--json"},
       6,
       "{\n  \"error\": \"zones: bad\",\n  \"code\": 6\n}\n"},
      // The code alone: the command printed its answer already.
      {"silent", SilentExit(3), {"cameras", "list"}, 3, ""},
      {"silent, JSON", SilentExit(7), {"cameras", "list", "--json"}, 7, ""},
      // The kind's code.
      {"kind",
       errors::Wrap(client::NewAPIError(409, "name taken"), "create"),
       {"cameras", "list"},
       6,
       "Error: create: API error 409: name taken\n"},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that the comparison below proves one single call of the exit
    // function; a second report would add a second entry.
    exits_.clear();
    result_ = c.err;
    Run run = Execute(c.args);
    EXPECT_EQ(run.code, c.code) << c.name;
    EXPECT_EQ(exits_, std::vector<int>{c.code}) << c.name;
    EXPECT_EQ(run.err, c.err_text) << c.name;
    // The name serves as data here: the case called 'kind' is the one built without ExitError or
    // SilentExit, so renaming it breaks the check. The string_view makes this a comparison of
    // text, since c.name is a bare pointer.
    EXPECT_EQ(ExitCodeOverride(c.err).has_value(), std::string_view(c.name) != "kind") << c.name;
  }
  // A group command's unknown word is returned as a usage error, reported once.
  exits_.clear();
  Run run = Execute({"cameras", "bogus"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(exits_, std::vector<int>{2});
}

TEST_F(CommandTreeTest, ExitWithPrintsAndEndsThroughTheExitFunction) {
  CapturedStdio stdio;
  // These calls return at all because the fixture's exit function returns, and what they give back
  // is then success, so a handler that passes it on is not reported a second time.
  EXPECT_TRUE(ExitWith(errors::New("aborted"), 1, {.output = "table"}));
  EXPECT_TRUE(ExitWithErr(client::NewAPIError(404, "no such camera"), {.output = "table"}));
  EXPECT_TRUE(ExitWithErr(errors::Make(client::AmbiguousNameError{"c", {"1 (c)", "2 (C)"}}),
                          {.output = "json"}));
  std::string err = stdio.Text(2);
  // The first code is the one passed in; the other two follow from the error: 404 gives 5 and an
  // ambiguous name gives 6.
  EXPECT_EQ(exits_, (std::vector<int>{1, 5, 6}));
  EXPECT_THAT(err, StartsWith("Error: aborted\nError: API error 404: no such camera\n{\n"));
  EXPECT_THAT(err, HasSubstr("\"code\": 6\n}\n"));
}

}  // namespace
}  // namespace tamblo::cli
