/*
 * Drives the live-view service through its public calls and checks what comes out: peers built and
 * closed, answers and candidates sent, log lines and pending timers. The fixture's config hands
 * the service fixture streams, fake peers, queued fetch results and a fake clock, and the fakes
 * record what they are asked before they fail or succeed. An offer is handled on the calling
 * thread, so a test reads the records as soon as the call returns. Hooks run at fixed points
 * inside an offer or a fetch and let a test change the state midway. Time moves when a test
 * advances the clock, which makes refresh delays exact to the nanosecond.
 */
#include "hub/webrtc/live_view_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::webrtc {
namespace {

constexpr std::string_view kTag = "p2p_signaling";
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;

// A peer that records what the service asks of it. Close runs on_closed and on_end like the
// real peer, once; before_close runs first (a probe of what the service holds meanwhile).
class FakePeer final : public Peer {
 public:
  explicit FakePeer(PeerParams params) : params(std::move(params)) {}

  // The offer is recorded even when answer_error makes the call fail. The answer repeats the
  // offer's text, so a test can tell from the sent SDP which offer it belongs to.
  Result<std::string> HandleOffer(const std::string& offer_sdp) override {
    offers.push_back(offer_sdp);
    if (answer_error) return *answer_error;
    return "answer to " + offer_sdp;
  }
  void FlushCandidates() override { ++flushes; }
  // Records the candidate before it reports add_error, so a refused candidate still shows in the
  // list.
  Status AddICECandidate(const ICECandidate& candidate) override {
    candidates.push_back(candidate.candidate);
    if (add_error) return *add_error;
    return OkStatus();
  }
  // The exchange lets the first call alone go on. closed is set before before_close runs, so a
  // probe that returns false suppresses the callbacks for good: a later Close returns at once.
  // on_closed is called without a check and must be set, while on_end may be empty.
  void Close() override {
    if (closed.exchange(true)) return;
    if (before_close && !before_close()) return;
    params.on_closed(this);
    // The channel ID is the one field the fixture's OnSessionEnd keeps; the others are fillers.
    if (params.on_end) params.on_end(LiveViewSession{params.channel_id, false, {}, ""});
  }
  const std::shared_ptr<streaming::Stream>& stream() const override { return params.stream; }

  PeerParams params;
  std::optional<Error> answer_error;
  std::optional<Error> add_error;
  std::vector<std::string> offers;
  std::vector<std::string> candidates;
  int flushes = 0;
  std::atomic<bool> closed{false};
  // Returns false to skip the callbacks (the probe found the service's lock held).
  std::function<bool()> before_close;
};

// Stands for the signalling client's sending side. Each message is stored before the configured
// error is returned, so a refused send counts as attempted: a test tells "not sent" from "sent and
// refused" by the list sizes.
class FakeSender final : public SignalingSender {
 public:
  struct Sent {
    std::string target;
    std::string channel;
    std::string text;  // the SDP text with its type, or the candidate line
  };

  Status SendICECandidate(const std::string& target, const std::string& channel,
                          const ICECandidate& candidate) override {
    std::lock_guard lock(mu);
    candidates.push_back({target, channel, candidate.candidate});
    if (candidate_error) return *candidate_error;
    return OkStatus();
  }
  Status SendSDP(const std::string& target, const std::string& channel, const SDP& sdp) override {
    std::lock_guard lock(mu);
    // Type and text are joined into one string so that a single comparison covers both, as in
    // "answer: answer to offer of viewer-1".
    sdps.push_back({target, channel, sdp.type + ": " + sdp.sdp});
    if (sdp_error) return *sdp_error;
    return OkStatus();
  }

  std::mutex mu;
  std::vector<Sent> sdps;
  std::vector<Sent> candidates;
  std::optional<Error> sdp_error;
  std::optional<Error> candidate_error;
};

// A signalling connection reduced to a flag and two counters. A Start while running fails without
// being counted, so starts is the number of successful starts; stops counts each call, running or
// not.
class FakeStarter final : public SignalingStarter {
 public:
  Status Start() override {
    if (running) return errors::New("signaling client already running");
    ++starts;
    running = true;
    return OkStatus();
  }
  void Stop() override {
    ++stops;
    running = false;
  }
  bool IsRunning() const override { return running; }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> running{false};
};

// The user name is the part that varies, because the refresh delay is read from it: a leading
// number with a colon is an expiry, while a plain name such as "u1" carries none.
ICEServer Turn(const std::string& username) {
  return ICEServer{{"turn:127.0.0.1:3478"}, username, "secret"};
}
ICEServer Stun() { return ICEServer{{"stun:127.0.0.1:3478"}, "", ""}; }

// The names of the servers' first URLs and user names, for comparing lists.
std::vector<std::string> Names(const std::vector<ICEServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.URLs.at(0) + " " + s.Username);
  return out;
}

// Holds the service under test with everything its config reaches back into. The config's
// functions capture this, so the fixture's members must outlive the service. A test sets the
// error, hook and queue members to steer an offer or a fetch.
class LiveViewServiceTest : public ::testing::Test {
 protected:
  LiveViewServiceTest() {
    streams_["hp-1"] = std::make_shared<streaming::Stream>();
    streams_["hp-2"] = std::make_shared<streaming::Stream>();
  }

  // A config over the fixture's streams, peers, clock and (with fetch) fetch results.
  Config MakeConfig(bool fetch = true) {
    Config cfg;
    cfg.clock = &clock_;
    cfg.Streams = [this](const Context&,
                         const std::string& id) -> Result<std::shared_ptr<streaming::Stream>> {
      // The hook runs before the lookup, so a test can remove the stream, or end it, while the
      // offer is already under way.
      if (on_resolve_) on_resolve_(id);
      auto it = streams_.find(id);
      if (it == streams_.end()) return errors::New("hub profile " + id + " not found");
      return it->second;
    };
    cfg.NewPeer = [this](PeerParams params) -> Result<std::shared_ptr<Peer>> {
      // A build error returns before a peer exists, so peers_ does not grow and nothing is left to
      // close.
      if (build_error_) return *build_error_;
      auto peer = std::make_shared<FakePeer>(std::move(params));
      peers_.push_back(peer);
      // The peer is recorded but not yet handed to the service, and HandleOffer has not run on it.
      // Errors set here therefore take effect in the later steps of the same offer.
      if (on_build_) on_build_(*peer);
      return std::shared_ptr<Peer>(peer);
    };
    cfg.OnSessionEnd = [this](const LiveViewSession& s) { sessions_.push_back(s.ChannelID); };
    cfg.CheckRemoteAccess = [this](const Context&, const std::string& id) -> Status {
      // Noted before the outcome, so a refused profile is listed as well.
      checked_.push_back(id);
      if (remote_access_error_) return *remote_access_error_;
      return OkStatus();
    };
    if (fetch) {
      cfg.FetchICEServers = [this](const Context& ctx) -> Result<std::vector<ICEServer>> {
        // Counts the fetch first, whatever its result, since the tests compare fetches_ to see
        // whether one ran. on_fetch_ takes precedence over the queue, and each queued result
        // serves one fetch.
        ++fetches_;
        if (on_fetch_) return on_fetch_(ctx);
        // An exhausted queue means a successful fetch of one STUN server, which has no expiry. A
        // test that wants a fetch to return nothing must queue an empty list.
        if (fetch_results_.empty()) return std::vector<ICEServer>{Stun()};
        auto result = fetch_results_.front();
        fetch_results_.pop_front();
        return result;
      };
    }
    return cfg;
  }

  // sender_ is passed on at this point: a test that wants a fresh sender must replace it before
  // calling Make, or the service keeps sending to the earlier one.
  std::shared_ptr<Service> Make(Config cfg) {
    service_ = NewServiceWithSender(std::move(cfg), sender_);
    return service_;
  }

  void Offer(const std::string& viewer, const std::string& channel) {
    service_->HandleOffer(Context::Background(), viewer, channel,
                          SDP{"offer of " + viewer, "offer"});
  }

  // Advances the clock to just before d and then to d: true when the refresh fetch ran exactly
  // at d.
  bool RefreshesAfter(Duration d) { return RefreshesAfter(clock_, d); }
  // Checks both sides of the moment: no fetch one nanosecond early, and exactly one more at d. A
  // refresh that comes too soon, too late or twice gives false. On success the clock stands at d,
  // so calls can be chained to follow one refresh after another.
  bool RefreshesAfter(FakeClock& clock, Duration d) {
    const int before = fetches_;
    clock.Advance(d - std::chrono::nanoseconds(1));
    if (fetches_ != before) return false;
    clock.Advance(std::chrono::nanoseconds(1));
    return fetches_ == before + 1;
  }

  testing::LogCapture log_;
  FakeClock clock_;
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  std::map<std::string, std::shared_ptr<streaming::Stream>> streams_;
  std::vector<std::shared_ptr<FakePeer>> peers_;
  std::vector<std::string> sessions_;
  std::optional<Error> build_error_;
  std::optional<Error> remote_access_error_;
  std::vector<std::string> checked_;  // hub profiles whose remote access was asked
  std::function<void(FakePeer&)> on_build_;
  std::function<void(const std::string&)> on_resolve_;
  std::deque<Result<std::vector<ICEServer>>> fetch_results_;
  std::function<Result<std::vector<ICEServer>>(const Context&)> on_fetch_;
  std::atomic<int> fetches_{0};
  // Declared last so that it is destroyed first: peers that close with the service still call into
  // sessions_ and the other members above.
  std::shared_ptr<Service> service_;
};

TEST_F(LiveViewServiceTest, AnswersAnOfferWithAPeerOnTheResolvedStream) {
  auto service = Make(MakeConfig());
  // Fills the cache before the offer comes, which is why the fetch counter must still be zero at
  // the end.
  service->HandleWebRTCConfig({{Turn("u1")}});
  Offer("viewer-1", "hp-1");

  ASSERT_EQ(peers_.size(), 1u);
  FakePeer& peer = *peers_[0];
  EXPECT_EQ(peer.params.viewer_id, "viewer-1");
  EXPECT_EQ(peer.params.channel_id, "hp-1");
  EXPECT_EQ(peer.params.stream, streams_["hp-1"]);
  EXPECT_THAT(checked_, ElementsAre("hp-1"));
  EXPECT_THAT(Names(peer.params.ice_servers), ElementsAre("turn:127.0.0.1:3478 u1"));
  EXPECT_THAT(peer.offers, ElementsAre("offer of viewer-1"));
  ASSERT_EQ(sender_->sdps.size(), 1u);
  EXPECT_EQ(sender_->sdps[0].target, "viewer-1");
  EXPECT_EQ(sender_->sdps[0].channel, "hp-1");
  EXPECT_EQ(sender_->sdps[0].text, "answer: answer to offer of viewer-1");
  // Candidates held back are released once the answer is out; the failing offers in a later test
  // expect no flush.
  EXPECT_EQ(peer.flushes, 1);
  EXPECT_EQ(service->PeerCount(), 1);
  EXPECT_TRUE(log_.Has(kTag, "Peer viewer-1/hp-1: answered offer")) << log_.Dump();
  EXPECT_EQ(fetches_, 0) << "the pushed servers fill the cache";

  // The peer's local candidates go to its viewer; a failed send is only logged.
  peer.params.send_candidate(ICECandidate{"candidate:1", 0, "0"});
  // Set between two sends: the first succeeds and the second is refused, yet both are recorded,
  // hence the size of two below.
  sender_->candidate_error = errors::New("signaling client is not connected");
  peer.params.send_candidate(ICECandidate{"candidate:2", 0, "0"});
  ASSERT_EQ(sender_->candidates.size(), 2u);
  EXPECT_EQ(sender_->candidates[0].target, "viewer-1");
  EXPECT_EQ(sender_->candidates[0].channel, "hp-1");
  EXPECT_EQ(sender_->candidates[0].text, "candidate:1");
  EXPECT_TRUE(log_.Has(kTag,
                       "Peer viewer-1/hp-1: send candidate failed: signaling client is not "
                       "connected"))
      << log_.Dump();
}

TEST_F(LiveViewServiceTest, SixteenPeersAdmitOnlyReOffers) {
  auto service = Make(MakeConfig());
  // Odd viewers watch hp-1 and even ones hp-2, so viewer-3 is on hp-1 and its peer is peers_[3].
  for (int i = 0; i < 16; ++i) Offer("viewer-" + std::to_string(i), i % 2 ? "hp-1" : "hp-2");
  ASSERT_EQ(service->PeerCount(), 16);

  // A viewer offering again for the profile it watches replaces its peer, at the limit.
  Offer("viewer-3", "hp-1");
  // Sixteen first offers plus the replacement, which is therefore peers_[16].
  ASSERT_EQ(peers_.size(), 17u);
  EXPECT_TRUE(peers_[3]->closed);
  EXPECT_FALSE(peers_[16]->closed);
  EXPECT_THAT(sessions_, ElementsAre("hp-1"));
  EXPECT_EQ(service->PeerCount(), 16);
  EXPECT_EQ(sender_->sdps.size(), 17u);

  // A new viewer, or a known viewer for another profile, is turned away without a reply.
  Offer("viewer-16", "hp-1");
  // Peers are told apart by viewer and profile together, so this would be a seventeenth peer and
  // not a replacement.
  Offer("viewer-3", "hp-2");
  EXPECT_EQ(peers_.size(), 17u);
  EXPECT_EQ(sender_->sdps.size(), 17u);
  EXPECT_EQ(service->PeerCount(), 16);
  EXPECT_TRUE(
      log_.Has(kTag, "Offer from viewer-16 for channel hp-1 rejected: peer limit 16 reached"))
      << log_.Dump();
  EXPECT_TRUE(
      log_.Has(kTag, "Offer from viewer-3 for channel hp-2 rejected: peer limit 16 reached"));

  // Once a peer has gone, a new viewer gets in.
  peers_[0]->Close();
  Offer("viewer-16", "hp-1");
  EXPECT_EQ(service->PeerCount(), 16);
  EXPECT_EQ(sender_->sdps.size(), 18u);
}

// Offers that end before an answer goes out: what is logged, whether a peer was built and
// closed, and whether the viewer's earlier peer stays.
TEST_F(LiveViewServiceTest, FailedOffersSendNothingAndLeaveNoPeer) {
  // One offer that fails at a given step, made by a viewer who already has a peer on hp-1. arrange
  // runs after that first peer is up, so the errors it sets touch the second offer alone.
  struct Case {
    std::string name;
    std::string channel;
    std::function<void()> arrange;
    std::string log;
    bool built;          // a new peer was built (and then closed)
    bool earlier_stays;  // the viewer's earlier peer for hp-1 stays (the offer is for hp-1)
    size_t answers = 0;  // answers handed to the sender (which refused it)
  };
  // Refusals before setup leave the earlier peer alone. From setup on the earlier peer is gone,
  // even when the new one could not be built: the "setup fails" case ends with no peer at all.
  const std::vector<Case> cases = {
      {"no channel", "", nullptr, "Offer from viewer-1 without channelId ignored", false, true},
      {"unknown profile", "hp-9", nullptr,
       "Offer from viewer-1 for channel hp-9 rejected: hub profile hp-9 not found", false, true},
      {"remote access off", "hp-1",
       [this] {
         remote_access_error_ = errors::New("remote access is disabled for this channel");
         // Remote access must be checked before the stream is asked for; a refused profile that
         // still reaches the resolver fails the test here.
         on_resolve_ = [](const std::string&) { ADD_FAILURE() << "stream resolved"; };
       },
       "Offer from viewer-1 for channel hp-1 rejected: remote access is disabled for this channel",
       false, true},
      {"stream not ready", "hp-1",
       [this] { on_resolve_ = [this](const std::string&) { streams_.erase("hp-1"); }; },
       "Offer from viewer-1 for channel hp-1 rejected: hub profile hp-1 not found", false, true},
      {"setup fails", "hp-1",
       [this] {
         build_error_ = errors::New("new peer connection: no H264/H265/Opus/G711 track in stream");
       },
       "Peer viewer-1/hp-1: setup failed: new peer connection: no H264/H265/Opus/G711 track in "
       "stream",
       false, false},
      {"answer fails", "hp-1",
       [this] {
         on_build_ = [](FakePeer& p) {
           p.answer_error = errors::New("set remote description: bad");
         };
       },
       "Peer viewer-1/hp-1: answer failed: set remote description: bad", true, false},
      {"answer cannot be sent", "hp-1",
       [this] {
         on_build_ = [this](FakePeer&) {
           sender_->sdp_error = errors::New("signaling client is not connected");
         };
       },
       "Peer viewer-1/hp-1: send answer failed: signaling client is not connected", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the clears below: closing peers append to sessions_, and an entry left
    // from the previous case would be counted in this one.
    service_.reset();  // the previous case's peers close now
    testing::LogCapture log;
    peers_.clear();
    sessions_.clear();
    sender_ = std::make_shared<FakeSender>();
    // The "stream not ready" case erases this entry, so each case puts a new stream in.
    streams_["hp-1"] = std::make_shared<streaming::Stream>();
    build_error_.reset();
    remote_access_error_.reset();
    on_build_ = nullptr;
    on_resolve_ = nullptr;
    auto service = Make(MakeConfig());
    Offer("viewer-1", "hp-1");
    ASSERT_EQ(peers_.size(), 1u);
    std::shared_ptr<FakePeer> earlier = peers_[0];
    // Drops the first offer's answer, so the count at the end covers the failing offer alone.
    sender_->sdps.clear();

    if (c.arrange) c.arrange();
    service->HandleOffer(Context::Background(), "viewer-1", c.channel, SDP{"again", "offer"});

    EXPECT_TRUE(log.Has(kTag, c.log)) << log.Dump();
    EXPECT_EQ(earlier->closed, !c.earlier_stays);
    EXPECT_EQ(service->PeerCount(), c.earlier_stays ? 1 : 0);
    ASSERT_EQ(peers_.size(), c.built ? 2u : 1u);
    // The new peer must be closed by the service itself. In "answer fails" both peers were set up,
    // so two sessions are reported: one from the replaced peer and one from the new peer.
    if (c.built) {
      EXPECT_TRUE(peers_[1]->closed);
      EXPECT_EQ(peers_[1]->flushes, 0);
    }
    // A set-up peer reports its session when it closes; the earlier one did when replaced.
    EXPECT_EQ(sessions_.size(), (c.earlier_stays ? 0u : 1u) + (c.built ? 1u : 0u));
    EXPECT_EQ(sender_->sdps.size(), c.answers);
  }
}

// Both peers share the same viewer and profile, so a late callback from the old one must be
// matched by the peer it names. Removal by viewer and profile alone would throw out the
// replacement.
TEST_F(LiveViewServiceTest, ReplacedPeerClosingLateLeavesTheNewPeer) {
  auto service = Make(MakeConfig());
  Offer("viewer-1", "hp-1");
  std::shared_ptr<FakePeer> old_peer = peers_[0];
  // The old peer's close is under way on its own task: its callbacks run only later.
  std::function<void()> late_close;
  old_peer->before_close = [&] {
    // Keeps its own reference to the old peer, so the pointer passed to on_closed is still valid
    // when the callback finally runs.
    late_close = [old_peer] { old_peer->params.on_closed(old_peer.get()); };
    return false;
  };
  Offer("viewer-1", "hp-1");
  ASSERT_EQ(peers_.size(), 2u);
  ASSERT_TRUE(late_close);
  late_close();

  EXPECT_EQ(service->PeerCount(), 1);
  // A count of one does not say which peer stayed; the candidate shows that the table leads to the
  // new one.
  service->HandleICECandidate("viewer-1", "hp-1", ICECandidate{"candidate:9", 0, "0"});
  EXPECT_THAT(peers_[1]->candidates, ElementsAre("candidate:9"));
  EXPECT_TRUE(old_peer->candidates.empty());
}

TEST_F(LiveViewServiceTest, CandidatesReachOnlyTheirOwnLivePeer) {
  auto service = Make(MakeConfig());
  service->HandleICECandidate("viewer-1", "hp-1", ICECandidate{"candidate:early", 0, "0"});
  EXPECT_TRUE(log_.Has(kTag, "Candidate from viewer-1/hp-1 for unknown peer ignored"))
      << log_.Dump();

  Offer("viewer-1", "hp-1");
  Offer("viewer-1", "hp-2");
  // The same viewer has a peer for each profile, so the profile has to pick the right one.
  service->HandleICECandidate("viewer-1", "hp-2", ICECandidate{"candidate:1", 0, "0"});
  // Dropped, not kept for a later peer.
  EXPECT_TRUE(peers_[0]->candidates.empty());
  EXPECT_THAT(peers_[1]->candidates, ElementsAre("candidate:1"));

  // A refused candidate is logged and goes no further: HandleICECandidate has no result to return
  // it in.
  peers_[1]->add_error = errors::New("add ice candidate: malformed");
  service->HandleICECandidate("viewer-1", "hp-2", ICECandidate{"candidate:2", 0, "0"});
  EXPECT_TRUE(
      log_.Has(kTag, "Peer viewer-1/hp-2: add candidate failed: add ice candidate: malformed"))
      << log_.Dump();
}

TEST_F(LiveViewServiceTest, CloseStreamClosesTheViewersOfThatStreamOnly) {
  auto service = Make(MakeConfig());
  Offer("viewer-1", "hp-1");
  Offer("viewer-2", "hp-1");
  Offer("viewer-1", "hp-2");

  service->CloseStream(nullptr);
  // A stream that nobody reads matches no peer: streams are compared by identity, not by content.
  // Neither call may write a "Closed" line.
  service->CloseStream(std::make_shared<streaming::Stream>());
  EXPECT_EQ(service->PeerCount(), 3);
  EXPECT_FALSE(log_.HasSubstring(kTag, "Closed")) << log_.Dump();

  service->CloseStream(streams_["hp-1"]);
  EXPECT_TRUE(peers_[0]->closed);
  EXPECT_TRUE(peers_[1]->closed);
  EXPECT_FALSE(peers_[2]->closed);
  EXPECT_EQ(service->PeerCount(), 1);
  EXPECT_THAT(sessions_, ElementsAre("hp-1", "hp-1"));
  EXPECT_TRUE(log_.Has(kTag, "Closed 2 peer(s) whose stream ended")) << log_.Dump();
}

// The media service closes a path's viewers when its stream ends; an offer whose stream ends
// while its peer is still being set up must not leave that peer on the ended stream.
TEST_F(LiveViewServiceTest, StreamEndingWhileAnOfferIsHandledEndsItsPeer) {
  struct Case {
    std::string name;
    bool during_build;  // else while the stream is resolved
  };
  for (const Case& c : {Case{"while resolving", false}, Case{"while building", true}}) {
    SCOPED_TRACE(c.name);
    service_.reset();
    testing::LogCapture log;
    peers_.clear();
    sender_ = std::make_shared<FakeSender>();
    auto service = Make(MakeConfig());
    std::shared_ptr<streaming::Stream> ended = streams_["hp-1"];
    // Runs inside HandleOffer on the same thread, which puts the stream's end at an exact point
    // without a second thread. No peer exists yet at this moment, so the service must remember the
    // end until the peer is there.
    on_resolve_ = [&](const std::string&) {
      if (!c.during_build) service->CloseStream(ended);
    };
    // Here the peer exists but the service has not received it, so CloseStream cannot find it in
    // the table either.
    on_build_ = [&](FakePeer&) {
      if (c.during_build) service->CloseStream(ended);
    };
    Offer("viewer-1", "hp-1");
    // Both hooks refer to variables of this loop pass, and the second offer below must run without
    // them.
    on_resolve_ = nullptr;
    on_build_ = nullptr;

    // The peer is built in both cases and then closed before any answer goes out.
    ASSERT_EQ(peers_.size(), 1u);
    EXPECT_TRUE(peers_[0]->closed);
    EXPECT_EQ(service->PeerCount(), 0);
    EXPECT_TRUE(sender_->sdps.empty());
    EXPECT_TRUE(log.Has(kTag, "Peer viewer-1/hp-1: stream ended during setup")) << log.Dump();

    // Another stream's end, or the end of a stream closed before the offer came, changes
    // nothing for an offer.
    service->CloseStream(std::make_shared<streaming::Stream>());
    // streams_ still returns the very stream that was ended above. The offer is answered all the
    // same, because an end counts against offers under way at that moment and not against later
    // ones.
    Offer("viewer-2", "hp-1");
    EXPECT_EQ(service->PeerCount(), 1);
    EXPECT_EQ(sender_->sdps.size(), 1u);
  }
}

// Closing a peer calls back into the service (removePeer) and may wait on the peer's own lock,
// which a writer holding the service's lock could wait on in turn: no close may happen while
// the service holds its lock. Each close probes that from another thread.
TEST_F(LiveViewServiceTest, PeersAreClosedWithoutTheServiceLockHeld) {
  std::atomic<int> probes{0};
  std::atomic<int> blocked{0};
  on_build_ = [&](FakePeer& peer) {
    peer.before_close = [&] {
      ++probes;
      // The count is asked from a second thread, since the closing thread would be the one holding
      // the lock. A quick reply shows that the lock was free during this close.
      auto count = std::async(std::launch::async, [&] { return service_->PeerCount(); });
      if (count.wait_for(seconds(20)) != std::future_status::ready) {
        ++blocked;
        return false;
      }
      return true;
    };
  };
  auto service = Make(MakeConfig());
  Offer("viewer-1", "hp-1");
  Offer("viewer-1", "hp-1");  // replacement
  Offer("viewer-2", "hp-2");
  service->CloseStream(streams_["hp-2"]);
  Offer("viewer-3", "hp-1");
  Offer("viewer-4", "hp-1");
  service->Stop();

  // One close for the replaced peer, one for viewer-2 through CloseStream, and three in Stop:
  // viewer-1's second peer, viewer-3 and viewer-4.
  EXPECT_EQ(probes, 5);
  EXPECT_EQ(blocked, 0);
  EXPECT_EQ(service->PeerCount(), 0);
}

TEST_F(LiveViewServiceTest, StopEndsPeersSignalingAndRefresh) {
  auto starter = std::make_shared<FakeStarter>();
  SignalingHandler* handler = nullptr;
  // The factory runs within NewService, so handler is set by the time the call returns.
  service_ = NewService(MakeConfig(), [&](const Config&, SignalingHandler& h) {
    handler = &h;
    return SignalingClientParts{sender_, starter};
  });
  // Service has two base classes, so the handler's address may differ from the service's own; the
  // cast makes the two comparable.
  EXPECT_EQ(handler, static_cast<SignalingHandler*>(service_.get()));
  ASSERT_TRUE(service_->Start());
  EXPECT_EQ(starter->starts, 1);
  EXPECT_EQ(clock_.PendingTimers(), 1u);

  // A refused second Start must leave the running client and the refresh as they are.
  auto again = service_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "signaling client already running");
  EXPECT_EQ(starter->starts, 1);

  Offer("viewer-1", "hp-1");
  Offer("viewer-2", "hp-2");
  EXPECT_EQ(sender_->sdps.size(), 2u) << "answers go to the client's sender";
  ASSERT_EQ(service_->PeerCount(), 2);

  service_->Stop();
  EXPECT_EQ(service_->PeerCount(), 0);
  EXPECT_EQ(starter->stops, 1);
  EXPECT_TRUE(peers_[0]->closed);
  EXPECT_TRUE(peers_[1]->closed);
  EXPECT_EQ(sessions_.size(), 2u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  // Start again: it fetches anew and the client runs again.
  ASSERT_TRUE(service_->Start());
  // One fetch for each successful Start. The refused Start in between did not fetch, and the
  // offers found the servers in the cache.
  EXPECT_EQ(fetches_, 2);
  EXPECT_EQ(starter->starts, 2);
}

TEST_F(LiveViewServiceTest, StopDuringTheInitialFetchFailsStart) {
  auto starter = std::make_shared<FakeStarter>();
  std::atomic<bool> fetching{false};
  // Blocks until the context given to the fetch ends, so Start can return only if Stop cancels
  // that context.
  on_fetch_ = [&](const Context& ctx) -> Result<std::vector<ICEServer>> {
    fetching = true;
    ctx.Wait();
    return ctx.Err().error();
  };
  service_ = NewService(MakeConfig(), [&](const Config&, SignalingHandler&) {
    return SignalingClientParts{sender_, starter};
  });
  auto started = std::async(std::launch::async, [&] { return service_->Start(); });
  // Stop must arrive in the middle of the fetch. Without this wait it could run before Start had
  // begun, and Start would then wait in a fetch that nobody cancels.
  ASSERT_TRUE(testing::Eventually([&] { return fetching.load(); }));
  service_->Stop();

  Status result = started.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "webrtc service stopped while starting");
  EXPECT_EQ(starter->starts, 0);
  EXPECT_FALSE(starter->IsRunning());
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "no retry is armed after Stop";
}

TEST_F(LiveViewServiceTest, FailedFetchesRetryInFiveMinutes) {
  auto starter = std::make_shared<FakeStarter>();
  // Start takes the first result and the two refreshes take the others. The last one succeeds with
  // a user name without expiry, so the delay goes from 5 minutes to 12 hours.
  fetch_results_ = {errors::New("get ice servers: 503"), errors::New("get ice servers: 502"),
                    std::vector<ICEServer>{Turn("u")}};
  service_ = NewService(MakeConfig(), [&](const Config&, SignalingHandler&) {
    return SignalingClientParts{sender_, starter};
  });
  ASSERT_TRUE(service_->Start()) << "a failed initial fetch does not fail Start";
  EXPECT_EQ(starter->starts, 1);
  EXPECT_TRUE(
      log_.Has(kTag, "Initial ICE server fetch failed, retrying in 5m0s: get ice servers: 503"))
      << log_.Dump();

  EXPECT_TRUE(RefreshesAfter(minutes(5)));
  EXPECT_TRUE(log_.Has(kTag, "ICE server refresh failed, retrying in 5m0s: get ice servers: 502"))
      << log_.Dump();
  EXPECT_TRUE(RefreshesAfter(minutes(5)));
  EXPECT_TRUE(log_.Has(kTag, "ICE servers updated from http: 1 server(s), no expiry found"));
  EXPECT_TRUE(RefreshesAfter(hours(12)));
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "one refresh pending at a time";
}

// The refresh is scheduled 5 minutes before the earliest expiry the TURN user names give, held
// between 60 s and 12 hours.
TEST_F(LiveViewServiceTest, RefreshDelayFollowsTheCredentialExpiry) {
  const int64_t now = text::UnixSeconds(clock_.Now());  // 2023-11-14T22:13:20Z
  // Builds a user name that expires offset seconds from now. A negative offset gives one that has
  // already expired.
  auto at = [now](int64_t offset) { return std::to_string(now + offset) + ":viewer"; };
  struct Case {
    std::string name;
    std::vector<ICEServer> servers;
    Duration delay;
    std::string expiry;  // the end of the log line
  };
  // The delay is the time left minus 300 s, then held in range: 3600 s gives 3300 s, or 55
  // minutes; 180 s gives -120 s, raised to 60 s; 43501 s gives 43201 s, one second over the cap.
  // The log shows the true expiry even where the delay was held. A name in no valid form counts as
  // having no expiry: "1700003600" lacks the colon, or it would give 55 minutes.
  const std::vector<Case> cases = {
      {"one hour left", {Turn(at(3600))}, minutes(55), "credentials expire 2023-11-14T23:13:20Z"},
      {"earliest of two",
       {Turn(at(7200)), Stun(), Turn(at(3600))},
       minutes(55),
       "credentials expire 2023-11-14T23:13:20Z"},
      {"three minutes left",
       {Turn(at(180))},
       seconds(60),
       "credentials expire 2023-11-14T22:16:20Z"},
      {"already expired",
       {Turn(at(-86400))},
       seconds(60),
       "credentials expire 2023-11-13T22:13:20Z"},
      {"two days left",
       {Turn(at(2 * 86400))},
       hours(12),
       "credentials expire 2023-11-16T22:13:20Z"},
      {"just over twelve hours",
       {Turn(at(12 * 3600 + 301))},
       hours(12),
       "credentials expire 2023-11-15T10:18:21Z"},
      {"far future",
       {Turn("99999999999:viewer")},
       hours(12),
       "credentials expire 5138-11-16T09:46:39Z"},
      {"no leading number",
       {Turn("viewer"), Turn("x1700000000:v"), Turn(":v")},
       hours(12),
       "no expiry found"},
      {"digits without colon",
       {Turn("1700003600"), Turn("1700003600-v")},
       hours(12),
       "no expiry found"},
      {"beyond 64 bits", {Turn("99999999999999999999:viewer")}, hours(12), "no expiry found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    // Each case starts at the fixture's time, on which the user names are based. A shared clock
    // would have been moved on by the cases before.
    FakeClock clock(clock_.Now());
    Config cfg = MakeConfig();
    cfg.clock = &clock;
    auto service = Make(std::move(cfg));
    service->HandleWebRTCConfig({c.servers});
    EXPECT_TRUE(log.Has(kTag, "ICE servers updated from socket: " +
                                  std::to_string(c.servers.size()) + " server(s), " + c.expiry))
        << log.Dump();
    EXPECT_TRUE(RefreshesAfter(clock, c.delay));
    // The service refers to this pass's clock, so the fixture must not keep it beyond the pass.
    // The local reference is then the last one, and being declared after clock it goes first.
    service_.reset();
  }
}

TEST_F(LiveViewServiceTest, EmptyRefreshKeepsTheCachedServers) {
  auto service = Make(MakeConfig());
  service->HandleWebRTCConfig({{Turn("u1"), Stun()}});
  // An empty list is a successful fetch, unlike an error, but it must not wipe out servers that
  // may still work.
  fetch_results_ = {std::vector<ICEServer>{}};
  ASSERT_TRUE(RefreshesAfter(hours(12)));
  EXPECT_TRUE(log_.Has(kTag,
                       "ICE server refresh returned no servers, keeping the cached set and "
                       "retrying in 5m0s"))
      << log_.Dump();

  Offer("viewer-1", "hp-1");
  EXPECT_THAT(Names(peers_[0]->params.ice_servers),
              ElementsAre("turn:127.0.0.1:3478 u1", "stun:127.0.0.1:3478 "));
  EXPECT_TRUE(RefreshesAfter(minutes(5)));
}

TEST_F(LiveViewServiceTest, EmptyFetchIntoAnEmptyCacheIsStored) {
  // One empty list for Start and one for the first refresh. With nothing cached there is nothing
  // to protect, so the empty list is stored, and the next try comes after 5 minutes and not after
  // the 12 hours of a list without expiry.
  fetch_results_ = {std::vector<ICEServer>{}, std::vector<ICEServer>{}};
  auto service = Make(MakeConfig());
  ASSERT_TRUE(service->Start());
  EXPECT_TRUE(log_.Has(kTag, "ICE servers updated from http: 0 server(s), no expiry found"))
      << log_.Dump();
  EXPECT_TRUE(RefreshesAfter(minutes(5)));
  EXPECT_TRUE(RefreshesAfter(minutes(5)));
}

TEST_F(LiveViewServiceTest, EmptyPushEmptiesTheCacheSoTheNextOfferFetches) {
  auto service = Make(MakeConfig());
  service->HandleWebRTCConfig({{Turn("pushed")}});
  Offer("viewer-1", "hp-1");
  EXPECT_EQ(fetches_, 0);

  // A push replaces the cache even when it is empty, whereas an empty fetch leaves cached servers
  // in place.
  service->HandleWebRTCConfig({});
  EXPECT_TRUE(log_.Has(kTag, "ICE servers updated from socket: 0 server(s), no expiry found"));
  fetch_results_ = {std::vector<ICEServer>{Turn("fetched")}};
  Offer("viewer-2", "hp-1");
  EXPECT_EQ(fetches_, 1);
  EXPECT_THAT(Names(peers_[1]->params.ice_servers), ElementsAre("turn:127.0.0.1:3478 fetched"));

  // A failed offer-time fetch leaves the offer to be answered without servers.
  service->HandleWebRTCConfig({});
  fetch_results_ = {errors::New("get ice servers: timeout")};
  Offer("viewer-3", "hp-1");
  EXPECT_TRUE(
      log_.Has(kTag, "ICE server fetch for an incoming offer failed: get ice servers: timeout"))
      << log_.Dump();
  EXPECT_TRUE(log_.Has(kTag,
                       "No ICE servers for channel hp-1: answering peer viewer-3/hp-1 anyway, "
                       "relay-only viewers will fail"))
      << log_.Dump();
  EXPECT_TRUE(peers_[2]->params.ice_servers.empty());
  EXPECT_EQ(sender_->sdps.size(), 3u);
}

TEST_F(LiveViewServiceTest, WithoutAFetcherNothingIsFetchedOrScheduled) {
  auto service = Make(MakeConfig(/*fetch=*/false));
  ASSERT_TRUE(service->Start());
  // These credentials have 600 s left, which with a fetcher would arm a refresh in 300 s; no timer
  // may be pending here.
  service->HandleWebRTCConfig(
      {{Turn(std::to_string(text::UnixSeconds(clock_.Now()) + 600) + ":v")}});
  Offer("viewer-1", "hp-1");
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(peers_[0]->params.ice_servers.size(), 1u);
}

TEST(LiveViewServiceConfigTest, StreamsAndPeersAreRequired) {
  Config cfg;
  cfg.NewPeer = [](PeerParams) -> Result<std::shared_ptr<Peer>> { return errors::New("unused"); };
  // Returns a client without sender or starter, enough for a service that is refused at
  // construction.
  auto none = [](const Config&, SignalingHandler&) { return SignalingClientParts{}; };
  // Caught by hand because the message is checked as well; the second half below checks the type
  // of the error alone.
  try {
    (void)NewService(cfg, none);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "webrtc: Config.Streams is required");
  }
  cfg.Streams = [](const Context&,
                   const std::string&) -> Result<std::shared_ptr<streaming::Stream>> {
    return errors::New("unused");
  };
  // The reverse of the first half: Streams is now set and NewPeer is not, so the refusal must come
  // from the peer builder. It also covers the other constructor function.
  cfg.NewPeer = nullptr;
  EXPECT_THROW((void)NewServiceWithSender(cfg, nullptr), std::logic_error);
}

}  // namespace
}  // namespace tamblo::webrtc
