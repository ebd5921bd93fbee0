// The daemon run of the root command and of `serve`.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tamblo::app {

struct DaemonFlags {
  std::string env;
  bool proxyman = false;
  std::string log_level;
  std::string log_format = "text";
  bool open_browser = false;
};

// What a caller adds to the daemon's run; the shipped executable adds nothing.
struct DaemonHooks {
  // Called on the daemon's main thread once the API server has started, before the daemon waits
  // for its end. A fault it throws ends the process as any fault nothing caught does.
  std::function<void()> serving;
};

// Runs the daemon until it is told to quit (a signal or the local API's shutdown) and returns
// the process exit code. args are the launch arguments without the program name.
int RunDaemon(const DaemonFlags& flags, const std::vector<std::string>& args,
              const DaemonHooks& hooks = {});

}  // namespace tamblo::app
