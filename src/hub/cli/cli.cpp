#include "hub/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "hub/cli/version.h"

namespace tamblo::cli {

int Execute(int argc, char** argv) {
  CLI::App app{"Tamblo Hub: connects your IP cameras to your Tamblo cloud account", "tamblo"};
  app.fallthrough();
  bool show_version = false;
  bool json = false;
  app.add_flag("-v,--version", show_version, "Print version and build information and exit");
  app.add_flag("--json", json, "Output as JSON");
  std::string env, log_level, log_format = "text";
  bool proxyman = false, open_browser = false;
  app.add_option("--env", env, "Environment (dev or prod). Overrides the build-time default if set.");
  app.add_flag("--proxyman", proxyman, "Enable proxyman");
  app.add_option("--log-level", log_level,
                 "Minimum log level: debug, info, warning, error (default: info for release, "
                 "debug for debug builds)");
  app.add_option("--log-format", log_format, "Log output format: text or json");
  app.add_flag("--open-browser", open_browser,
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
  fmt::print("{}", RenderVersion(false));
  fmt::print("The daemon is not part of this build yet.\n");
  return 0;
}

}  // namespace tamblo::cli
