/*
 * Carries out the daemon commands as handlers that the command tree calls once the flags are
 * parsed into g_flags. A handler finds the daemon through its lock record, does its work and
 * returns a Status, which also decides the exit code. `restart` reads the launch arguments, then
 * either hands over to systemctl or runs the steps of `stop` and starts this executable again.
 * `reset` works by process ID instead of the API and touches the database only after the process
 * is gone. The process helpers at the end build on ProcessAlive, which does not count a zombie as
 * running.
 */
#include "hub/cli/lifecycle.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/cli/client/files.h"
#include "hub/cli/client/path.h"
#include "hub/cli/helpers.h"
#include "hub/lockfile/lockfile.h"
#include "platform/process/process.h"

namespace tamblo::cli {
namespace {

using Clock = std::chrono::steady_clock;

// The flags of the lifecycle commands, bound once for the process. The stop flags are shared
// with `restart`, which forces --wait on and keeps the default limit.
struct LifecycleFlags {
  bool status_verbose = false;
  bool stop_wait = false;
  std::string stop_timeout = "30s";
  bool restart_wait = false;
};
// The command-line options are bound to the members of this object, so it has to outlive the
// command tree and is reset by assignment, which keeps the addresses valid.
LifecycleFlags g_flags;

// An unset variable and an empty one both give "", which callers take as "not run by systemd".
std::string ServiceUnit() {
  const char* unit = std::getenv("TAMBLO_SERVICE_UNIT");
  return unit != nullptr ? unit : "";
}

// The default runner of systemctl: an argument vector, both output streams kept.
std::pair<std::string, Status> RunSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = platform::process::Run(argv, std::chrono::minutes(2));
  // Two failures are told apart: a run that could not be carried out has no text, while a non-zero
  // exit keeps its text so that SystemdRestartWith can quote it.
  if (!out) return {"", out.error()};
  std::string combined = out->out + out->err;
  if (!out->status.Success()) return {combined, errors::New(out->status.String())};
  return {combined, OkStatus()};
}

// Success means that the process was started, not that the daemon is ready; WaitForHealthyDaemon
// finds that out. args go without the program name, which is put in front here.
Status StartSelf(const std::vector<std::string>& args) {
  std::error_code ec;
  // The link names the running executable whatever argv[0] or PATH say.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return errors::Errorf("find own executable: {}", ec.message());
  platform::process::Options options;
  options.argv = {exe.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // The daemon outlives this command and must not keep its terminal or pipes open: a caller
  // reading such a pipe would never see its end.
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::process::Stdio::kNull;
  TAMBLO_ASSIGN_OR_RETURN(platform::process::Child child, platform::process::Start(options));
  child.Detach();
  return OkStatus();
}

// The %v of a reply value: a text as it is, nothing as "<nil>", anything else as JSON.
std::string ValueText(const json::Value& obj, const char* key) {
  // The check for the key comes first because reading an absent key from a const object is
  // undefined.
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "<nil>";
  const json::Value& v = obj[key];
  if (v.is_string()) return v.get<std::string>();
  return json::Marshal(v);
}

// A fractional uptime is cut to whole seconds, so 12.9 prints as 12; an integer is printed as it
// is.
std::string UptimeText(const json::Value& health) {
  if (!health.contains("uptimeSeconds")) return "<nil>";
  const json::Value& v = health["uptimeSeconds"];
  if (v.is_number_float()) return fmt::format("{}", static_cast<int64_t>(v.get<double>()));
  return ValueText(health, "uptimeSeconds");
}

// Called only after the lock record was read and the daemon answered, which is why lockFile is
// "ok" without a further look. A refused profile request becomes text in the report and does not
// make `status` fail.
json::Value RunDiagnostics(const client::Client& c) {
  json::Value diagnostics = {{"lockFile", "ok"}};
  Status s = c.Do("GET", client::APIPath({"users", "profile"}));
  diagnostics["auth"] = s ? std::string("ok") : "failed: " + s.error().message();
  return diagnostics;
}

Status RunStatus(CLI::App&, const std::vector<std::string>&) {
  GlobalOptions opts = GlobalOpts();
  auto files = utils::NewFileManager();
  auto dir = lockfile::DaemonDir(*files);
  if (!dir) return dir.error();

  // The report starts as "not running" and changes only when the record is readable, the lock is
  // held, a client can be built and the health route answers. A failure at any of these steps ends
  // in exit code 3, not in an error message.
  json::Value report = {{"running", false}, {"cliVersion", std::string(buildinfo::kVersion)}};
  lockfile::ReadResult record = lockfile::Read(*dir);
  json::Value health;
  // Both checks are needed: a readable record may have been left by a daemon that has ended, and
  // only the held lock shows that one is there.
  if (record.ok() && !lockfile::IsStale(*dir)) {
    auto c = NewClient(*files, client::LoadToken(*files), opts);
    if (c && c->Do("GET", client::APIPath({"health"}), nullptr, &health)) {
      report["running"] = true;
      report["pid"] = record.info.PID;
      report["port"] = record.info.Port;
      report["daemonVersion"] = health.contains("version") ? health["version"] : json::Value();
      report["uptimeSeconds"] =
          health.contains("uptimeSeconds") ? health["uptimeSeconds"] : json::Value();
      // Any difference in the text counts, newer or older: 0.9.0 against 0.9.1 gives "daemon 0.9.0
      // != cli 0.9.1". A reply without a version gives no warning.
      if (health.contains("version") && health["version"].is_string() &&
          health["version"].get<std::string>() != buildinfo::kVersion) {
        report["versionSkew"] =
            fmt::format("daemon {} != cli {} — restart pending update?",
                        health["version"].get<std::string>(), buildinfo::kVersion);
      }
      if (g_flags.status_verbose) report["diagnostics"] = RunDiagnostics(*c);
    }
  }
  const bool running = report["running"].get<bool>();
  if (opts.output == "json") {
    if (auto s = client::RenderJSON(stdout, client::SortKeys(report)); !s) {
      return s.error();
    }
  } else if (running) {
    fmt::print("Running (pid {}, port {}, version {}, up {}s)\n", record.info.PID, record.info.Port,
               ValueText(health, "version"), UptimeText(health));
    if (report.contains("versionSkew")) {
      fmt::print("Warning: {}\n", report["versionSkew"].get<std::string>());
    }
  } else {
    fmt::print("Not running\n");
  }
  std::fflush(stdout);
  // Not running is the answer, printed above; the exit code says it once more.
  if (!running) return SilentExit(3);
  return OkStatus();
}

// The stop command's steps.
Status Stop(const GlobalOptions& opts) {
  auto files = utils::NewFileManager();
  TAMBLO_ASSIGN_OR_RETURN(client::Client c, NewClient(*files, client::LoadToken(*files), opts));
  TAMBLO_RETURN_IF_ERROR(c.Do("POST", client::APIPath({"system", "shutdown"})));
  // The reply only confirms the request. That the daemon has ended is read from its lock, which is
  // free from then on.
  if (g_flags.stop_wait) {
    TAMBLO_ASSIGN_OR_RETURN(auto dir, lockfile::DaemonDir(*files));
    // The option's validator has already refused text that does not parse, and RunRestart writes a
    // formatted duration, so the default is only a fallback.
    Duration limit = text::ParseDuration(g_flags.stop_timeout).value_or(kStopWaitDefault);
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && !lockfile::IsStale(dir)) {
      std::this_thread::sleep_for(kStopPollInterval);
    }
    // Looks once more after the loop, so a lock released during the last pause still counts as a
    // clean stop.
    if (!lockfile::IsStale(dir)) {
      return errors::Errorf("daemon did not exit within {}", text::FormatDuration(limit));
    }
  }
  if (!opts.quiet) {
    // Messages go to standard error, which leaves standard output empty for scripts.
    fmt::print(stderr, "Shutdown requested.\n");
    if (std::string unit = ServiceUnit(); !unit.empty()) {
      fmt::print(stderr, "Stopped. Start it again with: sudo systemctl start {}\n", unit);
    }
  }
  return OkStatus();
}

Status RunStop(CLI::App&, const std::vector<std::string>&) { return Stop(GlobalOpts()); }

Status RunRestart(CLI::App&, const std::vector<std::string>&) {
  GlobalOptions opts = GlobalOpts();
  auto files = utils::NewFileManager();
  std::vector<std::string> args;
  if (auto dir = lockfile::DaemonDir(*files)) {
    // Read before the stop, while the daemon's record is there. Without a readable record the new
    // process starts with no arguments.
    if (auto record = lockfile::Read(*dir); record.ok()) args = RestartArgs(record.info.Args);
  }

  auto [handled, err] = SystemdRestart();
  // err is a Status and tests true when all went well. Lack of root gives exit code 2, since the
  // user can run the command again with sudo; a failed systemctl is returned as it is.
  if (!err) {
    if (err.error().SameAs(ErrSystemdNeedsRoot)) return ExitError(err.error(), 2);
    return err.error();
  }
  if (!handled) {
    // The wait is forced because the new daemon needs the lock that the old one holds until it
    // exits. Overwriting the shared flags is harmless to later runs: the OnExecute hook restores
    // the defaults.
    g_flags.stop_wait = true;
    g_flags.stop_timeout = text::FormatDuration(kStopWaitDefault);
    // A failed stop ends the restart here, so no second daemon is started beside a running one.
    TAMBLO_RETURN_IF_ERROR(Stop(opts));
    if (auto s = Lifecycle().start_daemon(args); !s) return s.error();
  }

  if (g_flags.restart_wait) {
    if (!WaitForHealthyDaemon(opts)) {
      return errors::Errorf("daemon did not become healthy within {}",
                            text::FormatDuration(kRestartHealthLimit));
    }
    if (!opts.quiet) fmt::print(stderr, "Daemon is healthy.\n");
  }
  return OkStatus();
}

}  // namespace

bool WaitForHealthyDaemon(const GlobalOptions& opts, std::string_view version) {
  auto files = utils::NewFileManager();
  const auto deadline = Clock::now() + kRestartHealthLimit;
  for (;;) {
    // A new client for each attempt picks up the port the new daemon has recorded since. Until
    // there is one, failing to build the client counts as a failed attempt. The health route is
    // asked without a token.
    auto c = NewClient(*files, nullptr, opts);
    json::Value health;
    if (c && c->Do("GET", client::APIPath({"health"}), nullptr, &health) &&
        (version.empty() || Str(health, "version") == version)) {
      return true;
    }
    // Gives up when the next attempt would fall on or after the deadline. With 30 s and a pause of
    // 500 ms, the last pause starts before 29.5 s, so the answer can come slightly early.
    if (Clock::now() + kRestartHealthRetry >= deadline) return false;
    std::this_thread::sleep_for(kRestartHealthRetry);
  }
}

namespace {

Status RunReset(CLI::App&, const std::vector<std::string>&) {
  GlobalOptions opts = GlobalOpts();
  auto files = utils::NewFileManager();
  // For a service nothing is stopped or deleted, even with --yes; the user gets the commands to
  // run, and exit code 2.
  if (std::string unit = ServiceUnit(); !unit.empty()) {
    auto dir = lockfile::DaemonDir(*files);
    if (!dir) return dir.error();
    std::string db = (std::filesystem::path(*dir) / "default.db").string();
    return ExitError(
        errors::Errorf("tamblo-hub runs as the {} systemd service; reset it manually:\n"
                       "  sudo systemctl stop {}\n  sudo rm {}\n"
                       "  sudo systemctl start {}",
                       unit, unit, db, unit),
        2);
  }
  // Nothing brings the data back: only an explicit yes goes on.
  TAMBLO_RETURN_IF_ERROR(Confirm(opts, "This stops the hub and DELETES the database. Continue?",
                                 /*empty_is_yes=*/false));

  // Looked up after the confirmation, because the daemon may have started or ended while the
  // question stood open.
  pid_t pid = RunningDaemonPID();
  if (pid > 0) {
    if (!opts.quiet) fmt::print(stderr, "Stopping running Tamblo Hub instance (pid {})...\n", pid);
    // The database must not go while the process lives: it would keep writing to the deleted file
    // through its open handle.
    if (!StopDaemon(pid)) {
      return errors::Errorf("Tamblo Hub (pid {}) did not exit, so the database was left in place",
                            pid);
    }
    if (!opts.quiet) fmt::print(stderr, "Stopped running Tamblo Hub instance.\n");
  }

  auto db_path = files->GetDatabasePath();
  if (!db_path) {
    return errors::Errorf("failed to determine database path: {}", db_path.error());
  }
  // The write-ahead log and shared-memory index go first: left beside a new database, the old
  // log would be taken for the new database's own.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    // An absent file is no error, so a reset can be repeated. A failure here returns before the
    // database itself is touched.
    if (auto removed = fs::RemoveIfExists(*db_path + suffix); !removed) {
      return errors::Errorf("failed to delete database: {}", removed.error());
    }
  }
  auto removed = fs::RemoveIfExists(*db_path);
  if (!removed) {
    return errors::Errorf("failed to delete database: {}", removed.error());
  }

  // A pid above 0 at this point means that StopDaemon has succeeded, otherwise the function would
  // have returned.
  json::Value result = {
      {"daemonStopped", pid > 0}, {"databaseDeleted", *removed}, {"databasePath", *db_path}};
  return RenderResult(opts, result, [&] {
    if (*removed) {
      fmt::print("Database deleted: {}\n", *db_path);
    } else {
      fmt::print("Database already removed.\n");
    }
    fmt::print("Reset complete. Tamblo Hub has been reset to a clean state.\n");
  });
}

}  // namespace

// Built on the first call and kept until the process ends. Callers get a reference, so a replaced
// member takes effect for the next command.
LifecycleSystem& Lifecycle() {
  static LifecycleSystem system{
      .systemctl = RunSystemctl, .euid = [] { return ::geteuid(); }, .start_daemon = StartSelf};
  return system;
}

std::pair<bool, Status> SystemdRestartWith(
    std::string_view unit, uid_t euid,
    const std::function<std::pair<std::string, Status>(const std::vector<std::string>&)>& run) {
  // The unit is checked before the user ID, so an installation without systemd is never asked for
  // root.
  if (unit.empty()) return {false, OkStatus()};
  if (euid != 0) return {true, ErrSystemdNeedsRoot};
  auto [output, status] = run({"restart", std::string(unit)});
  if (!status) {
    return {true, errors::Errorf("systemctl restart {} failed: {}: {}", unit, status.error(),
                                 text::TrimSpace(output))};
  }
  return {true, OkStatus()};
}

std::pair<bool, Status> SystemdRestart() {
  LifecycleSystem& sys = Lifecycle();
  return SystemdRestartWith(ServiceUnit(), sys.euid(), sys.systemctl);
}

pid_t RunningDaemonPID() {
  auto files = utils::NewFileManager();
  auto dir = lockfile::DaemonDir(*files);
  // The lock comes before the record: once the daemon has ended, the recorded ID may belong to an
  // unrelated process, which must not be signalled.
  if (!dir || lockfile::IsStale(*dir)) return 0;
  lockfile::ReadResult record = lockfile::Read(*dir);
  if (!record.ok() || record.info.PID == ::getpid()) return 0;
  return record.info.PID;
}

bool ProcessAlive(pid_t pid) {
  // Zero and negative values address process groups in kill(), not a single process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means that the process exists
  // but belongs to another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; it only waits for its parent to collect its status.
  auto stat = fs::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;  // no procfs: it exists
  // The state letter follows the command name, which stands in parentheses and may contain some
  // itself, so the last one counts. In "42 (a) b) Z 1" it is at index 8, and index 10 holds the Z
  // of a zombie.
  size_t close = stat->rfind(')');
  return !(close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z');
}

void StopProcess(pid_t pid) {
  if (pid <= 0 || !ProcessAlive(pid)) return;
  // ESRCH means that the process ended after the check above, so nothing is left to kill.
  if (::kill(pid, SIGINT) != 0 && errno != ESRCH) (void)::kill(pid, SIGKILL);
}

// An empty list counts as gone at the first look. A limit of zero returns false without looking.
bool WaitForProcessExit(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    bool any = false;
    for (pid_t pid : pids) any = any || ProcessAlive(pid);
    if (!any) return true;
    std::this_thread::sleep_for(kProcessPollInterval);
  }
  return false;
}

bool StopDaemon(pid_t pid) {
  StopProcess(pid);
  if (WaitForProcessExit({pid}, kResetStopWait)) return true;
  // Checked again, since the process may have ended during the last pause of the wait. With both
  // waits used up, the call takes about seven seconds.
  if (ProcessAlive(pid)) (void)::kill(pid, SIGKILL);
  return WaitForProcessExit({pid}, kResetKillWait);
}

void RegisterLifecycleCommands(CommandTree& tree) {
  tree.OnExecute([] { g_flags = LifecycleFlags{}; });
  CLI::App& status = tree.Add(
      tree.Root(),
      {.name = "status", .short_text = "Show whether the hub daemon is running", .run = RunStatus});
  status.add_flag("--verbose", g_flags.status_verbose, "Run extended diagnostics");

  CLI::App& stop =
      tree.Add(tree.Root(),
               {.name = "stop", .short_text = "Gracefully stop the hub daemon", .run = RunStop});
  stop.add_flag("--wait", g_flags.stop_wait, "Block until the daemon has exited");
  // The default text is what the help shows; the value in force is the one in LifecycleFlags, so
  // the two have to be changed together. The validator runs during parsing and turns a bad
  // duration into a usage error before the daemon is asked to stop.
  stop.add_option("--timeout", g_flags.stop_timeout, "Max time to wait with --wait")
      ->default_str("30s")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            auto d = text::ParseDuration(value);
            return d ? std::string() : d.error().message();
          },
          "DURATION"));

  CLI::App& restart = tree.Add(
      tree.Root(), {.name = "restart", .short_text = "Restart the hub daemon", .run = RunRestart});
  // Bound to a flag of its own: this one waits for the new daemon to answer, while stop_wait waits
  // for the old one to exit.
  restart.add_flag("--wait", g_flags.restart_wait, "Block until the daemon is healthy again");
}

void RegisterResetCommand(CommandTree& tree) {
  tree.Add(tree.Root(), {.name = "reset",
                         .short_text = "Stop the hub and reset all data (deletes the database)",
                         .run = RunReset});
}

}  // namespace tamblo::cli
