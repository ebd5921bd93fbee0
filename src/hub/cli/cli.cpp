#include "hub/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "hub/cli/daemon.h"
#include "hub/cli/version.h"

namespace tamblo::cli {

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
  app.add_subcommand("serve", "Run the hub daemon (the same as running tamblo without a command)");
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
