/*
 * Tests the tool lookup with real files and the descriptor changes with real redirection.
 * Redirecting standard error happens in the test process itself, which saves and restores
 * descriptor 2 around it. AttachConsole runs in a forked child instead, because it needs a session
 * with a chosen controlling terminal or none; the parent collects what the child wrote.
 */
#include "hub/utils/host.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "testing/testing.h"

namespace tamblo::utils {
namespace {

namespace fs = std::filesystem;
using tamblo::testing::ReadFile;
using tamblo::testing::TempDir;
using tamblo::testing::WriteFile;
using ::testing::HasSubstr;

class HostTest : public ::testing::Test {
 protected:
  void Touch(const std::string& path) { WriteFile(path, ""); }

  TempDir tmp_dir_{"host_test"};
  std::string tmp_ = tmp_dir_.path().string();
};

TEST_F(HostTest, ToolLookupRule) {
  const std::string exe = tmp_ + "/bin/tamblo";
  fs::create_directories(tmp_ + "/bin");
  Touch(tmp_ + "/bin/ffmpeg");
  Touch(tmp_ + "/bin/ffprobe.exe");
  struct Case {
    std::string exe_path;
    std::string name;
    std::string suffix;
    std::string want;
  };
  // Only ffmpeg and ffprobe.exe exist in the folder. So "ffprobe" with ".exe" finds a file,
  // whereas "ffmpeg" with ".exe" looks for ffmpeg.exe, misses, and returns the name as it was
  // passed in.
  const Case cases[] = {
      {exe, "ffmpeg", "", tmp_ + "/bin/ffmpeg"},
      {exe, "ffprobe", "", "ffprobe"},
      {"", "ffmpeg", "", "ffmpeg"},
      {exe, "ffprobe", ".exe", tmp_ + "/bin/ffprobe.exe"},
      {exe, "ffprobe.exe", ".exe", tmp_ + "/bin/ffprobe.exe"},  // no second suffix
      {exe, "ffmpeg", ".exe", "ffmpeg"},                        // bare name, no suffix added
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + c.suffix);
    EXPECT_EQ(LookupTool(c.exe_path, c.name, c.suffix), c.want);
  }
}

TEST_F(HostTest, ToolPathLooksBesideThisExecutable) {
  const std::string& exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(&ExecutablePath(), &exe) << "determined once";

  // The process id keeps the name from clashing with a parallel run, as the file is created in the
  // executable's own folder. ToolPath is asked before and after creation, which shows that the
  // lookup result is not cached.
  std::string name = "host_test_tool_" + std::to_string(::getpid());
  std::string beside = fs::path(exe).parent_path().string() + "/" + name;
  EXPECT_EQ(ToolPath(name), name);
  Touch(beside);
  EXPECT_EQ(ToolPath(name), beside);
  fs::remove(beside);

  // A build folder may really contain the tool, in which case the bare name would be the wrong
  // expectation.
  if (!fs::exists(fs::path(exe).parent_path() / "ffmpeg")) {
    EXPECT_EQ(GetFFmpegPath(), "ffmpeg");
  }
  if (!fs::exists(fs::path(exe).parent_path() / "ffprobe")) {
    EXPECT_EQ(GetFFprobePath(), "ffprobe");
  }
}

TEST_F(HostTest, RedirectStderrToFileAppendsEverythingWrittenToStderr) {
  const std::string path = tmp_ + "/crash.log";
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);

  // With no mask in force, the 0600 checked below can only come from the redirect itself.
  mode_t old_mask = ::umask(0);
  auto fd = RedirectStderrToFile(path);
  ::umask(old_mask);
  ASSERT_TRUE(fd) << fd.error();
  ::write(STDERR_FILENO, "raw\n", 4);
  std::fprintf(stderr, "stdio\n");
  std::fflush(stderr);
  std::cerr << "stream" << std::endl;
  ::close(*fd);

  // A second redirect appends to what is there.
  auto again = RedirectStderrToFile(path);
  ASSERT_TRUE(again);
  std::fprintf(stderr, "more\n");
  std::fflush(stderr);
  ::close(*again);

  // The failed redirect must leave standard error alone, so "last" still reaches the earlier file.
  // It does so although that descriptor was closed, because descriptor 2 is a duplicate of its
  // own.
  auto bad = RedirectStderrToFile(tmp_ + "/missing/crash.log");
  std::fprintf(stderr, "last\n");
  std::fflush(stderr);

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  // The checks wait until standard error is restored, so that their failure messages do not end up
  // in the log.
  EXPECT_EQ(ReadFile(path), "raw\nstdio\nstream\nmore\nlast\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr(tmp_ + "/missing/crash.log"));
}

// Runs AttachConsole in a child in a new session, with standard output and error on a pipe.
// With use_pty the child first takes a pseudo-terminal as its controlling terminal. Returns
// what arrived on the pipe and on the terminal.
struct ConsoleRun {
  std::string pipe;
  std::string terminal;
};
ConsoleRun RunAttachConsole(bool use_pty) {
  ConsoleRun out;
  int master = -1;
  std::string slave_name;
  if (use_pty) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave_name = ::ptsname(master);
  }
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Text still buffered at the fork would be copied into the child, and its flushes could then
  // print it a second time.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no controlling terminal from here on
    if (use_pty) {
      ::close(master);
      if (::open(slave_name.c_str(), O_RDWR) < 0) ::_exit(3);  // becomes the controlling tty
    }
    ::dup2(p[1], STDOUT_FILENO);
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[0]);
    ::close(p[1]);
    AttachConsole();
    std::fputs("out\n", stdout);
    // _exit skips the stdio flush, so standard output is flushed by hand; standard error is
    // unbuffered.
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    ::_exit(0);
  }
  ::close(p[1]);
  // The read loop ends only when no write end is left open, which is why the parent closes its own
  // copy first.
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.pipe.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that could not open the terminal exits with 3 and is caught here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (use_pty) {
    // Buffered terminal output stays readable until the master reports the slave gone.
    while ((n = ::read(master, buf, sizeof buf)) > 0)
      out.terminal.append(buf, static_cast<size_t>(n));
    ::close(master);
  }
  return out;
}

TEST_F(HostTest, AttachConsoleWithoutTerminalChangesNothing) {
  ConsoleRun run = RunAttachConsole(false);
  // In the new session /dev/tty cannot be opened, so both texts stay on the pipe and no greeting
  // appears.
  EXPECT_EQ(run.pipe, "out\nerr\n");
}

TEST_F(HostTest, AttachConsoleMovesOutputToTheTerminal) {
  ConsoleRun run = RunAttachConsole(true);
  // An empty pipe shows that both descriptors were moved, not just one.
  EXPECT_EQ(run.pipe, "");
  // The terminal turns each line feed into a carriage return and line feed.
  EXPECT_EQ(run.terminal, "Console attached for debugging.\r\nout\r\nerr\r\n");
}

}  // namespace
}  // namespace tamblo::utils
