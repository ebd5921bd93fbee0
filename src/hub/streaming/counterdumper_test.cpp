/*
 * Runs dumpers on the real shared ticker with a short period and judges them by the counts that
 * reach OnReport. The tests sleep for several periods to let ticks happen, and stop the dumpers
 * before reading final results, so that no report can still be on its way.
 */
#include "hub/streaming/counterdumper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace tamblo::streaming {
namespace {

using std::chrono::milliseconds;
using ::tamblo::testing::ThreadsOfThisProcess;

// Short, to keep the sleeps small; waits of 3 or 4 periods, 120 or 160 ms, leave room for a late
// tick.
constexpr milliseconds kPeriod{40};

// Records the reports of a dumper.
class Reports {
 public:
  // The callback keeps a pointer to this object, so the dumper must be stopped before the object
  // goes away.
  void Attach(CounterDumper& d) {
    d.OnReport = [this](uint64_t n) {
      std::lock_guard lock(mu_);
      reports_.push_back(n);
    };
  }
  std::vector<uint64_t> Get() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  // Reports arrive on the ticker's thread while Get is called from the test's thread.
  mutable std::mutex mu_;
  std::vector<uint64_t> reports_;
};

TEST(CounterDumperTest, ReportsACountOnceAndStaysSilentWithoutEvents) {
  CounterDumper d(kPeriod);
  Reports reports;
  reports.Attach(d);
  d.Start();

  std::this_thread::sleep_for(kPeriod * 3);
  EXPECT_TRUE(reports.Get().empty()) << "no events, no call";

  // Four increases and an Add of 1 make one report of 5; the later periods count 0 and make no
  // call.
  for (int i = 0; i < 4; ++i) d.Increase();
  d.Add(1);
  std::this_thread::sleep_for(kPeriod * 4);
  d.Stop();
  EXPECT_EQ(reports.Get(), std::vector<uint64_t>{5});
}

TEST(CounterDumperTest, CountsAfterTheLastTickAreLostAtStop) {
  // A full second, so that no tick falls between Start and Stop and the 3 is still unreported when
  // Stop drops it.
  CounterDumper d(std::chrono::seconds(1));
  Reports reports;
  reports.Attach(d);
  d.Start();
  d.Add(3);
  d.Stop();
  d.Increase();  // accepted after Stop, never reported
  std::this_thread::sleep_for(kPeriod);
  EXPECT_TRUE(reports.Get().empty());
}

TEST(CounterDumperTest, StopWaitsForARunningReportAndNoneFollows) {
  CounterDumper d(kPeriod);
  std::atomic<int> calls{0};
  std::atomic<bool> in_report{false};
  std::atomic<bool> report_done{false};
  d.OnReport = [&](uint64_t) {
    ++calls;
    in_report = true;
    // Keeps the callback busy long enough for the test thread to call Stop while it runs.
    std::this_thread::sleep_for(milliseconds(100));
    report_done = true;
  };
  d.Start();
  d.Increase();
  while (!in_report) std::this_thread::sleep_for(milliseconds(1));
  d.Increase();  // goes to the next period, which never comes
  d.Stop();
  EXPECT_TRUE(report_done) << "Stop returned while OnReport was still running";
  std::this_thread::sleep_for(kPeriod * 3);
  EXPECT_EQ(calls.load(), 1);
}

// A stream has a dumper per reader and one for its processors: they report from one shared
// thread, not one each, and each still reports its own count.
TEST(CounterDumperTest, ManyDumpersShareOneReportingThreadAndEachReportsItsOwnCount) {
  constexpr int kDumpers = 8;
  const size_t threads_before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<CounterDumper>> dumpers;
  // Given its full size up front, since each callback points to its own element.
  std::vector<Reports> reports(kDumpers);
  for (int i = 0; i < kDumpers; ++i) {
    dumpers.push_back(std::make_unique<CounterDumper>(kPeriod));
    reports[i].Attach(*dumpers.back());
    dumpers.back()->Start();
    dumpers.back()->Add(i + 1);
  }
  // At most one more, not exactly one: the shared thread may already be running because of an
  // earlier test.
  EXPECT_LE(ThreadsOfThisProcess(), threads_before + 1);
  std::this_thread::sleep_for(kPeriod * 4);
  for (auto& d : dumpers) d->Stop();
  for (int i = 0; i < kDumpers; ++i) {
    EXPECT_EQ(reports[i].Get(), std::vector<uint64_t>{static_cast<uint64_t>(i + 1)}) << i;
  }
}

// A report may stop its own dumper (or another one) without waiting for itself.
TEST(CounterDumperTest, AReportMayStopDumpersFromTheReportingThread) {
  CounterDumper self(kPeriod);
  CounterDumper other(kPeriod);
  std::atomic<int> calls{0};
  self.OnReport = [&](uint64_t) {
    ++calls;
    other.Stop();
    self.Stop();
  };
  other.Start();
  self.Start();
  self.Increase();
  while (calls == 0) std::this_thread::sleep_for(milliseconds(1));
  // calls rises at the start of the report, so this may come before self.Stop has run; in both
  // cases no second report may follow.
  self.Increase();
  std::this_thread::sleep_for(kPeriod * 3);
  EXPECT_EQ(calls.load(), 1);
  self.Stop();
}

}  // namespace
}  // namespace tamblo::streaming
