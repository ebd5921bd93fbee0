// Diagnostics archives as support gets them: the real daemon, signed in to the cloud stand-in,
// uploads its archive when `tamblo logs upload` or the dashboard's support route asks, and
// nothing in what reaches the stand-in holds a password or a token of the run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hub_processes.h"

namespace tamblo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two passwords differ in length, 19 and 22 bytes, so a failure message that gives only a
// secret's size still tells which one leaked.
constexpr char kURLPassword[] = "url-Pa55-of-the-run";
constexpr char kDevicePassword[] = "device-Pa55-of-the-run";
// Compared for equality with the recorded request path as well as used in scripted replies, so it
// holds the path alone, with no host or query.
constexpr char kUploadURLPath[] = "/api/logs/upload-url";

// Each test gets a fresh fixture, so its own hub, daemon and upload list. That is why the tests
// can expect exactly one upload.
class DiagnosticsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 means the start failed. A fatal failure here skips the test body, but TearDown still
    // runs.
    port_ = hub_.StartSignedInWithHub(daemon_, token_);
    ASSERT_NE(port_, 0);
    cloud_ = hub_.cloud();
    // This password travels inside the URL's user part, while the next camera sends its own as a
    // separate JSON field. The archive has to be free of both forms.
    auto out = hub_.TambloWithToken(
        {"cameras", "add", "stream", "--name", "Front Door", "--url",
         std::string("rtsp://admin:") + kURLPassword + "@" + hub_.ClosedAddress() + "/front"},
        token_);
    ASSERT_EQ(out.status.code, 0) << out.out << out.err;
    auto added = e2e::CallAPI(port_, "POST", "/api/v1/devices", token_,
                              nlohmann::json{{"name", "Back Door"},
                                             {"url", "rtsp://" + hub_.ClosedAddress() + "/back"},
                                             {"deviceType", "stream"},
                                             {"username", "admin"},
                                             {"password", kDevicePassword}}
                                  .dump());
    ASSERT_EQ(added.status, 201) << added.body;
  }

  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_); }

  // The sqlite3 shell's output for sql on the database at path.
  std::string Shell(const std::string& path, const std::string& sql) {
    // A function that returns a value can't use ASSERT macros, so a failed run is recorded with
    // EXPECT and gives an empty string. A non-zero exit is recorded too, but its output is still
    // returned.
    auto out = platform::process::Run({"/usr/bin/sqlite3", path, sql}, 20s);
    EXPECT_TRUE(out) << out.error();
    if (!out) return "";
    EXPECT_EQ(out->status.code, 0) << out->err;
    return out->out;
  }

  // Every password and token of the run: the cameras', the cloud's tokens as the stand-in
  // issued them, and what the hub's own store keeps.
  std::vector<std::string> Secrets() {
    // Tokens are read as they stand at the call, so call this after the upload to include what the
    // run has stored by then.
    std::vector<std::string> out = {kURLPassword, kDevicePassword, token_};
    auto state = cloud_->AccountState(cloud_->DemoAccount().email);
    EXPECT_TRUE(state) << state.error();
    if (state) {
      for (const auto& t : state->access_tokens) out.push_back(t.token);
      for (const auto& t : state->refresh_tokens) out.push_back(t.token);
    }
    // The sqlite3 shell prints columns split by '|' and rows by newline, with NULL as nothing.
    // Both statements land in one text, which the loop below cuts at either character.
    std::string stored = Shell(
        hub_.DataDir() + "/default.db",
        "SELECT access_token, refresh_token, local_access_token FROM auths; SELECT password FROM "
        "users WHERE password IS NOT NULL;");
    std::string field;
    // The added newline closes the last field even if the output lacks one. For
    // "abcdefgh||12345678" the loop keeps two fields and drops the empty one between them.
    for (char c : stored + "\n") {
      if (c == '|' || c == '\n') {
        // An empty string is found in any file and a very short one could match by chance, so
        // fields under 8 bytes are left out.
        if (field.size() >= 8) out.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    EXPECT_GE(out.size(), 6u) << "the run keeps a cloud token pair and a local token";
    return out;
  }

  // The archive at key, unpacked into a folder of its own; the folder.
  fs::path Unpack(const std::string& key) {
    auto bytes = cloud_->LogUploadBytes(key);
    EXPECT_TRUE(bytes) << bytes.error();
    // The counter rises before use, so the first folder is unpacked-1 and a second call never
    // mixes its files with the first.
    const fs::path dir = hub_.Sub("unpacked-" + std::to_string(++unpacked_));
    fs::create_directories(dir);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file. Missing bytes give an empty file, which then fails to unpack.
    std::ofstream(dir / "logs.zip", std::ios::binary) << (bytes ? *bytes : "");
    // The zip stays beside the files folder, so a search of the returned folder covers the packed
    // bytes as well as the unpacked ones.
    auto out = platform::process::Run({"/usr/bin/python3", "-m", "zipfile", "-e",
                                       (dir / "logs.zip").string(), (dir / "files").string()},
                                      60s);
    EXPECT_TRUE(out && out->status.code == 0) << (out ? out->err : out.error().message());
    return dir;
  }

  // Fails for every secret found in the bytes of any file under dir.
  void ExpectNoSecretIn(const fs::path& dir, const std::vector<std::string>& secrets) {
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      // The raw bytes are searched, not query results, so text left in unused pages of the
      // database file is found as well.
      const std::string bytes = testing::ReadFile(entry.path());
      for (const std::string& secret : secrets) {
        // The message gives the size and not the value, which keeps the secret out of the test's
        // own output.
        EXPECT_EQ(bytes.find(secret), std::string::npos)
            << entry.path() << " holds a secret of " << secret.size() << " bytes";
      }
    }
    EXPECT_GE(files, 4u);  // the archive, report.json, a log, the database
  }

  // Members are destroyed in reverse order, so hub_, declared first, outlives daemon_.
  e2e::HubProcesses hub_{"diagnostics_e2e"};
  std::optional<platform::process::Child> daemon_;
  // Borrowed from hub_ in SetUp and not deleted here.
  testing::peers::CloudStandIn* cloud_ = nullptr;
  std::string token_;
  int port_ = 0;
  int unpacked_ = 0;
};

TEST_F(DiagnosticsE2ETest, LogsUploadPutsAScrubbedArchiveAtTheCloud) {
  auto out = hub_.TambloWithToken({"logs", "upload", "--note", "camera 3 drops at night"}, token_);
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  auto uploads = cloud_->LogUploads();
  ASSERT_TRUE(uploads) << uploads.error();
  ASSERT_EQ(uploads->size(), 1u);
  const testing::peers::LogUpload& upload = (*uploads)[0];
  EXPECT_EQ(upload.content_type, "application/zip");
  EXPECT_EQ(upload.account, cloud_->DemoAccount().email);
  EXPECT_NE(out.out.find("Logs uploaded ("), std::string::npos) << out.out;
  // The newline after the key makes the match cover the end of the line, so a longer reference
  // that merely starts with the key fails.
  EXPECT_NE(out.out.find("Reference: " + upload.key + "\n"), std::string::npos) << out.out;
  // Storage got no cloud header: the address's signature is its authorisation.
  auto requests = cloud_->Requests("core");
  ASSERT_TRUE(requests) << requests.error();
  for (const auto& r : *requests) {
    if (r.method != "PUT") continue;
    EXPECT_FALSE(r.Header("Authorization").has_value());
    EXPECT_FALSE(r.Header("x-wkx-access-token").has_value());
  }

  const fs::path dir = Unpack(upload.key);
  const fs::path files = dir / "files";
  // With exceptions off, bad JSON gives a discarded value. Calling value() on that throws, so a
  // broken report still fails the test.
  auto report = nlohmann::json::parse(testing::ReadFile(files / "report.json"), nullptr, false);
  EXPECT_EQ(report.value("trigger", ""), "cli");
  EXPECT_EQ(report.value("note", ""), "camera 3 drops at night");
  EXPECT_TRUE(fs::exists(files / "logs" / "app.log"));
  const std::string db = (files / "database" / "default.db").string();
  ASSERT_TRUE(fs::exists(db));
  // Scrubbing has to leave a database that still opens and keeps its ordinary data, which the
  // device names below show.
  EXPECT_EQ(Shell(db, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(Shell(db, "SELECT name FROM devices ORDER BY name;"), "Back Door\nFront Door\n");
  // The columns must be NULL, since a token blanked to an empty string would still be counted
  // here.
  EXPECT_EQ(Shell(db,
                  "SELECT count(*) FROM auths WHERE access_token IS NOT NULL OR "
                  "refresh_token IS NOT NULL OR local_access_token IS NOT NULL;"),
            "0\n");
  ExpectNoSecretIn(dir, Secrets());
}

// One platform wherever the hub names the system it runs on: the headers of its cloud calls,
// the installation it registers and the report of its archive all say what uname says.
TEST_F(DiagnosticsE2ETest, TheHubNamesTheSystemItRunsOn) {
  const testing::RunningPlatform running = testing::ThisPlatform();
  // The checks below read missing keys as "", so an empty name here would let a report without the
  // key pass.
  ASSERT_FALSE(running.os.empty());
  auto out = hub_.TambloWithToken({"logs", "upload"}, token_);
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  auto uploads = cloud_->LogUploads();
  ASSERT_TRUE(uploads) << uploads.error();
  ASSERT_EQ(uploads->size(), 1u);
  auto report = nlohmann::json::parse(
      testing::ReadFile(Unpack((*uploads)[0].key) / "files" / "report.json"), nullptr, false);
  EXPECT_EQ(report.value("os", ""), running.os) << report;
  EXPECT_EQ(report.value("arch", ""), running.arch) << report;

  auto requests = cloud_->Requests("core");
  ASSERT_TRUE(requests) << requests.error();
  size_t tagged = 0;
  for (const auto& r : *requests) {
    if (!r.Header("x-wkx-request-id")) continue;  // storage and the token refresh carry none
    ++tagged;
    // A missing header compares unequal to the name, so a tagged request without a platform fails
    // too.
    EXPECT_EQ(r.Header("x-wkx-platform"), running.os) << r.method << " " << r.path;
  }
  EXPECT_GE(tagged, 2u) << "the upload address and the installation at least";

  auto state = cloud_->AccountState(cloud_->DemoAccount().email);
  ASSERT_TRUE(state) << state.error();
  // Without this the loop below would pass with nothing to check.
  ASSERT_FALSE(state->installations.empty());
  for (const auto& installation : state->installations) {
    auto sent = nlohmann::json::parse(installation.json, nullptr, false);
    EXPECT_EQ(sent.value("platform", ""), running.os) << installation.json;
  }
}

// One accepted report comes first, then the refused cases, and the final count shows that none of
// those added an upload.
TEST_F(DiagnosticsE2ETest, TheSupportRouteAnswersByOutcome) {
  auto first = e2e::CallAPI(port_, "POST", "/api/v1/support/logs", token_);
  ASSERT_EQ(first.status, 200) << first.body;
  auto reply = nlohmann::json::parse(first.body, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << first.body;
  auto uploads = cloud_->LogUploads();
  ASSERT_TRUE(uploads) << uploads.error();
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ(reply.value("reference", ""), (*uploads)[0].key);
  // The type of the default sets the type read, so int64_t keeps the size from being narrowed to
  // int.
  EXPECT_EQ(reply.value("sizeBytes", int64_t{0}), (*uploads)[0].size);
  auto report = nlohmann::json::parse(
      testing::ReadFile(Unpack((*uploads)[0].key) / "files" / "report.json"), nullptr, false);
  EXPECT_EQ(report.value("trigger", ""), "user");
  // A request without a note leaves the key out of the report altogether.
  EXPECT_FALSE(report.contains("note"));

  struct Case {
    std::string name;
    std::vector<testing::peers::ScriptedReply> script;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string unknown_hub =
      R"({"error":"Bad Gateway","message":"Tamblo cloud does not recognise this hub for the )"
      R"(signed-in account. Sign out and back in to Tamblo cloud, then try again"})";
  // The note of 4001 characters is one over the limit. Its expected reply contains )" inside the
  // text, which would end a plain raw string, hence the x delimiter.
  const std::vector<Case> cases = {
      {"note too long",
       {},
       nlohmann::json{{"note", std::string(4001, 'n')}}.dump(),
       400,
       R"x({"error":"Bad Request","message":"invalid request body (note must be at most 4000 characters)"})x"},
      {"installation unknown to the cloud",
       {{.api = "core",
         .path = kUploadURLPath,
         .status = 404,
         .headers = {{"Content-Type", "application/json"}},
         .body = R"({"errorCode":404,"errorMessage":"not found"})"}},
       "",
       502,
       unknown_hub},
      // Refused before and after the refresh of the token.
      {"token refused",
       {{.api = "core", .path = kUploadURLPath, .status = 401, .times = 2}},
       R"({"note":"x"})",
       502,
       R"({"error":"Bad Gateway","message":"Sign in to Tamblo cloud to send logs"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before scripted, so that a leftover reply can't answer this one.
    ASSERT_TRUE(cloud_->ClearScript());
    if (!c.script.empty()) {
      ASSERT_TRUE(cloud_->Script(c.script));
    }
    auto resp = e2e::CallAPI(port_, "POST", "/api/v1/support/logs", token_, c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.reply);
  }
  ASSERT_TRUE(cloud_->ClearScript());
  uploads = cloud_->LogUploads();
  ASSERT_TRUE(uploads) << uploads.error();
  EXPECT_EQ(uploads->size(), 1u);
}

TEST_F(DiagnosticsE2ETest, ASecondUploadWhileOneRunsIsAConflict) {
  // The first report waits for its upload address while the second asks.
  ASSERT_TRUE(cloud_->Script({.api = "core",
                              .path = kUploadURLPath,
                              .status = 503,
                              .delay = std::chrono::milliseconds(20000)}));
  // Drops the requests made during start-up, so the count below starts from zero.
  ASSERT_TRUE(cloud_->ClearRequests());
  // The call blocks until the route answers, so it needs its own thread. If an ASSERT returns
  // early, the future's destructor waits for the call, so the captured this stays valid.
  auto first = std::async(std::launch::async, [this] {
    return e2e::CallAPI(port_, "POST", "/api/v1/support/logs", token_);
  });
  // Waits until the first report has asked for its upload address.
  bool asked = false;
  // Each round waits for one request more than already seen: after 2 it waits for 3, then scans
  // the whole list again. It gives up once 50 have been seen without the path.
  for (size_t seen = 0; !asked && seen < 50;) {
    auto requests = cloud_->WaitForRequests(seen + 1, 60s, "core");
    ASSERT_TRUE(requests) << requests.error();
    seen = requests->size();
    for (const auto& r : *requests) asked = asked || r.path == kUploadURLPath;
  }
  ASSERT_TRUE(asked);
  // Has to reach the hub within the 20 seconds the scripted reply is held back, while the first
  // report is still running.
  auto out = hub_.TambloWithToken({"logs", "upload"}, token_);
  EXPECT_EQ(out.status.code, 6) << out.out << out.err;
  EXPECT_NE(out.err.find("a log report is already being uploaded"), std::string::npos) << out.err;
  // Waits out the delay. The scripted 503 from the cloud reaches the caller of the route as 502.
  EXPECT_EQ(first.get().status, 502);
}

}  // namespace
}  // namespace tamblo
