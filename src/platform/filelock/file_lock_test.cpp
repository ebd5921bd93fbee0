/*
 * Checks how a file lock behaves between two openers in one process, what opening the file does to
 * its mode and size, and whether a started program keeps the lock. Each test works on a path in
 * its own temporary folder.
 */
#include "platform/filelock/file_lock.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "testing/testing.h"

extern char** environ;

namespace tamblo::platform {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  // Declared first because the two paths below are read from it when the members are initialised.
  tamblo::testing::TempDir tmp_{"filelock_test"};
  std::string dir_ = tmp_.path().string();
  std::string path_ = tmp_.Sub("x.lock");
};

TEST_F(FileLockTest, SecondOpenConflictsUntilUnlockOrClose) {
  auto first = FileLock::Open(path_, 0644);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->TryLock(), true);
  EXPECT_TRUE(first->locked());
  EXPECT_EQ(first->TryLock(), true) << "taking a lock already held by the same object";

  auto second = FileLock::Open(path_, 0644);
  ASSERT_TRUE(second) << second.error();
  // The conflict arises inside one process, so the lock has to belong to the open file and not to
  // the process.
  EXPECT_EQ(second->TryLock(), false);
  EXPECT_FALSE(second->locked());

  ASSERT_TRUE(first->Unlock());
  EXPECT_EQ(second->TryLock(), true);
  EXPECT_EQ(first->TryLock(), false);

  // Closing (here: destroying) the holder drops the lock.
  { FileLock gone = std::move(*second); }
  EXPECT_EQ(first->TryLock(), true);
  EXPECT_TRUE(first->Close());
  EXPECT_TRUE(first->Close());
  EXPECT_FALSE(first->TryLock()) << "a closed lock cannot be taken";
}

TEST_F(FileLockTest, CreatesWithModeAndReportsOpenFailure) {
  // A fixed umask makes the mode predictable: 0640 & ~022 is 0640, while an inherited 077 would
  // give 0600. It is restored before the first assertion that can leave the test.
  mode_t old = ::umask(022);
  auto fl = FileLock::Open(path_, 0640);
  ::umask(old);
  ASSERT_TRUE(fl);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);

  auto missing = FileLock::Open(dir_ + "/no/such/dir/x.lock", 0644);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(dir_ + "/no/such/dir/x.lock"), std::string::npos)
      << missing.error();
}

// A program started while the lock is held must not keep it alive after we close our file.
TEST_F(FileLockTest, ChildProgramsDoNotInheritTheLock) {
  auto holder = FileLock::Open(path_, 0644);
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->TryLock(), true);

  pid_t pid = 0;
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  // Without file actions the child inherits every descriptor not marked close-on-exec, and it
  // sleeps past the checks below.
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(holder->Close());

  auto other = FileLock::Open(path_, 0644);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->TryLock(), true);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace tamblo::platform
