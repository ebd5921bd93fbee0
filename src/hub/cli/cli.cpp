#include "hub/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hub/buildinfo/buildinfo.h"
#include "hub/cli/version.h"
#include "hub/config/config.h"
#include "hub/lockfile/lockfile.h"
#include "hub/logger/logger.h"
#include "hub/utils/file_manager.h"

namespace tamblo::cli {

namespace {

struct DaemonFlags {
  std::string env;
  bool proxyman = false;
  std::string log_level;
  std::string log_format = "text";
  bool open_browser = false;
};

// The daemon's start-up as far as this build has it: the instance lock, the configuration and
// the log. It reports what it set up and exits; the services come with later builds.
int RunDaemon(const DaemonFlags& flags, const std::vector<std::string>& args) {
  auto files = utils::NewFileManager();
  const char* daemon_dir_env = std::getenv("TAMBLO_DAEMON_DIR");
  std::string daemon_dir;
  if (daemon_dir_env != nullptr && *daemon_dir_env != '\0') {
    daemon_dir = daemon_dir_env;
  } else {
    auto data = files->GetBasePath(utils::kPathTypeData);
    if (!data) {
      fmt::print(stderr, "Error: {}\n", data.error());
      return 1;
    }
    daemon_dir = *data;
  }

  auto lock = lockfile::Acquire(daemon_dir, buildinfo::kVersion);
  if (!lock) {
    if (errors::As<lockfile::AlreadyRunningError>(lock.error()) != nullptr) {
      fmt::print(stderr, "Error: {}\nRun 'tamblo status' to see the running instance.\n",
                 lock.error());
    } else {
      fmt::print(stderr, "Error: failed to acquire instance lock: {}\n", lock.error());
    }
    return 1;
  }
  if (auto s = (*lock)->SetArgs(args); !s) {
    fmt::print(stderr, "Warning: failed to record launch args in lock file: {}\n", s.error());
  }

  if (auto s = config::Initialize(flags.env, flags.proxyman, flags.log_level, flags.log_format);
      !s) {
    fmt::print(stderr, "Error: {}\n", s.error());
    (void)(*lock)->Release();
    return 1;
  }

  logger::LogOptions options;
  options.Console = true;
  options.File = true;
  options.Level = buildinfo::IsRelease() ? logger::kInfo : logger::kDebug;
  if (!flags.log_level.empty()) options.Level = logger::ParseLevel(flags.log_level);
  options.JSON = flags.log_format == "json";
  if (auto dir = files->GetLogPath(); !dir) {
    logger::Warning("app", "Failed to get log directory: {}", dir.error());
  } else {
    options.Dir = *dir;
    (void)logger::Initialize(options);
  }
  logger::Info("main", "Instance lock held in {}", daemon_dir);
  logger::Warning("main", "The hub's services are not part of this build yet; exiting");
  if (auto s = (*lock)->Release(); !s) {
    logger::Warning("main", "Failed to release the instance lock: {}", s.error());
  }
  return 0;
}

}  // namespace

int Execute(int argc, char** argv) {
  CLI::App app{"Tamblo Hub: connects your IP cameras to your Tamblo cloud account", "tamblo"};
  app.fallthrough();
  bool show_version = false;
  bool json = false;
  DaemonFlags flags;
  app.add_flag("-v,--version", show_version, "Print version and build information and exit");
  app.add_flag("--json", json, "Output as JSON");
  app.add_option("--env", flags.env,
                 "Environment (dev or prod). Overrides the build-time default if set.");
  app.add_flag("--proxyman", flags.proxyman, "Enable proxyman");
  app.add_option("--log-level", flags.log_level,
                 "Minimum log level: debug, info, warning, error (default: info for release, "
                 "debug for debug builds)");
  app.add_option("--log-format", flags.log_format, "Log output format: text or json");
  app.add_flag("--open-browser", flags.open_browser,
               "Open the UI login page in a browser once the server is ready");
  auto* version = app.add_subcommand("version", "Print version and build information");
  version->allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (show_version || version->parsed()) {
    fmt::print("{}", RenderVersion(json));
    return 0;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return RunDaemon(flags, args);
}

}  // namespace tamblo::cli
