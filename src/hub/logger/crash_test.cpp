#include "hub/logger/crash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

}  // namespace
}  // namespace tamblo::logger
