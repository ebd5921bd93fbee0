#include "hub/webrtc/gst_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/channel.h"

// Leaks of GLib's own that the sanitizer build must not report (lsan_suppressions.inc). GLib
// is built without frame pointers: only the slow unwinder sees past it to name the allocation.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return
#include "hub/webrtc/lsan_suppressions.inc"
      ;
}

namespace tamblo::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(GstLoopTest, RunsPostedWorkInOrderOnItsOwnThread) {
  auto loop = GstLoop::Start();
  ASSERT_TRUE(loop.has_value()) << loop.error();
  EXPECT_FALSE((*loop)->IsLoopThread());
  std::vector<int> order;  // touched on the loop only
  bool on_loop = true;
  for (int i = 0; i < 50; ++i) {
    (*loop)->Post([&, i] {
      on_loop = on_loop && (*loop)->IsLoopThread();
      order.push_back(i);
    });
  }
  // Run from the loop itself runs at once instead of waiting for itself.
  bool nested = false;
  ASSERT_TRUE((*loop)->Run([&] { (void)(*loop)->Run([&] { nested = true; }, 1s); }, 10s));
  EXPECT_TRUE(nested);
  EXPECT_TRUE(on_loop);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// A caller never waits for a busy loop longer than its limit, and work that runs late owns
// what it touches.
TEST(GstLoopTest, RunGivesUpAfterItsTimeLimit) {
  auto loop = GstLoop::Start();
  ASSERT_TRUE(loop.has_value());
  Event release;
  (*loop)->Post([&] { release.Wait(); });
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto st = (*loop)->Run([ran] { *ran = true; }, 50ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrLoopTimeout));
  release.Set();
  ASSERT_TRUE((*loop)->Run([] {}, 10s));
  EXPECT_TRUE(*ran);
}

// A promise nobody answers times out; an answered one gives its reply, an "error" field of the
// reply becomes the error.
TEST(GstLoopTest, PromiseWaiterReturnsTheReplyOrItsError) {
  ASSERT_TRUE(GstLoop::Start().has_value());
  {
    PromiseWaiter w;
    auto r = w.Wait(20ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrLoopTimeout));
  }
  {
    PromiseWaiter w;
    std::thread answer([p = gst_promise_ref(w.promise())] {
      gst_promise_reply(p, gst_structure_new("reply", "n", G_TYPE_INT, 7, nullptr));
      gst_promise_unref(p);
    });
    auto r = w.Wait(10s);
    answer.join();
    ASSERT_TRUE(r.has_value()) << r.error();
    int n = 0;
    ASSERT_NE(*r, nullptr);
    EXPECT_TRUE(gst_structure_get_int(*r, "n", &n));
    EXPECT_EQ(n, 7);
  }
  {
    PromiseWaiter w;
    GError* err = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "sdp refused");
    gst_promise_reply(w.promise(), gst_structure_new("reply", "error", G_TYPE_ERROR, err, nullptr));
    g_error_free(err);
    auto r = w.Wait(10s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "sdp refused");
  }
}

}  // namespace
}  // namespace tamblo::webrtc
