#include "hub/api/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace tamblo::api {
namespace {

using namespace std::chrono_literals;

constexpr char kSource[] = "192.0.2.7";

class LoginThrottleTest : public ::testing::Test {
 protected:
  // One admitted attempt of source that fails; the lockout it starts.
  Duration FailOnce(LoginThrottle& throttle, const std::string& source = kSource) {
    LoginThrottle::Attempt attempt = throttle.Begin(source);
    EXPECT_TRUE(attempt.admitted()) << source << " refused for " << attempt.retry_after().count();
    return attempt.Failed();
  }

  // n failures of source, each admitted, none starting a lockout.
  void FailFreely(LoginThrottle& throttle, int n, const std::string& source = kSource) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(FailOnce(throttle, source), 0s) << source << " " << i;
  }

  // The wait a refused attempt of source is given; zero when it is admitted.
  Duration Refusal(LoginThrottle& throttle, const std::string& source = kSource) {
    return throttle.Begin(source).retry_after();
  }

  FakeClock clock_;
  LoginThrottle throttle_{clock_};
};

TEST_F(LoginThrottleTest, TheFifthFailureLocksOutAndEachFurtherOneDoublesUpToFifteenMinutes) {
  const std::vector<Duration> lockouts = {0s,   0s,   0s,   0s,   30s,  60s,
                                          120s, 240s, 480s, 900s, 900s, 900s};
  for (size_t i = 0; i < lockouts.size(); ++i) {
    const Duration lockout = lockouts[i];
    ASSERT_EQ(FailOnce(throttle_), lockout) << "failure " << i + 1;
    if (lockout == 0s) continue;
    EXPECT_EQ(Refusal(throttle_), lockout);
    clock_.Advance(lockout - 500ms);
    EXPECT_EQ(Refusal(throttle_), 500ms) << "failure " << i + 1;
    clock_.Advance(500ms);
  }
}

TEST_F(LoginThrottleTest, ASuccessStartsTheCountAfresh) {
  FailFreely(throttle_, 4);
  throttle_.Begin(kSource).Succeeded();
  FailFreely(throttle_, 4);
  EXPECT_EQ(FailOnce(throttle_), 30s);
  clock_.Advance(30s);
  EXPECT_EQ(FailOnce(throttle_), 60s);
  clock_.Advance(60s);

  throttle_.Begin(kSource).Succeeded();
  EXPECT_EQ(throttle_.size(), 0u);
  FailFreely(throttle_, 4);
  EXPECT_EQ(FailOnce(throttle_), 30s) << "the doubling starts over too";
}

TEST_F(LoginThrottleTest, SourcesAreCountedApart) {
  FailFreely(throttle_, 4);
  EXPECT_EQ(FailOnce(throttle_), 30s);
  const std::string other = "2001:db8::1";
  FailFreely(throttle_, 4, other);
  EXPECT_EQ(Refusal(throttle_), 30s);
  throttle_.Begin(other).Succeeded();
  EXPECT_EQ(Refusal(throttle_), 30s) << "another source's success forgets only that source";
  EXPECT_EQ(FailOnce(throttle_, other), 0s);
}

TEST_F(LoginThrottleTest, FifteenMinutesFreeToTryWithoutAFailureForgetTheSource) {
  FailFreely(throttle_, 4);
  clock_.Advance(15min - 1s);
  EXPECT_EQ(FailOnce(throttle_), 30s) << "remembered until then";
  clock_.Advance(30s);

  // Counted from the end of the lockout: a lockout itself is no time free of failures.
  FailFreely(throttle_, 1, "198.51.100.1");
  clock_.Advance(15min - 1s);
  EXPECT_EQ(throttle_.size(), 2u);
  EXPECT_EQ(FailOnce(throttle_), 60s);
  clock_.Advance(60s + 15min);
  EXPECT_EQ(throttle_.size(), 2u) << "idle records go once a source is looked up";
  FailFreely(throttle_, 4);
  EXPECT_EQ(throttle_.size(), 1u) << "the other source, idle as well, is gone";
}

TEST_F(LoginThrottleTest, AttemptsStillRunningCountAgainstTheFailuresLeft) {
  std::vector<LoginThrottle::Attempt> running;
  for (int i = 0; i < 5; ++i) {
    running.push_back(throttle_.Begin(kSource));
    ASSERT_TRUE(running.back().admitted()) << i;
  }
  EXPECT_EQ(Refusal(throttle_), 1s) << "a sixth guess at once";

  // One ends without an outcome (a malformed request): it frees its place and counts nothing.
  running.pop_back();
  running.push_back(throttle_.Begin(kSource));
  ASSERT_TRUE(running.back().admitted());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(running[i].Failed(), 0s) << i;
  EXPECT_EQ(Refusal(throttle_), 1s) << "one failure left, and one attempt running";
  EXPECT_EQ(running[4].Failed(), 30s);
  clock_.Advance(30s);

  // After a lockout one attempt at a time.
  LoginThrottle::Attempt next = throttle_.Begin(kSource);
  ASSERT_TRUE(next.admitted());
  EXPECT_EQ(Refusal(throttle_), 1s);
  EXPECT_EQ(next.Failed(), 60s);
}

TEST_F(LoginThrottleTest, SourcesThatNeverFailedLeaveNothing) {
  { LoginThrottle::Attempt ended_without_outcome = throttle_.Begin(kSource); }
  throttle_.Begin("198.51.100.1").Succeeded();
  EXPECT_EQ(throttle_.size(), 0u);
}

TEST_F(LoginThrottleTest, HoldsAtMostTheLimitDroppingTheOldestFirst) {
  LoginThrottle small(clock_, {.max_sources = 3});
  for (const char* source : {"a", "b", "c"}) {
    FailFreely(small, 4, source);
    EXPECT_EQ(FailOnce(small, source), 30s) << source;
    clock_.Advance(1s);
  }
  // Every record is locked out: none is dropped for a newcomer, who waits for the first
  // lockout to end.
  EXPECT_EQ(Refusal(small, "d"), 27s);
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(Refusal(small, "a"), 27s);
  clock_.Advance(27s);
  FailFreely(small, 1, "d");
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(Refusal(small, "b"), 1s);
  EXPECT_EQ(Refusal(small, "c"), 2s);
  EXPECT_EQ(Refusal(small, "a"), 0s) << "its lockout over, dropped to make room for d";

  // Paced at the bound on checks per second, so that every one of them is checked.
  for (int i = 0; i < 5000; ++i) {
    FailOnce(throttle_, "10.0." + std::to_string(i));
    clock_.Advance(50ms);
  }
  EXPECT_EQ(throttle_.size(), 4096u);
}

TEST_F(LoginThrottleTest, GuessesFromThousandsOfAddressesNeverFreeALockedOutOne) {
  LoginThrottle unbounded(clock_, {.checks_per_second = 0});
  FailFreely(unbounded, 4);
  for (Duration lockout : {30s, 60s}) {
    ASSERT_EQ(FailOnce(unbounded), lockout);
    clock_.Advance(lockout);
  }
  ASSERT_EQ(FailOnce(unbounded), 120s);
  // Then one guess from each of 4,200 other addresses, about 115 a second, each one checked.
  for (int i = 0; i < 4200; ++i) {
    FailOnce(unbounded, "10." + std::to_string(i / 256) + ".0." + std::to_string(i % 256));
    if (i % 115 == 114) clock_.Advance(1s);
  }
  EXPECT_EQ(unbounded.size(), 4096u);
  const Duration left = Refusal(unbounded);
  EXPECT_EQ(left, 120s - 36s) << "still locked out, not dropped for a newcomer";
  clock_.Advance(left);
  EXPECT_EQ(FailOnce(unbounded), 240s) << "no fresh guesses: its count went on";
}

TEST_F(LoginThrottleTest, AnAccountsBackOffHoldsBackOnlySourcesThatFailedThemselves) {
  constexpr char kAccount[] = "owner@example.com";
  auto source = [](int i) { return "203.0.113." + std::to_string(i); };
  // Ten failures on one account, one from each of ten sources: each source is far from its own
  // lockout, but the account is backed off now.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(throttle_.Begin(source(i), kAccount).Failed(), 0s) << i;
  }
  EXPECT_EQ(throttle_.Begin(source(0), kAccount).retry_after(), 30s);
  EXPECT_EQ(throttle_.Begin(source(1), " Owner@Example.COM ").retry_after(), 30s)
      << "the account is the e-mail without blanks, in lower case";
  EXPECT_TRUE(throttle_.Begin(source(1), "other@example.com").admitted());
  EXPECT_TRUE(throttle_.Begin(source(1)).admitted()) << "an attempt naming no account";

  // A source that never failed still gets its check, and a further failure doubles the back-off.
  EXPECT_EQ(throttle_.Begin(source(20), kAccount).Failed(), 0s);
  clock_.Advance(10s);
  EXPECT_EQ(throttle_.Begin(source(0), kAccount).retry_after(), 50s);

  // The user's own device: one that signed in lately passes even after a wrong password.
  const std::string device = "192.0.2.50";
  throttle_.Begin(device, "someone@example.com").Succeeded();
  EXPECT_EQ(throttle_.Begin(device, kAccount).Failed(), 0s);
  LoginThrottle::Attempt user = throttle_.Begin(device, kAccount);
  ASSERT_TRUE(user.admitted());
  user.Succeeded();
  EXPECT_TRUE(throttle_.Begin(source(0), kAccount).admitted())
      << "the right password ended the account's back-off";
}

TEST_F(LoginThrottleTest, AtMostTwentyChecksASecondFromSourcesThatDidNotSignInLately) {
  const std::string device = "192.0.2.50";
  throttle_.Begin(device).Succeeded();
  clock_.Advance(1s);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(throttle_.Begin("10.1.0." + std::to_string(i)).admitted()) << i;
  }
  EXPECT_EQ(Refusal(throttle_, "10.1.1.1"), 1s) << "a burst of 40 at most";
  EXPECT_EQ(throttle_.size(), 0u) << "a refused newcomer leaves no record";
  EXPECT_TRUE(throttle_.Begin(device).admitted()) << "a source that signed in lately";
  clock_.Advance(75ms);
  EXPECT_TRUE(throttle_.Begin("10.1.1.1").admitted());
  EXPECT_EQ(Refusal(throttle_, "10.1.1.2"), 1s);
  clock_.Advance(1s);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(throttle_.Begin("10.1.2." + std::to_string(i)).admitted()) << i;
  }
  EXPECT_EQ(Refusal(throttle_, "10.1.1.2"), 1s) << "20 a second after the burst";

  // The memory of a sign-in ends after a week.
  clock_.Advance(24h * 7);
  for (int i = 0; i < 40; ++i) throttle_.Begin("10.1.3." + std::to_string(i));
  EXPECT_EQ(Refusal(throttle_, device), 1s);
}

TEST_F(LoginThrottleTest, ASourceThatSignedInLatelyIsAdmittedWhenEveryRecordIsLockedOut) {
  LoginThrottle small(clock_, {.max_sources = 1});
  const std::string device = "192.0.2.50";
  small.Begin(device).Succeeded();
  FailFreely(small, 4, "a");
  ASSERT_EQ(FailOnce(small, "a"), 30s);
  EXPECT_EQ(Refusal(small, "b"), 30s);
  LoginThrottle::Attempt user = small.Begin(device);
  ASSERT_TRUE(user.admitted());
  EXPECT_EQ(user.Failed(), 0s) << "no room to count it for the source";
  EXPECT_EQ(Refusal(small, "a"), 30s);
}

TEST(AccountKeyTest, IsTheEmailWithoutBlanksInLowerCase) {
  struct Case {
    std::string email, key;
  };
  for (const Case& c : std::vector<Case>{
           {"owner@example.com", "owner@example.com"},
           {" Owner@Example.COM\t", "owner@example.com"},
           {"ÄRGER@example.com", "Ärger@example.com"},
           {"a b@example.com", "a b@example.com"},
           {"   ", ""},
           {"", ""},
       }) {
    EXPECT_EQ(AccountKey(c.email), c.key) << c.email;
  }
}

TEST_F(LoginThrottleTest, GuessesSentAtOnceGetNoMoreThanFiveChecks) {
  constexpr int kThreads = 8;
  std::atomic<int> checked{0};
  // Each round every thread starts an attempt before any of them ends one.
  std::barrier round(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "203.0.113." + std::to_string(t);
      for (;;) {
        round.arrive_and_wait();
        LoginThrottle::Attempt attempt = throttle_.Begin(kSource);
        FailOnce(throttle_, own);  // each thread's own source beside, on the same records
        round.arrive_and_wait();
        throttle_.Begin(own).Succeeded();
        if (!attempt.admitted()) {
          if (attempt.retry_after() > 1s) return;  // locked out: every thread sees it this round
          continue;
        }
        checked.fetch_add(1);
        attempt.Failed();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(checked.load(), 5);
  EXPECT_EQ(throttle_.size(), 1u);
}

TEST(SourceIPTest, DropsThePort) {
  struct Case {
    std::string remote, ip;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:51234", "127.0.0.1"},
           {"192.168.1.20:80", "192.168.1.20"},
           {"[::1]:51234", "::1"},
           {"[2001:db8::7]:443", "2001:db8::7"},
           {"[::ffff:10.0.0.1]:8", "::ffff:10.0.0.1"},
           {"2001:db8::7", "2001:db8::7"},
           {"10.0.0.1", "10.0.0.1"},
           {"", ""},
       }) {
    EXPECT_EQ(SourceIP(c.remote), c.ip) << c.remote;
  }
}

}  // namespace
}  // namespace tamblo::api
