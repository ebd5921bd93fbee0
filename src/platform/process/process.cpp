/*
 * Starts child processes with posix_spawn, waits for them, signals them, and can capture their
 * output under a time limit. Start turns the options into spawn actions and hands back a Child
 * that owns the process ID and our pipe ends. Reaping and signalling through a Child both happen
 * under one mutex in its shared state, so a signal cannot reach a process ID the kernel has
 * already given away. Run is built on top: it starts the child, feeds its input, polls both output
 * pipes together with an eventfd that the context triggers, then waits for the exit or kills.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace tamblo::platform::process {

// Start fills in the process ID and descriptors before a Child exists to share them. The mutex
// does not cover the descriptors, so CloseStdin must not race with another use of stdin_fd.
struct Child::State {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  ContextCallback on_done;  // kill on context end (StartWithContext only)

  std::mutex mu;  // guards the members below
  bool reaped = false;
  bool detached = false;
  // Meaningful only once reaped is true; later waits return this stored copy.
  ExitStatus status;
};

namespace {

// Resetting the variable to -1 makes a second call harmless, so an early CloseStdin and the
// destructor can both close the same stream.
void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string ErrnoText(int code) { return std::strerror(code); }

// Exit code 3 gives code 3 and signal 0; death by SIGKILL gives code -1 and signal 9.
ExitStatus FromWaitStatus(int st) {
  ExitStatus out;
  if (WIFEXITED(st)) {
    out.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    out.code = -1;
    out.signal = WTERMSIG(st);
  }
  return out;
}

// Our environment with the overrides set on top.
std::vector<std::string> BuildEnv(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without "=" is compared whole, because find returns npos and substr then takes
    // everything.
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden =
        std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
    if (!overridden) out.emplace_back(entry);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The result points into strings, which must stay alive and unchanged until the spawn call
// returns. The extra slot holds the null pointer that ends argv and envp.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The pipes and spawn attributes of one start; everything is released on destruction.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};  // [stream][0 read, 1 write]

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (auto& p : pipes) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  }
};

// Sets up child descriptor target (0, 1 or 2) as mode says; returns an errno or 0.
int SetupStream(SpawnSetup& s, int target, Stdio mode) {
  switch (mode) {
    case Stdio::kInherit:
      return 0;
    case Stdio::kNull:
      return posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::kPipe: {
      int* p = s.pipes[target];
      // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile.
      // The dup2 action gives the child a copy that survives exec.
      if (::pipe2(p, O_CLOEXEC) != 0) return errno;
      // The child reads from its stdin pipe but writes to the other two, so it takes the read end
      // for target 0 and the write end for 1 and 2.
      int child_end = target == 0 ? p[0] : p[1];
      return posix_spawn_file_actions_adddup2(&s.actions, child_end, target);
    }
  }
  return EINVAL;
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  // Signal 9 is described as "Killed", which ends up as "signal: killed"; numbers without a
  // description give null and are printed as such.
  const char* descr = ::sigdescr_np(signal);
  if (descr == nullptr) return fmt::format("signal: signal {}", signal);
  std::string name = descr;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + name;
}

Result<std::string> LookPath(const std::string& name) {
  // A name with a slash is returned without looking at the file; a missing one shows up only when
  // posix_spawn fails.
  if (name.find('/') != std::string::npos) return name;
  const char* env_path = std::getenv("PATH");
  std::string_view path = env_path != nullptr ? env_path : "/bin:/usr/bin";
  if (!name.empty()) {
    for (;;) {
      size_t colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      // An empty PATH element means the current directory: "/usr/bin::/bin" tries "/usr/bin", "."
      // and "/bin" in that order.
      std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
      struct stat st {};
      // Directories usually carry execute permission too, so access alone would accept a folder
      // with the right name.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return errors::Errorf("{}: {} in $PATH", text::Quote(name), ErrNotFound);
}

Result<Child> Start(Options options) {
  if (options.argv.empty()) return errors::New("start: empty argument vector");
  const std::string quoted = text::Quote(options.argv[0]);
  auto program = LookPath(options.argv[0]);
  if (!program) return errors::Wrap(program.error(), "start");

  SpawnSetup setup;
  int rc = 0;
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  // The child performs the actions in the order they are added. Closing everything from 3 up
  // therefore has to come last, after the dup2 actions have used the pipe descriptors.
  for (int fd = 0; fd < 3 && rc == 0; ++fd) rc = SetupStream(setup, fd, modes[fd]);
  if (rc == 0 && !options.dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.dir.c_str());
  }
  // Whatever a library of ours opened without close-on-exec stays out of the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    // posix_spawn ignores the mask and the default set unless these flags are set.
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return errors::New(fmt::format("start {}: {}", quoted, ErrnoText(rc)));

  std::vector<std::string> argv_strings = options.argv;
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<std::string> env_strings = BuildEnv(options.env);
  std::vector<char*> envp = CStrings(env_strings);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc == ENOENT) return errors::Errorf("start {}: {}", quoted, ErrNotFound);
  if (rc != 0) return errors::New(fmt::format("start {}: {}", quoted, ErrnoText(rc)));

  auto state = std::make_shared<Child::State>();
  state->pid = pid;
  // Keep our ends; the child's ends are closed with the setup.
  state->stdin_fd = std::exchange(setup.pipes[0][1], -1);
  state->stdout_fd = std::exchange(setup.pipes[1][0], -1);
  state->stderr_fd = std::exchange(setup.pipes[2][0], -1);
  return Child(std::move(state));
}

Result<Child> StartWithContext(const Context& ctx, Options options) {
  if (ctx.Done()) return ctx.Err().error();
  TAMBLO_ASSIGN_OR_RETURN(Child child, Start(std::move(options)));
  // The state holds the callback, so a strong pointer captured in it would form a cycle and the
  // state would never be freed.
  std::weak_ptr<Child::State> weak = child.state_;
  child.state_->on_done = ctx.OnDone([weak] {
    if (auto state = weak.lock()) {
      // Holding the lock across both the check and the kill stops WaitFor from reaping the process
      // in between.
      std::lock_guard lock(state->mu);
      if (!state->reaped && !state->detached) ::kill(state->pid, SIGKILL);
    }
  });
  return child;
}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old process moves into a local whose destructor kills and reaps it on leaving this
    // block, so assignment can block briefly. Without the self check, assigning a Child to itself
    // would kill its own process.
    Child dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  // A moved-from Child has no state and nothing to release.
  if (!state_) return;
  // The callback locks mu itself, so it is dropped before mu is taken here.
  state_->on_done.Reset();
  bool own;
  {
    // The lock covers only this decision, since Kill and Wait take the same non-recursive mutex
    // themselves.
    std::lock_guard lock(state_->mu);
    own = !state_->reaped && !state_->detached;
  }
  if (own) {
    (void)Kill();
    (void)Wait();
  }
  CloseFd(state_->stdin_fd);
  CloseFd(state_->stdout_fd);
  CloseFd(state_->stderr_fd);
}

pid_t Child::pid() const { return state_->pid; }
int Child::stdin_fd() const { return state_->stdin_fd; }
int Child::stdout_fd() const { return state_->stdout_fd; }
int Child::stderr_fd() const { return state_->stderr_fd; }
void Child::CloseStdin() { CloseFd(state_->stdin_fd); }

bool Child::Exited() const {
  std::lock_guard lock(state_->mu);
  return state_->reaped;
}

Result<ExitStatus> Child::Wait() {
  for (;;) {
    auto waited = WaitFor(Duration::max());
    if (!waited) return waited.error();
    if (*waited) return **waited;
  }
}

Result<std::optional<ExitStatus>> Child::WaitFor(Duration timeout) {
  State& s = *state_;
  const bool forever = timeout == Duration::max();
  // Adding Duration::max() to the current time would overflow, so an unlimited wait gets the
  // largest time point instead. A zero timeout checks once and returns nullopt if the process
  // still runs.
  const auto deadline = forever ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + timeout;
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.reaped) return std::optional<ExitStatus>(s.status);
      if (s.detached) return errors::New(fmt::format("wait {}: process was detached", s.pid));
    }
    // Look without reaping, so that the process ID stays ours (and signals stay safe) until
    // the reaping below, which happens under the lock.
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (forever ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, flags) != 0) {
      if (errno == EINTR) continue;
      // Saved first, because later calls may overwrite errno.
      int code = errno;
      std::lock_guard lock(s.mu);
      if (s.reaped) return std::optional<ExitStatus>(s.status);  // another waiter was first
      return errors::New(fmt::format("wait {}: {}", s.pid, ErrnoText(code)));
    }
    // With WNOHANG, waitid also succeeds when nothing has ended yet, and leaves si_pid at 0.
    if (info.si_pid != 0) {
      std::lock_guard lock(s.mu);
      // Another waiter may have reaped the process between waitid and this lock; its stored status
      // is then returned. Otherwise waitpid finds the process already ended and does not block
      // while mu is held.
      if (!s.reaped) {
        int st = 0;
        pid_t rc;
        do {
          rc = ::waitpid(s.pid, &st, 0);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return errors::New(fmt::format("wait {}: {}", s.pid, ErrnoText(errno)));
        s.status = FromWaitStatus(st);
        s.reaped = true;
      }
      return std::optional<ExitStatus>(s.status);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    // The cast truncates, so 0.4 ms left would become a sleep of 0 and a busy loop; the extra
    // millisecond rounds it up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                std::chrono::milliseconds(1);
    std::this_thread::sleep_for(std::min(delay, left));
    // Sleeps grow 1, 2, 4, 8 and then stay at 10 ms, so short-lived children are noticed quickly
    // and long ones cost little.
    delay = std::min(delay * 2, std::chrono::milliseconds(10));
  }
}

Status Child::Signal(int signo) {
  std::lock_guard lock(state_->mu);
  // Success here can also mean that no signal was sent.
  if (state_->reaped || state_->detached) return OkStatus();
  if (::kill(state_->pid, signo) != 0) {
    return errors::New(fmt::format("kill {}: {}", state_->pid, ErrnoText(errno)));
  }
  return OkStatus();
}

Status Child::Kill() { return Signal(SIGKILL); }
Status Child::Terminate() { return Signal(SIGTERM); }

void Child::Detach() {
  state_->on_done.Reset();
  std::lock_guard lock(state_->mu);
  // From here on WaitFor fails instead of waiting, but the pipe descriptors are still closed with
  // this object.
  state_->detached = true;
}

namespace {

// Appends what is readable on fd to out; sets fd to -1 (it stays open: the Child owns it) at
// end of file or on a read error.
void Drain(int& fd, std::string& out) {
  char buf[16384];
  ssize_t n;
  do {
    // Reads once per call: the pipe is blocking, so a second read without a new poll could hang.
    // Output beyond 16384 bytes is picked up in the next poll round.
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    out.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EAGAIN) {
    fd = -1;
  }
}

// Writes data to fd, a pipe, as far as the reader takes it. A reader that has gone (EPIPE) ends
// the write quietly: SIGPIPE is held off for this thread while writing, and one it raised is
// taken back before the mask is restored.
void WriteIgnoringClosedPipe(int fd, std::string_view data) {
  sigset_t pipe_only;
  sigset_t old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool raised = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      raised = errno == EPIPE;
      break;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // If the caller already had SIGPIPE blocked, a pending one may be theirs and is left alone.
  if (raised && !sigismember(&old, SIGPIPE)) {
    // A zero timeout only collects a signal that is already pending. If SIGPIPE is ignored there
    // is none, and the call returns at once.
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

Result<Output> Run(const std::vector<std::string>& argv, Duration timeout) {
  Options options;
  options.argv = argv;
  return Run(Context::Background(), std::move(options), timeout);
}

Result<Output> Run(const Context& ctx, Options options, Duration timeout) {
  // A zero or negative timeout means no limit of our own; only ctx can then end the run early.
  auto [run_ctx, cancel] = timeout > Duration::zero() ? ctx.WithTimeout(timeout) : ctx.WithCancel();
  struct CancelOnExit {
    CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};

  // Taken now because options is moved into Start further down.
  const std::string quoted = options.argv.empty() ? "" : text::Quote(options.argv[0]);
  // Why the run was cut short: the caller's context, else our time limit.
  auto ended_error = [&]() -> Error {
    if (ctx.Done()) return errors::Errorf("run {}: {}", quoted, ctx.Err().error());
    return errors::Errorf("run {}: {} after {}", quoted, ErrTimeout, text::FormatDuration(timeout));
  };
  if (run_ctx.Done()) return ended_error();

  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  const std::string input = std::move(options.input);
  if (!input.empty()) options.stdin_mode = Stdio::kPipe;
  TAMBLO_ASSIGN_OR_RETURN(Child child, Start(std::move(options)));
  if (!input.empty()) WriteIgnoringClosedPipe(child.stdin_fd(), input);
  child.CloseStdin();

  // Wakes the poll below when the context ends.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return errors::New(fmt::format("run {}: eventfd: {}", quoted, ErrnoText(errno)));
  // Declared before on_done and so destroyed after it, which keeps the descriptor open for as long
  // as the callback is registered.
  struct CloseWake {
    int& fd;
    ~CloseWake() { CloseFd(fd); }
  } close_wake{wake};
  ContextCallback on_done = run_ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  });

  Output out;
  // Local copies: Drain sets them to -1 at end of file, while the Child keeps and later closes the
  // real descriptors.
  int out_fd = child.stdout_fd();
  int err_fd = child.stderr_fd();
  bool ended = false;
  while ((out_fd >= 0 || err_fd >= 0) && !ended) {
    // Rebuilt each round because poll skips negative descriptors, which drops a finished stream
    // from the set.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(fds, 3, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errors::New(fmt::format("run {}: poll: {}", quoted, ErrnoText(errno)));
    }
    // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read must
    // still happen to see end of file.
    if (out_fd >= 0 && fds[0].revents != 0) Drain(out_fd, out.out);
    if (err_fd >= 0 && fds[1].revents != 0) Drain(err_fd, out.err);
    if (fds[2].revents != 0) ended = true;
  }

  // Both pipes are closed, or time is up; the child may still run either way.
  for (;;) {
    // The child is checked before the context, so one that has already ended wins over a limit
    // that passed at the same moment. A child that closed its outputs but runs on is checked about
    // every 10 ms.
    TAMBLO_ASSIGN_OR_RETURN(auto status, child.WaitFor(std::chrono::milliseconds(10)));
    if (status) {
      // A child that ended by itself keeps its result even when something it left behind
      // held the pipes open until the limit.
      out.status = *status;
      return out;
    }
    if (run_ctx.Done()) break;
  }
  (void)child.Kill();
  (void)child.Wait();
  // Output captured so far is discarded when the run is cut short.
  return ended_error();
}

bool IsProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the target; EPERM means the process exists but we
  // may not signal it.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Status KillPid(pid_t pid) {
  // kill treats 0 as our own process group and -1 as every process we may signal, so such values
  // must not get through.
  if (pid <= 0) return errors::New(fmt::format("kill {}: invalid process ID", pid));
  // A process that does not exist is an error here, unlike in Child::Signal, which reports success
  // once its child was reaped.
  if (::kill(pid, SIGKILL) != 0) {
    return errors::New(fmt::format("kill {}: {}", pid, ErrnoText(errno)));
  }
  return OkStatus();
}

}  // namespace tamblo::platform::process
