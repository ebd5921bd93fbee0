/*
 * Exercises the pool with jobs that block, throw or count, and reads the captured log for the
 * expected messages. Where the queue's content must be known, BlockedPool holds the only worker so
 * that later jobs stay queued until Stop. The other tests use their own jobs to show parallel
 * running, survival of exceptions, a race between Submit and Stop, and the cancelling of an ffmpeg
 * render.
 */
#include "hub/eventmanager/transcoding_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "hub/recording/events/renderer.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::eventmanager {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTag = "transcoding_pool";

// The lines logged under the pool's tag with this exact message.
int CountLines(const testing::LogCapture& logs, std::string_view message) {
  int n = 0;
  for (const auto& line : logs.Lines()) n += line.tag == kTag && line.message == message;
  return n;
}

// A one-worker pool whose worker is held by a job that runs until the pool's context ends, with
// `queued` counting jobs waiting behind it.
struct BlockedPool {
  explicit BlockedPool(int capacity) : pool(NewTranscodingPool(1, capacity)) {
    EXPECT_TRUE(pool->Submit([this](const Context& ctx) {
      running.Set();
      ctx.Wait();
      blocker_saw_cancel = ctx.Done();
    }));
    // Waits until the worker has taken the blocker off the queue, so that all capacity places are
    // free for the jobs that follow.
    EXPECT_TRUE(running.WaitFor(5s));
  }
  // Queues a job that only counts that it ran.
  bool SubmitCounting() {
    return pool->Submit([this](const Context&) { ran.fetch_add(1); });
  }

  std::shared_ptr<TranscodingPool> pool;
  Event running;
  std::atomic<bool> blocker_saw_cancel{false};
  std::atomic<int> ran{0};
};

TEST(TranscodingPoolTest, FullQueueRefusesWithoutBlocking) {
  testing::LogCapture logs;
  BlockedPool p(100);
  // The blocker is already out of the queue, so exactly 100 jobs fit and the next one is refused.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(p.SubmitCounting()) << i;
  EXPECT_FALSE(p.SubmitCounting());
  p.pool->Stop();
  EXPECT_EQ(p.ran.load(), 0);
  EXPECT_EQ(CountLines(logs, "Stopping with 100 queued render jobs; they are dropped"), 1)
      << logs.Dump();
}

TEST(TranscodingPoolTest, StopDropsQueuedJobsCancelsRunningOnesAndRefusesFromThenOn) {
  testing::LogCapture logs;
  BlockedPool p(100);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.SubmitCounting());

  p.pool->Stop();
  // Stop has joined the worker, so the blocker has finished and its result can be read without
  // polling.
  EXPECT_TRUE(p.blocker_saw_cancel.load());
  EXPECT_EQ(p.ran.load(), 0);
  EXPECT_EQ(CountLines(logs, "Stopping with 3 queued render jobs; they are dropped"), 1)
      << logs.Dump();
  EXPECT_EQ(CountLines(logs, "Worker 0 started"), 1);
  EXPECT_EQ(CountLines(logs, "Worker 0 stopped"), 1);

  EXPECT_FALSE(p.SubmitCounting());
  const size_t lines = logs.Lines().size();
  p.pool->Stop();  // a second Stop only waits
  EXPECT_EQ(logs.Lines().size(), lines) << logs.Dump();
  EXPECT_FALSE(p.SubmitCounting());
  EXPECT_EQ(p.ran.load(), 0);
}

TEST(TranscodingPoolTest, AThrowingJobCostsOnlyItself) {
  testing::LogCapture logs;
  auto pool = NewTranscodingPool(1, 10);
  Event done;
  ASSERT_TRUE(pool->Submit([](const Context&) { throw std::runtime_error("boom"); }));
  // An int is not a std::exception, so this one reaches the catch-all handler with its fixed text.
  ASSERT_TRUE(pool->Submit([](const Context&) { throw 42; }));
  // Runs on the same single worker after both throws, which shows that the worker survived them.
  ASSERT_TRUE(pool->Submit([&](const Context&) { done.Set(); }));
  EXPECT_TRUE(done.WaitFor(5s));
  pool->Stop();
  EXPECT_EQ(CountLines(logs, "Worker 0 panic: boom"), 1) << logs.Dump();
  EXPECT_EQ(CountLines(logs, "Worker 0 panic: unknown exception"), 1) << logs.Dump();
  for (const auto& line : logs.Lines()) {
    if (line.message.starts_with("Worker 0 panic")) {
      EXPECT_EQ(line.level, logger::kError);
    }
  }
}

TEST(TranscodingPoolTest, WorkersRunJobsSideBySide) {
  testing::LogCapture logs;
  auto pool = NewTranscodingPool(2, 10);
  std::atomic<int> inside{0};
  Event both;
  auto job = [&](const Context& ctx) {
    // fetch_add returns the value before the addition: the first job gets 0 + 1 = 1 and waits, the
    // second gets 1 + 1 = 2 and sets the event. If the jobs ran one after the other, the first
    // would keep waiting and the check below would fail.
    if (inside.fetch_add(1) + 1 == 2) both.Set();
    both.Wait(ctx);
  };
  ASSERT_TRUE(pool->Submit(job));
  ASSERT_TRUE(pool->Submit(job));
  EXPECT_TRUE(both.WaitFor(5s));
  pool->Stop();
}

TEST(TranscodingPoolTest, NoJobRunsOnceStopHasReturned) {
  testing::LogCapture logs;
  auto pool = NewTranscodingPool(2, 100);
  std::atomic<bool> stopped{false};
  std::atomic<int> late_runs{0};
  std::atomic<int> accepted_after_stop{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Read before Submit: true means that Stop had returned before this call began, so an
        // accepted job is an error. Read afterwards, it could blame a job accepted before the
        // stop.
        bool was_stopped = stopped.load();
        bool ok = pool->Submit([&](const Context&) {
          if (stopped.load()) late_runs.fetch_add(1);
        });
        if (was_stopped && ok) accepted_after_stop.fetch_add(1);
      }
    });
  }
  // Lets the submitters get going, so that Stop meets calls in progress.
  std::this_thread::sleep_for(2ms);
  pool->Stop();
  stopped.store(true);
  for (auto& t : submitters) t.join();
  EXPECT_EQ(late_runs.load(), 0);
  EXPECT_EQ(accepted_after_stop.load(), 0);
}

TEST(TranscodingPoolTest, StopKillsARunningRender) {
  // The render reads a FIFO that nobody writes, so it runs until the pool cancels it.
  testing::TempDir dir("pool_render");
  const std::string fifo = dir.Sub("stalled.mp4");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  events::ClipPlan plan;
  plan.Segments.push_back({fifo, {}, {}, 1s});
  plan.Duration = 1s;

  testing::LogCapture logs;
  auto pool = NewTranscodingPool(2, 100);
  events::FFmpegRenderer renderer;
  Event started;
  std::optional<Status> result;
  ASSERT_TRUE(pool->Submit([&](const Context& ctx) {
    started.Set();
    result = renderer.Render(ctx, plan, dir.Sub("clip.mp4"));
  }));
  ASSERT_TRUE(started.WaitFor(5s));
  // The event is set before Render is called, so this gives ffmpeg time to start and block on the
  // FIFO.
  std::this_thread::sleep_for(200ms);
  pool->Stop();
  // The worker wrote the result before Stop joined it, so reading it here needs no lock.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "ffmpeg render cancelled: context canceled");
}

}  // namespace
}  // namespace tamblo::eventmanager
