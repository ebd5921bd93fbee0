/*
 * Tests the signalling client in two ways: the record codec and back-off formula through direct
 * calls, and the whole client through real connections to a WebSocket hub in the same process. In
 * the second part a fixture supplies options, hub and recording handler; a test starts the client,
 * takes the hub's end of the connection from Registered, then writes records to it or reads what
 * the client sent. The handler's calls and the captured log are filled by the client's own tasks,
 * so tests poll for them or first force an order, for instance with a marker record. Registered
 * consumes the handshake and the registration, so the next read on that socket yields whatever the
 * client sends afterwards.
 */
#include "hub/webrtc/signaling_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/test_tls.h"
#include "platform/http/websocket.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::webrtc {
namespace {

namespace http = platform::http;
using ::tamblo::testing::Eventually;
using ::tamblo::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Log checks match this tag as well as the text, so a line of another component cannot satisfy
// them.
constexpr std::string_view kTag = "p2p_signaling";
constexpr std::string_view kHandshake = "{\"protocol\":\"json\",\"version\":1}\x1e";

// ---- the codec ----

TEST(DecodeFramesTest, ReadsEveryRecordOfAMessage) {
  // Three separators give four pieces here. The third is a lone newline, which trims to nothing
  // and is skipped, and the last has no separator after it but still counts, so three records come
  // out.
  auto records = DecodeFrames(
      "{}\x1e {\"type\":1,\"target\":\"exchangeSdp\",\"arguments\":[ {\"a\" : [1, null]}, "
      "\"x\" ],\"invocationId\":\"9\"}\x1e\n\x1e{\"type\":null,\"target\":null,\"error\":\"no\"}");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].type, kMessageHandshakeReply);
  EXPECT_THAT((*records)[0].arguments, IsEmpty());
  EXPECT_EQ((*records)[1].type, kMessageInvocation);
  EXPECT_EQ((*records)[1].target, "exchangeSdp");
  // Arguments are kept as JSON text, not as decoded values: inner spaces are gone, and a text
  // argument keeps its quotes, so x arrives as three characters.
  EXPECT_THAT((*records)[1].arguments, ElementsAre("{\"a\":[1,null]}", "\"x\""));
  EXPECT_EQ((*records)[2].type, kMessageHandshakeReply) << "null reads as absent";
  EXPECT_EQ((*records)[2].target, "");
  EXPECT_EQ((*records)[2].error, "no");

  // A message of nothing but separators and white space is a success with zero records, not an
  // error.
  auto empty = DecodeFrames(" \x1e\x1e\n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_THAT(*empty, IsEmpty());
}

// The first case opens with a valid ping record, yet the caller gets no records at all, so a
// handler cannot see half of a broken message. The error quotes the offending piece alone, trimmed
// and without its separator.
TEST(DecodeFramesTest, OneBadRecordFailsTheWholeMessage) {
  struct Case {
    const char* name;
    std::string data;
    std::string error_prefix;
  } cases[] = {
      {"not JSON after a good record", "{\"type\":6}\x1e{not json\x1e",
       "unmarshal signaling frame \"{not json\": "},
      {"not an object", "[1]\x1e", "unmarshal signaling frame \"[1]\": "},
      {"type is no integer", "{\"type\":\"1\"}",
       "unmarshal signaling frame \"{\\\"type\\\":\\\"1\\\"}\": "},
      {"target is no text", "{\"type\":1,\"target\":5}\x1e", "unmarshal signaling frame "},
      {"arguments is no list", "{\"type\":1,\"arguments\":{}}\x1e", "unmarshal signaling frame "},
      {"a control character is escaped", "\x01\x1e", "unmarshal signaling frame \"\\x01\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = DecodeFrames(c.data);
    ASSERT_FALSE(records);
    // Just the start of the text is compared, because what follows the quoted piece is the reason
    // given for the failure.
    EXPECT_TRUE(records.error().message().starts_with(c.error_prefix)) << records.error();
  }
}

// Builds a record without going through DecodeFrames. The target "t" is no target of the protocol;
// the three UnmarshalFirst overloads accept it, so matching target to payload type is left to the
// caller.
InboundMessage WithArguments(std::vector<std::string> arguments) {
  return {.type = kMessageInvocation, .target = "t", .arguments = std::move(arguments)};
}

TEST(UnmarshalFirstTest, ReadsTheFirstArgumentAsTheReceivedRecords) {
  ExchangeSDPMessage sdp;
  // The second argument is valid JSON of the wrong shape for an SDP message; the call succeeds
  // because parsing stops at the first.
  ASSERT_TRUE(UnmarshalFirst(
      WithArguments({"{\"sdp\":{\"sdp\":\"v=0\\r\\n\",\"type\":\"offer\"},\"sourcePeerId\":\"v1\"}",
                     "\"ignored\""}),
      sdp));
  EXPECT_EQ(sdp.sdp.sdp, "v=0\r\n");
  EXPECT_EQ(sdp.sdp.type, "offer");
  EXPECT_EQ(sdp.source_peer_id, "v1");
  EXPECT_EQ(sdp.channel_id, "") << "absent";
  // Reuses the record filled above on purpose: the new argument has no "sdp" member, so a leftover
  // "v=0" would show that the output was not reset first.
  ASSERT_TRUE(UnmarshalFirst(WithArguments({"{\"channelId\":null,\"sourcePeerId\":\"v2\"}"}), sdp));
  EXPECT_EQ(sdp.channel_id, "") << "null";
  EXPECT_EQ(sdp.sdp.sdp, "") << "each call starts from an empty record";

  ExchangeICEMessage ice;
  ASSERT_TRUE(UnmarshalFirst(
      WithArguments({"{\"iceCandidate\":{\"candidate\":\"candidate:1 1 udp 1 10.0.0.1 5000 typ "
                     "host\",\"sdpMLineIndex\":0,\"sdpMid\":\"0\"},\"channelId\":\"ch\","
                     "\"sourcePeerId\":\"v3\"}"}),
      ice));
  EXPECT_EQ(ice.ice_candidate.candidate, "candidate:1 1 udp 1 10.0.0.1 5000 typ host");
  // Index 0 has to come back as a set value. It names the first media line and must not be
  // confused with an absent index, which is nullopt.
  EXPECT_EQ(ice.ice_candidate.sdpMLineIndex, 0);
  EXPECT_EQ(ice.ice_candidate.sdpMid, "0");
  EXPECT_EQ(ice.channel_id, "ch");

  WebRTCConfig config;
  // The STUN entry has no credentials and the TURN entry has both, so the two members are optional
  // for each server, and the order of servers and URLs is kept.
  ASSERT_TRUE(UnmarshalFirst(
      WithArguments({"{\"iceServers\":[{\"urls\":[\"stun:s:3478\"]},{\"urls\":[\"turn:t:3478\","
                     "\"turns:t:443\"],\"username\":\"u\",\"credential\":\"c\"}]}"}),
      config));
  ASSERT_EQ(config.iceServers.size(), 2u);
  EXPECT_THAT(config.iceServers[0].URLs, ElementsAre("stun:s:3478"));
  EXPECT_THAT(config.iceServers[1].URLs, ElementsAre("turn:t:3478", "turns:t:443"));
  EXPECT_EQ(config.iceServers[1].Username, "u");
  EXPECT_EQ(config.iceServers[1].Credential, "c");
}

// Covers the ways a candidate payload is refused. The index must be a JSON number from 0 to 65535:
// 65536 and -1 fail on range and the text "0" on kind, with no conversion from text.
TEST(UnmarshalFirstTest, RefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string error;  // substring
  } cases[] = {
      {"no arguments", {}, "missing arguments"},
      {"m-line index past 16 bits", {"{\"iceCandidate\":{\"sdpMLineIndex\":65536}}"}, "65536"},
      {"negative m-line index", {"{\"iceCandidate\":{\"sdpMLineIndex\":-1}}"}, "-1"},
      {"m-line index as text", {"{\"iceCandidate\":{\"sdpMLineIndex\":\"0\"}}"}, "sdpMLineIndex"},
      {"candidate that is no object", {"\"candidate:1\""}, "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so nothing carries over from the one before.
    ExchangeICEMessage ice;
    Status st = UnmarshalFirst(WithArguments(c.arguments), ice);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
  }
  ExchangeICEMessage ice;
  // The largest accepted index, one below the 65536 refused above. A null "sdpMid" reads as
  // nullopt, not as an empty string.
  ASSERT_TRUE(UnmarshalFirst(
      WithArguments({"{\"iceCandidate\":{\"sdpMLineIndex\":65535,\"sdpMid\":null}}"}), ice));
  EXPECT_EQ(ice.ice_candidate.sdpMLineIndex, 65535);
  EXPECT_EQ(ice.ice_candidate.sdpMid, std::nullopt);
}

TEST(EncodeFrameTest, WritesTypeThenTargetAndArgumentsUnlessEmpty) {
  // With target and arguments empty both members are left out, rather than written as "" and [].
  EXPECT_EQ(EncodeFrame({.type = kMessagePing}), "{\"type\":6}\x1e");
  // Arguments are inserted as they stand, since they already are JSON text: the peer ID brings its
  // own quotes and the object is not wrapped in a string. A caller that passes bare text would
  // produce an invalid record.
  EXPECT_EQ(EncodeFrame({.type = kMessageInvocation,
                         .target = "registerClient",
                         .arguments = {"\"hub-1\"", "{\"a\":1}"}}),
            "{\"type\":1,\"target\":\"registerClient\",\"arguments\":[\"hub-1\",{\"a\":1}]}\x1e");
}

TEST(SignalingReconnectDelayTest, DoublesFourTimesUpToAMinute) {
  std::vector<Duration> delays;
  for (int waits = 0; waits < 7; ++waits) delays.push_back(SignalingReconnectDelay(waits, 5s));
  // From a base of 5 s, three doublings give 40 s and the fourth would give 80 s, which the cap
  // cuts to 60 s. Later waits stay there because the shift stops at four.
  EXPECT_THAT(delays, ElementsAreArray<Duration>({5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  // The growth stops after four doublings, also below the cap.
  EXPECT_EQ(SignalingReconnectDelay(9, 1s), 16s);
}

// ---- the client against a signalling hub on 127.0.0.1 ----

// Records what the client hands over, one line per call.
class FakeHandler final : public SignalingHandler {
 public:
  void HandleICECandidate(const std::string& source, const std::string& channel,
                          const ICECandidate& c) override {
    // An absent index or mid is written as "-", so it cannot pass for index 0 or an empty mid. A
    // candidate "c" from viewer-3 with neither and no channel becomes "candidate viewer-3 [] c -
    // -".
    Add(fmt::format("candidate {} [{}] {} {} {}", source, channel, c.candidate,
                    c.sdpMLineIndex ? std::to_string(*c.sdpMLineIndex) : "-",
                    c.sdpMid.value_or("-")));
  }
  void HandleOffer(const Context& ctx, const std::string& source, const std::string& channel,
                   const SDP& offer) override {
    // The suffix appears if the context has already ended when the offer is handed over. Tests
    // compare whole lines, so such an offer would fail them.
    Add(fmt::format("offer {} [{}] {} {}{}", source, channel, offer.type, offer.sdp,
                    ctx.Done() ? " (context ended)" : ""));
  }
  void HandleWebRTCConfig(const WebRTCConfig& config) override {
    std::string urls;
    // Puts a space before each URL, so one server with one URL gives "config stun:marker-1", the
    // form the dispatch test waits for.
    for (const auto& server : config.iceServers) {
      for (const auto& url : server.URLs) urls += " " + url;
    }
    Add("config" + urls);
  }
  // Returns a copy taken under the lock, so a test can walk the list while the client's reading
  // task goes on adding to it.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A clock whose back-off waits return at once; it keeps each delay asked for.
class RecordingClock final : public Clock {
 public:
  // Time and timers remain those of the system clock; Sleep is the one call that is changed.
  Time Now() const override { return SystemClock().Now(); }
  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    return SystemClock().AfterFunc(d, std::move(fn));
  }
  // Returns false once the context has ended, as an interrupted wait would. Without that check the
  // caller could not tell from the result that it was stopped during a wait.
  bool Sleep(Duration d, const Context& ctx) override {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    return !ctx.Done();
  }
  std::vector<Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Duration> waits_;
};

// A port of 127.0.0.1 on which nothing listens any more.
class SilentPort {
 public:
  // Port 0 lets the system pick a free port. The number is read while the acceptor is open; the
  // acceptor closes when the constructor returns, so later connects to the port find no listener.
  SilentPort() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
};

// Owns the hub, the handler and at most one client at a time. Tests change a copy of Options() and
// pass it to StartClient, or create client_ themselves when they need it before Start.
class SignalingClientTest : public ::testing::Test {
 protected:
  // Runs even when an assertion has ended the test early. It stops the client while hub_ and
  // handler_ still exist; for a client the test has already stopped, Stop does nothing.
  void TearDown() override {
    if (client_) client_->Stop();
    client_.reset();
  }

  static std::string Cert(std::string_view name) {
    return http::testing::Certificates::Get().Path(name);
  }
  std::string Url() const { return hub_.Url(); }
  // Defaults that keep tests quick and their reads predictable: a 20 ms reconnect delay, and a
  // ping period of 1 h so that no ping lands between the records a test compares. Both tokens
  // contain the word "secret", which the log test searches for, and "hub-1" must match the
  // registration that Registered expects.
  SignalingClientOptions Options() {
    return {.url = Url(),
            .peer_id = [](const Context&) -> Result<std::string> { return "hub-1"; },
            .token = [](const Context&) -> Result<std::string> { return "bearer-secret-1"; },
            .headers =
                [](const Context&, DialHeaders& headers) {
                  headers.emplace_back("X-Wkx-Access-Token", "access-secret-2");
                  headers.emplace_back("X-Wkx-Platform", "windows");
                },
            .handler = &handler_,
            .ca_file = Cert("ca.pem"),
            .reconnect_delay = 20ms,
            .ping_period = 1h};
  }
  // Replaces the client of an earlier call, so a test that starts several stops the old one first.
  // A failed assertion in here ends this helper and not the calling test.
  void StartClient(SignalingClientOptions options) {
    client_ = NewSignalingClient(std::move(options));
    ASSERT_TRUE(client_->Start());
  }
  size_t SessionCount() { return hub_.SessionCount(); }
  std::vector<http::HeaderMap> Requests() { return hub_.Requests(); }
  // The n-th connection (from 1) after its handshake and registration arrived.
  std::shared_ptr<http::WebSocket> Registered(size_t n = 1) {
    // Connections are numbered across the whole test, not per client, so after a reconnect or a
    // second client the caller has to ask for a higher number.
    auto ws = hub_.Session(n);
    if (ws == nullptr) {
      ADD_FAILURE() << "no connection " << n;
      return nullptr;
    }
    // One read per expected record, compared as a whole: the handshake and the registration must
    // arrive in this order, as two messages.
    for (std::string_view want :
         {kHandshake,
          std::string_view("{\"type\":1,\"target\":\"registerClient\",\"arguments\":[\"hub-1\"]}"
                           "\x1e")}) {
      auto got = ws->Read(10s);
      if (!got) {
        ADD_FAILURE() << got.error();
        return nullptr;
      }
      EXPECT_EQ(got->data, want);
    }
    // The registration reaching the hub does not yet mean the client has marked itself connected.
    // Without this wait, a send straight afterwards could still be refused.
    EXPECT_TRUE(Eventually([&] { return client_->IsConnected(); }));
    return ws;
  }

  // The hub on 127.0.0.1 is reached directly whatever the environment says.
  ::tamblo::testing::ScopedEnv https_proxy_{"HTTPS_PROXY", std::nullopt};
  ::tamblo::testing::ScopedEnv https_proxy_lower_{"https_proxy", std::nullopt};
  ::tamblo::testing::ScopedEnv http_proxy_{"HTTP_PROXY", std::nullopt};
  ::tamblo::testing::ScopedEnv http_proxy_lower_{"http_proxy", std::nullopt};
  http::testing::WebSocketHub hub_{"/signal"};
  // The client's options hold a plain pointer to this handler, so it has to outlive the client.
  FakeHandler handler_;
  // Declared last and therefore destroyed first, before the handler and the hub it uses.
  std::unique_ptr<SignalingClient> client_;
};

TEST_F(SignalingClientTest, RegistersRightAfterTheHandshakeWithTheBearerTokenAndHeaders) {
  LogCapture logs;
  StartClient(Options());
  // Registered reads both records before the hub has said anything.
  auto ws = Registered();
  ASSERT_NE(ws, nullptr);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Get("Authorization"), "Bearer bearer-secret-1");
  EXPECT_EQ(requests[0].Get("X-Wkx-Access-Token"), "access-secret-2");
  EXPECT_EQ(requests[0].Get("X-Wkx-Platform"), "windows");
  EXPECT_TRUE(logs.Has(kTag, fmt::format("Signaling client started ({})", Url())));
  // Polled, because the client may report itself connected a moment before it writes this line.
  EXPECT_TRUE(Eventually([&] { return logs.Has(kTag, "Registered as peer hub-1"); }));

  // A second Start must fail without touching the connection. The send below still arrives on the
  // same socket, and the session count stays at 1, so no second dial took place.
  Status again = client_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "signaling client already running");
  EXPECT_TRUE(client_->IsConnected()) << "the running client is left as it is";
  EXPECT_TRUE(client_->IsRunning());
  EXPECT_TRUE(client_->SendSDP("viewer-1", "", {.sdp = "v=0", .type = "answer"}));
  auto answer = ws->Read(10s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(SessionCount(), 1u);

  client_->Stop();
  // Checked without polling: Stop returns after the client's tasks have ended, so state and log
  // are final here.
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_FALSE(client_->IsRunning());
  EXPECT_TRUE(logs.Has(kTag, "Signaling client stopped"));
}

TEST_F(SignalingClientTest, DispatchesEachRecordToItsHandlerInOrder) {
  LogCapture logs;
  StartClient(Options());
  auto ws = Registered();
  ASSERT_NE(ws, nullptr);

  // The cases run in turn over one connection, so they also show that a bad payload, a hub error
  // or a refused handshake leaves the session open. Targets are matched by exact case
  // ("ExchangeSdp" is ignored), and a target counts in invocations alone: type 2 with
  // "exchangeSdp" does nothing.
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> calls;
    std::string log;  // a line logged for it; empty: none checked
  } cases[] = {
      {"a handshake reply and an offer without channel in one message",
       "{}\x1e{\"type\":1,\"target\":\"exchangeSdp\",\"arguments\":[{\"sdp\":{\"sdp\":\"v=0\","
       "\"type\":\"offer\"},\"sourcePeerId\":\"viewer-1\"}]}\x1e",
       {"offer viewer-1 [] offer v=0"},
       ""},
      {"an offer for a channel",
       "{\"type\":1,\"target\":\"exchangeSdp\",\"arguments\":[{\"sdp\":{\"sdp\":\"v=0\","
       "\"type\":\"offer\"},\"channelId\":\"profile-7\",\"sourcePeerId\":\"viewer-1\"}]}",
       {"offer viewer-1 [profile-7] offer v=0"},
       ""},
      {"an answer-typed SDP",
       "{\"type\":1,\"target\":\"exchangeSdp\",\"arguments\":[{\"sdp\":{\"sdp\":\"v=0\","
       "\"type\":\"answer\"},\"sourcePeerId\":\"viewer-2\"}]}\x1e",
       {},
       "Ignoring answer from viewer-2"},
      {"an offer without arguments",
       "{\"type\":1,\"target\":\"exchangeSdp\"}\x1e",
       {},
       "Bad exchangeSdp payload: missing arguments"},
      {"a candidate",
       "{\"type\":1,\"target\":\"exchangeIceCandidate\",\"arguments\":[{\"iceCandidate\":{"
       "\"candidate\":\"candidate:1 1 udp 9 10.0.0.2 5000 typ host\",\"sdpMLineIndex\":1,"
       "\"sdpMid\":\"1\"},\"channelId\":\"profile-7\",\"sourcePeerId\":\"viewer-1\"}]}\x1e",
       {"candidate viewer-1 [profile-7] candidate:1 1 udp 9 10.0.0.2 5000 typ host 1 1"},
       ""},
      {"a candidate without index and mid",
       "{\"type\":1,\"target\":\"exchangeIceCandidate\",\"arguments\":[{\"iceCandidate\":{"
       "\"candidate\":\"c\",\"sdpMLineIndex\":null,\"sdpMid\":null},\"channelId\":null,"
       "\"sourcePeerId\":\"viewer-3\"}]}\x1e",
       {"candidate viewer-3 [] c - -"},
       ""},
      {"a bad candidate payload",
       "{\"type\":1,\"target\":\"exchangeIceCandidate\",\"arguments\":[7]}\x1e",
       {},
       "Bad exchangeIceCandidate payload: cannot decode number as exchangeICEMessage"},
      {"a bad configuration payload",
       "{\"type\":1,\"target\":\"webRTCConfig\",\"arguments\":[]}",
       {},
       "Bad webRTCConfig payload: missing arguments"},
      {"a bad second record drops the whole message",
       "{\"type\":1,\"target\":\"exchangeSdp\",\"arguments\":[{\"sdp\":{\"sdp\":\"v=0\","
       "\"type\":\"offer\"},\"sourcePeerId\":\"viewer-9\"}]}\x1e{oops\x1e",
       {},
       ""},
      {"a hub error with a text argument",
       "{\"type\":1,\"target\":\"error\",\"arguments\":[\"peer gone\"]}\x1e",
       {},
       "Signaling error: \"peer gone\""},
      {"a hub error without arguments",
       "{\"type\":1,\"target\":\"error\"}\x1e",
       {},
       "Signaling error: "},
      {"a refused handshake",
       "{\"error\":\"protocol not supported\"}\x1e",
       {},
       "Handshake rejected: protocol not supported"},
      {"a failed invocation",
       "{\"type\":3,\"error\":\"unknown peer\"}\x1e",
       {},
       "Invocation failed: unknown peer"},
      {"an unknown target",
       "{\"type\":1,\"target\":\"ExchangeSdp\",\"arguments\":[{}]}\x1e",
       {},
       "Ignoring target \"ExchangeSdp\""},
      {"pings, completions, other types and empty targets",
       "{\"type\":6}\x1e{\"type\":3}\x1e{\"type\":2,\"target\":\"exchangeSdp\"}\x1e{\"type\":1}"
       "\x1e",
       {},
       ""},
  };
  // Number of handler calls already accounted for, markers included; the next case's calls start
  // at this index.
  size_t seen = 0;
  // Gives each marker its own number, so the wait cannot be satisfied by the marker of an earlier
  // case.
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ws->WriteText(c.message));
    // A configuration record after each case shows that everything before it was handled.
    const std::string mark = fmt::format("stun:marker-{}", ++marker);
    ASSERT_TRUE(ws->WriteText(
        fmt::format("{{\"type\":1,\"target\":\"webRTCConfig\",\"arguments\":[{{\"iceServers\":[{{"
                    "\"urls\":[\"{}\"]}}]}}]}}\x1e",
                    mark)));
    ASSERT_TRUE(Eventually([&] {
      auto calls = handler_.calls();
      return !calls.empty() && calls.back() == "config " + mark;
    })) << logs.Dump();
    auto calls = handler_.calls();
    // Takes the calls between the previous marker and this one. The first case yields an offer and
    // its marker: got holds index 0 and seen becomes 2, so the second case's offer is read from
    // index 2.
    std::vector<std::string> got(calls.begin() + seen, calls.end() - 1);
    seen = calls.size();
    EXPECT_THAT(got, ElementsAreArray(c.calls));
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Has(kTag, c.log)) << logs.Dump();
    }
  }
  // Looked for as a substring, outside the table, because the line goes on with the reason for the
  // failure, while the table compares whole lines.
  EXPECT_TRUE(logs.HasSubstring(kTag, "unmarshal signaling frame \"{oops\": ")) << logs.Dump();
  EXPECT_EQ(SessionCount(), 1u) << "no record ended the connection";
  EXPECT_TRUE(client_->IsConnected());
  // Checks the level of two lines whose presence the cases above have established: an ignored
  // answer is mere debug output, a rejected handshake an error.
  for (const auto& line : logs.Lines()) {
    if (line.message.find("Ignoring answer") != std::string::npos) {
      EXPECT_EQ(line.level, logger::kDebug);
    }
    if (line.message.find("Handshake rejected") != std::string::npos) {
      EXPECT_EQ(line.level, logger::kError);
    }
  }
}

TEST_F(SignalingClientTest, ReconnectsWhenTheConnectionEnds) {
  LogCapture logs;
  struct Case {
    const char* name;
    // Ends the session from the hub's side, or does nothing so that the client's own read limit
    // ends it.
    std::function<void(http::WebSocket&)> end;
    std::string log;
    Duration read_timeout = 60s;
  } cases[] = {
      {"a close record, with an offer after it in the same message",
       [](http::WebSocket& ws) {
         ASSERT_TRUE(ws.WriteText(
             "{\"type\":7,\"error\":\"hub restarting\"}\x1e{\"type\":1,\"target\":\"exchangeSdp\","
             "\"arguments\":[{\"sdp\":{\"sdp\":\"v=0\",\"type\":\"offer\"}}]}\x1e"));
       },
       "Server closed the session: hub restarting"},
      {"the hub closes the socket", [](http::WebSocket& ws) { (void)ws.Close(1001, "bye"); },
       "Read failed: "},
      {"nothing arrives within the read limit", [](http::WebSocket&) {}, "Read failed: ", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options();
    options.read_timeout = c.read_timeout;
    // The hub goes on counting from case to case. After a first case that used connections 1 and
    // 2, the next one expects its own to be 3 and 4.
    const size_t first = SessionCount() + 1;
    StartClient(options);
    auto ws = Registered(first);
    ASSERT_NE(ws, nullptr);
    c.end(*ws);
    // Reading the handshake and registration again shows that the client registers anew on the
    // replacement connection and does not merely dial.
    ASSERT_NE(Registered(first + 1), nullptr) << logs.Dump();
    EXPECT_TRUE(logs.HasSubstring(kTag, c.log)) << logs.Dump();
    EXPECT_TRUE(logs.Has(kTag, "Signaling connection lost, reconnecting"));
    client_->Stop();
  }
  // The first case put an offer behind its close record in the same message. An empty call list
  // shows that handling stopped at the close record.
  EXPECT_THAT(handler_.calls(), IsEmpty()) << "records after a close record are dropped";
}

TEST_F(SignalingClientTest, PingsEachRegisteredConnection) {
  auto options = Options();
  // Overrides the 1 h of Options(). Two pings are read below to show that they repeat, and their
  // coming after the registration records shows that pinging starts once registered.
  options.ping_period = 50ms;
  StartClient(options);
  auto ws = Registered();
  ASSERT_NE(ws, nullptr);
  for (int i = 0; i < 2; ++i) {
    auto ping = ws->Read(10s);
    ASSERT_TRUE(ping) << ping.error();
    EXPECT_EQ(ping->data, "{\"type\":6}\x1e");
  }
}

TEST_F(SignalingClientTest, SendsAnswersAndCandidatesInTheirWireForm) {
  StartClient(Options());
  auto ws = Registered();
  ASSERT_NE(ws, nullptr);
  struct Case {
    const char* name;
    std::function<Status()> send;
    std::string record;
  } cases[] = {
      {"an answer without channel",
       [&] { return client_->SendSDP("viewer-1", "", {.sdp = "v=0\r\n", .type = "answer"}); },
       "{\"type\":1,\"target\":\"exchangeSdp\",\"arguments\":[{\"targetPeerId\":\"viewer-1\","
       "\"sdp\":{\"sdp\":\"v=0\\r\\n\",\"type\":\"answer\"}}]}\x1e"},
      {"an answer for a channel",
       [&] { return client_->SendSDP("viewer-1", "profile-7", {.sdp = "a<b", .type = "answer"}); },
       "{\"type\":1,\"target\":\"exchangeSdp\",\"arguments\":[{\"targetPeerId\":\"viewer-1\","
       "\"channelId\":\"profile-7\",\"sdp\":{\"sdp\":\"a\\u003cb\",\"type\":\"answer\"}}]}\x1e"},
      {"a candidate without index and mid",
       [&] { return client_->SendICECandidate("viewer-2", "", {.candidate = "candidate:1"}); },
       "{\"type\":1,\"target\":\"exchangeIceCandidate\",\"arguments\":[{\"targetPeerId\":"
       "\"viewer-2\",\"iceCandidate\":{\"candidate\":\"candidate:1\",\"sdpMLineIndex\":null,"
       "\"sdpMid\":null}}]}\x1e"},
      {"a candidate with index and mid",
       [&] {
         return client_->SendICECandidate(
             "viewer-2", "profile-7",
             {.candidate = "candidate:2", .sdpMLineIndex = 0, .sdpMid = "video0"});
       },
       "{\"type\":1,\"target\":\"exchangeIceCandidate\",\"arguments\":[{\"targetPeerId\":"
       "\"viewer-2\",\"channelId\":\"profile-7\",\"iceCandidate\":{\"candidate\":"
       "\"candidate:2\",\"sdpMLineIndex\":0,\"sdpMid\":\"video0\"}}]}\x1e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status sent = c.send();
    ASSERT_TRUE(sent) << sent.error();
    auto got = ws->Read(10s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->data, c.record);
    // The protocol's records are JSON text, so they must travel in text messages.
    EXPECT_FALSE(got->binary);
  }
}

TEST_F(SignalingClientTest, RefusesToSendUnlessRegistered) {
  // Created but not started, to show that a send fails at once instead of being queued until the
  // connection is up.
  client_ = NewSignalingClient(Options());
  Status before = client_->SendSDP("viewer-1", "", {.sdp = "v=0", .type = "answer"});
  EXPECT_TRUE(errors::Is(before, ErrSignalingNotConnected));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "signaling client is not connected");

  ASSERT_TRUE(client_->Start());
  auto ws = Registered();
  ASSERT_NE(ws, nullptr);
  client_->Stop();
  EXPECT_TRUE(errors::Is(client_->SendSDP("viewer-1", "", {.sdp = "v=0", .type = "answer"}),
                         ErrSignalingNotConnected));
  EXPECT_TRUE(errors::Is(client_->SendICECandidate("viewer-1", "", {.candidate = "c"}),
                         ErrSignalingNotConnected));
  // After the two records of the registration the connection carried nothing but its close.
  auto next = ws->Read(10s);
  // The streamed text is evaluated when the expectation fails, which is when next does hold a
  // message.
  EXPECT_FALSE(next) << next->data;
}

TEST_F(SignalingClientTest, BacksOffFromTheBaseAgainAfterARegistration) {
  RecordingClock clock;
  std::atomic<int> asked{0};
  auto options = Options();
  options.reconnect_delay = 5s;
  options.clock = &clock;
  options.token = [&](const Context&) -> Result<std::string> {
    // Fails the first six attempts and lets the seventh through. The token is asked for again at
    // each attempt, so a token that turns up later is used without a restart.
    if (++asked <= 6) return errors::New("no token stored");
    return "bearer-secret-1";
  };
  LogCapture logs;
  StartClient(options);
  auto ws = Registered();
  ASSERT_NE(ws, nullptr);
  // One wait per failed attempt. The fifth would be 80 s and is cut to 60 s, and the sixth stays
  // at the cap.
  EXPECT_THAT(clock.waits(), ElementsAreArray<Duration>({5s, 10s, 20s, 40s, 60s, 60s}));
  EXPECT_TRUE(logs.Has(kTag, "Connect failed: access token: no token stored"));

  // A close record without a reason still ends the session; its log line then has nothing after
  // the colon.
  ASSERT_TRUE(ws->WriteText("{\"type\":7}\x1e"));
  ASSERT_NE(Registered(2), nullptr);
  EXPECT_TRUE(logs.Has(kTag, "Server closed the session: "));
  // The seventh wait is 5 s again and not 60 s, because the registration set the count back to
  // zero.
  EXPECT_THAT(clock.waits(), ElementsAreArray<Duration>({5s, 10s, 20s, 40s, 60s, 60s, 5s}));
}

TEST_F(SignalingClientTest, StopCutsABackOffWaitShortAndAStartBeginsAfresh) {
  std::atomic<bool> fail{true};
  std::atomic<int> asked{0};
  auto options = Options();
  // Long enough that neither the stop nor the second start below could succeed by waiting it out.
  options.reconnect_delay = 1h;
  options.peer_id = [&](const Context&) -> Result<std::string> {
    ++asked;
    if (fail) return errors::New("no installation");
    return "hub-1";
  };
  LogCapture logs;
  StartClient(options);
  ASSERT_TRUE(
      Eventually([&] { return logs.Has(kTag, "Connect failed: peer id: no installation"); }));
  auto stopped = std::async(std::launch::async, [&] { client_->Stop(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "Stop waited out the back-off";
  EXPECT_TRUE(logs.Has(kTag, "Signaling client stopped"));
  // One call to the peer ID function means that Stop ended the loop during its first wait, with no
  // further attempt on the way out.
  EXPECT_EQ(asked.load(), 1);

  // The same client is started again and now gets its peer ID. The first attempt failed before it
  // reached the hub, so this connection is number 1, and it comes without the 1 h delay.
  fail = false;
  ASSERT_TRUE(client_->Start());
  EXPECT_NE(Registered(1), nullptr) << logs.Dump();
}

TEST_F(SignalingClientTest, KeepsTheTokensOutOfTheLog) {
  LogCapture logs;
  struct Case {
    const char* name;
    // Adjusts the hub or the options so that the attempt fails in the way the case names.
    std::function<void(SignalingClientOptions&)> setup;
    std::string log;
  } cases[] = {
      {"the hub refuses the upgrade and echoes the headers",
       [&](SignalingClientOptions&) { hub_.Refuse(401); },
       fmt::format("Connect failed: dial {}: websocket: bad handshake (HTTP 401)", Url())},
      {"the certificate does not verify",
       [&](SignalingClientOptions& o) { o.ca_file = Cert("other_ca.pem"); },
       "certificate verify failed"},
      {"a token in the address",
       [&](SignalingClientOptions& o) { o.url += "?access_token=bearer-secret-1"; },
       fmt::format("Connect failed: dial {}?access_token=REDACTED: websocket: bad handshake "
                   "(HTTP 401)",
                   Url())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, so the one that changes just the address is refused after the upgrade
    // request too. The certificate case fails earlier, during TLS.
    hub_.Refuse(401);
    auto options = Options();
    c.setup(options);
    StartClient(options);
    ASSERT_TRUE(Eventually([&] { return logs.HasSubstring(kTag, c.log); })) << logs.Dump();
    client_->Stop();
  }
  for (const auto& line : logs.Lines()) {
    // Both the bearer token and the access header value contain "secret", so one search covers
    // them, wherever in a line they might appear.
    EXPECT_THAT(line.message, ::testing::Not(HasSubstr("secret"))) << line.message;
  }
}

TEST_F(SignalingClientTest, DialsThroughTheProxyTheEnvironmentNames) {
  SilentPort proxy;
  // Overrides the cleared variable for this test. The proxy port has no listener, so the failed
  // connect names the proxy's port instead of the hub's, which shows where the client dialled.
  https_proxy_.Set(fmt::format("http://127.0.0.1:{}", proxy.port()));
  LogCapture logs;
  StartClient(Options());
  ASSERT_TRUE(Eventually([&] {
    return logs.HasSubstring(kTag, fmt::format("websocket: connect 127.0.0.1:{}", proxy.port()));
  })) << logs.Dump();
  // The hub saw no request, so a failed proxy connect does not fall back to a direct one.
  EXPECT_THAT(Requests(), IsEmpty());
}

TEST_F(SignalingClientTest, DialsPlainWebSocketsOnlyWhenTestsAllowIt) {
  LogCapture logs;
  auto options = Options();
  options.url = hub_.PlainUrl();
  // Passes a copy, so the same options can be changed and used again below.
  StartClient(options);
  ASSERT_TRUE(Eventually([&] {
    return logs.Has(kTag,
                    "Connect failed: the signaling address is not wss://; the access token is "
                    "sent over TLS only");
  }));
  client_->Stop();
  // The address is rejected before anything is sent: the hub has not received even an upgrade
  // request, which would have carried the token.
  EXPECT_THAT(Requests(), IsEmpty()) << "the token went out in the clear";

  options.allow_plain_ws_for_tests = true;
  // The address is the same and only the flag has changed. The refused client never reached the
  // hub, so this is connection 1.
  StartClient(options);
  EXPECT_NE(Registered(), nullptr);
}

}  // namespace
}  // namespace tamblo::webrtc
