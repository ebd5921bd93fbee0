// The daemon and the command line as child processes of an end-to-end test, each with the test's
// own folders, talking only to 127.0.0.1.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/database/database.h"
#include "hub/lockfile/lockfile.h"
#include "hub/repositories/cli_token_repository.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo::e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

class HubProcesses {
 public:
  explicit HubProcesses(std::string_view name) : dir_(name) {}

  std::string Sub(std::string_view path) const { return dir_.Sub(path); }
  std::string DataDir() const { return dir_.Sub("data"); }
  std::string LogFile() const { return dir_.Sub("xdg/TambloHub/logs/app.log"); }
  std::string CrashLog() const { return dir_.Sub("xdg/TambloHub/logs/crash.log"); }

  // What every child gets: the test's data, XDG and home folders, the API on a free port of
  // 127.0.0.1, a fixed token key, and none of the daemon-folder, service-unit or token variables
  // of the environment the test runs in; then extra.
  Env ChildEnv(const Env& extra = {}) const {
    Env env = {{"TAMBLO_DATA_DIR", DataDir()}, {"XDG_DATA_HOME", dir_.Sub("xdg")},
               {"HOME", dir_.Sub("home")},     {"TAMBLO_API_ADDRESSES", "127.0.0.1:0"},
               {"JWT_SECRET", "test-secret"},  {"TAMBLO_DAEMON_DIR", ""},
               {"TAMBLO_SERVICE_UNIT", ""},    {"TAMBLO_TOKEN", ""},
               {"WKX_HUB_TOKEN", ""}};
    for (const auto& [name, value] : extra) {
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
    options.argv = {TAMBLO_EXECUTABLE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = ChildEnv(extra);
    return platform::process::Start(options);
  }

  // The port the daemon recorded in its lock record once its API server has bound, or 0.
  int WaitForPort() const {
    using namespace std::chrono_literals;
    for (int i = 0; i < 200; ++i) {
      auto read = lockfile::Read(DataDir());
      if (read.ok() && read.info.Port != 0) return read.info.Port;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // Stores the digest of a CLI token, so that the daemon accepts the token.
  void StoreCliToken(const std::string& token) const {
    std::filesystem::create_directories(DataDir());
    auto db = database::InitDB(DataDir() + "/default.db");
    ASSERT_TRUE(db) << db.error();
    models::CliToken record;
    record.TokenHash = repositories::HashCliToken(token);
    record.Name = "e2e";
    ASSERT_TRUE(repositories::NewCliTokenRepository(*db)->Create(Context::Background(), record));
  }

  // Runs `tamblo args...` to its end (60 s at most) and returns what it printed and its exit.
  platform::process::Output Tamblo(std::vector<std::string> args, const Env& extra = {}) const {
    platform::process::Options options;
    options.argv = {TAMBLO_EXECUTABLE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = ChildEnv(extra);
    options.stdout_mode = options.stderr_mode = platform::process::Stdio::kPipe;
    auto out = platform::process::Run(Context::Background(), options, std::chrono::seconds(60));
    EXPECT_TRUE(out) << out.error();
    return out ? *out : platform::process::Output{.status = {.code = -1}};
  }

 private:
  testing::TempDir dir_;
};

}  // namespace tamblo::e2e
