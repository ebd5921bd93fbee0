/*
 * Exercises the daemon lock against real folders: taking and refusing it, rewriting its record,
 * releasing it, probing it from outside, and reading damaged or absent records. Most tests start
 * from a folder path that does not exist yet, call Acquire, and then check both sides, the Lock
 * object in memory and the files on disk as another process would see them. Contention is produced
 * within one process by a second Acquire, and once across processes with a forked child that is
 * killed while it holds the lock. The data folder test at the end needs no lock and works through
 * environment variables instead.
 */
#include "hub/lockfile/lockfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace tamblo::lockfile {
namespace {

namespace fs = std::filesystem;
using tamblo::testing::ListDir;
using tamblo::testing::ReadFile;
using tamblo::testing::ScopedEnv;
using tamblo::testing::TempDir;
using tamblo::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The members build on one another and are initialised in declaration order, so tmp_ must stay
// before root_ and root_ before dir_.
class LockfileTest : public ::testing::Test {
 protected:
  std::string InfoPath() const { return dir_ + "/hubd.json"; }
  std::string LockPath() const { return dir_ + "/hubd.lock"; }

  TempDir tmp_{"lockfile_test"};
  std::string root_ = tmp_.path().string();
  std::string dir_ = root_ + "/daemon/dir";  // Acquire creates the missing levels
};

TEST_F(LockfileTest, AcquireWritesRecordAndSecondAcquireIsRefused) {
  // Taken before Acquire, so that it is a lower bound for the recorded start time further down.
  auto before = std::chrono::system_clock::now();
  auto lock = Acquire(dir_, "1.2.3");
  ASSERT_TRUE(lock) << lock.error();

  // One compact line, members in order, no "args".
  std::string raw = ReadFile(InfoPath());
  const std::string head =
      R"({"pid":)" + std::to_string(::getpid()) + R"(,"port":0,"version":"1.2.3","startedAt":")";
  const std::string tail = "Z\"}\n";
  ASSERT_THAT(raw, StartsWith(head));
  ASSERT_TRUE(raw.ends_with(tail)) << raw;
  // The tail is four characters long (Z, quote, brace, newline). Adding 1 back keeps the Z, so
  // stamp is a complete RFC 3339 time that can be parsed.
  std::string stamp = raw.substr(head.size(), raw.size() - head.size() - tail.size() + 1);
  EXPECT_TRUE(text::ParseRFC3339(stamp)) << stamp;
  EXPECT_EQ(stamp.find_first_of("+ "), std::string::npos) << "UTC, written with Z";

  struct stat st {};
  ASSERT_EQ(::stat(LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The record goes into hubd.json alone; the file that carries the lock stays empty.
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(InfoPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  ReadResult read = Read(dir_);
  ASSERT_TRUE(read.ok()) << read.status.error();
  EXPECT_EQ(read.info, (*lock)->info()) << "start time survives the round trip to the nanosecond";
  EXPECT_GE(read.info.StartedAt, before);
  EXPECT_FALSE(IsStale(dir_));

  // flock conflicts between open files, so a second Acquire in this process sees the first.
  auto second = Acquire(dir_, "9.9.9");
  ASSERT_FALSE(second);
  const auto* running = errors::As<AlreadyRunningError>(second.error());
  ASSERT_NE(running, nullptr) << second.error();
  EXPECT_EQ(running->info, read.info);
  EXPECT_EQ(second.error().message(),
            fmt::format("another instance is running (pid {}, port 0)", ::getpid()));

  // The refused Acquire reads the record at the moment of refusal, so a port set after start-up
  // shows up in the next error message.
  ASSERT_TRUE((*lock)->SetPort(8123));
  second = Acquire(dir_, "9.9.9");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            fmt::format("another instance is running (pid {}, port 8123)", ::getpid()));
  EXPECT_EQ(ReadFile(InfoPath()).find("\"args\""), std::string::npos);
}

TEST_F(LockfileTest, ArgsAreWrittenOnlyWhenNotEmpty) {
  auto lock = Acquire(dir_, "1.0.0");
  ASSERT_TRUE(lock) << lock.error();

  ASSERT_TRUE((*lock)->SetArgs({"serve", "--console", "caf\xc3\xa9"}));
  std::string raw = ReadFile(InfoPath());
  // Starting the match at the Z and ending it at the newline pins args as the last member,
  // directly after startedAt. The é must appear as its raw UTF-8 bytes, not as an escape.
  EXPECT_THAT(raw, HasSubstr(R"(Z","args":["serve","--console","café"]})"
                             "\n"))
      << raw;
  EXPECT_EQ(Read(dir_).info.Args, (std::vector<std::string>{"serve", "--console", "caf\xc3\xa9"}));

  // An argument that is not UTF-8 is replaced, not a reason to lose the whole record.
  ASSERT_TRUE((*lock)->SetArgs({"bad\xff"}));
  // The single byte 0xFF comes back as EF BF BD, the UTF-8 form of the replacement character
  // U+FFFD.
  EXPECT_EQ(Read(dir_).info.Args, (std::vector<std::string>{"bad\xef\xbf\xbd"}));

  ASSERT_TRUE((*lock)->SetArgs({}));
  EXPECT_EQ(ReadFile(InfoPath()).find("args"), std::string::npos);
}

TEST_F(LockfileTest, ReleaseClearsPidAndPortOnceAndFreesTheLock) {
  auto lock = Acquire(dir_, "1.0.0");
  ASSERT_TRUE(lock) << lock.error();
  ASSERT_TRUE((*lock)->SetArgs({"serve"}));
  ASSERT_TRUE((*lock)->SetPort(5000));
  // Copied while the lock is held, because Release changes the record; version, start time and
  // arguments are compared with this copy afterwards.
  Info held = (*lock)->info();

  ASSERT_TRUE((*lock)->Release());
  EXPECT_TRUE((*lock)->released());
  EXPECT_TRUE(IsStale(dir_));
  ReadResult read = Read(dir_);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.info.PID, 0);
  EXPECT_EQ(read.info.Port, 0);
  EXPECT_EQ(read.info.Version, held.Version);
  EXPECT_EQ(read.info.StartedAt, held.StartedAt);
  EXPECT_EQ(read.info.Args, held.Args);

  // The second Release, and any late setter, leaves the file alone: by now it may be another
  // daemon's record.
  fs::remove(InfoPath());
  // With hubd.json removed just before, a write by any of these three calls would bring the file
  // back, which the last check would notice.
  EXPECT_TRUE((*lock)->Release());
  EXPECT_TRUE(errors::Is((*lock)->SetPort(6000), ErrReleased));
  EXPECT_TRUE(errors::Is((*lock)->SetArgs({"x"}), ErrReleased));
  EXPECT_FALSE(fs::exists(InfoPath()));

  // The released Lock object is still alive here, so this also shows that Release itself frees the
  // lock, not the destructor.
  auto next = Acquire(dir_, "2.0.0");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(Read(dir_).info.Version, "2.0.0");
}

// A daemon in another process: the lock keeps us out while it lives; once it is killed (no
// release, as in a crash) the record stays behind but the lock is free and can be taken over.
TEST_F(LockfileTest, LockOfKilledProcessIsStaleAndTakenOver) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The fork comes before any Acquire. A flock belongs to the open file, which a fork shares, so a
  // lock taken earlier would be held by both processes and would outlive the child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto lock = Acquire(dir_, "child");
    char ok = lock && (*lock)->SetPort(4242) ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    // The child must never leave this block, or it would run the rest of the test and the
    // destructors, which include the cleanup of the shared temporary folder. The loop is there
    // because pause returns after a handled signal.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the child has taken the lock and written its port. As the parent has closed its
  // own write end, a child that dies early gives end of file, so read returns 0 and the test fails
  // instead of hanging.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');

  EXPECT_FALSE(IsStale(dir_));
  auto refused = Acquire(dir_, "parent");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("another instance is running (pid {}, port 4242)", child));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // SIGKILL takes effect asynchronously. Waiting for the child to end ensures that the kernel has
  // closed its files and dropped the lock before IsStale looks.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  EXPECT_TRUE(IsStale(dir_));
  EXPECT_EQ(Read(dir_).info.PID, child) << "a crash leaves the last record";
  auto taken = Acquire(dir_, "parent");
  ASSERT_TRUE(taken) << taken.error();
  ReadResult read = Read(dir_);
  EXPECT_EQ(read.info.PID, ::getpid());
  // The takeover writes a fresh record, so nothing of the killed child's port 4242 remains.
  EXPECT_EQ(read.info.Port, 0);
  EXPECT_EQ(read.info.Version, "parent");
}

TEST_F(LockfileTest, ReadDecodesInfoOrLockFile) {
  struct Case {
    const char* name;
    const char* json;   // content of hubd.json, or nullptr for none
    const char* lock;   // content of hubd.lock, or nullptr for none
    // Decoding stops at the first bad member: with pid 7, port "80" and version "v", only the pid
    // is kept. Text that does not parse at all, such as the truncated record, yields nothing, even
    // though its pid comes first. For pid 4294967296 (2 to the power 32) the error matters, since
    // cutting it to 32 bits would also give 0.
    Info want;          // decoded members (also on failure)
    const char* error;  // start of the error text (path filled in), or nullptr
  };
  Time t = text::ParseRFC3339("2025-03-07T14:05:09.042Z").value();
  const Case cases[] = {
      {"full record",
       R"({"pid":7,"port":80,"version":"v","startedAt":"2025-03-07T14:05:09.042Z","args":["a"]})",
       nullptr,
       {7, 80, "v", t, {"a"}},
       nullptr},
      {"unknown members and nulls are skipped",
       R"({"pid":7,"extra":{"x":1},"port":null})",
       nullptr,
       {7, 0, "", {}, {}},
       nullptr},
      {"falls back to hubd.lock",
       nullptr,
       R"({"pid":3,"port":4,"version":"old"})",
       {3, 4, "old", {}, {}},
       nullptr},
      {"hubd.json wins over hubd.lock",
       R"({"pid":1})",
       R"({"pid":2})",
       {1, 0, "", {}, {}},
       nullptr},
      {"empty hubd.lock", nullptr, "", {}, "corrupt lock info {dir}/hubd.lock: "},
      {"truncated hubd.json",
       R"({"pid":7,"port":)",
       nullptr,
       {},
       "corrupt lock info {dir}/hubd.json: "},
      {"not an object", "[1]", nullptr, {}, "corrupt lock info {dir}/hubd.json: "},
      {"keeps members before a wrong type",
       R"({"pid":7,"port":"80","version":"v"})",
       nullptr,
       {7, 0, "", {}, {}},
       "corrupt lock info {dir}/hubd.json: "},
      {"pid out of range",
       R"({"pid":4294967296})",
       nullptr,
       {},
       "corrupt lock info {dir}/hubd.json: "},
      {"bad time",
       R"({"version":"v","startedAt":"yesterday"})",
       nullptr,
       {0, 0, "v", {}, {}},
       "corrupt lock info {dir}/hubd.json: "},
      {"neither file", nullptr, nullptr, {}, "open {dir}/hubd.lock: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder; a hubd.json left by an earlier case would otherwise
    // win over the hubd.lock under test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.json) WriteFile(InfoPath(), c.json);
    // The test is for a null pointer, not for empty text, so the case with "" does create an empty
    // hubd.lock.
    if (c.lock) WriteFile(LockPath(), c.lock);
    ReadResult got = Read(dir_);
    EXPECT_EQ(got.info, c.want);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << got.status.error();
    } else {
      ASSERT_FALSE(got.ok());
      std::string want = c.error;
      want.replace(want.find("{dir}"), 5, dir_);
      EXPECT_THAT(got.status.error().message(), StartsWith(want));
    }
  }
}

// The fallback to hubd.lock is only for a hubd.json that does not exist. If Read fell back here as
// well, it would succeed with pid 3.
TEST_F(LockfileTest, ReadOfUnreadableInfoFileDoesNotFallBack) {
  fs::create_directories(InfoPath() + "/sub");  // a folder cannot be read as a file
  WriteFile(LockPath(), R"({"pid":3})");
  ReadResult got = Read(dir_);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status.error().message(), HasSubstr(InfoPath()));
  EXPECT_EQ(got.info, Info{});
}

TEST_F(LockfileTest, IsStaleCases) {
  EXPECT_TRUE(IsStale(root_ + "/missing")) << "folder does not exist";
  fs::create_directories(dir_);
  EXPECT_TRUE(IsStale(dir_)) << "no hubd.lock";
  WriteFile(LockPath(), "");
  EXPECT_TRUE(IsStale(dir_)) << "hubd.lock nobody holds";
  EXPECT_TRUE(fs::exists(LockPath()));

  WriteFile(root_ + "/file", "");
  // The path goes through a regular file, so the lookup fails for another reason than absence.
  // IsStale then answers false, as it cannot show that the lock is free.
  EXPECT_FALSE(IsStale(root_ + "/file")) << "hubd.lock cannot be examined";

  auto lock = Acquire(dir_, "v");
  ASSERT_TRUE(lock);
  EXPECT_FALSE(IsStale(dir_));
  // The probe opens hubd.lock itself, and closing that open file leaves the flock of the holder's
  // open file in place.
  EXPECT_FALSE(IsStale(dir_)) << "probing does not disturb the holder";
  ASSERT_TRUE((*lock)->Release());
  EXPECT_TRUE(IsStale(dir_));
}

TEST_F(LockfileTest, FailedReplaceRetriesThenFailsWithoutTempFilesAndDropsLock) {
  fs::create_directories(InfoPath() + "/occupied");  // rename cannot replace a non-empty folder

  auto start = std::chrono::steady_clock::now();
  auto lock = Acquire(dir_, "v");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock);
  EXPECT_THAT(lock.error().message(), StartsWith("replace " + InfoPath() + ": "));
  // The lower bound shows that the replacement is retried with pauses rather than given up at
  // once; the upper bound shows that the retries end.
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
  EXPECT_LT(elapsed, std::chrono::seconds(2));

  // The hubd.json listed is the folder made above. A leftover temporary file would appear as an
  // additional name.
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"hubd.json", "hubd.lock"}));
  EXPECT_TRUE(IsStale(dir_)) << "a failed Acquire must not keep the lock";
}

TEST_F(LockfileTest, AcquireReportsFolderAndLockFailures) {
  WriteFile(root_ + "/file", "");
  auto lock = Acquire(root_ + "/file/sub", "v");
  ASSERT_FALSE(lock);
  EXPECT_THAT(lock.error().message(), HasSubstr(root_ + "/file"));

  // hubd.lock itself is a folder: opening it fails inside the lock attempt.
  fs::create_directories(LockPath());
  lock = Acquire(dir_, "v");
  ASSERT_FALSE(lock);
  EXPECT_THAT(lock.error().message(), StartsWith("lock " + LockPath() + ": "));
  // A lock attempt that fails for another reason must not look like a running daemon, because
  // callers tell the two apart by this payload.
  EXPECT_EQ(errors::As<AlreadyRunningError>(lock.error()), nullptr);
}

TEST(DaemonDirTest, TheVariableWinsOverTheDataFolder) {
  TempDir data("daemon_dir_test");
  ScopedEnv data_env("TAMBLO_DATA_DIR", data.Sub("data"));
  auto files = utils::NewFileManager();
  struct Case {
    std::optional<std::string> daemon_dir;
    std::string want;
  };
  // An empty variable counts the same as none, so the first two rows both give the data folder.
  for (const auto& c : std::vector<Case>{{std::nullopt, data.Sub("data")},
                                         {"", data.Sub("data")},
                                         {"/elsewhere/hub", "/elsewhere/hub"}}) {
    // Lives for one pass of the loop, so that a row's value does not reach the next one.
    ScopedEnv env(kDaemonDirEnv, c.daemon_dir);
    auto dir = DaemonDir(*files);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, c.want);
  }
  EXPECT_FALSE(fs::exists(data.Sub("data"))) << "DaemonDir creates nothing";
}

}  // namespace
}  // namespace tamblo::lockfile
