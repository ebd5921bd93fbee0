// The daemon run of the root command and of `serve`.
#pragma once

#include <string>
#include <vector>

namespace tamblo::cli {

struct DaemonFlags {
  std::string env;
  bool proxyman = false;
  std::string log_level;
  std::string log_format = "text";
  bool open_browser = false;
};

// Runs the daemon until it is told to quit (a signal or the local API's shutdown) and returns
// the process exit code. args are the launch arguments without the program name.
int RunDaemon(const DaemonFlags& flags, const std::vector<std::string>& args);

}  // namespace tamblo::cli
