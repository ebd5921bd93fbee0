/*
 * Builds the whole command tree for one command line, runs it and hands back the exit code.
 * Registration binds options to the shared values behind Flags(), parsing fills them, and the
 * handlers read them when they run. The root command and `serve` go through one handler, so both
 * end in the same daemon run. Handlers refer back to the tree, which lives on the stack of Execute
 * and so has to outlast the run.
 */
#include "hub/cli/cli.h"

#include <cstdio>
#include <string>
#include <vector>

#include "hub/app/daemon.h"
#include "hub/cli/auth_commands.h"
#include "hub/cli/cameras.h"
#include "hub/cli/command.h"
#include "hub/cli/completion.h"
#include "hub/cli/hub_commands.h"
#include "hub/cli/lifecycle.h"
#include "hub/cli/logs_commands.h"
#include "hub/cli/motion_commands.h"
#include "hub/cli/processing_commands.h"
#include "hub/cli/recordings_commands.h"
#include "hub/cli/settings_commands.h"
#include "hub/cli/update_commands.h"
#include "hub/cli/version.h"
#include "hub/cli/workflow_commands.h"

namespace tamblo::cli {
namespace {

// The run of the root command and of `serve`: the version shortcut of the root's --version,
// else the daemon, whose exit code is the process's.
Status RunRoot(const CommandTree& tree) {
  if (Flags().version) {
    GlobalOptions opts = GlobalOpts();
    if (auto s = RunVersion(stdout, opts.output); !s) return s.error();
    return OkStatus();
  }
  // A nonzero code is wrapped by SilentExit so that it travels back as a Status: a daemon result
  // of 3 becomes SilentExit(3), while 0 falls through to success.
  if (int code = app::RunDaemon(Flags().daemon, tree.RawArgs()); code != 0) {
    return SilentExit(code);
  }
  return OkStatus();
}

void RegisterServe(CommandTree& tree) {
  CLI::App& serve = tree.Add(
      tree.Root(),
      {.name = "serve",
       .short_text = "Start the hub daemon (same as running `tamblo` with no subcommand)",
       .long_text = "Runs the hub daemon in the foreground. Identical to invoking `tamblo` with no "
                    "subcommand, which is how the OS service managers launch it.",
       .example = "  tamblo serve\n  tamblo serve --log-level debug --open-browser",
       .args = NoArgs(),
       .run = [&tree](CLI::App&, const std::vector<std::string>&) { return RunRoot(tree); }});
  // Fills the same struct as the root's daemon flags, so RunRoot reads one place whichever of the
  // two commands was used.
  AddDaemonFlags(serve, Flags().daemon);
}

void RegisterVersion(CommandTree& tree) {
  tree.Add(tree.Root(), {.name = "version",
                         .short_text = "Print version and build information",
                         .run = [](CLI::App&, const std::vector<std::string>&) -> Status {
                           // Read inside the handler, because at registration the command line has
                           // not been parsed yet.
                           GlobalOptions opts = GlobalOpts();
                           if (auto s = RunVersion(stdout, opts.output); !s) {
                             return s.error();
                           }
                           return OkStatus();
                         }});
}

}  // namespace

int Execute(int argc, char** argv) {
  // The handler captures the tree while it is still being constructed; that works because the
  // reference is followed when the command runs, not here.
  CommandTree tree(
      {.short_text = "Tamblo Hub - Video Recording Hub",
       .long_text = "Tamblo Hub manages IP cameras, RTSP streams, and video recording devices.",
       .run = [&tree](CLI::App&, const std::vector<std::string>&) { return RunRoot(tree); }});
  CLI::App& root = tree.Root();
  root.add_flag("-v,--version", Flags().version, "Print version and build information and exit");
  AddDaemonFlags(root, Flags().daemon);
  RegisterServe(tree);
  RegisterVersion(tree);
  RegisterLifecycleCommands(tree);
  RegisterResetCommand(tree);
  RegisterAuthCommand(tree);
  RegisterCamerasCommand(tree);
  RegisterHubCommand(tree);
  RegisterLogsCommand(tree);
  RegisterMotionCommand(tree);
  RegisterWorkflowCommand(tree);
  RegisterRecordingsCommand(tree);
  RegisterUpdateCommand(tree);
  RegisterProcessingCommand(tree);
  RegisterSettingsCommand(tree);
  RegisterSyncCommand(tree);
  RegisterHelpAndCompletion(tree);
  // The program name in argv[0] stays in the vector as its first element.
  return tree.Execute(std::vector<std::string>(argv, argv + argc));
}

}  // namespace tamblo::cli
