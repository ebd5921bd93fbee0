// The daemon and the command line as child processes of an end-to-end test, each with the test's
// own folders, talking only to 127.0.0.1.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/lockfile/lockfile.h"
#include "platform/httpclient/client.h"
#include "platform/process/process.h"
#include "testing/peers/cloud.h"
#include "testing/peers/peers.h"
#include "testing/testing.h"

namespace tamblo::e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

// method path on the daemon's API at port of 127.0.0.1, with the bearer token and the JSON body
// when given; the transport's error when no reply came (a daemon that is restarting, say).
inline Result<platform::http::Response> TryCallAPI(int port, const std::string& method,
                                                   const std::string& path,
                                                   const std::string& token = "",
                                                   const std::string& body = "") {
  platform::http::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.timeout = std::chrono::seconds(30);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  static const std::shared_ptr<platform::http::Client> client = platform::http::NewClient();
  return client->Do(Context::Background(), req);
}

// TryCallAPI; an empty reply, with a failed assertion, when none came.
inline platform::http::Response CallAPI(int port, const std::string& method,
                                        const std::string& path, const std::string& token = "",
                                        const std::string& body = "") {
  auto resp = TryCallAPI(port, method, path, token, body);
  EXPECT_TRUE(resp) << resp.error();
  return resp ? *resp : platform::http::Response{};
}

// method path (a path on the platform API) on the platform API of cloud, with the access token
// access and the JSON body; its JSON reply, or null with a failed assertion when no 200 came.
inline nlohmann::json CallPlatform(const testing::peers::CloudStandIn& cloud,
                                   const std::string& access, const std::string& method,
                                   const std::string& path, const std::string& body) {
  auto resp = platform::http::NewClient()->Do(
      Context::Background(),
      {.method = method,
       .url = cloud.platform_url() + path,
       .headers = {{"Authorization", "Bearer " + access}, {"Content-Type", "application/json"}},
       .body = body,
       .timeout = std::chrono::seconds(20),
       .ca_file = cloud.ca_file()});
  EXPECT_TRUE(resp) << resp.error();
  if (!resp) return nullptr;
  EXPECT_EQ(resp->status, 200) << resp->body;
  return nlohmann::json::parse(resp->body, nullptr, false);
}

class HubProcesses {
 public:
  explicit HubProcesses(std::string_view name) : dir_(name) {}

  std::string Sub(std::string_view path) const { return dir_.Sub(path); }
  // Runs path as the daemon and the command line from now on (TAMBLO_EXECUTABLE by default): a
  // test that replaces the executable works on a copy of its own.
  void UseExecutable(std::string path) { executable_ = std::move(path); }
  const std::string& Executable() const { return executable_; }
  std::string DataDir() const { return dir_.Sub("data"); }
  std::string LogFile() const { return dir_.Sub("xdg/TambloHub/logs/app.log"); }
  std::string CrashLog() const { return dir_.Sub("xdg/TambloHub/logs/crash.log"); }
  // How often text occurs in the daemon's log.
  size_t LogCount(std::string_view text) const {
    const std::string log = testing::ReadFile(LogFile());
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // The lines of the daemon's log that contain text (at most limit of them, the first ones).
  std::vector<std::string> LogLines(std::string_view text, size_t limit = 20) const {
    std::vector<std::string> out;
    std::istringstream in(testing::ReadFile(LogFile()));
    for (std::string line; out.size() < limit && std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

  // "127.0.0.1:<port>" where nothing listens for as long as this object lives: the address of a
  // camera or peer that a test names but does not run.
  std::string ClosedAddress() const { return "127.0.0.1:" + std::to_string(closed_.port()); }

  // What every child gets: the test's data, XDG and home folders, the API on a free port of
  // 127.0.0.1, a fixed token key, and none of the daemon-folder, service-unit or token variables
  // of the environment the test runs in; then the cloud of UseCloud, then extra. Whatever the
  // development build would reach on its fixed local ports (the cloud, the update server,
  // WS-Discovery, the dashboard's dev server), and a `tools/run` beside the test may serve, is
  // put on a port of this object's own where nothing listens, unless UseCloud or extra name it.
  // No child reaches the session bus of the desktop the test may run on: DBUS_SESSION_BUS_ADDRESS
  // is empty unless extra names a bus of the test's own.
  Env ChildEnv(const Env& extra = {}) const {
    const std::string closed = ClosedAddress();
    Env env = {{"TAMBLO_DATA_DIR", DataDir()},
               {"XDG_DATA_HOME", dir_.Sub("xdg")},
               {"HOME", dir_.Sub("home")},
               {"TAMBLO_API_ADDRESSES", "127.0.0.1:0"},
               {"JWT_SECRET", "test-secret"},
               {"TAMBLO_DAEMON_DIR", ""},
               {"TAMBLO_SERVICE_UNIT", ""},
               {"TAMBLO_TOKEN", ""},
               {"WKX_HUB_TOKEN", ""},
               {"TAMBLO_LOCAL_BACKEND_URL", "https://" + closed},
               {"TAMBLO_LOCAL_PLATFORM_URL", "https://" + closed},
               {"TAMBLO_UPDATE_BASE_URL", "https://" + closed},
               {"TAMBLO_DISCOVERY_DESTINATION", closed},
               {"TAMBLO_DEV_UI_URL", "http://" + closed + "/"},
               {"DBUS_SESSION_BUS_ADDRESS", ""}};
    Env all = cloud_env_;
    all.insert(all.end(), extra.begin(), extra.end());
    for (const auto& [name, value] : all) {
      auto same =
          std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
      if (same != env.end()) {
        same->second = value;
      } else {
        env.emplace_back(name, value);
      }
    }
    return env;
  }

  // `tamblo args...` running as the daemon until it is stopped.
  Result<platform::process::Child> StartDaemon(const Env& extra = {},
                                               std::vector<std::string> args = {"--env",
                                                                                "local"}) const {
    platform::process::Options options;
    options.argv = {executable_};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = ChildEnv(extra);
    return platform::process::Start(options);
  }

  // The port the daemon recorded in its lock record once its API server has bound, or 0 after
  // 60 s. With a pid, only the record of that daemon counts (a killed one leaves its record
  // behind). A start takes well under a second on a quiet machine; on a loaded one, opening the
  // database alone was seen to take 7 s while other tests wrote to the same disk.
  int WaitForPort(int pid = 0) const {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = lockfile::Read(DataDir());
      if (read.ok() && read.info.Port != 0 && (pid == 0 || read.info.PID == pid)) {
        return read.info.Port;
      }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // Starts a cloud stand-in of this test's own with options and uses it (UseCloud); null, with
  // a failed assertion, when it cannot start. It replaces (and stops) the one started before,
  // and is stopped with this object.
  testing::peers::CloudStandIn* StartCloud(testing::peers::CloudOptions options = {}) {
    auto started = testing::peers::CloudStandIn::Start(std::move(options));
    EXPECT_TRUE(started) << started.error();
    if (!started) return nullptr;
    own_cloud_ = std::move(*started);
    UseCloud(*own_cloud_);
    return own_cloud_.get();
  }
  // The stand-in of StartCloud, or null.
  testing::peers::CloudStandIn* cloud() const { return own_cloud_.get(); }

  // From now on every child talks to cloud as its cloud account's servers, trusting its CA.
  void UseCloud(const testing::peers::CloudStandIn& cloud) {
    cloud_env_ = {{"TAMBLO_LOCAL_BACKEND_URL", cloud.core_url()},
                  {"TAMBLO_LOCAL_PLATFORM_URL", cloud.platform_url()},
                  {"TAMBLO_CLOUD_CA_FILE", cloud.ca_file()}};
  }

  // Signs the command line in as account, as a user does (`tamblo auth login`, the password on
  // standard input), and returns the CLI token it stored; empty after a failed test assertion.
  // The daemon must be running and signed in to the cloud of UseCloud.
  std::string SignIn(const testing::peers::CloudAccount& account) const {
    auto out = Tamblo({"auth", "login", "--email", account.email, "--password-stdin"}, {},
                      account.password + "\n");
    EXPECT_EQ(out.status.code, 0) << out.out << out.err;
    return StoredToken();
  }

  // SignIn with the demo account of the stand-in of StartCloud.
  std::string SignIn() const {
    EXPECT_NE(own_cloud_, nullptr) << "no cloud stand-in started";
    return own_cloud_ == nullptr ? "" : SignIn(own_cloud_->DemoAccount());
  }

  // StartCloud, then the daemon (into daemon) signed in with the demo account (SignIn); the
  // port of its API, or 0 with a failed assertion.
  int StartSignedIn(std::optional<platform::process::Child>& daemon, std::string& token) {
    if (StartCloud() == nullptr) return 0;
    auto child = StartDaemon();
    EXPECT_TRUE(child) << child.error();
    if (!child) return 0;
    daemon.emplace(std::move(*child));
    const int port = WaitForPort();
    EXPECT_NE(port, 0) << "the daemon recorded no port";
    if (port != 0) token = SignIn();
    return port;
  }

  // StartSignedIn, then `tamblo hub create --name "Home Hub"`; the port, or 0 with a failed
  // assertion.
  int StartSignedInWithHub(std::optional<platform::process::Child>& daemon, std::string& token) {
    const int port = StartSignedIn(daemon, token);
    if (port == 0) return 0;
    auto created = TambloWithToken({"hub", "create", "--name", "Home Hub"}, token);
    EXPECT_EQ(created.status.code, 0) << created.err;
    return created.status.code == 0 ? port : 0;
  }

  // Ends a daemon of StartDaemon, if any, and waits for it up to wait.
  static void StopDaemon(std::optional<platform::process::Child>& daemon,
                         Duration wait = std::chrono::seconds(15)) {
    if (!daemon) return;
    (void)daemon->Terminate();
    (void)daemon->WaitFor(wait);
  }

  // The CLI token in credentials.json, or empty (with a failed assertion).
  std::string StoredToken() const {
    auto stored =
        nlohmann::json::parse(testing::ReadFile(DataDir() + "/credentials.json"), nullptr, false);
    EXPECT_TRUE(stored.is_object() && stored.value("token", "").starts_with("zuvi_"))
        << "no CLI token stored";
    return stored.is_object() ? stored.value("token", "") : "";
  }

  // Runs `tamblo args...` to its end (60 s at most), with input on its standard input, and
  // returns what it printed and its exit.
  platform::process::Output Tamblo(std::vector<std::string> args, const Env& extra = {},
                                   std::string input = "") const {
    platform::process::Options options;
    options.argv = {executable_};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = ChildEnv(extra);
    options.input = std::move(input);
    options.stdout_mode = options.stderr_mode = platform::process::Stdio::kPipe;
    auto out = platform::process::Run(Context::Background(), options, std::chrono::seconds(60));
    EXPECT_TRUE(out) << out.error();
    return out ? *out : platform::process::Output{.status = {.code = -1}};
  }

  // Tamblo with the CLI token token, as a signed-in user runs it.
  platform::process::Output TambloWithToken(std::vector<std::string> args,
                                            const std::string& token) const {
    return Tamblo(std::move(args), {{"TAMBLO_TOKEN", token}});
  }

 private:
  testing::TempDir dir_;
  testing::peers::ClosedLoopbackPort closed_;
  std::string executable_ = TAMBLO_EXECUTABLE;
  Env cloud_env_;
  std::unique_ptr<testing::peers::CloudStandIn> own_cloud_;
};

}  // namespace tamblo::e2e
