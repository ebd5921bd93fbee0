/*
 * Checks the relay publisher and its two URL helpers. The helpers run through tables of inputs and
 * expected strings, while the publisher runs for real against a loopback port that refuses
 * connections or an RTSP ingest that the test starts and gives a password. Because the publisher
 * works on its own task, a test starts it, then polls with Eventually or calls Join before it
 * judges the outcome. It judges by the publisher's state, the captured log lines and the events
 * held by a fake analytics service, which the fixture sets up together with a stored token.
 */
#include "hub/services/media/publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hub/analytics/fake_analytics.h"
#include "hub/services/media/relay_testing.h"
#include "testing/log_capture.h"
#include "testing/peers/ingest.h"
#include "testing/peers/peers.h"
#include "testing/testing.h"

namespace tamblo::media {
namespace {

using namespace std::chrono_literals;
namespace rtsp = platform::rtsp;
using analytics::analytics_testing::FakeAnalytics;
using relay_testing::H264Stream;
using tamblo::testing::Eventually;
using tamblo::testing::LogCapture;

// Letters, digits, ".", "-" and "_" need no escaping in a URL, so the expected URLs can be built
// by joining strings.
constexpr char kToken[] = "tok.EN-secret_42";
// Comes back as the start of the key "hc1/p1-main" in log lines and as the "channel" property of
// the events.
constexpr char kPath[] = "hc1/p1";

// The stored sign-in record, as the auth repository gives it.
class StoredAuth final : public repositories::AuthRepository {
 public:
  // With nullopt, Get succeeds but gives no record at all; with "" it gives a record whose token
  // is empty. The URL table uses both cases.
  explicit StoredAuth(std::optional<std::string> access_token) {
    if (access_token) {
      models::Auth auth;
      auth.AccessToken = std::move(access_token);
      auth_ = std::move(auth);
    }
  }
  // Delete and Save succeed without touching the record, so Get gives the same answer throughout a
  // test.
  Status Delete(const Context&) override { return OkStatus(); }
  Result<std::optional<models::Auth>> Get(const Context&) override { return auth_; }
  Status Save(const Context&, models::Auth&) override { return OkStatus(); }

 private:
  std::optional<models::Auth> auth_;
};

// The predicate approves every URL, so a test of a refused host has to replace token_allowed.
// Calling it with nullopt leaves out the record but keeps the repository.
PublisherDeps DepsWithToken(std::optional<std::string> token = kToken) {
  return PublisherDeps{.auth_repo = std::make_shared<StoredAuth>(std::move(token)),
                       .token_allowed = [](const platform::url::URL&) { return true; },
                       .analytics = nullptr};
}

// The interval decides how a test with retries behaves: 5ms gets through ten retries quickly,
// while 1h holds the publisher in its reconnect wait.
RemotePublishConfig Config(std::string url, Duration interval, bool reconnect = true) {
  return RemotePublishConfig{.URL = std::move(url),
                             .Name = "main",
                             .ConnectTimeout = 5s,
                             .AutoReconnect = reconnect,
                             .ReconnectInterval = interval,
                             .MaxBufferSize = 0};
}

// A loopback port nothing listens on: every connect is refused at once.
std::string RefusingURL() {
  auto port = tamblo::testing::peers::FreeLoopbackPort();
  EXPECT_TRUE(port) << port.error();
  // If no port was found, the failure is already recorded above; port 9 only keeps the URL well
  // formed and avoids reading the value of a failed result.
  return "rtsp://127.0.0.1:" + std::to_string(port ? *port : 9) + "/live/s1";
}

size_t CountLines(const LogCapture& logs, std::string_view text) {
  size_t n = 0;
  // Adds the comparison as 0 or 1, so a line that contains the text twice still counts once.
  for (const auto& line : logs.Lines()) n += line.message.find(text) != std::string::npos;
  return n;
}

void ExpectNoToken(const LogCapture& logs) {
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
    // Catches a token that was cut short or changed after its first six characters, which the
    // search for the whole token would miss.
    EXPECT_EQ(line.message.find("tok.EN"), std::string::npos) << line.message;
  }
}

TEST(AuthenticatedPublishURLTest, AttachesTheStoredTokenOnlyWhereItMay) {
  struct Case {
    std::string name;
    std::string configured;
    PublisherDeps deps;
    std::string want;
    bool attached;
  };
  PublisherDeps refusing = DepsWithToken();
  // The stored token stays in place, so the refusal of this one host is the only reason its case
  // ends without a token.
  refusing.token_allowed = [](const platform::url::URL& u) { return u.host != "other.example"; };
  // In the first case "jwt=old" has a value, so both jwt parameters go and "z=1&a=2" comes back
  // sorted as "a=2&z=1". In the second the value is empty, so the query stays "jwt=&a=2", in its
  // unsorted order. A URL with its own password reports true although the stored token is not put
  // into it.
  const std::vector<Case> cases = {
      {"no user: jwt and the token; a valued jwt parameter goes, the rest is sorted",
       "rtsp://ingest.example:8554/live/s1?z=1&jwt=old&a=2&jwt=older", DepsWithToken(),
       std::string("rtsp://jwt:") + kToken + "@ingest.example:8554/live/s1?a=2&z=1", true},
      {"an empty jwt parameter stays", "rtsp://ingest.example/live/s1?jwt=&a=2", DepsWithToken(),
       std::string("rtsp://jwt:") + kToken + "@ingest.example/live/s1?jwt=&a=2", true},
      {"a user without password keeps the user", "rtsps://pub@ingest.example/live/s1",
       DepsWithToken(), std::string("rtsps://pub:") + kToken + "@ingest.example/live/s1", true},
      {"an empty user becomes jwt", "rtsp://@ingest.example/live/s1", DepsWithToken(),
       std::string("rtsp://jwt:") + kToken + "@ingest.example/live/s1", true},
      {"own credentials are used as they are, jwt kept", "rtsp://u:p@ingest.example/s?jwt=x",
       DepsWithToken(), "rtsp://u:p@ingest.example/s?jwt=x", true},
      {"no stored token", "rtsp://ingest.example/live/s1", DepsWithToken(std::nullopt),
       "rtsp://ingest.example/live/s1", false},
      {"an empty stored token", "rtsp://ingest.example/live/s1", DepsWithToken(""),
       "rtsp://ingest.example/live/s1", false},
      {"no auth repository", "rtsp://ingest.example/live/s1", PublisherDeps{},
       "rtsp://ingest.example/live/s1", false},
      {"a host the platform did not give gets no token", "rtsp://other.example/live/s1", refusing,
       "rtsp://other.example/live/s1", false},
      {"no trust check at all: no token", "rtsp://ingest.example/live/s1",
       PublisherDeps{.auth_repo = std::make_shared<StoredAuth>(kToken)},
       "rtsp://ingest.example/live/s1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AuthenticatedPublishURL(Context::Background(), "k", c.configured, c.deps);
    // Has to be an ASSERT because got is dereferenced next; a failure here ends the test without
    // running the remaining cases.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->url, c.want);
    EXPECT_EQ(got->token_attached, c.attached);
  }
  // "%zz" is not a valid percent escape, so parsing fails and the caller gets an error, not the
  // URL as configured.
  auto bad = AuthenticatedPublishURL(Context::Background(), "k", "rtsp://h/%zz", DepsWithToken());
  EXPECT_FALSE(bad);
}

TEST(SanitizeRTSPURLForLogTest, HidesPasswordsAndTokens) {
  // Replacing a jwt value also sorts the query, so "jwt=secret&b=1" becomes "b=1&jwt=REDACTED",
  // while an empty jwt leaves the order alone. "pub@h" gains a password it never had, so the log
  // does not show whether there was one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rtsp://jwt:secret@h:8554/live/s1", "rtsp://jwt:REDACTED@h:8554/live/s1"},
      {"rtsp://pub@h/live", "rtsp://pub:REDACTED@h/live"},
      {"rtsp://:secret@h/live", "rtsp://h/live"},
      {"rtsp://h/live?jwt=secret&b=1", "rtsp://h/live?b=1&jwt=REDACTED"},
      {"rtsp://h/live?jwt=&b=1", "rtsp://h/live?jwt=&b=1"},
      {"rtsp://h/live", "rtsp://h/live"},
      {"not a url %zz", "not a url %zz"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeRTSPURLForLog(in), want) << in;
}

TEST(PublisherStateTextTest, NamesEveryState) {
  EXPECT_EQ(PublisherStateText(PublisherState::kIdle), "idle");
  EXPECT_EQ(PublisherStateText(PublisherState::kConnecting), "connecting");
  EXPECT_EQ(PublisherStateText(PublisherState::kConnected), "connected");
  EXPECT_EQ(PublisherStateText(PublisherState::kReconnecting), "reconnecting");
  EXPECT_EQ(PublisherStateText(PublisherState::kStopped), "stopped");
  // The enum has a fixed underlying type of int, so casting 9 is well defined even though no
  // enumerator has that value.
  EXPECT_EQ(PublisherStateText(static_cast<PublisherState>(9)), "unknown");
}

// A publisher's surroundings: the log, its analytics events and its collaborators with a stored
// token.
class MediaPublisherTest : public ::testing::Test {
 protected:
  // Belongs to the fixture, so it outlives a publisher made in a test body, whose destructor waits
  // for the task that writes the log.
  LogCapture logs;
  std::shared_ptr<FakeAnalytics> events = std::make_shared<FakeAnalytics>();
  // Reads events, so it must be declared after it: members are initialised in the order of their
  // declaration.
  PublisherDeps deps = [this] {
    PublisherDeps d = DepsWithToken();
    d.analytics = events;
    return d;
  }();
};

// From a cold start against a refusing server: the first attempt and 10 retries, then one
// "stream_publishing_error" with "attempts" 10; the token is in no log line.
TEST_F(MediaPublisherTest, GivesUpAfterTenReconnects) {
  MediaPublisher publisher(kPath, H264Stream(), Config(RefusingURL(), 5ms), deps);
  EXPECT_EQ(publisher.key(), "hc1/p1-main");
  EXPECT_EQ(publisher.state(), PublisherState::kIdle);
  publisher.Start();
  ASSERT_TRUE(Eventually([&] { return publisher.Finished(); }, 30s)) << logs.Dump();
  EXPECT_EQ(publisher.state(), PublisherState::kStopped);
  // One first attempt plus ten retries. No connection is ever established, so the count never
  // starts afresh.
  EXPECT_EQ(CountLines(logs, "Publisher hc1/p1-main: connect attempt failed: "), 11u);
  EXPECT_TRUE(
      logs.Has(kPublisherLogTag, "Publisher hc1/p1-main: reconnecting after 5ms (attempt 10/10)"));
  EXPECT_TRUE(logs.HasSubstring(kPublisherLogTag,
                                "Publisher hc1/p1-main: exceeded maximum reconnection attempts "
                                "(10), stopping. Last error: publisher hc1/p1-main: failed to "
                                "start RTSP recording: "));
  // Proves that the token really was in the URL being used; without this the search for leaks
  // below could pass for the wrong reason.
  EXPECT_TRUE(logs.HasSubstring(kPublisherLogTag, "(basic_auth_token_attached=true)"));
  ASSERT_EQ(events->Events().size(), 1u);
  EXPECT_EQ(events->Events()[0].event, "stream_publishing_error");
  EXPECT_EQ(events->Events()[0].properties.at("channel"), kPath);
  // Counts reconnects and not connects, hence 10 although eleven attempts failed.
  EXPECT_EQ(events->Events()[0].properties.at("attempts"), 10);
  ExpectNoToken(logs);
}

TEST_F(MediaPublisherTest, WithoutAutoReconnectStopsAfterTheFirstError) {
  MediaPublisher publisher(kPath, H264Stream(), Config(RefusingURL(), 5ms, false), deps);
  publisher.Start();
  ASSERT_TRUE(Eventually([&] { return publisher.Finished(); }, 30s));
  EXPECT_EQ(CountLines(logs, "connect attempt failed"), 1u);
  EXPECT_TRUE(logs.HasSubstring(kPublisherLogTag,
                                "Publisher hc1/p1-main: auto reconnect disabled, stopping after "
                                "error: "));
  ASSERT_EQ(events->Events().size(), 1u);
  // The first error ends the publisher before any reconnect, yet the event is still sent, with a
  // count of 0.
  EXPECT_EQ(events->Events()[0].properties.at("attempts"), 0);
}

TEST_F(MediaPublisherTest, StopEndsAReconnectWaitWithoutAnEvent) {
  // An hour is far beyond the time limits below, so the publisher can finish in time only if Stop
  // wakes it from the wait.
  MediaPublisher publisher(kPath, H264Stream(), Config(RefusingURL(), 1h), deps);
  publisher.Start();
  ASSERT_TRUE(Eventually([&] { return publisher.state() == PublisherState::kReconnecting; }, 30s));
  publisher.Stop();
  EXPECT_TRUE(Eventually([&] { return publisher.Finished(); }, 10s));
  EXPECT_EQ(publisher.state(), PublisherState::kStopped);
  // The event reports a publisher that gave up; one stopped on request sends none.
  EXPECT_TRUE(events->Events().empty());
}

TEST_F(MediaPublisherTest, StoppedBeforeItsFirstAttemptConnectsNowhere) {
  MediaPublisher publisher(kPath, H264Stream(), Config(RefusingURL(), 5ms), deps);
  // The request comes before there is a task, so it has to be remembered until Start runs one.
  publisher.Stop();
  publisher.Start();
  publisher.Join();
  EXPECT_EQ(publisher.state(), PublisherState::kStopped);
  EXPECT_EQ(CountLines(logs, "connecting to"), 0u) << logs.Dump();
}

TEST_F(MediaPublisherTest, AStreamWithoutDescriptionIsNotReady) {
  // The URL would refuse the connection, so the expected "stream is not ready" also shows that the
  // stream is checked first.
  MediaPublisher publisher(kPath, nullptr, Config(RefusingURL(), 5ms, false), deps);
  publisher.Start();
  publisher.Join();
  EXPECT_TRUE(logs.Has(kPublisherLogTag,
                       "Publisher hc1/p1-main: connect attempt failed: publisher hc1/p1-main: "
                       "stream is not ready"));
}

// A real ingest that checks the user "jwt" and the token: the relay records to it, and after
// the ingest restarts the relay records again with a fresh attempt count; "stream_published" is
// sent once for the publisher.
TEST_F(MediaPublisherTest, RecordsToTheIngestAndResumesAfterItRestarts) {
  tamblo::testing::TempDir recordings("publisher_ingest");
  auto ingest = tamblo::testing::peers::RtspIngest::Start(
      {.password = kToken, .out_dir = recordings.Sub("")});
  ASSERT_TRUE(ingest) << ingest.error();
  // Copied now because the ingest is moved away and replaced below. The port is needed too: the
  // options named none, and the publisher's URL stays fixed on the first one.
  const tamblo::testing::peers::IngestOptions options = (*ingest)->options();
  const int port = (*ingest)->port();
  // Ten attempts 2 s apart outlast a restart of the ingest on a loaded machine.
  MediaPublisher publisher(kPath, H264Stream(), Config((*ingest)->url("/live/s1"), 2s), deps);
  publisher.Start();
  ASSERT_TRUE(Eventually([&] { return publisher.state() == PublisherState::kConnected; }, 30s))
      << logs.Dump();
  // The ingest makes the file once it has set up the session, a moment after the publisher
  // counts itself connected.
  ASSERT_TRUE(Eventually([&] { return !(*ingest)->Recordings().empty(); }, 30s)) << logs.Dump();
  EXPECT_EQ((*ingest)->Recordings().size(), 1u);

  // Each drop of an established connection starts the count afresh: two drops, two first
  // attempts, whatever the attempts in between.
  std::unique_ptr<tamblo::testing::peers::RtspIngest> current = std::move(*ingest);
  for (size_t drop = 1; drop <= 2; ++drop) {
    current->Stop();
    tamblo::testing::peers::IngestOptions again = options;
    again.port = port;
    auto restarted = tamblo::testing::peers::RtspIngest::Start(again);
    ASSERT_TRUE(restarted) << restarted.error();
    current = std::move(*restarted);
    // One recording exists before the loop, so the first restart brings the total to 2 and the
    // second to 3.
    ASSERT_TRUE(Eventually([&] { return current->Recordings().size() == drop + 1; }, 30s))
        << logs.Dump();
    // The next drop must hit an established connection, since only the end of such a connection
    // starts a fresh count.
    ASSERT_TRUE(Eventually([&] { return publisher.state() == PublisherState::kConnected; }, 30s));
    // If the count carried on across connections, the second drop would log a higher attempt
    // number and this would stay at 1.
    EXPECT_EQ(CountLines(logs, "Publisher hc1/p1-main: reconnecting after 2s (attempt 1/10)"),
              drop);
  }
  std::vector<std::string> names = events->Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "stream_published"), 1) << names.size();
  publisher.Stop();
  // Waits for the task to end so that the lines logged during shutdown are searched for the token
  // as well.
  publisher.Join();
  ExpectNoToken(logs);
}

// A refused token shows in the log as the RTSP layer's error, never with the token in it.
TEST_F(MediaPublisherTest, ARefusedTokenIsNotLogged) {
  // The publisher sends kToken, which differs from this password, so the ingest refuses it.
  auto ingest = tamblo::testing::peers::RtspIngest::Start({.password = "another"});
  ASSERT_TRUE(ingest) << ingest.error();
  // The token is also in the configured URL's query, which gives it a second way into the log
  // besides the password.
  MediaPublisher publisher(kPath, H264Stream(),
                           Config((*ingest)->url("/live/s1?jwt=") + kToken, 5ms, false),
                           DepsWithToken());
  publisher.Start();
  publisher.Join();
  // 401 is the RTSP status for Unauthorized. Finding it shows that the refusal was logged, so the
  // token search has the relevant line to look at.
  EXPECT_TRUE(logs.HasSubstring(kPublisherLogTag, "401")) << logs.Dump();
  ExpectNoToken(logs);
}

}  // namespace
}  // namespace tamblo::media
