// The command line as users meet it: the real executable run with arguments, its exit code and
// what it printed. Every run has folders of its own (data, daemon folder, home), so nothing
// here touches the user's files, and none of these runs may start the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the built executable as a child process and compares its exit code, standard output and
// standard error with exact expectations. Each test passes its arguments to Run, which builds an
// isolated environment, waits for the child to finish and returns the captured output. The data
// and daemon variables name the same folder, so the check in TearDown sees writes meant for
// either. That check comes once, after the last run of a test, and so covers all the runs the test
// made.
class CliTest : public ::testing::Test {
 protected:
  std::string DataDir() const { return dir_.Sub("data"); }

  // Pairs in extra_env replace the defaults of the same name. The child gets 30 seconds; if it
  // cannot be run, the test is marked failed but continues.
  platform::process::Output Run(std::vector<std::string> args,
                                std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    platform::process::Options options;
    options.argv = {TAMBLO_EXECUTABLE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"TAMBLO_DATA_DIR", DataDir()},
                   {"TAMBLO_DAEMON_DIR", DataDir()},
                   {"HOME", dir_.Sub("home")},
                   {"XDG_DATA_HOME", dir_.Sub("xdg-data")},
                   {"XDG_CACHE_HOME", dir_.Sub("xdg-cache")},
                   {"APPDATA", dir_.Sub("appdata")},
                   {"LOCALAPPDATA", dir_.Sub("localappdata")},
                   {"TAMBLO_SERVICE_UNIT", ""},
                   {"TAMBLO_API_ADDRESSES", "127.0.0.1:0"},
                   {"DBUS_SESSION_BUS_ADDRESS", ""}};
    for (auto& [name, value] : extra_env) {
      auto same = [&](const auto& kv) { return kv.first == name; };
      // The default has to go before the new pair is appended, or the name would stand in the list
      // twice. With TAMBLO_SERVICE_UNIT=tamblo-hub, the empty entry is erased and the new one
      // added at the end. The comparison reads name, so it must also come before the move below.
      std::erase_if(options.env, same);
      options.env.emplace_back(std::move(name), std::move(value));
    }
    options.stdout_mode = platform::process::Stdio::kPipe;
    options.stderr_mode = platform::process::Stdio::kPipe;
    auto out = platform::process::Run(Context(), std::move(options), 30s);
    EXPECT_TRUE(out) << out.error();
    // No test expects -100, so a failed run also fails the caller's exit code check, and the
    // caller still gets an Output it can read.
    return out ? *out : platform::process::Output{.status = {.code = -100}};
  }

  // No run here may take the instance lock or otherwise write into the daemon's folder.
  void TearDown() override {
    EXPECT_TRUE(tamblo::testing::ListDir(DataDir()).empty())
        << ::testing::PrintToString(tamblo::testing::ListDir(DataDir()));
  }

  tamblo::testing::TempDir dir_{"cli_test"};
};

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The texts are compared whole, line feeds included. A mistake after "serve" must point to the
  // help of serve, while a bad output format gets no usage hint.
  const std::vector<Case> cases = {
      {{"--bogus"},
       "Error: The following argument was not expected: --bogus\nRun 'tamblo --help' for usage.\n"},
      {{"-o", "yaml"}, "Error: unknown output format \"yaml\"; use table or json\n"},
      {{"nosuchcommand"},
       "Error: unknown command \"nosuchcommand\" for \"tamblo\"\nRun 'tamblo --help' for usage.\n"},
      {{"serve", "extra"},
       "Error: unknown command \"extra\" for \"tamblo serve\"\n"
       "Run 'tamblo serve --help' for usage.\n"},
      {{"serve", "--version"},
       "Error: The following argument was not expected: --version\n"
       "Run 'tamblo serve --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto run = Run(c.args);
    EXPECT_EQ(run.status.code, 2) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CliTest, UsageErrorsAsJSON) {
  // JSON is asked for after the mistake as well as before it: in the first and last cases the
  // wrong argument comes first, yet the error must still be JSON.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-o", "yaml", "--json"}, {"--json", "nosuchcommand"}, {"--bogus", "-o", "json"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto run = Run(args);
    EXPECT_EQ(run.status.code, 2) << run.err;
    // ordered_json keeps the keys as printed, so begin() is the first one written. With exceptions
    // off, bad input yields a discarded value, which is_object() rejects.
    auto doc = nlohmann::ordered_json::parse(run.err, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(doc.is_object()) << run.err;
    // The size is checked before the lookups below, because operator[] on a non-const object
    // inserts a missing key.
    EXPECT_EQ(doc.size(), 2u) << "only \"error\" and \"code\": " << run.err;
    EXPECT_EQ(doc.begin().key(), "error");
    EXPECT_TRUE(doc["error"].is_string());
    EXPECT_EQ(doc["code"], 2);
    EXPECT_THAT(run.err, Not(HasSubstr("Run 'tamblo")));
  }
  auto run = Run({"-o", "yaml", "--json"});
  EXPECT_EQ(nlohmann::json::parse(run.err)["error"],
            "unknown output format \"yaml\"; use table or json");
}

TEST_F(CliTest, VersionAsTableAndAsJSON) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-v"}, {"version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto run = Run(args);
    EXPECT_EQ(run.status.code, 0) << run.err;
    // Only the start is fixed here; the version number also appears in the JSON check below, and
    // both must change with it.
    EXPECT_THAT(run.out, StartsWith("Tamblo Hub\n  Version:        0.9.1\n"));
    EXPECT_EQ(run.err, "");
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"version", "-o", "json"}, {"version", "--json"}, {"--output=json", "--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto run = Run(args);
    EXPECT_EQ(run.status.code, 0) << run.err;
    auto doc = nlohmann::ordered_json::parse(run.out, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(doc.is_object()) << run.out;
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    // Comparing the whole list checks the names, their number and their order at once.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "buildDate", "buildMode",
                                              "environment", "updateChannel"}));
    EXPECT_EQ(doc["version"], "0.9.1");
  }
}

TEST_F(CliTest, UnderTheServiceManagerNoDaemonStarts) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--env", "local"}, {"serve", "--open-browser"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The override replaces the empty unit name that Run sets by default; the message expected
    // below repeats this name, both as the service and in the start command.
    auto run = Run(args, {{"TAMBLO_SERVICE_UNIT", "tamblo-hub"}});
    EXPECT_EQ(run.status.code, 3) << run.err;
    EXPECT_EQ(run.err,
              "Tamblo Hub runs as the tamblo-hub systemd service, which is not running. Start it "
              "with: sudo systemctl start tamblo-hub\n");
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace tamblo
