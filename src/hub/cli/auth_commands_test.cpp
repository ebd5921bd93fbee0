/*
 * Runs the `auth` commands against a fake daemon and checks what a user or script can observe:
 * exit code, exact output on both streams, the requests that arrived and the credentials file left
 * behind. The fixture installs a reply for each request of a login or logout; a test replaces
 * single replies to steer a command into another branch. Login feeds standard input, forgets
 * earlier requests and runs the command, so the request checks that follow see that one run. Store
 * and Stored go through the client's own credential functions, while CredentialsFile gives the
 * path for checks on the file itself.
 */
#include "hub/cli/auth_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hub/cli/cameras_testing.h"
#include "hub/cli/client/files.h"

namespace tamblo::cli {
namespace {

using ::testing::HasSubstr;
using testing::Json;
using testing::JSONReply;
using ::testing::Not;

constexpr char kEmail[] = "ada@example.com";
// The token the fake daemon issues. It differs from the "zuvi_old" and "zuvi_stored" values the
// tests store beforehand, so a comparison tells whether a login replaced the credentials.
constexpr char kNewToken[] =
    "zuvi_5f1c0a9e8d7b6c5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a";
constexpr char kTokenPath[] = "/api/v1/auth/cli-token";
// The reply to this request steers the second half of a login: 200 means a hub exists, 404 that
// one is needed, and 500 is reported as a failed check.
constexpr char kCurrentHubPath[] = "/api/v1/hubs/current";
// The whole error stream of a command that ends with exit code 3, error and hint together, so it
// can be compared for equality.
constexpr char kNotRunning[] =
    "Error: daemon is not running — start it with 'tamblo serve'\n"
    "Hint: start the hub with 'tamblo serve' (or check 'tamblo status')\n";

// The auth commands against the fake daemon, with no token in the environment: the commands
// present the stored token, or, for the hub check of a login, the new one.
class AuthCommandsTest : public testing::RecordCommandsTest {
 protected:
  // The default replies describe an installation that already has a hub, so a plain login ends
  // after the hub check. The reply to the hub creation matters only once WithoutHub has replaced
  // the 200 of the check with a 404.
  void SetUp() override {
    RecordCommandsTest::SetUp();
    RegisterAuthCommand(tree_);
    daemon_.OnJSON("POST", kTokenPath, std::string(R"({"token":")") + kNewToken + "\"}");
    daemon_.OnJSON("GET", kCurrentHubPath, R"({"id":"h1","name":"Home","devices":[]})");
    daemon_.OnJSON("POST", "/api/v1/hubs", R"({"id":"h2","name":"Cottage","devices":[]})");
    daemon_.OnJSON("DELETE", kTokenPath, R"({"message":"token revoked","status":"success"})");
  }

  // Makes the hub check answer 404, which a login takes as "no hub yet" and not as a failure. It
  // replaces the reply of SetUp for the rest of the test.
  void WithoutHub() {
    daemon_.On("GET", kCurrentHubPath,
               JSONReply(404, R"({"message":"No hub found for this installation",)"
                              R"("status":"error"})"));
  }

  // `auth login` with the e-mail flag and the password on standard input, then extra.
  Run Login(const std::vector<std::string>& extra = {}, const std::string& stdin_text = "pw\n") {
    // console_ decides whether the input counts as typed at a console, so a test that wants
    // prompts has to set it before calling Login.
    SetStdin(stdin_text, console_);
    std::vector<std::string> args = {"auth", "login", "--email", kEmail, "--password-stdin"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Only the recorded requests are dropped; the installed replies stay. Without this a second
    // login in the same test would leave two token requests on record, and TokenSentWith, which
    // expects exactly one, would fail.
    daemon_.Clear();
    return Execute(args);
  }

  std::string CredentialsFile() const { return data_.Sub(client::kCredentialsFileName); }
  // Reads the file back through the client's loader. Any load failure becomes nullopt, so a test
  // that uses the result without checking it relies on a login or Store having written the file
  // before.
  std::optional<client::Credentials> Stored() const {
    auto files = utils::NewFileManager();
    auto creds = client::LoadCredentials(*files);
    if (!creds) return std::nullopt;
    return *creds;
  }
  // Puts a token in place as an earlier login would have left it. The ASSERT leaves only this
  // helper when it fails; the calling test runs on.
  void Store(const std::string& token) {
    auto files = utils::NewFileManager();
    ASSERT_TRUE(client::SaveCredentials(*files, token, kEmail));
  }

  // The bearer token of the one request method path; "" without one.
  std::string TokenSentWith(const std::string& method, const std::string& path) const {
    // Collects the complete header value, so callers compare with "Bearer " in front of the token.
    // A request without the header adds an empty string, which still counts as a request.
    std::vector<std::string> tokens;
    for (const auto& r : daemon_.Requests()) {
      if (r.method == method && r.target == path) {
        tokens.push_back(r.Header("Authorization").value_or(""));
      }
    }
    // An empty result could mean "no token sent" or "no such request"; the count tells them apart.
    // It is an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(tokens.size(), 1u) << method << " " << path;
    return tokens.empty() ? "" : tokens[0];
  }

  // A TAMBLO_TOKEN inherited from the shell would be presented in place of the stored token and
  // break the header checks, so it is unset for as long as the fixture lives.
  tamblo::testing::ScopedEnv no_token_{"TAMBLO_TOKEN", std::nullopt};
};

TEST_F(AuthCommandsTest, LoginStoresTheIssuedTokenAndChecksTheHubWithIt) {
  // The debug flag is on so that the trace is part of the error output searched below for the
  // token and the password.
  Run run = Login({"--debug"}, "correct horse\n");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Logged in as ada@example.com. Token stored.\n");
  EXPECT_EQ(daemon_.Calls(),
            (std::vector<std::string>{"POST /api/v1/auth/cli-token", "GET /api/v1/hubs/current"}));
  EXPECT_EQ(daemon_.BodyOf("POST", kTokenPath),
            Json::parse(R"({"email":"ada@example.com","name":"cli","password":"correct horse"})"));
  // Nothing is stored and the environment has no token, so the first request goes out without one;
  // the hub check after it already carries the issued token.
  EXPECT_EQ(TokenSentWith("POST", kTokenPath), "");
  EXPECT_EQ(TokenSentWith("GET", kCurrentHubPath), std::string("Bearer ") + kNewToken);

  // The token is kept in the credentials file alone, readable by the owner only; the debug
  // trace names the requests without their bodies.
  auto creds = Stored();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->Token, kNewToken);
  EXPECT_EQ(creds->Email, kEmail);
  struct stat st {};
  ASSERT_EQ(::stat(CredentialsFile().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions, which must be exactly
  // read and write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(run.err, HasSubstr("> POST /api/v1/auth/cli-token\n"));
  for (const std::string& printed : {run.out, run.err}) {
    EXPECT_THAT(printed, Not(HasSubstr(kNewToken)));
    EXPECT_THAT(printed, Not(HasSubstr("correct horse")));
  }

  // A token of the environment is presented by both requests; the new one is still stored.
  tamblo::testing::ScopedEnv env_token("TAMBLO_TOKEN", testing::kTestToken);
  // With the file of the first login gone, the token found at the end can only have been written
  // by the second one.
  ASSERT_TRUE(std::filesystem::remove(CredentialsFile()));
  run = Login({"--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\n  \"email\": \"ada@example.com\",\n  \"needsHub\": false,\n"
            "  \"status\": \"logged in\"\n}\n");
  EXPECT_EQ(TokenSentWith("POST", kTokenPath), std::string("Bearer ") + testing::kTestToken);
  EXPECT_EQ(TokenSentWith("GET", kCurrentHubPath), std::string("Bearer ") + testing::kTestToken);
  EXPECT_EQ(Stored()->Token, kNewToken);
}

// Each input is compared with the password in the request body. Every carriage return and line
// feed at the end of the first line goes, blanks stay, and later lines are ignored: "s3cret\r\r\n"
// and "s3cret\nsecond line\n" both give "s3cret".
TEST_F(AuthCommandsTest, PasswordStdinTakesExactlyTheFirstLine) {
  struct Case {
    std::string input;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"s3cret\r\n", "s3cret"},
      {"s3cret", "s3cret"},  // the end of input ends the line
      {"s3cret\nsecond line\n", "s3cret"},
      {"s3cret\r\r\n", "s3cret"},
      {" s3cret \n", " s3cret "},  // blanks are part of it
      {"\nsecond line\n", ""},     // sent as it is, for the daemon to judge
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    Run run = Login({}, c.input);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(daemon_.BodyOf("POST", kTokenPath)["password"], c.password);
  }
}

// Each case must end with exit code 2, an empty standard output, no request and no credentials
// file. The cases call Execute directly because Login would always supply the e-mail and
// --password-stdin.
TEST_F(AuthCommandsTest, LoginRefusesBeforeAnyRequestWithoutEmailOrPassword) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool console;
    std::string err;
  };
  // An answered but empty e-mail prompt ("\r\n") gives the missing flag error, whereas the end of
  // input gives a read error. The last case shows that --password-stdin wins over --password: with
  // empty input the command fails at reading instead of falling back to "pw".
  const std::vector<Case> cases = {
      {{"auth", "login", "--password", "pw"}, "", false, "Error: --email is required\n"},
      // At a console an empty answer is no e-mail either.
      {{"auth", "login", "--password", "pw"}, "\r\n", true, "Email: Error: --email is required\n"},
      {{"auth", "login", "--password", "pw"}, "", true, "Email: Error: read email: EOF\n"},
      // With JSON output nobody is asked, not even at a console.
      {{"auth", "login", "--password", "pw", "--json"},
       "ada@example.com\n",
       true,
       "{\n  \"error\": \"--email is required\",\n  \"code\": 2\n}\n"},
      {{"auth", "login", "--email", kEmail},
       "",
       false,
       "Error: no password provided — use --password-stdin (agents) or --password\n"},
      {{"auth", "login", "--email", kEmail, "--password-stdin", "--password", "pw"},
       "",
       false,
       "Error: read password from stdin: EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    SetStdin(c.input, c.console);
    daemon_.Clear();
    Run run = Execute(c.args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(daemon_.Calls().empty());
  }
  // Checked once after the loop, as a file written by any of the cases would still be there.
  EXPECT_FALSE(std::filesystem::exists(CredentialsFile()));
}

TEST_F(AuthCommandsTest, LoginAsksAtAConsoleBeforeLookingForTheDaemon) {
  // The password at a console comes from the reader without echo, which this member feeds, so
  // standard input holds the e-mail line alone.
  no_echo_input_ = "typed secret";
  SetStdin("ada@example.com\r\n", /*console=*/true);
  daemon_.Clear();
  Run run = Execute({"auth", "login"});
  EXPECT_EQ(run.code, 0) << run.err;
  // The prompts go to the error stream, which keeps standard output free for the result. The line
  // feed after "Password: " ends the prompt's line, since the typed Enter is not echoed.
  EXPECT_EQ(run.err, "Email: Password: \n");
  EXPECT_EQ(daemon_.BodyOf("POST", kTokenPath),
            Json::parse(R"({"email":"ada@example.com","name":"cli","password":"typed secret"})"));

  // JSON output skips the e-mail prompt only: the password is still asked for.
  SetStdin("", /*console=*/true);
  daemon_.Clear();
  run = Execute({"auth", "login", "--json", "--email", kEmail});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "Password: \n");
  EXPECT_EQ(daemon_.BodyOf("POST", kTokenPath)["password"], "typed secret");

  // Both are asked for, then the missing daemon ends the command.
  ASSERT_TRUE(std::filesystem::remove(CredentialsFile()));
  // The credentials of the logins above were just removed, so the check at the end of the test
  // proves that a login without a daemon writes none.
  StopDaemon();
  SetStdin("ada@example.com\n", /*console=*/true);
  run = Execute({"auth", "login"});
  EXPECT_EQ(run.code, 3);
  // Both prompts stand in front of the error, which shows the order: the questions come first and
  // the daemon is looked for afterwards.
  EXPECT_EQ(run.err, std::string("Email: Password: \n") + kNotRunning);
  EXPECT_FALSE(std::filesystem::exists(CredentialsFile()));
}

// A 503 for the token request ends with code 7, apart from 4 for refused credentials and 3 for a
// daemon that is not running, so a script can tell that trying again later may help.
TEST_F(AuthCommandsTest, ALoginTheCloudCouldNotTakeSaysWhatFailedWithAnExitCodeOfItsOwn) {
  Store("zuvi_old");
  daemon_.On(
      "POST", kTokenPath,
      JSONReply(503, R"({"error":"Service Unavailable",)"
                     R"("message":"cloud unreachable: could not connect to Tamblo cloud"})"));
  Run run = Login();
  EXPECT_EQ(run.code, 7);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: API error 503: cloud unreachable: could not connect to Tamblo cloud\n"
            "Hint: the hub could not get an answer from Tamblo cloud; try again later, or see "
            "the hub's log\n");
  // The failed login must leave the earlier token in place, so that the user stays logged in with
  // it.
  EXPECT_EQ(Stored()->Token, "zuvi_old");
}

// Covers three ways a login can fail once the daemon has answered: a refusal, a success reply
// without a token, and a token that cannot be saved. In the first two the old token must survive.
TEST_F(AuthCommandsTest, RefusedOrTokenlessLoginKeepsTheStoredCredentials) {
  Store("zuvi_old");
  daemon_.On("POST", kTokenPath,
             JSONReply(401, R"({"error":"Unauthorized","message":"invalid credentials"})"));
  Run run = Login();
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: API error 401: invalid credentials\nHint: run 'tamblo auth login'\n");
  EXPECT_EQ(Stored()->Token, "zuvi_old");
  EXPECT_EQ(TokenSentWith("POST", kTokenPath), "");  // the stored token is not presented

  // A reply without a token is no login.
  daemon_.OnJSON("POST", kTokenPath, R"({"name":"cli"})");
  run = Login();
  // The reply has status 200, so this is not an API error; the missing token alone turns it into a
  // general failure with code 1.
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Error: unexpected reply to POST /api/v1/auth/cli-token: no token\n");
  EXPECT_EQ(Stored()->Token, "zuvi_old");
  // One call means the command stopped before the hub check, which would have followed a token.
  EXPECT_EQ(daemon_.Calls(), std::vector<std::string>{"POST /api/v1/auth/cli-token"});

  // Credentials that cannot be written fail the login after the token was issued.
  ASSERT_TRUE(std::filesystem::remove(CredentialsFile()));
  // A directory in the file's place makes the write fail whatever rights the tests run with;
  // permission bits would not stop a run as root.
  std::filesystem::create_directory(CredentialsFile());
  daemon_.OnJSON("POST", kTokenPath, std::string(R"({"token":")") + kNewToken + "\"}");
  run = Login();
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.err, HasSubstr("credentials.json"));
  EXPECT_EQ(run.out, "");
  // Saving comes before the hub check, so a failed save keeps the second request from being sent.
  EXPECT_EQ(daemon_.Calls(), std::vector<std::string>{"POST /api/v1/auth/cli-token"});
}

// With no hub present, a login creates one if it has a name from --hub-name or from the console
// prompt, and otherwise says how to do it. Each case exits with 0, because the login itself
// succeeded.
TEST_F(AuthCommandsTest, LoginCreatesTheMissingHubOrSaysHow) {
  WithoutHub();
  struct Case {
    std::vector<std::string> flags;
    std::string input;  // after the password line
    bool console;
    std::string out;
    std::string err;
    std::optional<std::string> created;  // the name POSTed to /api/v1/hubs
  };
  const std::string logged_in = "Logged in as ada@example.com. Token stored.\n";
  const std::string how = "No hub configured — run: tamblo hub create --name <name>\n";
  // Standard output carries the result and the error stream the prompt and the hint, so JSON
  // output stays parseable. With -q the hint is dropped, yet needsHub is still true in the result.
  // End of input at the name prompt counts as no answer, and the hint follows the prompt on the
  // same line.
  const std::vector<Case> cases = {
      {{"--hub-name", "Cottage"},
       "",
       false,
       logged_in + "Created hub \"Cottage\".\n",
       "",
       "Cottage"},
      {{"--hub-name", "Cottage", "--json"},
       "",
       false,
       "{\n  \"email\": \"ada@example.com\",\n  \"hub\": \"Cottage\",\n  \"needsHub\": false,\n"
       "  \"status\": \"logged in\"\n}\n",
       "",
       "Cottage"},
      {{}, "", false, logged_in, how, std::nullopt},
      {{"--json"},
       "",
       false,
       "{\n  \"email\": \"ada@example.com\",\n  \"needsHub\": true,\n"
       "  \"status\": \"logged in\"\n}\n",
       how,
       std::nullopt},
      {{"--json", "-q"},
       "",
       false,
       "{\n  \"email\": \"ada@example.com\",\n  \"needsHub\": true,\n"
       "  \"status\": \"logged in\"\n}\n",
       "",
       std::nullopt},
      // At a console the name is asked for; no answer leaves the hub to create later.
      {{},
       "Lake House\r\n",
       true,
       logged_in + "Created hub \"Lake House\".\n",
       "Name your hub: ",
       "Lake House"},
      {{}, "", true, logged_in, "Name your hub: " + how, std::nullopt},
      // Not with JSON output.
      {{"--json"},
       "Lake House\n",
       true,
       "{\n  \"email\": \"ada@example.com\",\n  \"needsHub\": true,\n"
       "  \"status\": \"logged in\"\n}\n",
       how,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags) + " " + ::testing::PrintToString(c.input));
    // Has to come before Login, which hands console_ to SetStdin.
    console_ = c.console;
    // Password and hub name share one input, so the password reader must take no more than its
    // line. From "pw\nLake House\r\n" the password is "pw" and the name prompt gets "Lake House".
    Run run = Login(c.flags, "pw\n" + c.input);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    if (c.created) {
      EXPECT_EQ(daemon_.BodyOf("POST", "/api/v1/hubs"), Json({{"name", *c.created}}));
      EXPECT_EQ(TokenSentWith("POST", "/api/v1/hubs"), std::string("Bearer ") + kNewToken);
    } else {
      // Without a name no creation may be tried, not even with an empty name.
      EXPECT_THAT(daemon_.Calls(), Not(::testing::Contains("POST /api/v1/hubs")));
    }
  }
}

// Once the token is stored, nothing that goes wrong with the hub changes the exit code: each
// problem becomes a warning and the command still ends with 0.
TEST_F(AuthCommandsTest, HubCheckProblemsAreWarningsAfterTheTokenIsStored) {
  const std::string logged_in = "Logged in as ada@example.com. Token stored.\n";
  // The JSON result shared by two cases below, a hub creation that failed and a hub check that was
  // skipped. In both, needsHub is false and the problem is told on the error stream alone.
  const std::string json_out =
      "{\n  \"email\": \"ada@example.com\",\n  \"needsHub\": false,\n"
      "  \"status\": \"logged in\"\n}\n";

  // The hub is looked for with the token already stored.
  bool stored_before_check = false;
  // The handler runs when the request arrives, so it sees the file as it is at the moment of the
  // check; looking after the command has ended could not show the order.
  daemon_.On("GET", kCurrentHubPath, [&](const testing::ReceivedRequest&) {
    stored_before_check = std::filesystem::exists(CredentialsFile());
    return JSONReply(200, R"({"id":"h1","name":"Home"})");
  });
  // An existing hub is kept, and named when a name was asked for.
  Run run = Login({"--hub-name", "Cottage"});
  EXPECT_TRUE(stored_before_check);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, logged_in);
  EXPECT_EQ(run.err, "Hub \"Home\" already configured.\n");
  EXPECT_THAT(daemon_.Calls(), Not(::testing::Contains("POST /api/v1/hubs")));
  // --quiet drops the notice about the existing hub as it does the warnings.
  EXPECT_EQ(Login({"--hub-name", "Cottage", "--quiet"}).err, "");

  WithoutHub();
  daemon_.On("POST", "/api/v1/hubs",
             JSONReply(500, R"({"message":"Failed to create hub","status":"error"})"));
  run = Login({"--hub-name", "Cottage"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, logged_in);
  EXPECT_EQ(run.err, "Warning: could not create hub: API error 500: Failed to create hub\n");
  EXPECT_EQ(Stored()->Token, kNewToken);
  run = Login({"--hub-name", "Cottage", "--json"});
  EXPECT_EQ(run.out, json_out);
  EXPECT_EQ(Login({"--hub-name", "Cottage", "-q"}).err, "");

  // A failed check does not tell whether a hub exists, so no creation may follow although a name
  // was given; this guards against a second hub.
  daemon_.On("GET", kCurrentHubPath,
             JSONReply(500, R"({"message":"Failed to get hub","status":"error"})"));
  run = Login({"--hub-name", "Cottage"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, logged_in);
  EXPECT_EQ(run.err, "Warning: hub check failed: API error 500: Failed to get hub\n");
  EXPECT_THAT(daemon_.Calls(), Not(::testing::Contains("POST /api/v1/hubs")));

  // The daemon is gone once the token was issued.
  std::filesystem::remove(CredentialsFile());
  // Releasing the lock while the token request is being answered makes the daemon count as stopped
  // from then on, though the reply still gets through. The login thus has a token to store but no
  // daemon for the hub check.
  daemon_.On("POST", kTokenPath, [this](const testing::ReceivedRequest&) {
    EXPECT_TRUE(lock_->Release());
    return JSONReply(200, std::string(R"({"token":")") + kNewToken + "\"}");
  });
  run = Login({"--json"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, json_out);
  EXPECT_EQ(run.err,
            "Warning: hub check skipped: daemon is not running — start it with 'tamblo serve'\n");
  EXPECT_EQ(Stored()->Token, kNewToken);
}

// The token is presented to the daemon for revocation and then removed from disk. Removal does not
// depend on the daemon's answer, so a refusal only adds a warning.
TEST_F(AuthCommandsTest, LogoutRevokesTheStoredTokenAndForgetsIt) {
  Store("zuvi_stored");
  Run run = Execute({"auth", "logout"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Logged out. Stored CLI token removed.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(daemon_.Calls(), std::vector<std::string>{"DELETE /api/v1/auth/cli-token"});
  EXPECT_EQ(TokenSentWith("DELETE", kTokenPath), "Bearer zuvi_stored");
  EXPECT_FALSE(std::filesystem::exists(CredentialsFile()));

  // Nothing stored: nothing to present, the refusal is a warning.
  daemon_.On("DELETE", kTokenPath, JSONReply(401, R"({"error":"Unauthorized: missing token"})"));
  // The first logout removed the file, so this one has no token to present. It still reports
  // "logged out" with exit code 0.
  run = Execute({"auth", "logout", "--json"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "{\n  \"status\": \"logged out\"\n}\n");
  EXPECT_EQ(run.err,
            "Warning: could not revoke token server-side: API error 401: Unauthorized: missing "
            "token\n");
}

// Without a daemon the token cannot be revoked, but the local copy must go all the same. --quiet
// silences the warning and keeps the result line.
TEST_F(AuthCommandsTest, LogoutWithTheDaemonStoppedStillForgetsTheToken) {
  StopDaemon();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"auth", "logout"},
       "Warning: could not revoke token server-side: daemon is not running — start it with "
       "'tamblo serve'\n"},
      {{"auth", "logout", "--quiet"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Stored anew for each case, because the logout of the case before has removed the file.
    Store("zuvi_stored");
    Run run = Execute(c.args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "Logged out. Stored CLI token removed.\n");
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(CredentialsFile()));
  }

  // A file that cannot be removed fails the logout.
  std::filesystem::create_directory(CredentialsFile());
  // The file inside is what blocks the removal: an empty directory can be deleted by a single
  // remove call, a filled one cannot.
  tamblo::testing::WriteFile(data_.path() / client::kCredentialsFileName / "keep", "x");
  Run run = Execute({"auth", "logout", "-q"});
  // Failing to forget the token is an error, unlike failing to revoke it, and -q does not hide its
  // message.
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("Error: remove "));
}

TEST_F(AuthCommandsTest, WhoamiShowsTheProfileOfTheStoredToken) {
  Store("zuvi_stored");
  // The members are sent out of alphabetical order, nested ones too, so the JSON comparison below
  // really tests the sorting.
  daemon_.OnJSON("GET", "/api/v1/users/profile",
                 R"({"name":"Ada","email":"ada@example.com","id":"u1",)"
                 R"("settings":{"zone":"CET","alerts":true},"avatar":null})");
  Run run = Execute({"auth", "whoami"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Logged in as ada@example.com\n");
  EXPECT_EQ(TokenSentWith("GET", "/api/v1/users/profile"), "Bearer zuvi_stored");

  // Every member as sent, keys in ascending order at every level, two-blank indentation.
  run = Execute({"auth", "whoami", "-o", "json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\n"
            "  \"avatar\": null,\n"
            "  \"email\": \"ada@example.com\",\n"
            "  \"id\": \"u1\",\n"
            "  \"name\": \"Ada\",\n"
            "  \"settings\": {\n"
            "    \"alerts\": true,\n"
            "    \"zone\": \"CET\"\n"
            "  }\n"
            "}\n");

  // An e-mail that is not a text is shown as an empty one instead of failing the command.
  daemon_.OnJSON("GET", "/api/v1/users/profile", R"({"id":"u1","email":42})");
  EXPECT_EQ(Execute({"auth", "whoami"}).out, "Logged in as \n");

  daemon_.On("GET", "/api/v1/users/profile",
             JSONReply(401, R"({"error":"Unauthorized: invalid token"})"));
  run = Execute({"auth", "whoami"});
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: API error 401: Unauthorized: invalid token\nHint: run 'tamblo auth login'\n");

  // whoami needs the daemon, so unlike a logout it fails with code 3 when there is none.
  StopDaemon();
  run = Execute({"auth", "whoami"});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err, kNotRunning);
}

// Calling the group without a subcommand prints its help to standard output and counts as success.
TEST_F(AuthCommandsTest, GroupListsItsCommands) {
  Run run = Execute({"auth"});
  EXPECT_EQ(run.code, 0) << run.err;
  for (const char* line : {"Log in and store a long-lived CLI token", "Forget the stored CLI token",
                           "Show the authenticated user"}) {
    EXPECT_THAT(run.out, HasSubstr(line));
  }
  run = Execute({"auth", "login", "--help"});
  EXPECT_THAT(run.out, HasSubstr("Read the password from stdin"));
  EXPECT_THAT(run.out, HasSubstr("Name for the hub to create if none exists"));
}

}  // namespace
}  // namespace tamblo::cli
