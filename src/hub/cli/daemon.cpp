/*
 * Runs the daemon process from start to exit. The order of the start matters: instance lock, crash
 * log and terminate handler, configuration, logging, signal mask, database, API server, signal
 * watcher and last the tray, whose Run call lasts until something quits it. A termination signal
 * and the server's quit callback both end in tray.Quit(), and the second callback given to Run
 * then stops the watcher and the server and gives up the lock.
 */
#include "hub/cli/daemon.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "base/context.h"
#include "base/task.h"
#include "hub/api/server.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/config/config.h"
#include "hub/database/database.h"
#include "hub/lockfile/lockfile.h"
#include "hub/logger/crash.h"
#include "hub/logger/logger.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/cli_token_repository.h"
#include "hub/utils/file_manager.h"
#include "hub/utils/host.h"
#include "platform/tray/tray.h"

namespace tamblo::cli {

namespace {

// Set by RunDaemon before the terminate handler is installed; a global because such a handler
// takes no arguments. While it is empty no crash report is written.
std::string g_crash_dir;

// The last resort for a fault nothing caught: a crash report in crash.log, the fault on standard
// error (which is crash.log as well), and exit code 2.
[[noreturn]] void OnTerminate() {
  std::string what = "unknown fault";
  // current_exception is null when terminate was called with no exception in flight. That case,
  // and a thrown value not derived from std::exception, both keep "unknown fault".
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  if (!g_crash_dir.empty()) {
    auto out = logger::NewCrashLogWriter(g_crash_dir);
    logger::WriteCrashReport(*out, what);
    (void)out->Close();
  }
  fmt::print(stderr, "panic: {}\n", what);
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, which might fault again in this state. It need not
  // flush stdio either, hence the fflush before it.
  std::_Exit(2);
}

Result<std::string> DaemonDir(const utils::FileManager& files) {
  if (const char* dir = std::getenv("TAMBLO_DAEMON_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir);
  }
  return files.GetBasePath(utils::kPathTypeData);
}

void InitLog(const DaemonFlags& flags, const utils::FileManager& files) {
  logger::LogOptions options;
  options.Console = true;
  options.File = true;
  options.Level = buildinfo::IsRelease() ? logger::kInfo : logger::kDebug;
  if (!flags.log_level.empty()) options.Level = logger::ParseLevel(flags.log_level);
  options.JSON = flags.log_format == "json";
  auto dir = files.GetLogPath();
  if (!dir) {
    logger::Warning("app", "Failed to get log directory: {}", dir.error());
    return;
  }
  options.Dir = *dir;
  (void)logger::Initialize(options);
}

}  // namespace

int RunDaemon(const DaemonFlags& flags, const std::vector<std::string>& args) {
  std::shared_ptr<const utils::FileManager> files = utils::NewFileManager();
  auto daemon_dir = DaemonDir(*files);
  if (!daemon_dir) {
    fmt::print(stderr, "Error: {}\n", daemon_dir.error());
    return 1;
  }

  // Taken before the crash log, configuration and database are touched, so a second instance
  // leaves them alone and its error still reaches the caller's own standard error.
  auto acquired = lockfile::Acquire(*daemon_dir, buildinfo::kVersion);
  if (!acquired) {
    if (errors::As<lockfile::AlreadyRunningError>(acquired.error()) != nullptr) {
      fmt::print(stderr, "Error: {}\nRun 'tamblo status' to see the running instance.\n",
                 acquired.error());
    } else {
      fmt::print(stderr, "Error: failed to acquire instance lock: {}\n", acquired.error());
    }
    return 1;
  }
  std::unique_ptr<lockfile::Lock> lock = std::move(*acquired);
  if (auto s = lock->SetArgs(args); !s) {
    fmt::print(stderr, "Warning: failed to record launch args in lock file: {}\n", s.error());
  }

  if (auto crash = files->GetCrashLogPath(); crash) {
    g_crash_dir = std::filesystem::path(*crash).parent_path().string();
    if (auto redirected = utils::RedirectStderrToFile(*crash); !redirected) {
      fmt::print(stderr, "Warning: failed to redirect standard error to {}: {}\n", *crash,
                 redirected.error());
    }
  }
  std::set_terminate(OnTerminate);

  if (auto s = config::Initialize(flags.env, flags.proxyman, flags.log_level, flags.log_format);
      !s) {
    fmt::print(stderr, "Error: {}\n", s.error());
    (void)lock->Release();
    return 1;
  }
  InitLog(flags, *files);

  // Termination signals are taken by the watcher task only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads started from here on inherit this mask, so it must be set before the server and the
  // watcher start. Without it SIGTERM would end the process by its default action and skip the
  // shutdown below. A signal that comes before the watcher runs stays pending until its first
  // wait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto db = database::InitDB(*files);
  if (!db) {
    fmt::print(stderr, "Error: database.InitDB failed: {}\n", db.error());
    (void)lock->Release();
    return 1;
  }

  // Declared before the server and so destroyed after it, because deps.quit holds a reference to
  // it. The lock, passed as a bare pointer, outlives the server in the same way.
  platform::tray::Tray tray;
  api::ServerDeps deps;
  deps.cli_tokens = repositories::NewCliTokenRepository(*db);
  deps.auths = repositories::NewAuthRepository(*db);
  deps.files = files;
  deps.lock = lock.get();
  deps.quit = [&tray] { tray.Quit(); };
  // TAMBLO_API_ADDRESSES ("host:port,host:port") replaces the bind list, for tests and for
  // machines where the default ports are taken.
  if (const char* list = std::getenv("TAMBLO_API_ADDRESSES"); list != nullptr && *list != '\0') {
    std::string_view rest(list);
    // With "a:1,,b:2" the loop takes "a:1", skips the empty piece and takes "b:2". When no comma
    // is left, substr(0, npos) yields the whole rest and the loop ends.
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view one = rest.substr(0, comma);
      if (!one.empty()) deps.bind_addresses.emplace_back(one);
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
  }
  std::unique_ptr<api::Server> server = api::NewServer(std::move(deps));
  if (auto s = server->Start(); !s) {
    logger::Error("api_server", "API server failed: {}", s.error());
  }

  // A fault on purpose, so that tests can see the crash path end to end.
  if (const char* panic = std::getenv("TAMBLO_TEST_PANIC"); panic != nullptr && *panic != '\0') {
    throw std::runtime_error(panic);
  }

  Task signal_watch = Task::Start("signals", Context::Background(), [&](const Context& ctx) {
    // Each wait lasts at most 200 ms, so a stop request is noticed within about that time. On a
    // timeout sigtimedwait returns -1, which matches neither signal.
    timespec tick{0, 200 * 1000 * 1000};
    while (!ctx.Done()) {
      int sig = sigtimedwait(&signals, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) {
        logger::Info("main", "Received signal {}, shutting down", sig == SIGINT ? "interrupt"
                                                                                 : "terminated");
        tray.Quit();
        return;
      }
    }
  });

  tray.Run([] { logger::Info("tray", "Tray ready"); },
           [&] {
             // The lock goes last: if it were released before the server is stopped, a new
             // instance could start while this one still serves.
             signal_watch.Stop();
             server->Stop();
             if (auto s = lock->Release(); !s) {
               logger::Warning("main", "Failed to release instance lock: {}", s.error());
             }
             logger::Info("main", "App shutdown complete");
           });
  return 0;
}

}  // namespace tamblo::cli
