/*
 * Checks the analytics service through its public interface, first against a recording fake client
 * and then with the real Mixpanel client talking to a local HTTP server. The usual pattern is to
 * make calls, let Close drain the sender, and only then read what the client received, so the
 * assertions need no sleeps. Where the state of the queue matters, Stall, WaitBusy and Release
 * hold the sender inside one send while the test fills the queue or changes the opt-out. The last
 * tests call the Mixpanel client directly to see how replies and connection failures become
 * errors.
 */
#include "hub/analytics/analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/channel.h"
#include "base/clock.h"
#include "base/text.h"
#include "platform/httpclient/test_server.h"
#include "testing/log_capture.h"

namespace tamblo::analytics {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// A lower-case version-4 UUID in 8-4-4-4-12 form.
bool IsUUID(const std::string& s) {
  // Index 14 is the version digit: 8 digits, a dash, 4 digits and a dash come before it. The
  // length is tested first so that this index is in range. The variant digit at index 19 is not
  // checked.
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a missing dash and for a dash in a wrong place.
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Records what the service hands to its event client. With Stall armed, the first Track call
// blocks until Release (or until its context ends), so tests can keep the sender busy.
class FakeEventClient : public EventClient {
 public:
  Event NewEvent(std::string name, std::string distinct_id, Properties properties) override {
    // Passes everything through unchanged, so the properties a test sees are exactly those the
    // service set.
    return Event{std::move(name), std::move(distinct_id), std::move(properties)};
  }

  Status Track(const Context& ctx, const std::vector<Event>& events) override {
    bool stall;
    {
      std::lock_guard lock(mu_);
      // Recorded before the stall and the failure below, so an aborted or failed send still counts
      // as tracked. Tests rely on this to see that a send was attempted.
      for (const auto& e : events) tracked_.push_back(e);
      deadlines_.push_back(ctx.Deadline());
      stall = stall_;
      // Disarmed as it is taken, so one Stall holds up one call and the sends after it run
      // through.
      stall_ = false;
      cv_.notify_all();
    }
    if (stall) {
      // Signalled and waited on without mu_, so that the test can call Tracked, Stall or FailNext
      // while the sender is held here.
      busy_.Set();
      // False means the context ended first, either through the service's send limit or because
      // the service is being destroyed.
      if (!release_.Wait(ctx)) {
        std::lock_guard lock(mu_);
        aborted_ = true;
        return ctx.Err();
      }
    }
    std::lock_guard lock(mu_);
    if (fail_next_) {
      fail_next_ = false;
      return errors::New("ingestion unavailable");
    }
    return OkStatus();
  }

  Status PeopleSet(const Context&, const std::vector<PeopleProperties>& people) override {
    std::lock_guard lock(mu_);
    for (const auto& p : people) people_.push_back(p);
    return OkStatus();
  }

  void Stall() {
    std::lock_guard lock(mu_);
    stall_ = true;
  }
  // Once this returns true, the stalled event has been recorded and has left the service's queue,
  // so the whole queue capacity is free.
  bool WaitBusy() { return busy_.WaitFor(10s); }
  void Release() { release_.Set(); }
  void FailNext() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  bool WaitForTracked(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return tracked_.size() >= n; });
  }

  std::vector<Event> Tracked() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the test can inspect it without the lock while the sender goes on.
    return tracked_;
  }
  std::vector<std::string> TrackedNames() {
    std::vector<std::string> names;
    // Goes through Tracked instead of locking here: mu_ is not recursive, and holding it around
    // that call would deadlock.
    for (const auto& e : Tracked()) names.push_back(e.name);
    return names;
  }
  std::vector<PeopleProperties> People() {
    std::lock_guard lock(mu_);
    return people_;
  }
  std::vector<std::optional<Context::Clock::time_point>> Deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  bool Aborted() {
    std::lock_guard lock(mu_);
    return aborted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> tracked_;
  std::vector<PeopleProperties> people_;
  std::vector<std::optional<Context::Clock::time_point>> deadlines_;
  bool stall_ = false;
  bool fail_next_ = false;
  bool aborted_ = false;
  tamblo::Event busy_;
  tamblo::Event release_;
};

class AnalyticsServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<AnalyticsService> Make(std::string device_id = "device-1",
                                         std::string user_id = "", bool opted_out = false,
                                         Properties supers = {}) {
    // Passing fake_ as event_client bypasses the Mixpanel client. The token and enabled are still
    // needed, since without them the factory ignores the fake and starts no sender.
    return NewAnalyticsService({.token = kToken, .enabled = true, .event_client = fake_},
                               std::move(device_id), std::move(user_id), opted_out,
                               std::move(supers));
  }

  // Shared with the service, so what it recorded can still be read after the service is destroyed.
  std::shared_ptr<FakeEventClient> fake_ = std::make_shared<FakeEventClient>();
};

TEST_F(AnalyticsServiceTest, EventCarriesSuperThenCallerPropertiesAndTheHubsOwn) {
  // "environment" and "source" are set both here and by the caller below. The first must end as
  // the caller's value, the second as the context's "ui", which overrides both.
  auto service = Make("device-1", "user-1", false,
                      {{"app_version", "0.9.1"}, {"environment", "local"}, {"source", "super"}});
  service->SetSuperProperty("hub_id", "hub-7");
  // Track stamps the time when called, so it must lie between this reading and the one after
  // Close. Both bounds are inclusive because all of it may fall within one millisecond.
  const int64_t before = text::UnixMillis(SystemClock().Now());
  Properties caller = {{"environment", "caller"}, {"source", "caller"}, {"port", 8080}};
  service->Track(WithSource(Context(), "ui"), "page_viewed", caller);
  caller["port"] = 1;  // the service copied the table at call time
  service->Close(10s);
  const int64_t after = text::UnixMillis(SystemClock().Now());

  auto tracked = fake_->Tracked();
  ASSERT_EQ(tracked.size(), 1u);
  const Event& e = tracked[0];
  EXPECT_EQ(e.name, "page_viewed");
  EXPECT_EQ(e.distinct_id, "user-1");
  const Properties& p = e.properties;
  EXPECT_EQ(p.at("app_version"), "0.9.1");
  EXPECT_EQ(p.at("hub_id"), "hub-7");
  EXPECT_EQ(p.at("environment"), "caller");
  EXPECT_EQ(p.at("source"), "ui");
  EXPECT_EQ(p.at("port"), 8080);
  EXPECT_EQ(p.at("$device_id"), "device-1");
  EXPECT_EQ(p.at("$user_id"), "user-1");
  ASSERT_TRUE(p.at("time").is_number_integer());
  EXPECT_GE(p.at("time").get<int64_t>(), before);
  EXPECT_LE(p.at("time").get<int64_t>(), after);
  EXPECT_TRUE(IsUUID(p.at("$insert_id").get<std::string>())) << p.at("$insert_id");
}

TEST_F(AnalyticsServiceTest, IdsSourceAndDistinctId) {
  struct Case {
    std::string device_id;
    std::string user_id;
    std::optional<std::string> source;  // stored in the context when set
    std::string want_distinct;
    std::string want_source;
  };
  // The user ID wins over the device ID as distinct ID, and with neither it is empty. The second
  // row stores no source and the third an empty one; both must fall back to "hub".
  const std::vector<Case> cases = {
      {"dev", "user", "cli", "user", "cli"},
      {"dev", "", std::nullopt, "dev", "hub"},
      {"", "user", "", "user", "hub"},
      {"", "", "ui", "", "ui"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("device=" + c.device_id + " user=" + c.user_id);
    // A fresh fake for each row, made before Make reads fake_, keeps the count below at one.
    fake_ = std::make_shared<FakeEventClient>();
    auto service = Make(c.device_id, c.user_id);
    Context ctx = c.source ? WithSource(Context(), *c.source) : Context();
    service->Track(ctx, "cli_command", {});
    service->Close(10s);
    auto tracked = fake_->Tracked();
    ASSERT_EQ(tracked.size(), 1u);
    const Properties& p = tracked[0].properties;
    EXPECT_EQ(tracked[0].distinct_id, c.want_distinct);
    EXPECT_EQ(p.at("source"), c.want_source);
    EXPECT_EQ(p.contains("$device_id"), !c.device_id.empty());
    EXPECT_EQ(p.contains("$user_id"), !c.user_id.empty());
    EXPECT_TRUE(p.contains("time"));
    EXPECT_TRUE(p.contains("$insert_id"));
  }
}

TEST_F(AnalyticsServiceTest, IdentifyAndResetMoveTheDistinctId) {
  // Each event takes the ID in force when Track was called, not when it is sent, so a, b and c go
  // to device-1, user-2 and device-1 however late the sender runs.
  auto service = Make("device-1");
  service->SetUserProperties(Context(), {{"plan", "free"}});  // no user yet: nothing
  service->Track(Context(), "a", {});
  service->Identify(Context(), "user-2", {{"plan", "pro"}});
  service->SetUserProperties(Context(), {});  // no properties: nothing
  service->Track(Context(), "b", {});
  service->Reset();
  service->Track(Context(), "c", {});
  service->SetUserProperties(Context(), {{"plan", "gone"}});  // reset: no user, nothing
  service->Close(10s);

  auto tracked = fake_->Tracked();
  ASSERT_EQ(tracked.size(), 3u);
  EXPECT_EQ(tracked[0].distinct_id, "device-1");
  EXPECT_EQ(tracked[1].distinct_id, "user-2");
  EXPECT_EQ(tracked[1].properties.at("$user_id"), "user-2");
  EXPECT_EQ(tracked[2].distinct_id, "device-1");
  EXPECT_FALSE(tracked[2].properties.contains("$user_id"));

  auto people = fake_->People();
  // Of the four profile updates tried, only the one made by Identify had both a user ID and
  // properties.
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].distinct_id, "user-2");
  EXPECT_EQ(people[0].set, (Properties{{"plan", "pro"}}));
}

TEST_F(AnalyticsServiceTest, NothingIsQueuedWhileOptedOut) {
  auto service = Make("device-1", "user-1");
  // The sender stays busy through the opt-out window, so anything queued in it would still be
  // in the queue after the opt-in and be sent.
  fake_->Stall();
  service->Track(Context(), "in_flight", {});
  ASSERT_TRUE(fake_->WaitBusy());
  service->SetEnabled(false);
  service->Track(Context(), "while_opted_out", {});
  service->SetUserProperties(Context(), {{"plan", "pro"}});
  service->SetEnabled(true);
  fake_->Release();
  service->Track(Context(), "after", {});
  service->Close(10s);
  // "in_flight" is delivered because the sender had passed its opt-out check before
  // SetEnabled(false).
  EXPECT_THAT(fake_->TrackedNames(), ElementsAre("in_flight", "after"));
  EXPECT_THAT(fake_->People(), IsEmpty());
}

TEST_F(AnalyticsServiceTest, StartsOptedOutWhenTold) {
  auto service = Make("device-1", "user-1", /*opted_out=*/true);
  service->Track(Context(), "while_opted_out", {});
  service->Close(10s);
  EXPECT_THAT(fake_->Tracked(), IsEmpty());
}

TEST_F(AnalyticsServiceTest, QueuedJobsAreDroppedWhileOptedOut) {
  auto service = Make();
  fake_->Stall();
  service->Track(Context(), "in_flight", {});
  ASSERT_TRUE(fake_->WaitBusy());
  service->Track(Context(), "queued_1", {});
  service->Track(Context(), "queued_2", {});
  // Must come before Release. These jobs were accepted while sending was on, so only the sender's
  // own check can drop them, and a freed sender could otherwise send queued_1 first.
  service->SetEnabled(false);
  fake_->Release();
  service->Close(10s);
  EXPECT_THAT(fake_->TrackedNames(), ElementsAre("in_flight"));
}

TEST_F(AnalyticsServiceTest, QueueHolds512WhileTheSenderIsBusy) {
  testing::LogCapture logs;
  auto service = Make();
  fake_->Stall();
  service->Track(Context(), "in_flight", {});
  // Needed for an exact count: until the sender has taken "in_flight", that job fills one of the
  // 512 places and the last queued event would be lost.
  ASSERT_TRUE(fake_->WaitBusy());
  for (int i = 0; i < 512; ++i) service->Track(Context(), "queued_" + std::to_string(i), {});
  service->Track(Context(), "overflow", {});
  fake_->Release();
  service->Close(30s);

  auto names = fake_->TrackedNames();
  // One event in flight plus 512 waiting makes 513; the 514th call found the queue full.
  ASSERT_EQ(names.size(), 513u);
  EXPECT_EQ(names[0], "in_flight");
  for (int i = 0; i < 512; ++i) ASSERT_EQ(names[i + 1], "queued_" + std::to_string(i));
  EXPECT_TRUE(logs.Has("analytics", "Queue full, dropping")) << logs.Dump();
}

TEST_F(AnalyticsServiceTest, EachSendGetsAFreshTenSecondLimitAndFailuresAreNotRetried) {
  auto service = Make();
  // Armed before the first Track, since the sender may take that event at once.
  fake_->FailNext();
  auto start = Context::Clock::now();
  service->Track(Context(), "fails", {});
  service->Track(Context(), "succeeds", {});
  service->Close(10s);
  auto end = Context::Clock::now();

  EXPECT_THAT(fake_->TrackedNames(), ElementsAre("fails", "succeeds"));
  for (const auto& deadline : fake_->Deadlines()) {
    ASSERT_TRUE(deadline.has_value());
    // The sender sets each deadline 10 s after it takes the job. A send that begins 2 ms after
    // start gets start + 10.002 s, which lies between the two bounds. The caller's Context has no
    // deadline of its own.
    EXPECT_GE(*deadline, start + 10s);
    EXPECT_LE(*deadline, end + 10s);
  }
}

TEST_F(AnalyticsServiceTest, CloseFlushesOnceAndLaterCallsDoNothing) {
  auto service = Make();
  for (int i = 0; i < 20; ++i) service->Track(Context(), "e" + std::to_string(i), {});
  service->Close(10s);
  // Close returned because the sender had drained the queue, so the count is final.
  EXPECT_EQ(fake_->Tracked().size(), 20u);

  service->Close(10s);  // returns at once
  service->Track(Context(), "after_close", {});
  // The user ID is still stored, but the closed flag stops the profile update from being queued.
  service->Identify(Context(), "user-9", {{"plan", "pro"}});
  EXPECT_EQ(fake_->Tracked().size(), 20u);
  EXPECT_THAT(fake_->People(), IsEmpty());
}

TEST_F(AnalyticsServiceTest, CloseTimesOutOnAStuckSendAndDestructionAbortsIt) {
  testing::LogCapture logs;
  auto service = Make();
  fake_->Stall();
  service->Track(Context(), "stuck", {});
  service->Track(Context(), "behind", {});
  // Makes sure that "stuck" is already inside the client, so the short Close below runs into its
  // time-out instead of draining the queue.
  ASSERT_TRUE(fake_->WaitBusy());
  service->Close(100ms);  // the sender keeps going in the background
  EXPECT_TRUE(logs.Has("analytics", "Timed out flushing analytics queue")) << logs.Dump();
  service->Track(Context(), "after_close", {});
  // This is the only reference, so the destructor runs here. Stopping the task ends the context
  // that the fake waits on, and the sender leaves its loop before "behind" is sent.
  service.reset();  // cancels the stuck send (no Release) and joins the sender
  EXPECT_TRUE(fake_->Aborted());
  EXPECT_THAT(fake_->TrackedNames(), ElementsAre("stuck"));
}

TEST(AnalyticsDisabledTest, NoSenderWithoutTokenOrWhenDisabled) {
  struct Case {
    std::string token;
    bool enabled;
  };
  // Covers a missing token, analytics switched off, and both together. The fake is passed each
  // time to show that supplying a client does not by itself start a sender.
  for (const Case& c : {Case{"", true}, Case{kToken, false}, Case{"", false}}) {
    SCOPED_TRACE("token=" + c.token + " enabled=" + std::to_string(c.enabled));
    testing::LogCapture logs;
    auto fake = std::make_shared<FakeEventClient>();
    auto service = NewAnalyticsService(
        {.token = c.token, .enabled = c.enabled, .event_client = fake}, "device-1", "", false, {});
    service->SetSuperProperty("hub_id", "hub-1");
    service->Identify(Context(), "user-1", {{"plan", "pro"}});
    service->Track(Context(), "app_started", {});
    service->SetEnabled(false);
    service->Reset();
    // The limit is so long that a Close which did wait would show up as a hang.
    service->Close(std::chrono::hours(1));  // nothing to wait for: returns at once
    EXPECT_THAT(fake->Tracked(), IsEmpty());
    EXPECT_THAT(fake->People(), IsEmpty());
    EXPECT_TRUE(logs.Has("analytics", "Analytics disabled (token not provided or not enabled)"))
        << logs.Dump();
  }
}

// The real client against a local stand-in for the ingestion API.
TEST(MixpanelClientTest, ServiceSendsTrackAndEngageRequests) {
  platform::http::testing::TestServer server(
      [](const auto&) { return platform::http::testing::Reply{.body = "1"}; });
  // The explicit URL must win over eu_residency for the requests to arrive here. Its trailing
  // slash must not be doubled either, as the target expected below is "/track".
  auto service = NewAnalyticsService(
      {.token = kToken, .enabled = true, .eu_residency = true, .api_url = server.URL() + "/"},
      "device-1", "", false, {{"app_version", "0.9.1"}});
  service->Track(WithSource(Context(), "cli"), "cli_command", {{"command", "status"}});
  service->Identify(Context(), "user-1", {{"$email", "a@example.com"}});
  service->Close(10s);

  auto got = server.Requests();
  // One sender works in queue order, so the event is request 0 and the profile update request 1.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/track");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  auto track = nlohmann::json::parse(got[0].body);
  ASSERT_TRUE(track.is_array());
  ASSERT_EQ(track.size(), 1u);
  EXPECT_EQ(track[0]["event"], "cli_command");
  const auto& props = track[0]["properties"];
  EXPECT_EQ(props["token"], kToken);
  // Still the device ID, because the event was built before Identify set the user.
  EXPECT_EQ(props["distinct_id"], "device-1");
  EXPECT_EQ(props["$device_id"], "device-1");
  EXPECT_EQ(props["source"], "cli");
  EXPECT_EQ(props["command"], "status");
  EXPECT_EQ(props["app_version"], "0.9.1");
  EXPECT_TRUE(props["time"].is_number_integer());
  EXPECT_TRUE(props["$insert_id"].is_string());

  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/engage");
  auto engage = nlohmann::json::parse(got[1].body);
  // Compared as parsed JSON, so key order and spacing do not matter, but an extra or missing field
  // fails.
  EXPECT_EQ(engage, nlohmann::json::parse(R"([{"$token": ")" + std::string(kToken) +
                                          R"(", "$distinct_id": "user-1",
                                              "$set": {"$email": "a@example.com"}}])"));
}

TEST(MixpanelClientTest, RefusedSendsAreErrors) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> want_error;  // a part of the error text; nullopt: success
  };
  // A 200 status is not enough: the body "0" or a JSON status of 0 is a refusal too. For other
  // codes the error text must carry the status and, where there is one, the reply body.
  const std::vector<Case> cases = {
      {200, "1", std::nullopt},
      {200, R"({"status": 1, "error": null})", std::nullopt},
      {200, "0", "/track refused the data"},
      {200, R"({"status": 0, "error": "token invalid"})", "token invalid"},
      {400, "bad request", "/track refused with status 400: bad request"},
      {503, "", "status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    platform::http::testing::TestServer server([&](const auto&) {
      return platform::http::testing::Reply{.status = c.status, .body = c.body};
    });
    auto client = NewMixpanelClient({.token = kToken, .api_url = server.URL()}, nullptr);
    // The byte 0xff never occurs in valid UTF-8, and nlohmann::json throws on it by default when
    // writing text, so the client has to handle it for a request to be sent at all.
    Status st = client->Track(Context(), {client->NewEvent("e", "d", {{"bad", "\xff"}})});
    if (c.want_error) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(*c.want_error));
    } else {
      EXPECT_TRUE(st) << st.error();
    }
    // Invalid UTF-8 in a property does not cost the event.
    ASSERT_EQ(server.Requests().size(), 1u);
    // accept only reports whether the body parses, without throwing, which suffices to show that
    // the bad byte did not spoil the JSON.
    EXPECT_TRUE(nlohmann::json::accept(server.Requests()[0].body));
  }
}

TEST(MixpanelClientTest, UnreachableHostIsAnError) {
  uint16_t port;
  {
    // Started only to obtain a port number. It is destroyed at the end of the block, so the client
    // below connects to a port where this server no longer listens.
    platform::http::testing::TestServer closed;
    port = closed.port();
  }
  auto client = NewMixpanelClient(
      {.token = kToken, .api_url = "http://127.0.0.1:" + std::to_string(port)}, nullptr);
  EXPECT_FALSE(client->PeopleSet(Context(), {{"user-1", {{"plan", "pro"}}}}));
  // Success from the same unreachable address shows that an empty list returns before any
  // connection is tried.
  EXPECT_TRUE(client->Track(Context(), {}));  // nothing to send, no request
}

}  // namespace
}  // namespace tamblo::analytics
