// The daemon's run, as the root command and `serve` start it: the single-instance lock in the
// daemon folder, the crash log, the application, the local API server, the tray and the
// termination signals, until a signal, the tray's Quit or the API's shutdown ends it.
//
//   return app::RunDaemon(flags, launch_args);   // the process exit code
//
// RunDaemon takes over the process while it runs: it ignores SIGPIPE, sends standard error to
// crash.log, installs the handlers that write a crash report for a fault nothing caught and for
// a fatal signal (logger/crash.h), blocks SIGINT and SIGTERM in every thread it starts, so
// that only its signal watcher takes them, and limits the allocator to a few arenas. Call it
// once, from main's thread, before any other thread starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tamblo::app {

class App;

// The launch flags of the daemon (the command line binds them to --env, --proxyman, --log-level,
// --log-format and --open-browser); they go to config::Initialize, except open_browser.
struct DaemonFlags {
  std::string env;                  // the environment; empty: the build's default
  bool proxyman = false;            // cloud HTTP through the debugging proxy on 127.0.0.1:9090
  std::string log_level;            // the least level logged; empty: the build mode's default
  std::string log_format = "text";  // "text" or "json"
  bool open_browser = false;        // open the dashboard's login page once the server answers
};

// What a caller adds to the daemon's run; the shipped executable adds nothing.
struct DaemonHooks {
  // Called on the daemon's main thread with the application once the API server has started,
  // before the daemon waits for its end. A fault it throws or takes ends the process as any
  // fault nothing caught does.
  std::function<void(App&)> serving;
};

// Runs the daemon until it is told to quit (a signal or the local API's shutdown) and returns
// the process exit code. args are the launch arguments without the program name.
int RunDaemon(const DaemonFlags& flags, const std::vector<std::string>& args,
              const DaemonHooks& hooks = {});

}  // namespace tamblo::app
