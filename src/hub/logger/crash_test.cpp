#include "hub/logger/crash.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/signal_stack.h"
#include "base/task.h"
#include "testing/testing.h"

namespace tamblo::logger {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class CrashTest : public ::testing::Test {
 protected:
  tamblo::testing::ScopedTimeZone tz_{"XYZ-1"};  // one hour ahead of UTC
};

// 2025-03-07T14:05:09.0429Z
const Time kNow = Time(std::chrono::seconds(1741356309) + std::chrono::microseconds(42900));

internal::StackCapture Fill(std::string stack) {
  return [stack](std::span<char> buf) {
    size_t n = std::min(stack.size(), buf.size());
    std::copy_n(stack.data(), n, buf.data());
    return n;
  };
}

TEST_F(CrashTest, BlockLayout) {
  EXPECT_EQ(
      internal::CrashBlock("runtime error: index out of range", kNow, Fill("#0 main\n#1 start\n")),
      "=== CRASH REPORT ===\n"
      "Time:  2025-03-07 15:05:09.042\n"
      "Panic: runtime error: index out of range\n"
      "\n"
      "--- stack trace of the crashing thread ---\n"
      "#0 main\n#1 start\n"
      "\n=== END CRASH REPORT ===\n\n");
}

TEST_F(CrashTest, LongStackIsCutAtOneMebibyteAndTheEndMarkerFollows) {
  const std::string stack(3 * kCrashStackLimit, 's');
  std::string block = internal::CrashBlock("p", kNow, Fill(stack));
  const std::string head = "--- stack trace of the crashing thread ---\n";
  const std::string tail = "\n=== END CRASH REPORT ===\n\n";
  size_t start = block.find(head);
  ASSERT_NE(start, std::string::npos);
  start += head.size();
  ASSERT_TRUE(block.ends_with(tail));
  EXPECT_EQ(block.size() - tail.size() - start, size_t{1048576});
  EXPECT_EQ(block.find_first_not_of('s', start), block.size() - tail.size());
}

TEST_F(CrashTest, CapturesTheCallingThreadsStack) {
  std::ostringstream out;
  WriteCrashReport(out, "boom");
  std::string text = out.str();
  EXPECT_THAT(text, StartsWith("=== CRASH REPORT ===\nTime:  "));
  EXPECT_THAT(text, HasSubstr("\nPanic: boom\n\n--- stack trace of the crashing thread ---\n#0 "));
  EXPECT_THAT(text, ::testing::EndsWith("\n=== END CRASH REPORT ===\n\n"));
}

TEST_F(CrashTest, CaptureNeverOverrunsASmallBuffer) {
  char buf[64];
  std::fill(std::begin(buf), std::end(buf), '\x7f');
  size_t n = internal::CaptureStack(std::span<char>(buf, 10));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(buf[10], '\x7f');
}

TEST_F(CrashTest, CrashLogWriterAppendsToCrashLogInTheFolder) {
  tamblo::testing::TempDir tmp("crash_test");
  const fs::path& dir = tmp.path();
  std::ofstream(dir / "crash.log") << "panic: earlier\n";
  {
    auto writer = NewCrashLogWriter(dir.string());
    EXPECT_EQ(writer->filename(), (dir / "crash.log").string());
    EXPECT_EQ(fs::path(writer->BackupName(kNow)).filename(), "crash-2025-03-07T15-05-09.042.log");
    WriteCrashReport(*writer, "second");
    ASSERT_TRUE(writer->Close());
  }
  std::string text = tamblo::testing::ReadFile(dir / "crash.log");
  EXPECT_THAT(text, StartsWith("panic: earlier\n=== CRASH REPORT ===\n"));
  EXPECT_THAT(text, HasSubstr("Panic: second\n"));
}

TEST(CrashTimeTest, MatchesTheLocalTimeOfTheLogLines) {
  struct Case {
    std::string zone;
    int64_t offset;  // seconds east of UTC
    int64_t unix_millis;
  };
  const std::vector<Case> cases = {
      {"XYZ-1", 3600, 1741356309042},    // 2025-03-07 15:05:09.042
      {"UTC0", 0, 0},                    // the epoch
      {"UTC0", 0, -1},                   // the millisecond before it
      {"XYZ-1", 3600, 946681200000},     // 1999-12-31 23:00 UTC: the next year here
      {"ABC+5", -18000, 1709251199999},  // 2024-02-29 23:59:59.999 UTC: the leap day 5 h earlier
      {"ABC+5", -18000, 951800400000},   // 2000-02-29 05:00 UTC: midnight of a leap day there
      {"PQR-14", 50400, 4102444799999},  // 2099-12-31 23:59:59.999 UTC
      {"UTC0", 0, 951868800000},         // 2000-03-01
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone + " " + std::to_string(c.unix_millis));
    tamblo::testing::ScopedTimeZone tz(c.zone);
    char out[23];
    ASSERT_EQ(internal::FormatCrashTime(c.unix_millis, c.offset, std::span<char, 23>(out)), 23u);
    EXPECT_EQ(std::string(out, 23),
              text::FormatLocalMillis(Time(std::chrono::milliseconds(c.unix_millis))));
  }
}

}  // namespace

// Faults of the processor where it raises them, and the signal sent otherwise. Outside the
// anonymous namespace and exported (the test executable's symbols are), so that the frames of a
// crash report name them.
namespace faults {

// Not through the null pointer itself, which the undefined-behaviour sanitizer stops first.
[[gnu::noinline]] void WriteIntoTheNullPage() {
  volatile int* volatile target = reinterpret_cast<volatile int*>(0x10);
  *target = 1;
}

[[gnu::noinline]] void ReadBeyondTheEndOfAMappedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::_Exit(10);
  auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::_Exit(11);
  (void)page[0];
}

// The undefined-behaviour sanitizer would stop the division before the processor does.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void DivideByZero() {
#if defined(__x86_64__)
  volatile int zero = 0;
  volatile int one = 1;
  one = one / zero;
#else
  ::raise(SIGFPE);
#endif
}

[[gnu::noinline]] void ExecuteAnIllegalInstruction() {
#if defined(__x86_64__)
  asm volatile("ud2");
#else
  ::raise(SIGILL);
#endif
}

[[gnu::noinline]] int RecurseWithoutEnd(int depth) {
  volatile char frame[1024];
  volatile int never = -1;  // an end the compiler cannot see is never reached
  if (depth == never) return 0;
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return RecurseWithoutEnd(depth + 1) + frame[(depth + 1) % sizeof frame];
}

}  // namespace faults

namespace {

// A process that ends by the signal. AddressSanitizer takes the signal back after our report
// and ends the process its own way (abort_on_error, or exit code 1).
bool EndedBy(int sig, int status) {
#if defined(__SANITIZE_ADDRESS__)
  (void)sig;
  return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
#else
  return WIFSIGNALED(status) && WTERMSIG(status) == sig;
#endif
}

class FatalSignalTest : public ::testing::Test {
 protected:
  // Installs the handlers for dir_ and leaves no core file: the first steps of each death.
  void Install() {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (!InstallFatalSignalHandlers(dir_.path().string())) std::_Exit(12);
  }
  std::string CrashLog() const { return tamblo::testing::ReadFile(dir_.path() / "crash.log"); }

  tamblo::testing::TempDir dir_{"crash_signal_test"};
};

// Each fatal signal appends one crash block, says "panic: " on standard error and ends the
// process by the signal.
TEST_F(FatalSignalTest, EachFatalSignalWritesOneBlockAndEndsTheProcessByIt) {
  struct Case {
    std::string name;
    int signal;
    std::function<void()> fault;
    std::string panic;  // the panic value up to the thread
    std::string frame;  // a function on the stack
    bool first;         // the frame is the first: the processor raised the signal there
  };
  const std::string mapped = dir_.Sub("mapped");
#if defined(__x86_64__)
  constexpr bool kRaisedByTheProcessor = true;
#else
  constexpr bool kRaisedByTheProcessor = false;
#endif
  const std::vector<Case> cases = {
      {"bad pointer", SIGSEGV, faults::WriteIntoTheNullPage,
       "signal SIGSEGV: segmentation violation at address 0x10 in thread ", "WriteIntoTheNullPage",
       true},
      {"mapped file cut short", SIGBUS, [&] { faults::ReadBeyondTheEndOfAMappedFile(mapped); },
       "signal SIGBUS: bus error at address 0x", "ReadBeyondTheEndOfAMappedFile", true},
      {"division by zero", SIGFPE, faults::DivideByZero, "signal SIGFPE: floating-point exception",
       "DivideByZero", kRaisedByTheProcessor},
      {"illegal instruction", SIGILL, faults::ExecuteAnIllegalInstruction,
       "signal SIGILL: illegal instruction", "ExecuteAnIllegalInstruction", kRaisedByTheProcessor},
      {"abort", SIGABRT, [] { std::abort(); }, "signal SIGABRT: aborted in thread ", "abort",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "crash.log");
    const std::string before = text::FormatLocalMillis(std::chrono::system_clock::now());
    EXPECT_EXIT(
        {
          Install();
          c.fault();
          std::_Exit(0);
        },
        [&](int status) { return EndedBy(c.signal, status); }, "panic: " + c.panic);
    const std::string after = text::FormatLocalMillis(std::chrono::system_clock::now());

    const std::string log = CrashLog();
    ASSERT_THAT(log, StartsWith("=== CRASH REPORT ===\nTime:  ")) << log;
    const std::string time = log.substr(28, before.size());
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    EXPECT_THAT(log, HasSubstr("\nPanic: " + c.panic));
    // The frames start at the function that took the signal.
    const std::string head = "--- stack trace of the crashing thread ---\n";
    const size_t stack = log.find(head);
    ASSERT_NE(stack, std::string::npos) << log;
    const size_t frames = stack + head.size();
    const std::string first = log.substr(frames, log.find('\n', frames) - frames);
    EXPECT_THAT(first, StartsWith("#0   ")) << log;
    EXPECT_THAT(c.first ? first : log.substr(frames), HasSubstr(c.frame)) << log;
#if !defined(__SANITIZE_ADDRESS__)
    // One block and nothing after it (standard error is not crash.log here).
    EXPECT_EQ(log.find("=== CRASH REPORT ===", 1), std::string::npos) << log;
    EXPECT_THAT(log, ::testing::EndsWith("\n=== END CRASH REPORT ===\n\n"));
#endif
  }
}

// A thread that overflows its stack is reported: the handler runs on the thread's alternate
// signal stack, which base's threads have.
TEST_F(FatalSignalTest, AStackOverflowOfAThreadIsReported) {
  for (bool task : {false, true}) {
    SCOPED_TRACE(task ? "a task's thread" : "a thread with its own signal stack");
    std::filesystem::remove(dir_.path() / "crash.log");
    EXPECT_EXIT(
        {
          Install();
          if (task) {
            Task t = Task::Start("overflowing", Context::Background(),
                                 [](const Context&) { (void)faults::RecurseWithoutEnd(0); });
            t.Join();
          } else {
            std::thread([] {
              SetThreadName("overflowing");
              ThreadSignalStack signal_stack;
              (void)faults::RecurseWithoutEnd(0);
            }).join();
          }
          std::_Exit(0);
        },
        [](int status) { return EndedBy(SIGSEGV, status); },
        "panic: signal SIGSEGV: segmentation violation at address 0x[0-9a-f]+ in thread [0-9]+ "
        "\\(overflowing\\)");
    const std::string log = CrashLog();
    EXPECT_THAT(log, StartsWith("=== CRASH REPORT ===\n")) << log;
    EXPECT_THAT(log, HasSubstr("RecurseWithoutEnd"));
    EXPECT_THAT(log, HasSubstr("\n=== END CRASH REPORT ===\n\n"));
  }
}

TEST_F(FatalSignalTest, InstallingTwiceKeepsTheFirstHandlers) {
  EXPECT_EXIT(
      {
        Install();
        if (!InstallFatalSignalHandlers(dir_.Sub("elsewhere"))) std::_Exit(13);
        faults::WriteIntoTheNullPage();
        std::_Exit(0);
      },
      [](int status) { return EndedBy(SIGSEGV, status); }, "panic: signal SIGSEGV");
  EXPECT_THAT(CrashLog(), StartsWith("=== CRASH REPORT ===\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere" / "crash.log"));
}

}  // namespace
}  // namespace tamblo::logger
