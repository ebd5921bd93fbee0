/*
 * Runs real programs through the process API and checks what comes back: exit codes, signals,
 * captured output, time limits, cancellation, inherited state and ownership of the child. One-shot
 * cases go through Run, which returns the status and both outputs together; cases about a living
 * child use Start or StartWithContext and then drive the returned handle. Shell snippets wrapped
 * by Sh give children with exact behaviour. Several tests compare wall-clock time with bounds far
 * below the child's 30 second sleep, so a child that was not killed shows up as a failure.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/testing.h"

namespace tamblo::platform::process {
namespace {

using std::chrono::milliseconds;
using tamblo::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// The script is one argument to -c, so `$$` in it is the pid of the direct child and a `kill`
// there ends the process whose status is reported.
std::vector<std::string> Sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Returns once every writer has closed its end of the pipe, so a child that itself waits for end
// of input must have its stdin closed first. A read error also ends the loop and yields the bytes
// gathered so far.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ProcessTest, RunReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> argv;
    // Code first, then signal: a child that exited has signal 0, and one ended by a signal has
    // code -1.
    ExitStatus want;
    std::string text;
  };
  const Case cases[] = {
      {{"true"}, {0, 0}, "exit status 0"},
      {{"false"}, {1, 0}, "exit status 1"},
      {Sh("exit 7"), {7, 0}, "exit status 7"},
      {Sh("kill -TERM $$"), {-1, SIGTERM}, "signal: terminated"},
      {Sh("kill -KILL $$"), {-1, SIGKILL}, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto out = process::Run(c.argv, std::chrono::seconds(10));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, c.want);
    EXPECT_EQ(out->status.String(), c.text);
    EXPECT_EQ(out->status.Success(), c.want.code == 0 && c.want.signal == 0);
  }
}

TEST(ProcessTest, RunCapturesBothStreamsBeyondPipeBuffers) {
  // Each stream is larger than a pipe buffer, so reading them one after the other would hang.
  auto out = process::Run(
      Sh("head -c 300000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2;"
         "echo done"),
      std::chrono::seconds(10));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.Success());
  // The script fills stdout, then stderr, then writes to stdout again. The final "done" shows that
  // stdout was still being read after the burst on stderr.
  EXPECT_EQ(out->out, std::string(300000, 'o') + "done\n");
  EXPECT_EQ(out->err, std::string(200000, 'e'));
}

TEST(ProcessTest, RunFeedsInputAndSurvivesAChildThatDoesNotReadIt) {
  process::Options reads;
  reads.argv = Sh("read -r line; echo \"got $line\"");
  // The shell's `read` takes one line, so the second stays unread when the child exits. Run must
  // still report success.
  reads.input = "secret line\nnot read\n";
  auto out = process::Run(Context::Background(), reads, std::chrono::seconds(10));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "got secret line\n");

  // The child is gone before the input is written: no SIGPIPE ends this process.
  process::Options gone;
  gone.argv = {"/bin/true"};
  // More than a Linux pipe holds by default (65536 bytes), so the input cannot disappear into the
  // buffer and the writer has to meet the closed read end.
  gone.input = std::string(200000, 'x');
  out = process::Run(Context::Background(), gone, std::chrono::seconds(10));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.Success());
}

TEST(ProcessTest, RunKillsChildAtTimeLimit) {
  auto start = Clock::now();
  auto out = process::Run({"sleep", "30"}, milliseconds(100));
  // The clock starts before Run, so the measured time contains the whole limit and a slow machine
  // cannot break the lower bound, only the upper one.
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrTimeout));
  EXPECT_EQ(out.error().message(), "run \"sleep\": process timed out after 100ms");
  EXPECT_GE(elapsed, milliseconds(100));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// The child exits at once but leaves a process behind that holds the output pipes open.
TEST(ProcessTest, RunKeepsResultOfChildThatEndedWhenPipesOutliveIt) {
  // The shell prints the pid of the background sleep and ends, while sleep keeps the inherited
  // stdout and stderr. End of file therefore does not come within 300 ms, and Run must return the
  // status and the output read so far instead of ErrTimeout.
  auto out = process::Run(Sh("sleep 30 & echo $!"), milliseconds(300));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.Success());
  pid_t leftover = std::atoi(out->out.c_str());
  // atoi gives 0 for text without a number, so this stops the test before a meaningless pid is
  // used.
  ASSERT_GT(leftover, 0) << out->out;
  EXPECT_TRUE(IsProcessAlive(leftover));
  // Ends the background sleep, which would otherwise outlast the test by up to 30 seconds.
  EXPECT_TRUE(KillPid(leftover));
}

TEST(ProcessTest, ContextEndKillsChild) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Options opts;
  opts.argv = {"sleep", "30"};
  auto child = StartWithContext(ctx, opts);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->Exited());

  auto start = Clock::now();
  // The init-capture gives the thread its own copy of the cancel function; before C++20 a
  // structured binding cannot be captured by its plain name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  auto status = child->Wait();
  // Joined before any ASSERT: a failing one returns from the test, and destroying a joinable
  // std::thread terminates the program.
  canceller.join();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  // An ended context starts nothing.
  auto late = StartWithContext(ctx, opts);
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), errors::Canceled));

  // Run bound to a context that ends reports the context's error, not a timeout.
  auto [ctx2, cancel2] = Context::Background().WithCancel();
  std::thread canceller2([cancel2 = cancel2] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel2();
  });
  Options sleeper;
  sleeper.argv = {"sleep", "30"};
  // The limit is far beyond the 50 ms until cancel2 runs, so only the context can be what ends
  // this run early.
  auto out = process::Run(ctx2, sleeper, std::chrono::seconds(30));
  canceller2.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), errors::Canceled)) << out.error();
  EXPECT_FALSE(errors::Is(out.error(), ErrTimeout));
}

TEST(ProcessTest, PipesWorkingDirAndEnvironment) {
  Options opts;
  opts.argv = {"cat"};
  opts.stdin_mode = Stdio::kPipe;
  opts.stdout_mode = Stdio::kPipe;
  auto cat = Start(opts);
  ASSERT_TRUE(cat) << cat.error();
  // stderr_mode was left at its default, so there is no pipe to hand out and the descriptor is -1.
  EXPECT_EQ(cat->stderr_fd(), -1);
  ASSERT_EQ(::write(cat->stdin_fd(), "hello\n", 6), 6);
  // cat ends only at end of input. Without this close, cat would wait for more input while
  // ReadToEnd waits for cat.
  cat->CloseStdin();
  EXPECT_EQ(ReadToEnd(cat->stdout_fd()), "hello\n");
  EXPECT_EQ(cat->Wait()->code, 0);

  ScopedEnv kept("PROCESS_TEST_KEPT", "kept");
  ScopedEnv replaced("PROCESS_TEST_REPLACED", "old");
  Options sh;
  sh.argv = Sh("pwd; echo \"$PROCESS_TEST_KEPT $PROCESS_TEST_REPLACED $PROCESS_TEST_NEW\"");
  sh.dir = "/usr/bin";
  // These entries are laid over the inherited environment rather than replacing it: KEPT comes
  // through, REPLACED changes from "old" to "new", and NEW is added.
  sh.env = {{"PROCESS_TEST_REPLACED", "new"}, {"PROCESS_TEST_NEW", "added"}};
  auto out = process::Run(Context::Background(), sh, std::chrono::seconds(10));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "/usr/bin\nkept new added\n");

  // A directory that cannot be entered must fail Start itself, not show up later as a child with a
  // nonzero exit code.
  sh.dir = "/no/such/dir";
  EXPECT_FALSE(Start(sh));
}

TEST(ProcessTest, StartFailures) {
  struct Case {
    std::vector<std::string> argv;
    bool not_found;
    std::string text;
  };
  const Case cases[] = {
      {{"no-such-program-4711"},
       true,
       "start: \"no-such-program-4711\": executable file not found in $PATH"},
      {{"/no/such/program"}, true, "start \"/no/such/program\": executable file not found"},
      {{}, false, "start: empty argument vector"},
  };
  for (const Case& c : cases) {
    // Traced by text because argv is empty in the last case, where back() would be undefined.
    SCOPED_TRACE(c.text);
    Options opts;
    opts.argv = c.argv;
    auto child = Start(opts);
    ASSERT_FALSE(child);
    EXPECT_EQ(errors::Is(child.error(), ErrNotFound), c.not_found);
    EXPECT_EQ(child.error().message(), c.text);
  }
  auto run = process::Run({"no-such-program-4711"}, std::chrono::seconds(1));
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), ErrNotFound));
}

TEST(ProcessTest, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  // Deliberately without close-on-exec, and above the descriptor the shell's glob itself uses.
  int null_fd = ::open("/dev/null", O_RDONLY);
  // F_DUPFD returns the lowest free descriptor from 50 upwards, and the copy has close-on-exec
  // cleared.
  int leaked = ::fcntl(null_fd, F_DUPFD, 50);
  ::close(null_fd);
  ASSERT_GE(leaked, 50);
  auto out = process::Run(Sh("for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done"),
                          std::chrono::seconds(10));
  ::close(leaked);
  ASSERT_TRUE(out) << out.error();
  EXPECT_THAT(out->out, HasSubstr("0\n1\n2\n"));
  // The newlines on both sides make this a match of the whole number, so 50 is not found inside
  // 150.
  EXPECT_THAT(out->out, Not(HasSubstr("\n" + std::to_string(leaked) + "\n")));

  // A signal we ignore or block must not stay ignored in the child.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child has to
  // reset it explicitly.
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // The mask belongs to the calling thread; a forked child inherits it and exec keeps it.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto intr = process::Run(Sh("kill -INT $$; echo survived"), std::chrono::seconds(10));
  auto usr1 = process::Run(Sh("kill -USR1 $$; echo survived"), std::chrono::seconds(10));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old, nullptr);
  // Checked only after mask and disposition are restored, so a failure here does not leave them
  // changed for later tests. If the signal had no effect, the output printed on failure contains
  // "survived".
  ASSERT_TRUE(intr);
  EXPECT_EQ(intr->status.signal, SIGINT) << intr->out;
  ASSERT_TRUE(usr1);
  EXPECT_EQ(usr1->status.signal, SIGUSR1) << usr1->out;
}

TEST(ProcessTest, WaitForTerminateAndRepeatedCalls) {
  Options opts;
  opts.argv = {"sleep", "30"};
  auto child = Start(opts);
  ASSERT_TRUE(child) << child.error();
  auto start = Clock::now();
  // The result has two levels: the outer one tells whether waiting failed, the inner one is empty
  // when the time ran out with the child still running.
  auto waited = child->WaitFor(milliseconds(50));
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->has_value());
  EXPECT_GE(Clock::now() - start, milliseconds(50));
  EXPECT_TRUE(IsProcessAlive(child->pid()));

  ASSERT_TRUE(child->Terminate());
  auto first = child->Wait();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->signal, SIGTERM);
  EXPECT_TRUE(child->Exited());
  // The child can be reaped only once, so later waits must answer from the remembered status.
  EXPECT_EQ(child->Wait().value(), *first);
  EXPECT_EQ(child->WaitFor(milliseconds(0)).value(), *first);
  EXPECT_TRUE(child->Kill()) << "signalling a reaped child does nothing";
}

TEST(ProcessTest, ConcurrentWaitersAllSeeTheEnd) {
  Options opts;
  opts.argv = Sh("sleep 0.2; exit 3");
  auto child = Start(opts);
  ASSERT_TRUE(child);
  ExitStatus seen[4];
  std::vector<std::thread> waiters;
  for (auto& s : seen) {
    // Each thread writes only its own slot. The fallback code -2 cannot equal the expected 3, so a
    // failed Wait is visible.
    waiters.emplace_back([&child, &s] { s = child->Wait().value_or(ExitStatus{-2, 0}); });
  }
  for (auto& t : waiters) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, (ExitStatus{3, 0}));
}

TEST(ProcessTest, DestroyingChildKillsItUnlessDetached) {
  Options opts;
  opts.argv = {"sleep", "30"};
  pid_t owned;
  {
    auto child = Start(opts);
    ASSERT_TRUE(child);
    owned = child->pid();
  }
  EXPECT_FALSE(IsProcessAlive(owned)) << "killed and reaped";

  pid_t detached;
  {
    auto child = Start(opts);
    ASSERT_TRUE(child);
    detached = child->pid();
    child->Detach();
    EXPECT_FALSE(child->Wait());
  }
  EXPECT_TRUE(IsProcessAlive(detached));
  EXPECT_TRUE(KillPid(detached));
  // Detach does not change parenthood: the process is still a child of this one and must be reaped
  // here. Getting its pid back also shows that nothing else reaped it.
  EXPECT_EQ(::waitpid(detached, nullptr, 0), detached);
}

TEST(ProcessTest, PidHelpersRefuseNonPositiveIds) {
  EXPECT_TRUE(IsProcessAlive(::getpid()));
  // To kill(2), 0 means the caller's process group and -1 every process it may signal, so passing
  // these on would hit the test runner itself.
  for (pid_t pid : {0, -1}) {
    EXPECT_FALSE(IsProcessAlive(pid));
    EXPECT_FALSE(KillPid(pid));
  }
  Options opts;
  opts.argv = {"true"};
  auto child = Start(opts);
  ASSERT_TRUE(child);
  pid_t gone = child->pid();
  // Wait reaps the child, after which its pid names no process. KillPid then reports false,
  // whereas Kill on the handle of an ended child succeeds.
  ASSERT_TRUE(child->Wait());
  EXPECT_FALSE(IsProcessAlive(gone));
  EXPECT_FALSE(KillPid(gone));
}

}  // namespace
}  // namespace tamblo::platform::process
