/*
 * Checks the completion scripts and the help command by their results. The fixture builds a small
 * command tree and runs it once; its tests then generate scripts from that tree. The bash script
 * is run in a real bash process and the words it offers are read back, while the zsh and fish
 * scripts are only searched for expected text. The last test goes through RunCli instead and
 * checks exit codes and output.
 */
#include "hub/cli/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "hub/cli/helpers_test_util.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo::cli {
namespace {

using ::testing::HasSubstr;
using testing::RunCli;
using ::testing::StartsWith;

// A tree with a group, an alias and a flag that takes a value, like the real one.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLI::App& cameras =
        tree_.Add(tree_.Root(), {.name = "cameras", .aliases = {"camera"}, .short_text = "Cams"});
    tree_.Add(cameras, {.name = "list", .short_text = "List cameras"});
    CLI::App& get = tree_.Add(cameras, {.name = "get", .short_text = "Show a camera's 'details'"});
    get.add_option("--channel", channel_, "Channel to show");
    get.add_flag("--raw", raw_, "Print the raw record");
    tree_.Add(tree_.Root(), {.name = "status", .short_text = "Show status"});
    tree_.Add(tree_.Root(), {.name = "stop", .short_text = "Stop"});
    RegisterHelpAndCompletion(tree_);
    // The first run completes the tree (global flags on every command), as in the program.
    testing::CapturedStdio quiet;
    tree_.Execute({"tamblo", "status"});
  }

  // What bash completes for the words typed (the last one being completed).
  std::string Bash(const std::string& script, const std::vector<std::string>& words) {
    // Sources the script in a new bash, sets the variables that bash itself sets before it calls a
    // completion function, and calls _tamblo directly. COMPREPLY is printed joined by spaces, so
    // an offer of two words comes back as "status stop".
    tamblo::testing::WriteFile(dir_.path() / "tamblo.bash", script);
    // The single quotes keep an empty last word as an array element. A word that itself holds a
    // single quote would break the program text.
    std::string array;
    for (const auto& w : words) array += "'" + w + "' ";
    // COMP_CWORD is the zero-based index of the word being completed: 1 for {"tamblo", "st"}.
    // words must not be empty, since size() - 1 would wrap round.
    std::string program = "source '" + dir_.Sub("tamblo.bash") + "'; COMP_WORDS=(" + array +
                          "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                          "; _tamblo; echo \"${COMPREPLY[*]}\"";
    auto out = platform::process::Run({"bash", "--norc", "-c", program}, std::chrono::seconds(10));
    EXPECT_TRUE(out) << out.error();
    if (!out) return "";
    EXPECT_EQ(out->err, "");
    std::string text = out->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  CommandTree tree_{{.short_text = "Tamblo Hub"}};
  std::string channel_;
  bool raw_ = false;
  tamblo::testing::TempDir dir_{"completion_test"};
};

TEST_F(CompletionTest, BashCompletesCommandsAliasesAndFlagsOfTheTree) {
  auto script = CompletionScript(tree_.Root(), "bash");
  ASSERT_TRUE(script) << script.error();
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // An empty last word asks for everything that fits there, so both subcommands and flags come
  // back. "cam" offers the primary name and not the alias, though the alias camera is followed
  // when typed in full. The unknown word bogus is passed over, and completion goes on as if from
  // the root.
  const std::vector<Case> cases = {
      {{"tamblo", "st"}, "status stop"},
      {{"tamblo", "cam"}, "cameras"},
      {{"tamblo", "camera", ""},
       "get list --json -o --output -y --yes -q --quiet --console "
       "--debug -h --help"},
      {{"tamblo", "cameras", "get", "--c"}, "--channel --console"},
      // The value of a flag is no command word, and is not completed with flags.
      {{"tamblo", "cameras", "get", "--channel", ""}, ""},
      {{"tamblo", "-o", "json", "cameras", "l"}, "list"},
      {{"tamblo", "-o", ""}, "table json"},
      {{"tamblo", "bogus", "st"}, "status stop"},
  };
  for (const auto& tc : cases) {
    std::string got = Bash(*script, tc.words);
    // Order within the flags is the parser's; compare as sets of words for those cases.
    std::vector<std::string> got_words, want_words;
    // Both lists are split and sorted the same way. Duplicates are kept, so a word offered twice
    // still fails the case.
    for (auto* list : {&got_words, &want_words}) {
      std::istringstream in(list == &got_words ? got : tc.want);
      for (std::string w; in >> w;) list->push_back(w);
      std::sort(list->begin(), list->end());
    }
    EXPECT_EQ(got_words, want_words) << ::testing::PrintToString(tc.words);
  }
  // Here the order does count: bash, fish, zsh, and the space after zsh shows that more words
  // follow.
  EXPECT_THAT(Bash(*script, {"tamblo", "completion", ""}), StartsWith("bash fish zsh "));
}

TEST_F(CompletionTest, EveryShellGetsTheWholeTree) {
  for (const char* shell : {"zsh", "fish"}) {
    auto script = CompletionScript(tree_.Root(), shell);
    ASSERT_TRUE(script) << shell;
    EXPECT_THAT(*script, HasSubstr("cameras")) << shell;
    EXPECT_THAT(*script, HasSubstr("camera")) << shell;
    EXPECT_THAT(*script, HasSubstr("tamblo cameras get")) << shell;
    EXPECT_THAT(*script, HasSubstr("channel")) << shell;
  }
  auto fish = CompletionScript(tree_.Root(), "fish");
  // Descriptions are quoted for fish.
  EXPECT_THAT(*fish, HasSubstr(R"(-a 'get' -d 'Show a camera\'s \'details\'')"));
  EXPECT_THAT(*CompletionScript(tree_.Root(), "zsh"), StartsWith("#compdef tamblo\n"));
  EXPECT_FALSE(CompletionScript(tree_.Root(), "powershell"));
}

TEST(CompletionCommandTest, PrintsScriptsAndHelp) {
  auto run = RunCli({"completion", "bash"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith("# bash completion for tamblo\n"));
  EXPECT_THAT(run.out, HasSubstr("'tamblo|status') REPLY='tamblo status'"));
  EXPECT_THAT(run.out, HasSubstr("complete -o default -F _tamblo tamblo"));

  run = RunCli({"completion"});
  EXPECT_EQ(run.code, 0);
  EXPECT_THAT(run.out, HasSubstr("Usage: tamblo completion"));

  run = RunCli({"completion", "tcsh"});
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, StartsWith("Error: unknown command \"tcsh\" for \"tamblo completion\"\n"));

  run = RunCli({"help", "stop"});
  EXPECT_EQ(run.code, 0);
  EXPECT_THAT(run.out, HasSubstr("Usage: tamblo stop"));
  EXPECT_THAT(run.out, HasSubstr("--timeout"));

  // Help describes the deepest command it can find: stop is found and bogus is not, so the help of
  // stop goes to standard output, the complaint goes to standard error, and the exit code stays 0.
  run = RunCli({"help", "stop", "bogus"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "Unknown help topic \"bogus\"\n");
  EXPECT_THAT(run.out, HasSubstr("Usage: tamblo stop"));
}

}  // namespace
}  // namespace tamblo::cli
