// The daemon as users run it: the real executable with its own data folder, talked to over
// HTTP on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "hub_processes.h"
#include "platform/httpclient/client.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;

class DaemonTest : public ::testing::Test {
 protected:
  std::string DataDir() const { return hub_.DataDir(); }
  std::string LogFile() const { return hub_.LogFile(); }
  Result<platform::process::Child> StartDaemon(const e2e::Env& extra = {}) {
    return hub_.StartDaemon(extra);
  }
  int WaitForPort() { return hub_.WaitForPort(); }

  platform::http::Response Call(const std::string& method, int port, const std::string& path,
                                const std::string& token = "", const std::string& body = "") {
    return e2e::CallAPI(port, method, path, token, body);
  }


  void ExpectOrderlyEnd(platform::process::Child& child) {
    auto status = child.WaitFor(15s);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->has_value()) << "the daemon did not exit";
    EXPECT_EQ((*status)->code, 0) << (*status)->String();
    EXPECT_TRUE(lockfile::IsStale(DataDir()));
    auto read = lockfile::Read(DataDir());
    EXPECT_EQ(read.info.PID, 0);
    EXPECT_EQ(read.info.Port, 0);
    EXPECT_NE(testing::ReadFile(LogFile()).find("[INFO][main]: App shutdown complete"),
              std::string::npos);
  }

  e2e::HubProcesses hub_{"daemon_test"};
};

TEST_F(DaemonTest, ServesHealthGuardsShutdownAndQuitsInOrder) {
  ASSERT_NE(hub_.StartCloud(), nullptr);
  auto child = StartDaemon();
  ASSERT_TRUE(child) << child.error();
  int port = WaitForPort();
  ASSERT_NE(port, 0) << "no port in hubd.json";

  auto health = Call("GET", port, "/api/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos) << health.body;

  auto refused = Call("POST", port, "/api/v1/system/shutdown");
  EXPECT_EQ(refused.status, 401);

  // A second daemon on the same data folder is refused while the first runs.
  auto other = hub_.StartDaemon();
  ASSERT_TRUE(other) << other.error();
  auto other_status = other->WaitFor(15s);
  ASSERT_TRUE(other_status && other_status->has_value());
  EXPECT_EQ((*other_status)->code, 1);

  const std::string token = hub_.SignIn();
  auto accepted = Call("POST", port, "/api/v1/system/shutdown", token);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  ExpectOrderlyEnd(*child);
}

TEST_F(DaemonTest, ServesTheSignInRoutesWithTheirAttemptLimit) {
  ASSERT_NE(hub_.StartCloud(), nullptr);
  auto child = StartDaemon();
  ASSERT_TRUE(child) << child.error();
  int port = WaitForPort();
  ASSERT_NE(port, 0) << "no port in hubd.json";
  const std::string token = hub_.SignIn();

  // The hub's owner with a wrong password, five times.
  const std::string login = nlohmann::json{
      {"email", hub_.cloud()->DemoAccount().email},
      {"password",
       "not the password"}}.dump();
  for (int i = 0; i < 5; ++i) {
    auto refused = Call("POST", port, "/api/v1/auth/login", "", login);
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_EQ(refused.body, R"({"message":"invalid credentials","status":"error"})");
    EXPECT_EQ(refused.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  }
  auto locked = Call("POST", port, "/api/v1/auth/cli-token", "", login);
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_EQ(locked.Header("Retry-After"), "30");

  // Revoking needs no password: it is not limited.
  auto revoked = Call("DELETE", port, "/api/v1/auth/cli-token", token);
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.body, R"({"message":"token revoked","status":"success"})");
  EXPECT_EQ(Call("DELETE", port, "/api/v1/auth/cli-token", token).status, 401);

  ASSERT_TRUE(child->Terminate());
  ExpectOrderlyEnd(*child);
  EXPECT_NE(
      testing::ReadFile(LogFile()).find(
          "[WARN][auth_controller]: Too many failed attempts from 127.0.0.1: refused for 30s"),
      std::string::npos);
}

TEST_F(DaemonTest, StartsWithoutCloudClientsUntilASignInAndServesTheHousekeepingRoutes) {
  ASSERT_NE(hub_.StartCloud(), nullptr);
  auto child = StartDaemon();
  ASSERT_TRUE(child) << child.error();
  int port = WaitForPort();
  ASSERT_NE(port, 0) << "no port in hubd.json";
  auto log_has = [this](const std::string& line) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (testing::ReadFile(LogFile()).find(line) != std::string::npos) return true;
    }
    return false;
  };
  // A first start holds no cloud token: the streams are loaded, the cloud clients wait.
  EXPECT_TRUE(log_has("[INFO][app_start_service]: App started"));
  EXPECT_TRUE(
      log_has("[INFO][app_start_service]: No valid access token found, skipping "
              "WebSocket service startup"));

  const std::string token = hub_.SignIn();
  EXPECT_TRUE(log_has("[INFO][app_start_service]: Handling UserLoggedIn event"));
  EXPECT_TRUE(log_has("[INFO][app_start_service]: User logged in"));

  auto sync = Call("POST", port, "/api/v1/sync", token);
  EXPECT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.body, R"({"message":"Synchronization started successfully","status":"success"})");
  auto event = Call("POST", port, "/api/v1/analytics/events", token,
                    R"({"event":"cli_command","properties":{"command":"status"}})");
  EXPECT_EQ(event.status, 202) << event.body;
  auto refused =
      Call("POST", port, "/api/v1/analytics/events", token, R"({"event":"app_started"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"Bad Request","message":"unknown event \"app_started\""})");
  auto logs = Call("POST", port, "/api/v1/support/logs", token);
  EXPECT_EQ(logs.status, 200) << logs.body;
  EXPECT_NE(logs.body.find(R"("reference":"log-uploads/)"), std::string::npos) << logs.body;

  EXPECT_EQ(Call("POST", port, "/api/v1/system/shutdown", token).status, 200);
  ExpectOrderlyEnd(*child);
}

TEST_F(DaemonTest, TerminationSignalShutsDownInOrder) {
  auto child = StartDaemon();
  ASSERT_TRUE(child) << child.error();
  ASSERT_NE(WaitForPort(), 0);
  ASSERT_TRUE(child->Terminate());
  ExpectOrderlyEnd(*child);
}

// xdg-open replaced by a script that records what it was asked to open.
class DaemonBrowserTest : public DaemonTest {
 protected:
  void SetUp() override {
    std::string bin = hub_.Sub("bin");
    ASSERT_TRUE(fs::MakeDirs(bin, 0755));
    std::string script = bin + "/xdg-open";
    testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + Opened() + "\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    path_ = bin + ":" + (path == nullptr ? "/usr/bin:/bin" : path);
  }
  std::string Opened() const { return hub_.Sub("opened.txt"); }
  // A development build names the dashboard's dev server, which does not run here: once the
  // daemon has written ui-url.txt, the API server itself is put there as the dashboard.
  std::string PointDashboardAtAPI(int port, std::string_view trailer) {
    for (int i = 0; i < 200 && !std::filesystem::exists(hub_.Sub("data/ui-url.txt")); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    std::string url = "http://localhost:" + std::to_string(port);
    testing::WriteFile(hub_.Sub("data/ui-url.txt"), url + std::string(trailer));
    return url;
  }
  std::string WaitForOpened(size_t lines) {
    for (int i = 0; i < 200; ++i) {
      std::string text = fs::ReadFile(Opened()).value_or("");
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(50ms);
    }
    return fs::ReadFile(Opened()).value_or("");
  }
  std::string path_;
};

TEST_F(DaemonBrowserTest, OpensTheLoginPageOfItselfAndOfTheRunningInstance) {
  auto child = StartDaemon({{"PATH", path_}});
  ASSERT_TRUE(child) << child.error();
  platform::process::Child& daemon = *child;
  ASSERT_NE(WaitForPort(), 0);
  // The first daemon was started without --open-browser: nothing is opened.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fs::ReadFile(Opened()).value_or(""), "");
  std::string url = PointDashboardAtAPI(lockfile::Read(DataDir()).info.Port, "//\n");

  // A second start with --open-browser opens the running instance's login page and exits 0.
  auto out = hub_.Tamblo({"--env", "local", "--open-browser"}, {{"PATH", path_}});
  EXPECT_EQ(out.status.code, 0) << out.err;
  int pid = lockfile::Read(DataDir()).info.PID;
  EXPECT_NE(out.err.find("Already running (pid " + std::to_string(pid) + "). Opening " + url +
                         "/login in your browser..."),
            std::string::npos)
      << out.err;
  EXPECT_EQ(WaitForOpened(1), url + "/login\n");

  // With the service manager's unit named, a start only points at the running service.
  out = hub_.Tamblo({"--env", "local", "--open-browser"},
                    {{"PATH", path_}, {"TAMBLO_SERVICE_UNIT", "tamblo.service"}});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_NE(out.err.find("Tamblo Hub runs as the tamblo.service systemd service (pid " +
                         std::to_string(pid) + ")."),
            std::string::npos)
      << out.err;

  ASSERT_TRUE(daemon.Terminate());
  ExpectOrderlyEnd(daemon);
}

TEST_F(DaemonBrowserTest, OpenBrowserFlagOpensTheDashboardOnceTheServerAnswers) {
  auto daemon = hub_.StartDaemon({{"PATH", path_}}, {"--env", "local", "--open-browser"});
  ASSERT_TRUE(daemon) << daemon.error();
  int port = WaitForPort();
  ASSERT_NE(port, 0);
  std::string url = PointDashboardAtAPI(port, "/\n");
  EXPECT_EQ(WaitForOpened(1), url + "/login\n");
  EXPECT_NE(testing::ReadFile(hub_.CrashLog()).find("Opening " + url + "/login in your browser..."),
            std::string::npos);
  ASSERT_TRUE(daemon->Terminate());
  ExpectOrderlyEnd(*daemon);
}

// The first line of what the child writes on fd (without its line feed), read the way
// `head -n 1` reads it; empty when none arrives within a generous limit.
std::string ReadFirstLine(int fd) {
  std::string line;
  for (int waits = 0; waits < 300;) {
    pollfd p{.fd = fd, .events = POLLIN};
    if (::poll(&p, 1, 100) <= 0) {
      ++waits;
      continue;
    }
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return "";
}

// The reader of the pipe at fd goes away, as `head` does after its line: the pipe's read end is
// closed, and fd is left open on /dev/null for its owner to close.
void DropPipeReader(int fd) {
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(::dup3(null_fd, fd, O_CLOEXEC), fd);
  ::close(null_fd);
}

TEST_F(DaemonTest, KeepsRunningAndLoggingOnceTheReaderOfItsOutputIsGone) {
  platform::process::Options options;
  options.argv = {TAMBLO_EXECUTABLE, "--env", "local"};
  options.env = hub_.ChildEnv();
  options.stdout_mode = platform::process::Stdio::kPipe;
  auto child = platform::process::Start(options);
  ASSERT_TRUE(child) << child.error();
  int port = WaitForPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(ReadFirstLine(child->stdout_fd()), "Log file: " + LogFile());
  DropPipeReader(child->stdout_fd());

  // Each refused request is logged: on standard output, which now fails, and in app.log.
  constexpr int kRequests = 3;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(Call("POST", port, "/api/v1/system/shutdown").status, 401);
  }
  auto status = child->WaitFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(status) << status.error();
  ASSERT_FALSE(status->has_value()) << "the daemon ended: " << (*status)->String();
  const std::string log = testing::ReadFile(LogFile());
  const std::string_view refusal = "[WARN][auth_middleware]: Missing or malformed Authorization";
  int refusals = 0;
  for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, kRequests) << log;

  ASSERT_TRUE(child->Terminate());
  ExpectOrderlyEnd(*child);
}

// The crash path end to end, with a daemon built for tests that faults once it serves (the
// shipped executable has no such fault to take).
TEST_F(DaemonTest, AFaultWritesACrashReportAndExitsWithTwo) {
  platform::process::Options options;
  options.argv = {FAULTING_DAEMON, "test fault"};
  options.env = hub_.ChildEnv();
  auto child = platform::process::Start(options);
  ASSERT_TRUE(child) << child.error();
  auto status = child->WaitFor(15s);
  ASSERT_TRUE(status && status->has_value()) << "the daemon did not exit";
  EXPECT_EQ((*status)->code, 2) << (*status)->String();
  std::string crash = testing::ReadFile(hub_.CrashLog());
  EXPECT_NE(crash.find("=== CRASH REPORT ==="), std::string::npos) << crash;
  EXPECT_NE(crash.find("Panic: test fault"), std::string::npos) << crash;
  EXPECT_NE(crash.find("=== END CRASH REPORT ==="), std::string::npos) << crash;
  EXPECT_NE(crash.find("\npanic: test fault\n"), std::string::npos) << crash;
  // The crashed daemon's lock is gone with its process.
  EXPECT_TRUE(lockfile::IsStale(DataDir()));
}

// A fatal signal (a bad memory access, an abort, a stack overflow on the main thread or on a
// task's) leaves the crash report of a fault nothing caught, with the time of the crash and the
// stack of the thread that took it, and the process still ends by that signal.
TEST_F(DaemonTest, AFatalSignalWritesACrashReportAndEndsByTheSignal) {
  struct Case {
    std::string fault;
    int signal;
    std::string panic;   // the start of the panic value
    std::string thread;  // the name of the crashing thread
    std::string frame;   // a function on the crashing thread's stack
  };
  const std::vector<Case> cases = {
      {"segv", SIGSEGV, "signal SIGSEGV: segmentation violation at address 0x0 in thread ",
       "faulting_daemon", "WriteThroughNullPointer"},
      {"abort", SIGABRT, "signal SIGABRT: aborted in thread ", "faulting_daemon", "RunDaemon"},
      {"stack-overflow", SIGSEGV, "signal SIGSEGV: segmentation violation at address 0x",
       "faulting_daemon", "RecurseWithoutEnd"},
      {"task-stack-overflow", SIGSEGV, "signal SIGSEGV: segmentation violation at address 0x",
       "overflow", "RecurseWithoutEnd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const size_t before = testing::ReadFile(hub_.CrashLog()).size();
    const std::string started = text::FormatLocalMillis(std::chrono::system_clock::now());
    platform::process::Options options;
    options.argv = {FAULTING_DAEMON, c.fault};
    options.env = hub_.ChildEnv();
    auto child = platform::process::Start(options);
    ASSERT_TRUE(child) << child.error();
    auto status = child->WaitFor(60s);
    ASSERT_TRUE(status && status->has_value()) << "the daemon did not exit";
    EXPECT_EQ((*status)->signal, c.signal) << (*status)->String();
    const std::string ended = text::FormatLocalMillis(std::chrono::system_clock::now());

    const std::string crash = testing::ReadFile(hub_.CrashLog()).substr(before);
    const size_t block = crash.find("=== CRASH REPORT ===\nTime:  ");
    ASSERT_NE(block, std::string::npos) << crash;
    const std::string time = crash.substr(block + 28, started.size());
    EXPECT_GE(time, started);
    EXPECT_LE(time, ended);
    const size_t panic = crash.find("\nPanic: " + c.panic, block);
    ASSERT_NE(panic, std::string::npos) << crash;
    const size_t panic_end = crash.find('\n', panic + 1);
    EXPECT_TRUE(crash.substr(panic, panic_end - panic).ends_with(" (" + c.thread + ")"))
        << crash.substr(panic, panic_end - panic);
    const size_t stack = crash.find("\n\n--- stack trace of the crashing thread ---\n#0 ", panic);
    const size_t end = crash.find("\n=== END CRASH REPORT ===\n\n", panic);
    ASSERT_NE(stack, std::string::npos) << crash;
    ASSERT_NE(end, std::string::npos) << crash;
    EXPECT_NE(crash.substr(stack, end - stack).find(c.frame), std::string::npos) << crash;
    // The same line as after a fault nothing caught goes to standard error, crash.log as well.
    EXPECT_NE(crash.find("\npanic: " + c.panic, end), std::string::npos) << crash;
    EXPECT_TRUE(lockfile::IsStale(DataDir()));
  }
}

// The crash scan of the next start finds a fatal signal's report and the crash-report job
// uploads the logs with it to the cloud.
TEST_F(DaemonTest, AFatalSignalsReportIsFoundAtTheNextStartAndUploaded) {
  std::optional<platform::process::Child> daemon;
  std::string token;
  ASSERT_NE(hub_.StartSignedIn(daemon, token), 0);
  ASSERT_TRUE(daemon->Terminate());
  ExpectOrderlyEnd(*daemon);

  platform::process::Options options;
  options.argv = {FAULTING_DAEMON, "segv"};
  options.env = hub_.ChildEnv();
  auto crashed = platform::process::Start(options);
  ASSERT_TRUE(crashed) << crashed.error();
  auto status = crashed->WaitFor(60s);
  ASSERT_TRUE(status && status->has_value()) << "the daemon did not exit";
  ASSERT_EQ((*status)->signal, SIGSEGV) << (*status)->String();

  // Started again, the daemon runs the crash-report job at once instead of in five minutes.
  options.argv = {FAULTING_DAEMON, "upload-crash-report"};
  auto next = platform::process::Start(options);
  ASSERT_TRUE(next) << next.error();
  std::vector<testing::peers::LogUpload> uploads;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto got = hub_.cloud()->LogUploads();
        if (got) uploads = *got;
        return !uploads.empty();
      },
      60s))
      << testing::ReadFile(LogFile());
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(testing::ReadFile(LogFile()).find(
                "[INFO][log_report]: Previous run crashed; a crash report will be uploaded"),
            std::string::npos);
  auto bytes = hub_.cloud()->LogUploadBytes(uploads[0].key);
  ASSERT_TRUE(bytes) << bytes.error();
  const std::string zip = hub_.Sub("crash-report.zip");
  const std::string files = hub_.Sub("crash-report");
  testing::WriteFile(zip, *bytes);
  auto unpacked =
      platform::process::Run({"/usr/bin/python3", "-m", "zipfile", "-e", zip, files}, 60s);
  ASSERT_TRUE(unpacked && unpacked->status.code == 0)
      << (unpacked ? unpacked->err : unpacked.error().message());
  auto report = nlohmann::json::parse(testing::ReadFile(files + "/report.json"), nullptr, false);
  EXPECT_EQ(report.value("trigger", ""), "crash");
  EXPECT_NE(testing::ReadFile(files + "/logs/crash.log")
                .find("Panic: signal SIGSEGV: segmentation violation at address 0x0"),
            std::string::npos);
  // Uploaded, the report is no longer pending.
  const std::string state_file = hub_.Sub("xdg/TambloHub/logs/.crash-report-state.json");
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto state = nlohmann::json::parse(testing::ReadFile(state_file), nullptr, false);
        return state.is_object() && state.value("pending", true) == false;
      },
      20s))
      << testing::ReadFile(state_file);

  ASSERT_TRUE(next->Terminate());
  ExpectOrderlyEnd(*next);
}

// What once made the daemon fault on purpose is no switch of the shipped executable.
TEST_F(DaemonTest, TheEnvironmentCannotMakeTheShippedDaemonFault) {
  auto child = StartDaemon({{"TAMBLO_TEST_PANIC", "test fault"}});
  ASSERT_TRUE(child) << child.error();
  int port = WaitForPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(Call("GET", port, "/api/v1/health").status, 200);
  ASSERT_TRUE(child->Terminate());
  ExpectOrderlyEnd(*child);
  EXPECT_EQ(testing::ReadFile(hub_.CrashLog()).find("CRASH REPORT"), std::string::npos);
}

}  // namespace
}  // namespace tamblo
